/*
 * Runs one connector with two threads. initialize starts them and opens the queue; start then asks
 * the unit who it is and stores its record. The sender takes the queue as a whole, merges or sends
 * the messages and throttles, while the receiver decodes frames, updates state, offers them to the
 * listeners and, in service mode, passes them on raw. terminate closes and drains the queue,
 * closes the connector and joins both threads. stateMutex covers starting and stopping, queueMutex
 * the queue and its flags, elementMutex the unit's record; stateMutex is taken before queueMutex
 * where both are held.
 */
#include "connectors/ConnectionHandler.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

#include "core/IAlarmDefs.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/QivAlarmManager.h"
#include "core/ScopeLogger.h"
#include "core/VennarosNamingManager.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "midi/IQivHUIDelegate.h"
#include "proxy/QivExceptions.h"
#include "proxy/ReplyMessageFactory.h"
#include "proxy/ReplyMessageFactory_v2.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/SendMessages.h"

#define QIV_DIAG_LOG(lvl, expr) QIV_LOG_TO(::Qiv::DefaultLogger::DIAGNOSTICS_LOGGER, lvl, expr)

namespace Qiv {

namespace {

using namespace std::chrono_literals;

// A first frame of 190 bytes still leaves room for 49 more in a group of 239.
constexpr uint32_t kMergeFirstMax = 190;  // largest frame that opens a merged group
// One below kSizeWarning, so a merged group stays under the size that sendOne reports.
constexpr uint32_t kMergeTotalMax = 239;  // largest merged group
// From this size on a message is reported, but it is still sent if the connector's limit allows
// it.
constexpr uint32_t kSizeWarning = 240;
constexpr auto kSilencePeriod = 5s;
constexpr auto kHeartbeatPeriod = 1s;
// Bounds the sleep of an idle sender, which must wake to check for silence and to send heartbeats.
constexpr auto kIdleWait = 1s;
// How long terminate waits for the sender to take the queued messages; a
// sender stuck in a write must not hold a termination forever.
constexpr auto kDrainTimeout = 2s;
// The drain looks again at least this often, even if no notification comes.
constexpr auto kDrainPoll = 50ms;

uint32_t elapsedMs(std::chrono::steady_clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    // A time stamp ahead of the clock gives 0 instead of wrapping to a huge unsigned number.
    return ms.count() > 0 ? static_cast<uint32_t>(ms.count()) : 0;
}

// Catches what join throws, because terminate also runs from the destructor, where an escaping
// exception would end the process. A thread that is not joinable lands in the first handler and is
// only logged.
void joinThread(std::thread& thread) {
    try {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Terminated from its own thread: it ends by itself after this.
            thread.detach();
            return;
        }
        thread.join();
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN Exception!");
    }
}

}  // namespace

// Shared by all handlers and null until set. start reads it, so a source set later has no effect
// on a unit that is already started.
std::atomic<ConnectionHandler::HuiDelegateSource> ConnectionHandler::huiDelegateSource{nullptr};

void ConnectionHandler::setHuiDelegateSource(HuiDelegateSource source) { huiDelegateSource = source; }

// Belongs to the sender thread alone: sender creates it and passes it on by reference, so it needs
// no lock.
struct ConnectionHandler::SenderState {
    uint32_t sendMax = 0;
    uint32_t audioMax = 0;
    uint32_t mergeMax = 0;  // a merged group never exceeds what the connector takes
    std::vector<char> mergeBuffer;
    Clock::time_point lastCheck;
    Clock::time_point lastHeartbeat;
    // Time and size of the recent sends, oldest first; throttle sums them up.
    std::deque<std::pair<Clock::time_point, uint32_t>> history;
};

ConnectionHandler::ConnectionHandler(bool serviceMode) : serviceMode(serviceMode) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionHandler::ConnectionHandler()", ILoggerLevel::INFO_LEVEL);
    throttleBytes = configuredValue(ConfigReader::XML_PATHS::MULTIBUFFER_BYTES);
    throttleWindowMs = configuredValue(ConfigReader::XML_PATHS::MULTIBUFFER_WINDOW);
    throttleSleepMs = configuredValue(ConfigReader::XML_PATHS::MULTIBUFFER_SLEEP);
}

ConnectionHandler::~ConnectionHandler() {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionHandler::~ConnectionHandler()", ILoggerLevel::INFO_LEVEL);
    // May block for the drain time and both joins. After an explicit terminate it returns early at
    // the initialized test.
    terminate();
}

// The thread works on this object, so it must be joined before the handler goes away.
std::thread ConnectionHandler::startThread(void (ConnectionHandler::*body)()) { return std::thread(body, this); }

// On a running handler the call keeps the threads and the connector, ignores the argument and
// returns true. After a terminate the handler can be started again, but only with the connector it
// had. False means a null connector, a different one, or threads that did not start.
bool ConnectionHandler::initialize(std::shared_ptr<IConnector> newConnector) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionHandler::initialize()", ILoggerLevel::INFO_LEVEL);
    if (!newConnector) {
        QIV_LOG_ERROR("Connection handler started without a connector");
        return false;
    }
    bool failed = false;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        if (!initialized && connectorSet && connector != newConnector) {
            // Read without a lock from any thread: it never changes once set.
            QIV_LOG_ERROR("Connection handler already has a connector: " << connector->getId());
            return false;
        }
        if (!initialized) {
            if (!connectorSet) {
                connector = std::move(newConnector);
                // Pairs with the acquire loads in getConnectionId and getMaxSendSize: whoever sees
                // the flag also sees the pointer stored before it.
                connectorSet.store(true, std::memory_order_release);
            }
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                // Set before the thread exists; otherwise a terminate that comes early would find
                // no running sender and discard the queue.
                senderRunning = true;
            }
            // Both flags must be up before the threads start, because each loop tests its flag
            // first and would end at once.
            runSender = true;
            runReceiver = true;
            try {
                senderThread = startThread(&ConnectionHandler::sender);
                receiverThread = startThread(&ConnectionHandler::receiver);
                initialized = true;
            } catch (const std::exception& e) {
                QIV_LOG_ERROR("Exception: " << e.what());
                // Stop whatever did start, so that no thread outlives the failure.
                runSender = false;
                runReceiver = false;
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    // Wakes a sender that sits in its idle wait, so the join below need not wait
                    // for that to run out.
                    queueCondition.notify_all();
                }
                // If the second start failed, only the sender exists; if the first failed, there
                // is nothing to join.
                if (senderThread.joinable()) joinThread(senderThread);
                if (receiverThread.joinable()) joinThread(receiverThread);
                QIV_LOG_ERROR("Connection handler threads could not be started: " << e.what());
                failed = true;
            }
        }
        // A value of 0 leaves multiBuffer as it is; start may also switch it on for certain units.
        if (ConfigReader::GetInstance()->getNumericValue(ConfigReader::XML_PATHS::MULTI_BUFFER, false,
                                                         ConfigReader::USER_VAULT) > 0) {
            multiBuffer = true;
        }
    }
    if (!failed) {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Set last here and cleared first in terminate, so the queue is open only while the
        // threads are meant to work.
        active = true;
    }
    return !failed;
}

// Needs a prior initialize, since the request leaves through the sender and the reply comes in on
// the receiver. Returns the unit's id, or ZORV_ID_DEFAULT_RECEIVER if no fitting reply came or an
// id is already in use. root and id are stored only on success, and the threads keep running after
// a refusal until terminate.
uint32_t ConnectionHandler::start(std::vector<ConnectionPoint> connected) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionHandler::start", ILoggerLevel::DEBUG_LEVEL);
    QIV_LOG_DEBUG("ConnectionHandler::start: " << id.load());

    DefaultSendMsg request(ZORV_ID_SERVICE, ZORV_ID_DEFAULT_RECEIVER, ZORV_MSG_CONNECTION_INIT, ZORV_IF_VERSION_2,
                           true);
    // Created before the push: a quick reply could otherwise arrive before anything waits for its
    // sequence number.
    SeqWait wait(*this, request.getSeq(), connectionTimeoutMs);
    pushMessage(request);
    std::shared_ptr<IReplyMessage> reply = wait.reply();
    if (!reply) {
        QIV_LOG_INFO("Handler " << id.load() << " didn't responde with connection_init_reply");
        return ZORV_ID_DEFAULT_RECEIVER;
    }
    auto info = std::dynamic_pointer_cast<ConnectionInfoReply>(reply);
    if (!info) return ZORV_ID_DEFAULT_RECEIVER;

    ConnectionPoint point = info->getConnectionPoint();
    // The unit's own id is looked up only if checkId accepts it. After a mismatch just the
    // children's ids are compared, further down.
    if (checkId(point) && checkIdRedundancy(point.getId(), connected)) {
        QivAlarmManager::GetInstance()->raiseAlarm(IAlarmDefs::ID_MISMATCH, 300, 30);
        return ZORV_ID_DEFAULT_RECEIVER;
    }
    // Raises the alarm but does not refuse. A duplicate among the unit's own children passes; one
    // that is connected elsewhere is refused in the loop below.
    if (checkChildrenRedundancy(point, connected)) {
        QivAlarmManager::GetInstance()->raiseAlarm(IAlarmDefs::ID_MISMATCH, 300, 30);
    }
    std::vector<ConnectionEntry> children = point.getChildren();
    if (children.empty()) {
        QIV_LOG_INFO("Received Connection INFO without any children, ID: " << point.getId());
    }
    for (const ConnectionEntry& child : children) {
        // These hardware types get merging whatever the setting read in initialize says.
        if (child.getHWType() == 11) {
            QIV_LOG_INFO("Turning on multi buffer for vxUlvex");
            multiBuffer = true;
        } else if (child.getHWType() == 20) {
            QIV_LOG_INFO("Turning on multi buffer for vxMirrBox");
            multiBuffer = true;
        }
        if (serviceMode &&
            std::find(huiHwTypes.begin(), huiHwTypes.end(), child.getHWType()) != huiHwTypes.end()) {
            // The receiver reads the delegate under the queue lock.
            std::lock_guard<std::mutex> lock(queueMutex);
            HuiDelegateSource source = huiDelegateSource;
            // The source is asked once; a delegate already held is kept.
            if (delegate == nullptr && source != nullptr) delegate = source();
        }
        // One child that is connected elsewhere refuses the whole unit.
        if (checkIdRedundancy(child.getId(), connected)) return ZORV_ID_DEFAULT_RECEIVER;
    }

    std::lock_guard<std::mutex> lock(elementMutex);
    root = point;
    id = point.getId();
    return id;
}

// Tells whether the unit's own id may be used for the duplicate check. Other vendors and host
// interfaces pass unchecked. For the rest a single child must carry the same id: 5001 with child
// 5001 passes, with child 5002 it does not. Any other number of children is logged and passes.
bool ConnectionHandler::checkId(ConnectionPoint& point) {
    if (point.getVendorId() != 1) return true;
    const std::vector<uint16_t> hostInterfaces = VennarosNamingManager::getTrueControllers();
    if (std::find(hostInterfaces.begin(), hostInterfaces.end(), point.getHWType()) != hostInterfaces.end()) {
        return true;
    }
    const std::vector<ConnectionEntry> children = point.getChildren();
    if (children.size() == 1) {
        if (children.front().getId() == point.getId()) return true;
        QIV_LOG_ERROR("For whatever reason ID of the controller: " << point.getId() << ", doesn't match NE ID: "
                                                                   << children.front().getId()
                                                                   << ", this element will be ignored.");
        return false;
    }
    QIV_LOG_ERROR("This is controller, but for some reason children don't match! ID of controller: "
                  << point.getId() << ", children size: " << children.size());
    return true;
}

// Looks for the id among the connected units and their children and stops at the first hit. In the
// log line the first number is the unit already connected, the second the id looked for.
bool ConnectionHandler::checkIdRedundancy(uint32_t elementId, std::vector<ConnectionPoint> connected) {
    for (ConnectionPoint& record : connected) {
        bool match = record.getId() == elementId;
        if (!match) {
            for (const ConnectionEntry& child : record.getChildren()) {
                if (child.getId() == elementId) {
                    match = true;
                    break;
                }
            }
        }
        if (match) {
            QIV_LOG_INFO("This element: " << record.getId()
                                          << " is already connected through other interface with master id: "
                                          << elementId);
            return true;
        }
    }
    return false;
}

bool ConnectionHandler::checkChildrenRedundancy(ConnectionPoint& point, std::vector<ConnectionPoint> connected) {
    bool duplicated = false;
    const std::vector<ConnectionEntry> children = point.getChildren();
    for (const ConnectionEntry& c : children) {
        if (checkIdRedundancy(c.getId(), connected)) {
            QIV_LOG_WARNING("Child : " << c.getId() << " ID is duplicated - this unit will be ignored!");
            duplicated = true;
        }
        for (const ConnectionEntry& d : children) {
            // Different slots are required so that a child is not matched with itself. Id 7 in
            // slots 1 and 2 is reported twice, once from each side.
            if (c.getSlotNumber() != d.getSlotNumber() && c.getId() == d.getId()) {
                QIV_LOG_WARNING("There is duplicate among own children, ID: "
                                << c.getId() << ", slot: " << static_cast<char>(d.getSlotNumber())
                                << " this unit will be ignored!");
                duplicated = true;
            }
        }
    }
    return duplicated;
}

void ConnectionHandler::removeListeners() {
    msgTriggerListeners.clear();
    seqListeners.clear();
    paramListeners.clear();
}

// Works in two steps: the drain holds only queueMutex, which its wait releases for the sender, and
// the stop then holds stateMutex. A repeated call ends at the initialized test.
void ConnectionHandler::terminate() {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionHandler::terminate()", ILoggerLevel::INFO_LEVEL);
    removeListeners();
    {
        // Close the queue and let the sender send what is queued, including
        // what it has already taken off the queue, but no longer than
        // kDrainTimeout: a write that blocks must not hold us.
        std::unique_lock<std::mutex> lock(queueMutex);
        active = false;
        const auto deadline = Clock::now() + kDrainTimeout;
        // The sender swaps the whole queue out, so an empty queue alone does not mean that the
        // messages were sent.
        while (!queue.empty() || batchInFlight) {
            // Nobody is left to send, so waiting for the deadline would be pointless.
            if (!senderRunning) {
                queue.clear();
                break;
            }
            if (Clock::now() >= deadline) {
                QIV_LOG_WARNING("Sender did not send the queued messages in time, discarding: "
                                << queue.size() << (batchInFlight ? " (and one batch being sent)" : ""));
                queue.clear();
                break;
            }
            queueCondition.wait_until(lock, std::min(deadline, Clock::now() + kDrainPoll));
        }
    }

    // Taken only after the queue lock is released: initialize locks state first and queue second,
    // and the reverse order could deadlock.
    std::lock_guard<std::mutex> state(stateMutex);
    if (!initialized) {
        QIV_LOG_INFO("Already terminated or not initialized");
        return;
    }
    runSender = false;
    runReceiver = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // With the lock held the sender has either not tested its condition yet and will see
        // runSender false, or is already waiting and is woken.
        queueCondition.notify_all();
    }
    if (connector) {
        try {
            // Stops heartbeats and the silence check while the connection goes down.
            connectionInitialized = false;
            // Closed before the joins, since the receiver may be inside connector->receive at this
            // moment.
            if (connector->closeConnection()) {
                QIV_LOG_DEBUG("Connection closed: " << connector->getId());
            } else {
                QIV_LOG_ERROR("Connection can't be closed: " << connector->getId());
            }
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception : " << e.what());
            initialized = false;
        }
    }
    // Both joins run under stateMutex, so code on these threads must not call isValid, which takes
    // it.
    joinThread(receiverThread);
    joinThread(senderThread);
    initialized = false;
}

uint32_t ConnectionHandler::getId() { return id; }

// No lock: mediators and listeners call these on the receiver thread, which
// terminate joins while it holds the state lock.
std::string ConnectionHandler::getConnectionId() {
    return connectorSet.load(std::memory_order_acquire) ? connector->getId() : std::string();
}

uint32_t ConnectionHandler::getMaxSendSize() {
    // 0 means that no connector has been set yet.
    return connectorSet.load(std::memory_order_acquire) ? connector->getSendMaxSize() : 0;
}

bool ConnectionHandler::isValid() {
    {
        std::lock_guard<std::mutex> state(stateMutex);
        // A lost connection clears runReceiver, so the handler turns invalid before anyone calls
        // terminate.
        if (!connector || !initialized || !runReceiver || !runSender) return false;
    }
    return active;
}

// ---- sender ----

void ConnectionHandler::sendHeartbeat() {
    ScopeLogger scope(__FILE__, __LINE__, "sendHeartbeat", ILoggerLevel::TRACE_LEVEL);
    // A bare header without payload. It goes straight to the connector, past queue, throttle and
    // statistics, and is called on the sender thread, so it cannot fall into the middle of a
    // message.
    char frame[ZORV_HEADER_SIZE];
    zorv_header_str header{};
    header.if_version = ZORV_IF_VERSION_1;
    header.msg_type = ZORV_MSG_HEARTBEAT;
    header.length = 0;
    header.receiver = 0;
    header.sender = ZORV_ID_SERVICE;
    header.seq = 0;
    zorv_write_header(frame, header);
    connector->send(ZORV_HEADER_SIZE, frame);
}

// Each round takes the queue under the lock and sends without it, so a slow write does not block
// those who add messages. A lost connection stops both loops; other errors cost the rest of the
// batch and the loop goes on.
void ConnectionHandler::sender() {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionHandler::sender", ILoggerLevel::INFO_LEVEL);
    statistics.init(std::to_string(id.load()));
    SenderState st;
    st.sendMax = connector->getSendMaxSize();
    st.audioMax = connector->getSendAudioMaxSize();
    // A connector that takes 64 bytes gets groups of at most 64, one that takes 512 gets at most
    // 239.
    st.mergeMax = std::min(kMergeTotalMax, st.sendMax);
    st.mergeBuffer.resize(std::max<uint32_t>(st.mergeMax, 1));
    // The first silence period starts counting here, not at an earlier run.
    dataReceived = false;
    st.lastCheck = Clock::now();
    st.lastHeartbeat = st.lastCheck;

    while (runSender) {
        std::deque<ConnectionDataBean> batch;
        try {
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                // With an empty queue the round goes on after the wait with an empty batch, so
                // that the silence and heartbeat checks still run.
                if (!queue.empty()) {
                    QIV_LOG_TRACE("START SEND: " << queue.size());
                    batch.swap(queue);
                    batchInFlight = true;
                } else {
                    // terminate clears runSender before it notifies: a stop
                    // that came after the loop check must not be slept through.
                    queueCondition.wait_until(lock, Clock::now() + kIdleWait,
                                              [this] { return !queue.empty() || !runSender; });
                }
            }
            try {
                if (connector->isHeartbeatActive() && Clock::now() - st.lastCheck > kSilencePeriod) {
                    QIV_LOG_TRACE("Checking hearbeats...");
                    // The receiver sets the flag for a frame and this exchange clears it, so the
                    // question is whether anything came since the last check. With a frame at 2 s,
                    // the check after 5 s passes and the one after 10 s throws. Silence before the
                    // unit has answered is ignored.
                    if (!dataReceived.exchange(false) && connectionInitialized) {
                        throw exception::connection_lost("There is no traffic on endpoint, no hearbeats are being sent.");
                    }
                    st.lastCheck = Clock::now();
                }
                while (!batch.empty()) sendOne(st, batch);

                bool idle = false;
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    idle = queue.empty();
                }
                // Heartbeats go out only when nothing waits in the queue.
                if (idle && connectionInitialized && Clock::now() - st.lastHeartbeat > kHeartbeatPeriod) {
                    st.lastHeartbeat = Clock::now();
                    sendHeartbeat();
                }
            } catch (const exception::connection_lost& e) {
                QIV_LOG_ERROR("Exception: Connection lost (reset by pear) _disconnecting: " << e.what());
                // Ends both loops, but initialized stays true: terminate is still needed to close
                // the connector and join the threads.
                runSender = false;
                runReceiver = false;
                seqListeners.cancel();
            } catch (const std::exception& e) {
                QIV_LOG_ERROR("Exception in receiver: " << e.what());
                // The remaining messages are dropped, not tried again.
                batch.clear();
            }
            std::size_t waiting = 0;
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                // Counted after the batch, so it shows what piled up while sending.
                waiting = queue.size();
            }
            if (waiting > 100) {
                QIV_DIAG_LOG(ILoggerLevel::WARNING_LEVEL, "Queue size over 100:" << waiting);
            } else if (waiting > 5) {
                QIV_DIAG_LOG(ILoggerLevel::DEBUG_LEVEL, "Queue size: " << waiting);
            }
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception: " << e.what());
        }
        // Placed after the handlers so that it also runs when sending failed; otherwise terminate
        // would wait until its deadline.
        std::lock_guard<std::mutex> lock(queueMutex);
        if (batchInFlight) {
            batchInFlight = false;
            queueCondition.notify_all();  // a terminate may wait for the batch to go out
        }
    }

    std::lock_guard<std::mutex> lock(queueMutex);
    queue.clear();
    batchInFlight = false;
    // Changed under one lock with the queue, so terminate finds either a running sender or an
    // empty queue.
    senderRunning = false;
    QIV_LOG_WARNING("Sender thread in handler ENDS");
    queueCondition.notify_all();
}

// Takes at least one message off the batch, which lets the loop in sender end, and more if they
// are merged.
void ConnectionHandler::sendOne(SenderState& st, std::deque<ConnectionDataBean>& batch) {
    ConnectionDataBean bean = std::move(batch.front());
    batch.pop_front();
    if (!bean.data) return;

    if (bean.size >= kSizeWarning) {
        QIV_DIAG_LOG(ILoggerLevel::ERROR_LEVEL, "Message size could be to big to formward: "
                                                    << bean.size << ", Type: " << static_cast<char>(bean.msgType));
        QIV_LOG_ERROR("Message size could be to big to formward: " << bean.size << ", Type: "
                                                                   << static_cast<char>(bean.msgType));
    }

    // Merging needs a second message waiting and no audio in either of the two. A first message of
    // 191 bytes goes out alone, and it must also fit the merge buffer it is copied to.
    const bool merge = multiBuffer && !serviceMode && !batch.empty() && bean.size <= kMergeFirstMax &&
                       bean.size <= st.mergeMax && bean.msgType != ZORV_MSG_AUDIO_DATA &&
                       batch.front().msgType != ZORV_MSG_AUDIO_DATA;
    if (!merge) {
        sendSingle(st, bean);
        return;
    }

    QIV_LOG_TRACE("QUEUE > 1: " << batch.size());
    std::memcpy(st.mergeBuffer.data(), bean.data.get(), bean.size);
    uint32_t count = 1;
    uint32_t total = bean.size;
    while (!batch.empty()) {
        const ConnectionDataBean& next = batch.front();
        if (!next.data) {
            batch.pop_front();
            continue;
        }
        // Bounded by the connector's limit too: the buffer holds no more.
        if (total + next.size > st.mergeMax || next.msgType == ZORV_MSG_AUDIO_DATA) {
            QIV_DIAG_LOG(ILoggerLevel::DEBUG_LEVEL, "MultiBuffer: " << count);
            break;
        }
        QIV_DIAG_LOG(ILoggerLevel::DEBUG_LEVEL, "Inserting");
        std::memcpy(st.mergeBuffer.data() + total, next.data.get(), next.size);
        total += next.size;
        ++count;
        batch.pop_front();
    }
    // Nothing could be added, as with 150 bytes followed by 120, so the message takes the normal
    // path.
    if (count == 1) {
        sendSingle(st, bean);
        return;
    }
    // total is at most mergeMax, which sender caps at sendMax, so this test matters only if that
    // cap changes.
    if (total > st.sendMax) {
        QIV_LOG_ERROR("Can't send message, buffer too BIG! MSG TYPE: " << static_cast<unsigned>(bean.msgType)
                                                                       << ", msg size: " << total
                                                                       << ", configured size: " << st.sendMax);
        return;
    }
    // The next group overwrites the buffer, so the connector must be done with it when send
    // returns.
    connector->send(total, st.mergeBuffer.data());
    // Taken before throttle, so the pause is not counted. The group is measured from its first
    // message.
    const uint32_t elapsed = elapsedMs(bean.timeStamp);
    QIV_DIAG_LOG(ILoggerLevel::TRACE_LEVEL,
                 "MSG SENT: " << elapsed << "m/S:" << total << "/T:MULTI count: " << count);
    throttle(st, total);
    statistics.trigger(total, elapsed);
}

// Audio has its own size limit and skips the throttle. A message over its limit is logged and
// dropped, and false is returned.
bool ConnectionHandler::sendSingle(SenderState& st, const ConnectionDataBean& bean) {
    const bool audio = bean.msgType == ZORV_MSG_AUDIO_DATA;
    const uint32_t limit = audio ? st.audioMax : st.sendMax;
    if (bean.size > limit) {
        if (bean.msgType == ZORV_MSG_VIRTUAL_HEADER) {
            // The size is tested before the byte at offset 14 is read; a shorter message logs 0.
            const unsigned inner = bean.size > 14 ? static_cast<uint8_t>(bean.data.get()[14]) : 0;
            QIV_LOG_ERROR("Can't send message with vheader, buffer too BIG! " << "MSG TYPE: " << inner);
        } else {
            QIV_LOG_ERROR("Can't send message, buffer too BIG! MSG TYPE: " << static_cast<unsigned>(bean.msgType)
                                                                           << ", msg size: " << bean.size
                                                                           << ", configured size: " << limit);
        }
        return false;
    }
    connector->send(bean.size, bean.data);
    const uint32_t elapsed = elapsedMs(bean.timeStamp);
    QIV_DIAG_LOG(ILoggerLevel::TRACE_LEVEL, "MSG SENT: " << elapsed << "m/S:" << bean.size
                                                         << "/T:" << static_cast<unsigned>(bean.msgType));
    if (!audio) throttle(st, bean.size);
    statistics.trigger(bean.size, elapsed);
    return true;
}

// Sliding window over the bytes sent. With a window of 100 ms and a limit of 1000, sends of 400,
// 400 and 300 within that time add up to 1100 and cause one pause. It runs after the send, so it
// delays the next message, not this one.
void ConnectionHandler::throttle(SenderState& st, uint32_t bytes) {
    auto dropOld = [&](Clock::time_point now) {
        // Entries are added in time order, so the search can stop at the first one still inside
        // the window.
        while (!st.history.empty() &&
               std::chrono::duration_cast<std::chrono::milliseconds>(now - st.history.front().first).count() >
                   static_cast<int64_t>(throttleWindowMs)) {
            st.history.pop_front();
        }
    };
    Clock::time_point now = Clock::now();
    st.history.emplace_back(now, bytes);
    dropOld(now);
    uint32_t sum = 0;
    for (const auto& entry : st.history) sum += entry.second;
    if (sum > throttleBytes) {
        QIV_DIAG_LOG(ILoggerLevel::INFO_LEVEL, "Throttling: traffic in last " << throttleWindowMs << "ms exceeds "
                                                                              << throttleBytes << " bytes");
        // Sleeps without queueMutex, so messages can still be queued. With 0 the excess is only
        // logged.
        if (throttleSleepMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(throttleSleepMs));
        dropOld(Clock::now());
    }
}

// ---- receiver ----

void ConnectionHandler::receiver() {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionHandler::receiver", ILoggerLevel::INFO_LEVEL);
    const uint32_t receiveSize = connector->getReceiveMaxSize();
    // At least one byte, so that reading the first element below is valid.
    std::vector<char> receiveBuffer(std::max<uint32_t>(receiveSize, 1));
    ReplyMessageFactory factoryV1;
    ReplyMessageFactory_v2 factoryV2;

    while (runReceiver) {
        try {
            const uint32_t length = connector->receive(receiveSize, receiveBuffer.data());
            // An empty read skips dataReceived, so it does not count as a sign of life.
            if (length == 0) continue;
            // The factories would read past the buffer with such a length.
            if (length > receiveSize) {
                QIV_LOG_ERROR("Exception in receiver: frame of " << length << " bytes over the receive size "
                                                                 << receiveSize);
                continue;
            }
            bool toDelegate = false;
            bool toMediators = false;
            // The first byte is the interface version and picks the factory: version 1 goes to
            // factoryV1, everything else to factoryV2. The factory also fills the two forwarding
            // flags, which are used below even if it returns no record.
            std::shared_ptr<IReplyMessage> record =
                receiveBuffer[0] == ZORV_IF_VERSION_1
                    ? factoryV1.create(length, receiveBuffer.data(), serviceMode, toDelegate, toMediators)
                    : factoryV2.create(length, receiveBuffer.data(), serviceMode, toDelegate, toMediators);
            if (record) {
                // Runs before the listeners, so that the handler's state is up to date when a
                // waiting thread gets its reply.
                dispatch(record);
                triggerListener(record);
            }
            if (serviceMode) {
                if (toDelegate) {
                    IQivHUIDelegate* target = nullptr;
                    {
                        std::lock_guard<std::mutex> lock(queueMutex);
                        // Copied under the lock and called without it, so a slow delegate does not
                        // hold up the queue.
                        target = delegate;
                    }
                    // The pointer leads into receiveBuffer, which the next receive overwrites; a
                    // delegate that keeps the frame must copy it.
                    if (target != nullptr) target->pushSouthZorvMsg(receiveBuffer.data(), length);
                }
                if (toMediators) forwardToMediators(receiveBuffer.data(), length);
            }
            dataReceived = true;
        } catch (const exception::connection_lost& e) {
            QIV_LOG_ERROR("Exception: Connection lost (reset by pear) _disconnecting: " << e.what());
            seqListeners.cancel();
            // Ends only this loop; the sender runs on until an error of its own or terminate.
            runReceiver = false;
        } catch (const std::exception& e) {
            // One bad frame is logged and the loop goes on with the next.
            QIV_LOG_ERROR("Exception in receiver: " << e.what());
        }
    }
}

// Applies a record to the handler's own state. The casts are tested, so a record whose class does
// not fit its message type changes nothing.
void ConnectionHandler::dispatch(const std::shared_ptr<IReplyMessage>& record) {
    switch (record->getMsgType()) {
        case ZORV_MSG_CONNECTION_CHANGE_NOTIF:
            if (auto info = std::dynamic_pointer_cast<ConnectionInfoReply>(record)) {
                updateConnectionInfo(info->getConnectionPoint());
            }
            break;
        case ZORV_MSG_CONNECTION_INFO_EXT_NOTIF:
            if (auto info = std::dynamic_pointer_cast<ConnectionInfoExt>(record)) updateConnectionInfoExt(info);
            break;
        case ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF:
            if (auto desc = std::dynamic_pointer_cast<ChannelDescriptionExt>(record)) updateChannelInfoExt(desc);
            break;
        case ZORV_MSG_CONNECTION_INIT_REPLY:
            // From here on the sender sends heartbeats and treats silence as a lost connection.
            connectionInitialized = true;
            break;
        case ZORV_MSG_PAIR_STATUS:
            // Only sequence number 0 with a false status is taken as the end of a pairing; other
            // statuses are left to the listeners.
            if (!record->getReplyStatus() && record->getSequenceNumber() == 0) {
                QIV_LOG_INFO("PAIR END notification received.");
                removeFromPairList(record->getReceiver());
            }
            break;
        default:
            break;
    }
}

// Parameter and message listeners are both asked. Sequence listeners get the record only if
// neither took it, and msgTriggerListeners only if the sequence listeners did not. A listener
// added to an earlier group can therefore keep a reply from a thread that waits for its sequence
// number.
void ConnectionHandler::triggerListener(std::shared_ptr<IReplyMessage> record) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionHandler::triggerListener()", ILoggerLevel::DEBUG_LEVEL);
    const bool paramFired = paramListeners.triggerListener(record);
    if (paramFired) QIV_LOG_DEBUG("Param LISTENER triggered");
    if (msgListeners.triggerListener(record)) {
        QIV_LOG_DEBUG("Message LISTENER triggered");
        return;
    }
    if (paramFired) return;
    if (seqListeners.triggerListener(record)) {
        QIV_LOG_DEBUG("Sequence LISTENER triggered");
        return;
    }
    if (msgTriggerListeners.triggerListener(record)) QIV_LOG_DEBUG("Message LISTENER triggered");
}

// Unpairs first, then queues the disconnect message in the client's name. No SeqWait is set up for
// that message, so no answer to it is awaited.
void ConnectionHandler::disconnectClient(uint32_t clientId) {
    ScopeLogger scope(__FILE__, __LINE__, "disconnectClient", ILoggerLevel::TRACE_LEVEL);
    unpair(clientId);
    DefaultSendMsg msg(clientId, ZORV_ID_DEFAULT_RECEIVER, ZORV_MSG_CLIENT_DISCONNECT, ZORV_IF_VERSION_2, false);
    pushMessage(msg);
}

void ConnectionHandler::sendToMediators(char* frame, uint32_t length) {
    // Outside service mode the call does nothing; otherwise the frame takes the same way as
    // received ones.
    if (!serviceMode) return;
    forwardToMediators(frame, length);
}

}  // namespace Qiv
