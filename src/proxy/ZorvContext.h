#pragma once

#include <cstdint>

#include "IQiv/QivExport.h"

namespace Qiv {

class IConnectionManager;
class IConnectionManagerExt;
class IApplicationManager;

// The runtime's entry points for programs that link it. None throws; before
// the runtime is initialised they give null, 65530 or nothing. The pointers
// stay valid until the runtime is destroyed and are not the caller's to delete.
class QIV_EXPORT ZorvContext {
public:
    static IConnectionManager* getConnectionManager();
    static IApplicationManager* getApplicationManager();
    // A client id never handed out before; 65530 when none can be made.
    static uint32_t createElementId();
    // Tells every connected unit that this client has gone.
    static void destroyElementId(uint32_t id);
};

class QIV_EXPORT ZorvContextExt {
public:
    static IConnectionManagerExt* getConnectionManagerExt();
};

}  // namespace Qiv
