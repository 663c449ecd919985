#pragma once

#include <string>

#include "core/LoggerFactoryQiv.h"
#include "proxy/QivExceptions.h"
#include "support/LogFiles.h"
#include "support/ScratchRoot.h"

namespace QivTest {

// Sets up the scratch install root with the main and the discovery log at
// trace level.
inline void prepareUsbLogs() {
    ScratchRoot::get();
    Qiv::LoggerFactoryQiv::GetInstance()
        ->get(Qiv::DefaultLogger::DISCOVERY_LOGGER)
        ->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
}

// What the system's logs (main and typed) have written since construction.
class AllLogsMark : public LogWatch {
public:
    AllLogsMark() : LogWatch(ScratchRoot::get().mainLog().folder(), "qiv_") {}
};

// The text of the connection_lost that the call throws, or "" when none.
template <typename Call>
std::string lostText(Call call) {
    try {
        call();
    } catch (const Qiv::exception::connection_lost& e) {
        return e.what();
    }
    return "";
}

}  // namespace QivTest
