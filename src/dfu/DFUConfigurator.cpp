/*
 * Binds one device to a transport and runs DFU operations on it. setInterface comes first and
 * chooses the route: transport 0 is direct USB, 1 the tunnel through a unit's connection. On the
 * tunnel, start and stop exchange upgrade mode messages around the work, while over USB they do
 * nothing. The operations fill a QivDeviceConfig with the geometry of the processor, add the
 * operation and its memory, and pass it through run to DFUEntry together with this object.
 */
#include "dfu/DFUConfigurator.h"

#include <chrono>
#include <thread>

#include "connectors/IConnectionManager.h"
#include "connectors/libusb/InterfaceLibUSB.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/IConnectionExecutor.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/SendMessages.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

namespace {

constexpr int kRefreshAttempts = 3;

void pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

DFUConfigurator::Timing& DFUConfigurator::timing() {
    static Timing values;
    return values;
}

void DFUConfigurator::reset() {
    // Replaces the whole base part, so that no handle, proxy or executor of an earlier binding
    // survives a change of route. interfaceType lies outside the base and needs its own line.
    static_cast<DFUUSBDev&>(*this) = DFUUSBDev{};
    interfaceType = QivSWInterface::NONE;
}

void DFUConfigurator::setInterface(InterfaceLibUSB* device) {
    reset();
    handle = device != nullptr ? device->getHandle() : nullptr;
    interfaceNumber = 0;
    transport = 0;
    elementId = ZORV_ID_DEFAULT_CONTROLLER;
    interfaceType = QivSWInterface::DFU;
}

void DFUConfigurator::setInterface(IConnectionManager* connectionManager,
                                   std::shared_ptr<IConnectionExecutor> unitExecutor, unsigned id) {
    reset();
    // Has to come before the move below, which leaves unitExecutor empty.
    if (unitExecutor) proxy = unitExecutor->getConnectionProxy();
    executor = std::move(unitExecutor);
    transport = 1;
    interfaceNumber = 0;
    elementId = id;
    manager = connectionManager;
    interfaceType = QivSWInterface::ZORV;
}

bool DFUConfigurator::start() {
    if (transport == 0) return true;
    DefaultSendMsg frame(ZORV_ID_SERVICE, elementId, ZORV_MSG_SW_UPGRADE_START, ZORV_IF_VERSION_1, true);
    QIV_LOG_INFO("Sending message with SEQ: " << static_cast<unsigned>(frame.getSeq()));
    if (!proxy) {
        QIV_LOG_ERROR("PROXY is null, can't send SW UPGRADE START!");
        QIV_LOG_ERROR("NO REPLY RECEIVED for SW UPGRADE Start.");
        return false;
    }
    // Waits up to startReplyMs, 5 seconds by default. No reply and a reply with a negative status
    // both make start fail.
    const std::shared_ptr<IReplyMessage> reply = proxy->send(frame, timing().startReplyMs);
    if (!reply) {
        QIV_LOG_ERROR("NO REPLY RECEIVED for SW UPGRADE Start.");
        return false;
    }
    const bool status = reply->getReplyStatus();
    QIV_LOG_INFO("Reply msg received with status: " << (status ? 1 : 0));
    return status;
}

void DFUConfigurator::stop() {
    ScopeLogger scope(__FILE__, __LINE__, "stop", ILoggerLevel::INFO_LEVEL);
    if (transport == 0) return;
    DefaultSendMsg frame(ZORV_ID_SERVICE, elementId, ZORV_MSG_SW_UPGRADE_STOP, ZORV_IF_VERSION_1, true);
    QIV_LOG_INFO("Sending message with SEQ: " << static_cast<unsigned>(frame.getSeq()));
    if (proxy) proxy->pushMessage(frame);
    // Nothing answers the stop: the unit gets a moment to act on it.
    pause(timing().stopPauseMs);
}

bool DFUConfigurator::refreshZorvConnection() {
    if (interfaceType != QivSWInterface::ZORV) return true;
    // Three attempts with a pause between them but none after the last, so a failure takes 2 *
    // 1000 ms of pauses by default. The old executor and proxy stay in place unless a new executor
    // is found.
    for (int left = kRefreshAttempts; left > 0; --left) {
        ScopeLogger scope(__FILE__, __LINE__, "Trying to refresh ID: " + std::to_string(elementId),
                          ILoggerLevel::INFO_LEVEL);
        if (manager == nullptr) return false;
        if (std::shared_ptr<IConnectionExecutor> fresh = manager->getConnectionExecutor(elementId)) {
            executor = std::move(fresh);
            proxy = manager->getConnection(elementId);
            return true;
        }
        QIV_LOG_INFO("Can't get executor to ID: " << elementId << ", retry: " << left);
        if (left > 1) pause(timing().refreshPauseMs);
    }
    return false;
}

bool DFUConfigurator::configure(QivDev::TYPE type, QivDeviceConfig* config) {
    *config = QivDeviceConfig{};
    switch (type) {
        case QivDev::ATXMEGA256A3U:
            // End addresses are inclusive: the application takes 0x00000 to 0x3FFFF, 256 KiB, and
            // the bootloader the 8 KiB above it, up to the end of flash.
            config->flashEnd = 0x41FFF;
            config->appStart = 0x00000;
            config->appEnd = 0x3FFFF;
            config->bootStart = 0x40000;
            config->bootEnd = 0x41FFF;
            config->flashPageSize = 512;
            config->eepromSize = 1024;
            config->eepromPageSize = 32;
            break;
        case QivDev::ATSAM3X8C:
            // Here the application lies above the boot range: 0xC0000 to 0xFFFFF, again 256 KiB.
            // The addresses 0x80000 to 0xBFFFF belong to neither range.
            config->flashEnd = 0xFFFFF;
            config->appStart = 0xC0000;
            config->appEnd = 0xFFFFF;
            config->bootStart = 0x00000;
            config->bootEnd = 0x7FFFF;
            config->flashPageSize = 256;
            config->eepromSize = 1024;
            config->eepromPageSize = 512;
            break;
        default:
            return false;
    }
    config->deviceType = type;
    return true;
}

bool DFUConfigurator::startEraseFLASH(QivDev::TYPE type) {
    QivDeviceConfig config;
    // Must come before the other assignments, because configure clears the whole record first. The
    // same holds in the methods below.
    configure(type, &config);
    config.operation = DFUEntry::ERASE;
    config.eraseMemory = QIV_DFU_MEM_FLASH;
    config.force = true;
    return run(&config);
}

bool DFUConfigurator::startWriteFLASH(QivDev::TYPE type, const std::string& path) {
    QivDeviceConfig config;
    configure(type, &config);
    config.operation = DFUEntry::WRITE;
    config.writeMemory = QIV_DFU_MEM_FLASH;
    config.force = true;
    // The record borrows the characters of path, so it must not be used after path is gone; here
    // it ends with the call.
    config.file = path.c_str();
    return run(&config);
}

bool DFUConfigurator::checkFLASHImage(QivDev::TYPE type, const std::string& path, std::string& why) {
    QivDeviceConfig config;
    configure(type, &config);
    // Memory and file are set as in startWriteFLASH, so that the check judges the same image; keep
    // the two in step. No device is involved, which lets the method be static.
    config.writeMemory = QIV_DFU_MEM_FLASH;
    config.file = path.c_str();
    return DFUEntry::checkImage(&config, why);
}

bool DFUConfigurator::startWriteEEPROM(QivDev::TYPE type, const std::string& path) {
    QivDeviceConfig config;
    configure(type, &config);
    config.operation = DFUEntry::WRITE;
    config.writeMemory = QIV_DFU_MEM_EEPROM;
    config.force = true;
    config.file = path.c_str();
    return run(&config);
}

// Returns only success or failure. The bytes are picked up from BufferHolder, which the caller
// activates beforehand, as DFUAgent::DFUGetId does.
bool DFUConfigurator::startReadEEPROM(QivDev::TYPE type) {
    QivDeviceConfig config;
    configure(type, &config);
    config.operation = DFUEntry::READ;
    config.readMemory = QIV_DFU_MEM_EEPROM;
    config.force = true;
    return run(&config);
}

bool DFUConfigurator::startLaunchProcedure(QivDev::TYPE type) {
    ScopeLogger scope(__FILE__, __LINE__, "startLaunchProcedure", ILoggerLevel::INFO_LEVEL);
    QivDeviceConfig config;
    configure(type, &config);
    config.operation = DFUEntry::LAUNCH;
    // Launch is the one operation here that runs without force.
    config.force = false;
    return run(&config);
}

bool DFUConfigurator::run(QivDeviceConfig* config) {
    ScopeLogger scope(__FILE__, __LINE__, "run", ILoggerLevel::INFO_LEVEL);
    return DFUEntry::start(this, config);
}

}  // namespace Qiv
