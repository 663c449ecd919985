#pragma once

#include "connectors/IConnectionManager.h"

namespace Qiv {

class IApplicationHook;

class IConnectionManagerExt : public IConnectionManager {
public:
    using IConnectionManager::initialize;
    // Reference-counted start-up. hook is used in service mode only, where a
    // client may ask the process to end; clientName may be null.
    virtual bool initialize(bool serviceMode, bool throughServiceOnly, const char* clientName,
                            IApplicationHook* hook) = 0;
};

}  // namespace Qiv
