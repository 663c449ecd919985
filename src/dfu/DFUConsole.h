#pragma once

#include <cstdint>
#include <string>

#include "helpers/QivSWMonitorHelper.h"

namespace Qiv::dfuconsole {

// The tool's progress monitor, when one is set. Every use tolerates none.
inline IProgressMonitor* monitor() { return QivSWMonitorHelper::_monitor.load(); }

// A console line, also kept in the log.
inline void line(const std::string& text) { QivSWMonitorHelper::report(text); }

// Console text without a line end, also kept in the log.
inline void text(const std::string& text) { QivSWMonitorHelper::reportString(text); }

inline void mainSize(uint32_t size) {
    if (IProgressMonitor* m = monitor()) m->setMainProgressSize(size);
}

inline void mainStep() {
    if (IProgressMonitor* m = monitor()) m->incrementMainProgressStatus();
}

inline void mainLabel(const std::string& label) {
    if (IProgressMonitor* m = monitor()) m->setMainProgressLabel(label);
}

inline void partialLabel(const std::string& label) {
    if (IProgressMonitor* m = monitor()) m->setPartialProgressLabel(label);
}

}  // namespace Qiv::dfuconsole
