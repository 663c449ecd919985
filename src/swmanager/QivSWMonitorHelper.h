#pragma once

#include <atomic>

#include "swmanager/IProgressMonitor.h"

namespace Qiv {

// The progress monitor of the running operation; null while none is set.
class QivSWMonitorHelper {
public:
    static std::atomic<IProgressMonitor*> _monitor;
};

}  // namespace Qiv
