#pragma once

// Executors on a recording proxy whose frames a simulated unit answers: what
// the executor queues is kept byte for byte, and the unit's answers come back
// through the runtime's own reply factories, as on a real connection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/simunit/SimUnit.h"
#include "connectors/ConnectionPoint.h"
#include "proxy/ReplyMessageFactory.h"
#include "proxy/ReplyMessageFactory_v2.h"
#include "support/FakeConnection.h"

namespace QivTest {

// Element ids of the test tree: a chassis with a host interface and a
// multichannel module in it.
constexpr uint32_t kChassis = 0x1234;
constexpr uint32_t kHostInterface = 0x55;
constexpr uint32_t kModule = 0x66;
constexpr uint32_t kClient = 0x42;

inline Qiv::ConnectionPoint chassisTree() {
    using Qiv::ConnectionEntry;
    using Qiv::IConnectionPoint;
    Qiv::ConnectionPoint point(ConnectionEntry(1, kChassis, 1, 1, 2, 0, IConnectionPoint::POINT_CONTROLLER));
    point.addChild(ConnectionEntry(1, kHostInterface, 21, 1, 2, 1, IConnectionPoint::POINT_CHILD));
    ConnectionEntry module(1, kModule, 11, 1, 2, 2, IConnectionPoint::POINT_CHILD);
    module.setVirtualChannelsNo(16);
    point.addChild(module);
    return point;
}

inline QivSim::UnitConfig chassisUnit() {
    QivSim::UnitConfig c;
    c.name = "chassis";
    c.root.id = kChassis;
    c.root.hwType = QivSim::kChassisHWType;
    return c;
}

// Plays the receiver thread: frames from the unit become records of the
// runtime's factories and go through the proxy's listener containers.
inline void deliverFrame(TestProxy& proxy, QivSim::Bytes frame) {
    static std::mutex factoryMutex;  // the version-1 factory keeps reassembly state
    static Qiv::ReplyMessageFactory factoryV1;
    static Qiv::ReplyMessageFactory_v2 factoryV2;
    bool toDelegate = false;
    bool toMediators = false;
    std::shared_ptr<Qiv::IReplyMessage> record;
    try {
        auto* data = reinterpret_cast<char*>(frame.data());
        const auto size = static_cast<uint32_t>(frame.size());
        std::lock_guard<std::mutex> lock(factoryMutex);
        record = frame.at(0) == 1 ? factoryV1.create(size, data, false, toDelegate, toMediators)
                                  : factoryV2.create(size, data, false, toDelegate, toMediators);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unit frame not decoded: " << e.what();
    }
    if (record) proxy.deliver(record);
}

// The simulated unit behind a recording proxy: every queued frame is kept and
// handed to the unit, whose answers are delivered back.
class SimBehindProxy {
public:
    explicit SimBehindProxy(TestProxy& proxy, QivSim::UnitConfig config = chassisUnit())
        : unit(std::make_shared<QivSim::SimUnit>(std::move(config))),
          fake(proxy, [this, &proxy](const Qiv::ConnectionDataBean& bean) -> std::shared_ptr<Qiv::IReplyMessage> {
              const auto* bytes = reinterpret_cast<const uint8_t*>(bean.data.get());
              for (QivSim::Bytes& answer : unit->receive(bytes, bean.size)) deliverFrame(proxy, std::move(answer));
              return nullptr;
          }) {}

    // Frames queued so far, each as the bytes on the wire.
    std::vector<QivSim::Bytes> frames() {
        std::vector<QivSim::Bytes> out;
        for (const auto& bean : fake.frames()) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(bean.data.get());
            out.emplace_back(bytes, bytes + bean.size);
        }
        return out;
    }

    std::shared_ptr<QivSim::SimUnit> unit;
    FakeUnit fake;
};

inline std::string hexOf(const QivSim::Bytes& bytes) {
    std::ostringstream out;
    out << std::hex << std::uppercase;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out << ' ';
        out << (bytes[i] < 16 ? "0" : "") << unsigned(bytes[i]);
    }
    return out.str();
}

}  // namespace QivTest
