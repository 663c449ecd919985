/*
 * Defines the two shared settings; a null sink drops results.
 */
#include "dfu/DFUToolContext.h"

namespace Qiv {

std::atomic<IDFUResultSink*> DFUToolContext::results{nullptr};
std::atomic<int32_t> DFUToolContext::devTypeOverride{0};

}  // namespace Qiv
