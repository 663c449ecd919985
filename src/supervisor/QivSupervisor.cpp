#include "supervisor/QivSupervisor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "connectors/service/InterProcessHelper.h"
#include "connectors/service/InterProcessMsgFactory.h"
#include "connectors/service/InterProcessServer.h"
#include "connectors/service/InterProcessStream.h"
#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/ScopeLogger.h"
#include "process/ProcessFactory.h"

namespace Qiv {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(50);

bool isControlRequest(uint32_t type) {
    return type == InterProcessTypes::SHUTDOWN_SERVICE_MSG || type == InterProcessTypes::START_SERVICE_MSG ||
           type == InterProcessTypes::RESTART_SERVICE_MSG || type == InterProcessTypes::TERMINATE_CONTROL_MSG;
}

// A header-only message of that type to one client.
void answer(TCPConnectionProxy* connection, uint32_t connectionId, uint32_t type) {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getNotification(type, size);
    if (connection != nullptr && !connection->send(message, size)) {
        QIV_LOG_ERROR("Something went wrong during send packet for connection: " << connectionId);
    }
    InterProcessMsgFactory::releaseBuffer(message);
}

}  // namespace

// The service is killed when the thread that forked it ends. Starts are
// asked for on the main thread and on clients' receive threads, which end
// with their connection: every launch runs here instead, on a thread that
// lives as long as the supervisor.
class QivSupervisor::Launcher {
public:
    Launcher() : worker([this] { loop(); }) {}

    ~Launcher() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        changed.notify_all();
        worker.join();
    }

    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Runs the job on the launch thread and waits until it is done.
    void run(const std::function<void()>& job) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return pending == nullptr; });
        pending = &job;
        const uint64_t ticket = ++submitted;
        changed.notify_all();
        changed.wait(lock, [this, ticket] { return finished >= ticket; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || pending != nullptr; });
            if (pending == nullptr) {
                return;
            }
            const std::function<void()>* job = pending;
            lock.unlock();
            try {
                (*job)();
            } catch (const std::exception& e) {
                QIV_LOG_ERROR("Exception: " << e.what());
            }
            lock.lock();
            pending = nullptr;
            ++finished;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void()>* pending = nullptr;
    uint64_t submitted = 0;
    uint64_t finished = 0;
    bool quit = false;
    std::thread worker;
};

QivSupervisor::QivSupervisor()
    : AbstractRunner(500, true),
      InterProcessServerBase(InterProcessHelper::getSupervisorPortToCreate(),
                             InterProcessHelper::getSupervisorPortFilePath(), true),
      launcher(std::make_unique<Launcher>()) {
    openRequests();
}

QivSupervisor::~QivSupervisor() {
    // Everything that calls into this object goes before its members do:
    // the clients' threads, then the monitor.
    stopTCPServer();
    if (running) {
        AbstractRunner::stop();
    }
    std::lock_guard<std::mutex> lock(engineMutex);
    processHandle.reset();
}

std::string QivSupervisor::getExecutableName() { return "qiv_sa_process"; }

void QivSupervisor::start() {
    ScopeLogger scope(__FILE__, __LINE__, "start", ILoggerLevel::INFO_LEVEL);
    stopping = false;
    startZorvEngine();
    AbstractRunner::start();
}

void QivSupervisor::stop() {
    ScopeLogger scope(__FILE__, __LINE__, "stop", ILoggerLevel::INFO_LEVEL);
    // Before anything else: requests still queued are not carried out, and
    // one in progress neither waits out its grace nor starts the service.
    stopping = true;
    stopZorvEngine(kOwnStopGraceMs);
    // The monitor first, so that no tick opens the link again while it closes.
    AbstractRunner::stop();
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        client.stop();
    }
    stopTCPServer();
}

void QivSupervisor::restart() {
    ScopeLogger scope(__FILE__, __LINE__, "restart", ILoggerLevel::INFO_LEVEL);
    stop();
    start();
}

void QivSupervisor::openZorvManager() {
    ScopeLogger scope(__FILE__, __LINE__, "openZorvManager", ILoggerLevel::INFO_LEVEL);
}

void QivSupervisor::startZorvEngine() {
    ScopeLogger scope(__FILE__, __LINE__, "startZorvEngine", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(engineMutex);
    if (stopping) {
        QIV_LOG_WARNING("The supervisor is stopping, the service is not started.");
        return;
    }
    const std::string path = PathManager::GetInstance()->getPathOf("bin/" + getExecutableName());
    if (processHandle) {
        QIV_LOG_ERROR("Trying to start ZorvEngine, but it is already started, trying to remove...");
        processHandle->stop();
    }
    processHandle = ProcessFactory::create(path, {});
    launcher->run([this] { processHandle->start(); });
}

void QivSupervisor::stopZorvEngine(uint32_t graceMs) {
    ScopeLogger scope(__FILE__, __LINE__, "stopZorvEngine", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(engineMutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    bool cut = false;
    client.terminateService();
    while (std::chrono::steady_clock::now() <= deadline) {
        if (stopping && !cut) {
            // Our own stop has begun: it waits no longer than its own grace.
            deadline = std::min(deadline,
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(kOwnStopGraceMs));
            cut = true;
        }
        if (!processHandle) {
            if (!client.isConnected(false)) {
                QIV_LOG_WARNING("Handle to process not available, Zorv service connection isn't available either.");
                break;
            }
            QIV_LOG_WARNING("Client is still connected to ZorvService, however process handle is not valid, "
                            "something is wrong!");
        } else if (!processHandle->isAlive()) {
            QIV_LOG_WARNING("Service process has been terminated.");
            break;
        }
        QIV_LOG_WARNING("Zorv Service process is still running...");
        std::this_thread::sleep_for(kPollStep);
    }
    if (processHandle) {
        processHandle->stop();
        processHandle.reset();
    }
}

void QivSupervisor::restartZorvEngine() {
    ScopeLogger scope(__FILE__, __LINE__, "restartZorvEngine", ILoggerLevel::INFO_LEVEL);
    stopZorvEngine(kRequestGraceMs);
    startZorvEngine();
}

void QivSupervisor::restartMIDIEngine() {
    ScopeLogger scope(__FILE__, __LINE__, "restartMIDIEngine", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(engineMutex);
    client.restartMIDIEngine();
}

void QivSupervisor::process() {
    QIV_LOG_INFO("PING...");
    // Clients that have gone leave their connection (a thread and a socket)
    // behind until it is dropped here.
    InterProcessServerBase::run();
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        if (processHandle && !processHandle->isAlive()) {
            QIV_LOG_ERROR("Process is not alive anymore!");
        }
    }
    std::lock_guard<std::mutex> lock(engineMutex);
    client.refreshConnection();
}

void QivSupervisor::parseNotification(const InterProcessTypes::MsgHeader& header, TCPConnectionProxy* connection,
                                      uint32_t connectionId) {
    QIV_LOG_INFO("Received MSG, IFVersion: " << header.ifVersion << ", msgType: " << header.msgType);
    if (header.msgType == InterProcessTypes::MONITOR_MSG) {
        // Echoed as the service does; sent behind a request, its echo
        // coming first tells the client that the request was not taken.
        answer(connection, connectionId, header.msgType);
        return;
    }
    if (!isControlRequest(header.msgType)) {
        return;
    }
    if (stopping) {
        // One line for what the connection still holds: it reads nothing more.
        QIV_LOG_WARNING("Request of type " << header.msgType << " from connection: " << connectionId
                                           << " not carried out, the supervisor is stopping.");
        InterProcessStream::endStream(connection);
        return;
    }
    // Stopping or replacing the service and closing every control
    // application is for our own user (or root) only.
    std::string why;
    if (!InterProcessServer::isPeerTrusted(connection, "supervisor's", why)) {
        QIV_LOG_WARNING("Request of type " << header.msgType << " from connection: " << connectionId
                                           << " ignored, " << why << ".");
        return;
    }
    // Taken: the requester hears so before it is carried out, which may take
    // a stop's grace. The broadcast to close the control applications
    // reaches the requester too.
    if (header.msgType != InterProcessTypes::TERMINATE_CONTROL_MSG) {
        answer(connection, connectionId, header.msgType);
    }
    switch (header.msgType) {
        case InterProcessTypes::SHUTDOWN_SERVICE_MSG:
            QIV_LOG_INFO("Executing shutdown of the service...");
            stopZorvEngine(kRequestGraceMs);
            break;
        case InterProcessTypes::START_SERVICE_MSG:
            QIV_LOG_INFO("Executing start of the service...");
            startZorvEngine();
            break;
        case InterProcessTypes::RESTART_SERVICE_MSG:
            QIV_LOG_INFO("Executing restart of the service...");
            restartZorvEngine();
            break;
        case InterProcessTypes::TERMINATE_CONTROL_MSG:
            QIV_LOG_INFO("Executing termination of ZorvControl...");
            notifyAll(InterProcessTypes::TERMINATE_CONTROL_MSG);
            break;
        default:
            break;
    }
}

void QivSupervisor::parseMsg(const InterProcessTypes::MsgHeader& header, uint8_t*, uint32_t size,
                             TCPConnectionProxy*, uint32_t connectionId) {
    QIV_LOG_DEBUG("Connection: " << connectionId << ", message type " << header.msgType << " with " << size
                                 << " payload bytes ignored.");
}

void QivSupervisor::disconnectClient(uint32_t) {}

}  // namespace Qiv
