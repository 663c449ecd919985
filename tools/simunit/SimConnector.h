#pragma once

// A simulated unit behind the runtime's connector interface, in the same
// process: what the host sends goes to the unit, what the unit answers (or
// what a test injects) comes back through receive. Records every transfer.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimUnit.h"
#include "connectors/IConnector.h"
#include "proxy/QivExceptions.h"

namespace QivSim {

// Size limits and the silence-check flag the connector reports.
struct ConnectorLimits {
    unsigned receiveMax = 1300;
    unsigned sendMax = 1300;
    unsigned audioMax = 1300;
    bool heartbeat = false;
};

class SimConnector : public Qiv::IConnector {
public:
    using Limits = ConnectorLimits;

    explicit SimConnector(std::shared_ptr<SimUnit> unit, Limits limits = {}, std::string id = "sim:1")
        : unit(std::move(unit)), limits(limits), name(std::move(id)) {}

    unsigned int getReceiveMaxSize() override { return limits.receiveMax; }
    unsigned int getSendMaxSize() override { return limits.sendMax; }
    unsigned int getSendAudioMaxSize() override { return limits.audioMax; }
    bool isHeartbeatActive() override { return limits.heartbeat; }

    bool send(unsigned int length, std::shared_ptr<char> data) override { return send(length, data.get()); }

    bool send(unsigned int length, char* data) override {
        std::vector<Bytes> replies;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++blocked;
            changed.notify_all();
            sendHeld.wait(lock, [this] { return !holding || closed || !lost.empty(); });
            --blocked;
            if (!lost.empty()) throw Qiv::exception::connection_lost(lost);
            if (closed) throw Qiv::exception::connection_lost("connector is closed");
            const auto* bytes = reinterpret_cast<const uint8_t*>(data);
            sent.emplace_back(bytes, bytes + length);
            changed.notify_all();
        }
        // The unit answers outside the lock; its own lock keeps it consistent.
        replies = unit->receive(reinterpret_cast<const uint8_t*>(data), length);
        std::lock_guard<std::mutex> lock(mutex);
        for (Bytes& r : replies) inbox.push_back(std::move(r));
        if (!replies.empty()) changed.notify_all();
        return true;
    }

    unsigned int receive(unsigned int size, char* buffer) override {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !inbox.empty() || closed || !lost.empty(); });
        if (!lost.empty()) throw Qiv::exception::connection_lost(lost);
        if (closed) throw Qiv::exception::connection_lost("connector is closed");
        Bytes f = std::move(inbox.front());
        inbox.pop_front();
        // Like the network connectors: frames of a bad size are not delivered.
        if (f.size() > size || f.size() < 4) return 0;
        std::memcpy(buffer, f.data(), f.size());
        return static_cast<unsigned int>(f.size());
    }

    bool closeConnection() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed) firstClose = std::chrono::steady_clock::now();
        closed = true;
        ++closes;
        changed.notify_all();
        sendHeld.notify_all();
        return true;
    }

    std::string getId() override { return name; }

    // ---- test controls ----

    // A frame from the unit, as if it had sent it by itself.
    void inject(Bytes frame) {
        std::lock_guard<std::mutex> lock(mutex);
        inbox.push_back(std::move(frame));
        changed.notify_all();
    }
    void inject(const std::vector<Bytes>& frames) {
        for (const Bytes& f : frames) inject(f);
    }
    // The link dies: every later send and receive throws connection_lost.
    void loseLink(const std::string& reason = "link lost") {
        std::lock_guard<std::mutex> lock(mutex);
        lost = reason;
        changed.notify_all();
        sendHeld.notify_all();
    }
    // While held, send blocks (a transport that does not drain).
    void holdSends(bool hold) {
        std::lock_guard<std::mutex> lock(mutex);
        holding = hold;
        sendHeld.notify_all();
    }

    std::vector<Bytes> transfers() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    // Transfers that hold at least one frame of this type.
    std::vector<Bytes> transfersWith(uint8_t type) {
        std::vector<Bytes> out;
        for (const Bytes& t : transfers()) {
            for (const Bytes& f : splitTransfer(t.data(), t.size())) {
                if (headerOf(f).type == type) {
                    out.push_back(t);
                    break;
                }
            }
        }
        return out;
    }
    // Waits until pred holds for the transfers so far; false after timeout.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(sent); });
    }
    // Sends waiting while sends are held.
    unsigned blockedSends() {
        std::lock_guard<std::mutex> lock(mutex);
        return holding ? blocked : 0;
    }
    unsigned closeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return closes;
    }
    bool isClosed() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
    // When it was first closed (the clock's epoch while open).
    std::chrono::steady_clock::time_point closedAt() {
        std::lock_guard<std::mutex> lock(mutex);
        return firstClose;
    }

    SimUnit& simUnit() { return *unit; }

private:
    std::shared_ptr<SimUnit> unit;
    Limits limits;
    std::string name;

    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable sendHeld;
    std::deque<Bytes> inbox;
    std::vector<Bytes> sent;
    std::string lost;
    bool closed = false;
    std::chrono::steady_clock::time_point firstClose{};
    bool holding = false;
    unsigned closes = 0;
    unsigned blocked = 0;
};

}  // namespace QivSim
