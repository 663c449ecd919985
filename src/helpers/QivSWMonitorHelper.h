#pragma once

#include <atomic>
#include <string>

#include "helpers/IProgressMonitor.h"

namespace Qiv {

// The progress monitor the firmware tool's operations report to, published
// by the operation layer for as long as it lives.
class QivSWMonitorHelper {
public:
    QivSWMonitorHelper() = delete;

    static std::atomic<IProgressMonitor*> _monitor;

    // The text as a line on the monitor (when there is one), then in the main
    // log at info level.
    static void report(const std::string& text);
    // The same without ending the console line.
    static void reportString(const std::string& text);
};

}  // namespace Qiv
