/*
 * Passes progress text to the published monitor and to the log.
 */
#include "helpers/QivSWMonitorHelper.h"

#include "core/LoggerQiv.h"

namespace Qiv {

std::atomic<IProgressMonitor*> QivSWMonitorHelper::_monitor{nullptr};

void QivSWMonitorHelper::report(const std::string& text) {
    // Loaded once, so the pointer tested is the one used even if _monitor changes meanwhile.
    if (IProgressMonitor* monitor = _monitor.load()) monitor->addTextLine(text);
    QIV_LOG_INFO(text);
}

void QivSWMonitorHelper::reportString(const std::string& text) {
    if (IProgressMonitor* monitor = _monitor.load()) monitor->addTextString(text);
    QIV_LOG_INFO(text);
}

}  // namespace Qiv
