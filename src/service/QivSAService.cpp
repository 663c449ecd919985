#include "service/QivSAService.h"

#include <exception>

#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"

namespace Qiv {

namespace {
const char* const kServiceLogName = "qiv_runtime_service";
const char* const kServiceLogSuffix = "service";
}  // namespace

void QivSAService::init(IApplicationHook* applicationHook) {
    try {
        hook = applicationHook;
        // The service's logs carry the service suffix.
        LoggerFactoryQiv::GetInstance()->setSuffix(kServiceLogSuffix);
        LoggerQiv::GetInstance()->initialize(kServiceLogName);
    } catch (...) {
        // Start-up problems must not stop the process from running its loop.
    }
}

void QivSAService::start() {
    ScopeLogger scope(__FILE__, __LINE__, "start", ILoggerLevel::INFO_LEVEL);
    running = true;
}

void QivSAService::stop() {
    ScopeLogger scope(__FILE__, __LINE__, "stop", ILoggerLevel::INFO_LEVEL);
    running = false;
}

}  // namespace Qiv
