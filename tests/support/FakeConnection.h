/*
 * Lets a test exercise connection proxy code without a real transport or device. Frames the proxy
 * queues are drained by a scripted unit on a worker thread; each answer the script returns goes
 * back through the proxy's listener chain on that same thread. The fakes can therefore be called
 * from one thread while the test reads them from another, so they record under a mutex and hand
 * out copies. The proxy is held by reference and must outlive the unit that drains it.
 */
#pragma once

// A connection proxy driven the way a connection handler drives it, a
// scripted unit on its own thread, and recording fakes for the delegate,
// the mediators and the listeners.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "midi/IQivHUIDelegate.h"
#include "proxy/ConnectionProxy.h"
#include "proxy/IConnectionMediator.h"
#include "proxy/IParameterChangeListener.h"
#include "proxy/IReplyListener.h"
#include "proxy/messages/IMessage.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ReplyMessages.h"

namespace QivTest {

using namespace std::chrono_literals;

// Plays the handler's part: opens and closes the queue, drains it, and
// delivers records in the receiver's order.
class TestProxy : public Qiv::ConnectionProxy {
public:
    std::string getConnectionId() override { return std::to_string(id.load()); }
    bool checkChildrenRedundancy(Qiv::ConnectionPoint&, std::vector<Qiv::ConnectionPoint>) override {
        return false;
    }

    void open() {
        std::lock_guard<std::mutex> lock(queueMutex);
        active = true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(queueMutex);
        active = false;
    }
    void endSender() {
        std::lock_guard<std::mutex> lock(queueMutex);
        senderRunning = false;
    }
    void setTimeouts(uint32_t generic, uint32_t pair) {
        genericTimeoutMs = generic;
        pairTimeoutMs = pair;
    }
    // Selector 0 reads the connection timeout, 1 the generic one, and every other value falls
    // through to the pair timeout.
    uint32_t timeouts(int which) const {
        return which == 0 ? connectionTimeoutMs : which == 1 ? genericTimeoutMs : pairTimeoutMs;
    }
    void setDelegate(Qiv::IQivHUIDelegate* d) { delegate = d; }
    void setRoot(const Qiv::ConnectionPoint& point) {
        std::lock_guard<std::mutex> lock(elementMutex);
        root = point;
        // The id is kept separately from the point so that getConnectionId and connectionId can
        // read it without taking elementMutex.
        id = point.getId();
    }
    uint32_t connectionId() const { return id; }

    // Everything queued so far, oldest first.
    std::deque<Qiv::ConnectionDataBean> drain() {
        // Swapping with an empty deque empties the queue in one step, so the lock is held only
        // briefly and a second call returns just what was queued in between.
        std::deque<Qiv::ConnectionDataBean> taken;
        std::lock_guard<std::mutex> lock(queueMutex);
        taken.swap(queue);
        return taken;
    }
    // Waits like the sender thread, then takes the whole queue.
    std::deque<Qiv::ConnectionDataBean> waitAndDrain(std::chrono::milliseconds timeout,
                                                     const std::atomic<bool>& stop) {
        std::deque<Qiv::ConnectionDataBean> taken;
        std::unique_lock<std::mutex> lock(queueMutex);
        // Returns early for a queued frame or a raised stop flag; on a plain timeout the swap
        // below yields an empty deque, which callers must accept. The predicate also absorbs
        // spurious wakeups.
        queueCondition.wait_for(lock, timeout, [&] { return !queue.empty() || stop.load(); });
        taken.swap(queue);
        return taken;
    }
    void wakeSender() {
        // The stop flag is set without this mutex. Taking it here means a waiter that has just
        // seen the flag as false is already blocked when the notification comes; without the lock
        // the wakeup could fall between its check and its wait, and the waiter would sleep until
        // its timeout.
        std::lock_guard<std::mutex> lock(queueMutex);
        queueCondition.notify_all();
    }

    // Offers a record to the listener groups in a fixed order. Parameter listeners come first but
    // do not end the delivery: message listeners still see a record they accepted. After that,
    // acceptance by either group stops it, so sequence listeners get only what both left, and
    // trigger listeners only what the sequence listeners left too.
    void deliver(std::shared_ptr<Qiv::IReplyMessage> record) {
        const bool param = paramListeners.triggerListener(record);
        if (msgListeners.triggerListener(record)) return;
        if (param) return;
        if (seqListeners.triggerListener(record)) return;
        msgTriggerListeners.triggerListener(record);
    }
    void connectionLost() { seqListeners.cancel(); }
    void receiveRaw(char* frame, uint32_t length) { forwardToMediators(frame, length); }

    std::size_t seqListenerCount() const { return seqListeners.size(); }
    std::size_t triggerListenerCount() const { return msgTriggerListeners.size(); }
    std::size_t paramListenerCount() const { return paramListeners.size(); }
    std::size_t messageElementCount() { return msgListeners.elementCount(); }
    std::vector<Qiv::IConnectionMediator*> mediatorList() {
        // The returned vector is a snapshot of pointers; the mediators themselves are neither
        // copied nor kept alive by it.
        std::lock_guard<std::mutex> lock(mediatorMutex);
        return mediators;
    }
    // local id -> (remote id, vids)
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> pairList() {
        std::lock_guard<std::mutex> lock(pairMutex);
        return pairMap;
    }
};

inline zorv_header_str headerOf(const Qiv::ConnectionDataBean& bean) {
    return zorv_read_header(bean.data.get());
}

// A unit on its own thread: takes every frame the proxy queues and answers
// through the script (no answer when it returns null).
class FakeUnit {
public:
    using Script = std::function<std::shared_ptr<Qiv::IReplyMessage>(const Qiv::ConnectionDataBean&)>;

    FakeUnit(TestProxy& proxy, Script script) : proxy(proxy), script(std::move(script)) {
        // Started in the constructor body, when all members are initialised, because run uses the
        // script, the flag and the mutex at once.
        worker = std::thread([this] { run(); });
    }
    ~FakeUnit() { stop(); }

    void stop() {
        // Makes a repeated call harmless, so a test may stop the unit early and still let the
        // destructor run. The script must not call stop, since the worker cannot join itself.
        if (!worker.joinable()) return;
        // The flag has to be raised before the wakeup, or the worker would find nothing changed
        // and go back to waiting.
        stopping = true;
        proxy.wakeSender();
        worker.join();
    }
    std::vector<Qiv::ConnectionDataBean> frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    void run() {
        while (!stopping) {
            // A batch already taken is answered to its end even if stop is called meanwhile, while
            // frames queued after the last drain stay in the proxy. The 50 ms limit bounds each
            // wait.
            for (auto& bean : proxy.waitAndDrain(50ms, stopping)) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Recorded before the script runs, so a test woken by the answer already finds
                    // the request in frames(). The inner scope releases the mutex first, which
                    // lets the script or a listener call frames() without deadlock.
                    seen.push_back(bean);
                }
                if (auto record = script(bean)) proxy.deliver(record);
            }
        }
    }

    TestProxy& proxy;
    Script script;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<Qiv::ConnectionDataBean> seen;
    std::thread worker;
};

// A reply record with the given header fields.
inline std::shared_ptr<Qiv::IReplyMessage> record(uint8_t type, uint8_t seq, uint32_t sender = 0,
                                                   uint32_t receiver = 0) {
    auto made = std::make_shared<Qiv::DefaultReplyMessage>();
    made->setMsgType(type);
    made->setSequenceNumber(seq);
    made->setSender(sender);
    made->setReceiver(receiver);
    return made;
}

// Pair answer of an interface-version-1 unit.
inline std::shared_ptr<Qiv::IReplyMessage> pairReplyV1(uint8_t seq, bool status, uint16_t cause) {
    auto made = record(ZORV_MSG_PAIR_REPLY, seq);
    made->setReplyStatus(status, cause);
    return made;
}

// Pair answer of an interface-version-2 unit.
inline std::shared_ptr<Qiv::IReplyMessage> pairReplyV2(uint8_t seq, bool status, uint16_t cause,
                                                        uint8_t priority) {
    // The empty braces zero the whole structure, so header fields not set below, such as sender
    // and receiver, do not hold random values.
    auto* body = new zorv_pair_status_v2_t{};
    body->header.if_version = 2;
    body->header.msg_type = ZORV_MSG_PAIR_REPLY;
    body->header.seq = seq;
    body->status = status;
    body->cause = cause;
    body->priority = priority;
    auto made = std::make_shared<Qiv::PairStatusRecv>(body);
    made->setHeader(&body->header);
    return made;
}

class RecordingListener : public Qiv::IReplyListener {
public:
    void reply(std::shared_ptr<Qiv::IReplyMessage> got) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(std::move(got));
    }
    std::vector<std::shared_ptr<Qiv::IReplyMessage>> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }

private:
    std::mutex mutex;
    // Shared pointers keep each record alive after delivery, and copies from got() refer to the
    // same record objects.
    std::vector<std::shared_ptr<Qiv::IReplyMessage>> records;
};

class RecordingDelegate : public Qiv::IQivHUIDelegate {
public:
    bool pushZorvMsg(Qiv::IMessage& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the two values are kept, so the message need not outlive the call.
        pushed.emplace_back(message.getSender(), message.getMsgType());
        return true;
    }
    // Accepts the frame without recording it, so messages() shows nothing of this path.
    bool pushSouthZorvMsg(char*, unsigned) override { return true; }
    // (sender, type) of every message pushed
    std::vector<std::pair<uint32_t, uint8_t>> messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return pushed;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint8_t>> pushed;
};

class RecordingMediator : public Qiv::IConnectionMediator {
public:
    bool forward(char* frame, uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Copies the bytes, so the caller may reuse or free its buffer afterwards.
        frames.emplace_back(frame, frame + length);
        return true;
    }
    std::vector<std::vector<char>> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

private:
    std::mutex mutex;
    std::vector<std::vector<char>> frames;
};

// Records each parameter callback as a text line.
class RecordingParamListener : public Qiv::IParameterChangeListener {
public:
    void parameterChanged(uint8_t id, uint16_t value, uint8_t vid, uint8_t kind) override {
        add("param " + n(id) + " " + n(value) + " vid " + n(vid) + " kind " + n(kind));
    }
    void parametersChanged(Qiv::ZorvGenericParam* params, uint8_t count, uint8_t vid, uint8_t kind) override {
        std::string text = "params";
        // Parameters 1 and 2 with values 10 and 20, vid 0 and kind 1 give "params 1=10 2=20 vid 0
        // kind 1"; a count of zero gives "params vid 0 kind 1" without touching the pointer.
        for (uint8_t i = 0; i < count; ++i) text += " " + n(params[i].id) + "=" + n(params[i].value);
        add(text + " vid " + n(vid) + " kind " + n(kind));
    }
    void parameterEvent(uint8_t& id, uint16_t& event, uint8_t vid) override {
        add("event " + n(id) + " " + n(event) + " vid " + n(vid));
    }
    void setupChanged(uint8_t setup, uint8_t vid) override { add("setup " + n(setup) + " vid " + n(vid)); }
    void unitModeChanged(uint8_t mode, uint8_t sub) override { add("mode " + n(mode) + " " + n(sub)); }
    void pairStatusChanged(uint32_t receiver, bool status, uint16_t cause) override {
        add("pair " + n(receiver) + " " + n(status) + " " + n(cause));
    }
    void copyRequested(uint8_t a, uint8_t b, uint8_t vid) override {
        add("copy " + n(a) + " " + n(b) + " vid " + n(vid));
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    // Widening to unsigned prints byte arguments as numbers and a bool as 0 or 1, so a true status
    // with receiver 5 and cause 3 reads "pair 5 1 3".
    static std::string n(unsigned v) { return std::to_string(v); }
    void add(std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(text));
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

}  // namespace QivTest
