/*
 * Gives a test one simulated bootloader and a Qiv::DFUUSBDev that leads to it, so the same test
 * body can run over each Transport. The constructor builds only the objects its transport needs.
 * dev(), frames() and rawFrames() then choose their source by which of those pointers is set. The
 * bootloader itself is the public core, which a test can inspect whatever the route.
 */
#pragma once

// One simulated bootloader reached three ways: straight over the USB seam,
// tunnelled through a proxy that plays the unit in the caller's thread, and
// tunnelled through a real connection to a simulated unit in its bootloader.

#include <memory>
#include <string>

#include "../../tools/simunit/SimConnector.h"
#include "DfuSupport.h"
#include "connectors/ConnectionHandler.h"
#include "support/SimUnitConfig.h"

namespace dfutest {

enum class Transport { Direct, Tunnel, Connection };

inline std::string nameOf(Transport t) {
    switch (t) {
        case Transport::Direct: return "Direct";
        case Transport::Tunnel: return "Tunnel";
        case Transport::Connection: return "Connection";
    }
    return "?";
}

class BootScene {
public:
    // The simulated unit is configured with this id, start() has to report it, and the executor
    // and the device record address it.
    static constexpr uint32_t kElement = 0x2345;

    explicit BootScene(Transport t, QivSimBoot::Geometry g = QivSimBoot::Geometry::atxmega256a3u())
        : transport(t), core(std::make_shared<QivSimBoot::SimBoot>(g)) {
        switch (t) {
            case Transport::Direct:
                direct = std::make_unique<DirectBoot>(*core);
                break;
            case Transport::Tunnel:
                played = std::make_unique<TunnelBoot>(*core);
                break;
            case Transport::Connection: {
                unit = std::make_shared<QivSim::SimUnit>(QivTest::unitConfig(kElement));
                // The unit enters its bootloader before the handler connects, so the connection
                // finds it there from the start.
                tunnel = unit->enterBootloader(core);
                connector = std::make_shared<QivSim::SimConnector>(unit);
                handler = std::make_shared<Qiv::ConnectionHandler>(false);
                // EXPECT rather than ASSERT, because the ASSERT macros return from the function
                // and cannot be used in a constructor. A failure is recorded and construction goes
                // on.
                EXPECT_TRUE(handler->initialize(connector));
                EXPECT_EQ(handler->start({}), kElement);
                record.transport = 1;
                record.proxy = handler;
                record.executor = std::make_shared<Qiv::ConnectionExecutor>(kElement, handler, 1500);
                record.elementId = kElement;
                break;
            }
        }
    }
    ~BootScene() {
        if (handler) handler->terminate();
    }

    // The pointer refers to an object the scene owns, so it must not be used after the scene is
    // gone.
    Qiv::DFUUSBDev* dev() {
        if (direct) return &direct->dev;
        if (played) return &played->dev;
        return &record;
    }
    bool tunnelled() const { return transport != Transport::Direct; }
    // The type-19 frames the bootloader's unit received.
    std::vector<QivSimBoot::TunnelFrame> frames() {
        if (played) return played->tunnel.frames();
        if (tunnel) return tunnel->frames();
        return {};
    }
    std::vector<Bytes> rawFrames() {
        if (played) return played->tunnel.rawFrames();
        if (tunnel) return tunnel->rawFrames();
        return {};
    }

    // The unit's side of a real connection (Connection only).
    std::shared_ptr<QivSimBoot::Tunnel> unitTunnel() { return tunnel; }
    // Null for Direct and Tunnel, which have no handler.
    std::shared_ptr<Qiv::ConnectionHandler> connection() { return handler; }

    Transport transport;
    // Declared ahead of direct and played, which are built on *core: members are destroyed in
    // reverse order, so the bootloader goes after them.
    std::shared_ptr<QivSimBoot::SimBoot> core;

private:
    std::unique_ptr<DirectBoot> direct;
    std::unique_ptr<TunnelBoot> played;
    std::shared_ptr<QivSim::SimUnit> unit;
    std::shared_ptr<QivSimBoot::Tunnel> tunnel;
    std::shared_ptr<QivSim::SimConnector> connector;
    std::shared_ptr<Qiv::ConnectionHandler> handler;
    Qiv::DFUUSBDev record;
};

}  // namespace dfutest
