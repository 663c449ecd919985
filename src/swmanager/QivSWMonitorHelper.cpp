/*
 * Defines the shared progress monitor pointer, which starts out null.
 */
#include "swmanager/QivSWMonitorHelper.h"

namespace Qiv {

std::atomic<IProgressMonitor*> QivSWMonitorHelper::_monitor{nullptr};

}  // namespace Qiv
