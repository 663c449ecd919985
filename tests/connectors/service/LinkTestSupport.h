#pragma once

// Shared pieces of the inter-process link tests: the process's scratch
// install root and log, the shared I/O service run on a thread, free ports,
// and a connection manager that shows scripted controllers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/Boost/ASIOBoost.h"
#include "connectors/ConnectionEntry.h"
#include "connectors/ConnectionPoint.h"
#include "connectors/ServiceUDP.h"
#include "core/file/ConfigReader.h"
#include "support/FakeConnection.h"
#include "support/FakeConnectionManager.h"
#include "support/ScratchRoot.h"
#include "support/Wait.h"

namespace linktest {

using namespace std::chrono_literals;

// Runs the process-wide I/O service, as the connection manager's master
// thread does in the service.
class IoRunner {
public:
    IoRunner() {
        if (Qiv::ASIOBoost::getService().stopped()) Qiv::ASIOBoost::getService().restart();
        worker = std::thread([] { Qiv::ServiceUDP::start(); });
    }
    ~IoRunner() {
        Qiv::ServiceUDP::stop();
        worker.join();
        Qiv::ASIOBoost::getService().restart();
    }

private:
    std::thread worker;
};

// A port nobody listens on right now, from the system's ephemeral range.
inline uint16_t freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A UDP port on 127.0.0.1 that nobody holds right now.
inline uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A socket bound to 127.0.0.1:port (TCP listening or UDP), closed with the object.
class Holder {
public:
    Holder(int type, uint16_t port) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                (type != SOCK_STREAM || ::listen(fd, 4) == 0);
    }
    ~Holder() { ::close(fd); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    int fd;
    bool bound = false;
};

// The first of `count` UDP ports in a row that nobody holds right now (from
// the ephemeral range, where the tests running beside this one do not draw
// bridge ports).
inline uint16_t freeUdpRun(int count) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t first = freeUdpPort();
        if (first == 0 || first > 65535 - count) continue;
        bool free = true;
        for (int i = 1; i < count && free; ++i) free = Holder(SOCK_DGRAM, static_cast<uint16_t>(first + i)).bound;
        if (free) return first;
    }
    return 0;
}

inline void setUserKey(const std::string& key, const std::string& value) {
    Qiv::ConfigReader::GetInstance()->setStringValue(key, value, Qiv::ConfigReader::USER_VAULT);
}
inline void dropUserKey(const std::string& key) {
    Qiv::ConfigReader::GetInstance()->removeNode(key, Qiv::ConfigReader::USER_VAULT);
}

inline std::filesystem::path queues() {
    return std::filesystem::path(QivTest::ScratchRoot::get().path()) / "queues";
}

// A proxy that queues (nothing drains it unless a test does) and delivers
// raw frames to its mediators.
inline std::shared_ptr<QivTest::TestProxy> openProxy(uint32_t id) {
    auto proxy = std::make_shared<QivTest::TestProxy>();
    Qiv::ConnectionEntry root(1, id, 21, 1, 2, 0, Qiv::IConnectionPoint::POINT_CONTROLLER);
    proxy->setRoot(Qiv::ConnectionPoint(root));
    proxy->open();
    return proxy;
}

// Shows the controllers a test sets, each with a proxy of its own.
class ScriptedManager : public QivTest::FakeManagerBase<Qiv::IConnectionManager> {
public:
    bool waitForConnectionInit() override { return true; }

    void setControllers(const std::vector<uint32_t>& ids) {
        std::lock_guard<std::mutex> lock(mutex);
        order = ids;
        for (uint32_t id : ids) {
            if (!proxies.count(id)) proxies[id] = openProxy(id);
        }
    }
    std::shared_ptr<QivTest::TestProxy> proxy(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        return proxies.count(id) ? proxies[id] : nullptr;
    }
    // A controller that is listed but has no connection.
    void dropConnection(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        proxies.erase(id);
    }
    void setMismatch(uint16_t count) { mismatch = count; }

    std::shared_ptr<Qiv::ConnectionEntry> getElements(uint16_t, uint16_t, uint16_t, uint16_t* count) override {
        std::lock_guard<std::mutex> lock(mutex);
        *count = static_cast<uint16_t>(order.size() + 1);
        auto* array = new Qiv::ConnectionEntry[order.size() + 1];
        for (std::size_t i = 0; i < order.size(); ++i) {
            array[i] = Qiv::ConnectionEntry(1, order[i], 21, 1, 2, 0, Qiv::IConnectionPoint::POINT_CONTROLLER);
        }
        // A sub-unit: never a controller.
        array[order.size()] = Qiv::ConnectionEntry(1, 9999, 3, 1, 2, 1, Qiv::IConnectionPoint::POINT_CHILD);
        array[order.size()].setControllerId(order.empty() ? 1 : order[0]);
        return std::shared_ptr<Qiv::ConnectionEntry>(array, std::default_delete<Qiv::ConnectionEntry[]>());
    }
    std::shared_ptr<Qiv::IConnectionProxy> getConnection(uint32_t id) override { return proxy(id); }
    std::shared_ptr<Qiv::ConnectionEntry> getVersionMismatch(uint16_t* count, uint16_t) override {
        if (mismatch == 0) return nullptr;
        *count = mismatch;
        return std::shared_ptr<Qiv::ConnectionEntry>(new Qiv::ConnectionEntry[mismatch],
                                                     std::default_delete<Qiv::ConnectionEntry[]>());
    }

private:
    std::mutex mutex;
    std::vector<uint32_t> order;
    std::map<uint32_t, std::shared_ptr<QivTest::TestProxy>> proxies;
    std::atomic<uint16_t> mismatch{0};
};

}  // namespace linktest
