#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dfu/dfuLIB/DFUConnector.h"
#include "dfu/dfuLIB/DFUEntry.h"

namespace Qiv {

class InterfaceLibUSB;
class IConnectionManager;
class IConnectionExecutor;

// One device in its bootloader, reached straight over USB or through the
// device protocol of a connected unit, and the operations the agent runs on
// it. Used on the tool's main thread, for one unit.
class DFUConfigurator : public DFUUSBDev {
public:
    // How the bootloader is reached (interfaceType).
    enum InterfaceType : uint32_t { INTERFACE_NONE = 0, INTERFACE_USB = 1, INTERFACE_TUNNEL = 2 };

    // Waits of the upgrade mode, in milliseconds.
    struct Timing {
        unsigned startReplyMs = 5000;
        unsigned stopPauseMs = 500;
        unsigned refreshPauseMs = 1000;
    };
    static Timing& timing();

    // Direct USB DFU on an opened boot device.
    void setInterface(InterfaceLibUSB* device);
    // The tunnel through the unit's connection; a missing executor leaves
    // the configurator without a proxy, so that start fails.
    void setInterface(IConnectionManager* manager, std::shared_ptr<IConnectionExecutor> executor, unsigned id);

    // Puts a tunnelled unit into its upgrade mode; nothing to do over USB.
    bool start();
    // Takes a tunnelled unit out of it, without waiting for an answer.
    void stop();
    // Takes the unit's executor and proxy afresh from the connection manager.
    bool refreshZorvConnection();

    // The cleared record with the geometry of the processor type; false
    // (record cleared) for a type without one.
    static bool configure(int32_t type, QivDeviceConfig* config);

    bool startEraseFLASH(int32_t type);
    bool startWriteFLASH(int32_t type, const std::string& path);
    bool startWriteEEPROM(int32_t type, const std::string& path);
    bool startReadEEPROM(int32_t type);
    bool startLaunchProcedure(int32_t type);
    // Whether startWriteFLASH of this file could program it, asked before
    // anything reaches the device; on false, why.
    static bool checkFLASHImage(int32_t type, const std::string& path, std::string& why);
    bool run(QivDeviceConfig* config);

    uint32_t getElementId() const { return elementId; }
    uint32_t getInterfaceType() const { return interfaceType; }

    uint32_t interfaceType = INTERFACE_NONE;

private:
    void reset();
};

}  // namespace Qiv
