#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dfu/dfuLIB/DFUConnector.h"
#include "dfu/dfuLIB/DFUEntry.h"
#include "swmanager/QivDev.h"
#include "swmanager/QivSWInterface.h"

namespace Qiv {

class InterfaceLibUSB;
class IConnectionManager;
class IConnectionExecutor;

// One device in its bootloader, reached straight over USB or through the
// device protocol of a connected unit, and the operations the agent runs on
// it. Used on the tool's main thread, for one unit.
class DFUConfigurator : public DFUUSBDev {
public:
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
    static bool configure(QivDev::TYPE type, QivDeviceConfig* config);

    bool startEraseFLASH(QivDev::TYPE type);
    bool startWriteFLASH(QivDev::TYPE type, const std::string& path);
    bool startWriteEEPROM(QivDev::TYPE type, const std::string& path);
    bool startReadEEPROM(QivDev::TYPE type);
    bool startLaunchProcedure(QivDev::TYPE type);
    // Whether startWriteFLASH of this file could program it, asked before
    // anything reaches the device; on false, why.
    static bool checkFLASHImage(QivDev::TYPE type, const std::string& path, std::string& why);
    bool run(QivDeviceConfig* config);

    uint32_t getElementId() const { return elementId; }
    QivSWInterface::TYPE getInterfaceType() const { return interfaceType; }

    QivSWInterface::TYPE interfaceType = QivSWInterface::NONE;

private:
    void reset();
};

}  // namespace Qiv
