/*
 * Forwards the shutdown of logging to BoostLogger's static close call.
 */
#include "core/LoggerQiv.h"

#include "core/BoostLogger.h"

namespace Qiv {

void LoggerQiv::destroy() { BoostLogger::closeLoggers(); }

}  // namespace Qiv
