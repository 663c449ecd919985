#include "connectors/Boost/TCPServer.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "connectors/service/InterProcessHelper.h"
#include "connectors/service/PeerCredentials.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"

namespace Qiv {

namespace {

std::string withId(const char* text, uint32_t id) { return std::string(text) + " ID: " + std::to_string(id); }

// Removes the file when a regular file of that name exists.
bool deleteRegularFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
        return false;
    }
    return std::filesystem::remove(path, error);
}

}  // namespace

// ---------------------------------------------------------------- connection

TCPConnection::TCPConnection(boost::asio::io_context& ioService) : _tcpSocket(ioService) {
    ScopeLogger scope(__FILE__, __LINE__, withId("TCPConnection", _connectionId), ILoggerLevel::INFO_LEVEL);
}

TCPConnection::TCPConnection(boost::asio::ip::tcp::socket&& accepted, const PeerCredentials::TcpPeer& peer,
                             std::shared_ptr<const void> share)
    : _tcpSocket(std::move(accepted)), _peerUid(peer.uid), _peerOutcome(peer.outcome), _share(std::move(share)) {
    ScopeLogger scope(__FILE__, __LINE__, withId("TCPConnection", _connectionId), ILoggerLevel::INFO_LEVEL);
}

std::string TCPConnection::unknownPeerReason() const {
    switch (_peerOutcome) {
        case PeerCredentials::TcpPeer::Outcome::Closed:
            return "it closed before its connection was taken";
        case PeerCredentials::TcpPeer::Outcome::Unmatched:
            return "the kernel named a socket of another address pair";
        default:
            return "the kernel could not be asked";
    }
}

TCPConnection::~TCPConnection() {
    // A pending accept may be released at process exit, after the logger.
    const bool logging = !SingletonQiv<LoggerQiv>::IsDestroyed();
    std::unique_ptr<ScopeLogger> scope;
    if (logging) {
        scope = std::make_unique<ScopeLogger>(__FILE__, __LINE__, withId("~TCPConnection", _connectionId),
                                              ILoggerLevel::INFO_LEVEL);
    }
    if (_valid) {
        stop();
    }
    if (_receiveThread.joinable()) {
        if (_receiveThread.get_id() == std::this_thread::get_id()) {
            _receiveThread.detach();
        } else {
            _receiveThread.join();
        }
    }
}

void TCPConnection::start(uint32_t connectionId, TCPConnectionListener* listener) {
    ScopeLogger scope(__FILE__, __LINE__, withId("start", connectionId), ILoggerLevel::INFO_LEVEL);
    _connectionId = connectionId;
    _listener = listener;
    // Valid before anyone can see the connection, so a refresh right after
    // the accept does not take it for a dead one.
    _valid = true;
    try {
        _receiveThread = std::thread(&TCPConnection::receiveThread, this);
    } catch (...) {
        _valid = false;
        throw;
    }
}

void TCPConnection::receiveThread() {
    ScopeLogger scope(__FILE__, __LINE__, withId("receiveThread", _connectionId), ILoggerLevel::INFO_LEVEL);
    if (_listener == nullptr) {
        QIV_LOG_ERROR("TCP Proxy not set, this thread will terminate!");
        return;
    }
    const uint32_t size = _listener->getHeaderSize();
    if (size == 0) {
        // Every read would return at once with nothing: the thread would spin.
        QIV_LOG_ERROR("TCP listener asks for 0 bytes per read, connection: " << _connectionId
                                                                            << " will terminate.");
        _valid = false;
        _listener->disconnectClient(_connectionId);
        return;
    }
    std::vector<uint8_t> buffer(size);
    // Ends only at a failed read, which reports the disconnect: a stop shuts
    // the socket down, so a stop that comes between two reads is reported
    // too, not only one that finds the thread inside a read.
    for (;;) {
        const uint32_t received = receive(buffer.data(), size);
        if (received == 0) {
            break;
        }
        _listener->receive(buffer.data(), received, this, _connectionId, this);
        QIV_LOG_TRACE("Received " << received << ", bytes");
    }
}

uint32_t TCPConnection::receive(uint8_t* buffer, uint32_t size) {
    boost::system::error_code error;
    std::size_t received = 0;
    if (_valid) {
        std::shared_lock<std::shared_mutex> io(_ioMutex);
        if (size == 0) {
            return 0;
        }
        received = _tcpSocket.read_some(boost::asio::buffer(buffer, size), error);
    }
    // A shut-down socket still hands out what was queued before: once the
    // connection has ended, none of it is taken.
    if (!_valid) {
        error = boost::asio::error::operation_aborted;
    }
    if (!error && received > 0) {
        return static_cast<uint32_t>(received);
    }
    if (!error) {
        error = boost::asio::error::eof;
    }
    QIV_LOG_ERROR("Exception in receiver: " << error.message());
    QIV_LOG_ERROR("TCP connection : " << _connectionId << " receive context will terminate.");
    _valid = false;
    if (_listener != nullptr) {
        _listener->disconnectClient(_connectionId);
    }
    return 0;
}

bool TCPConnection::send(uint8_t* data, uint32_t length) {
    using Clock = std::chrono::steady_clock;
    std::size_t written = 0;
    bool stalled = false;
    const auto deadline = Clock::now() + kSendTimeLimit;
    bool turn = false;
    {
        std::unique_lock<std::mutex> lock(_sendMutex);
        turn = _sendDone.wait_until(lock, deadline, [this] { return !_sending; });
        if (turn) {
            _sending = true;
        }
    }
    try {
        if (!turn) {
            stalled = true;
        } else {
            std::shared_lock<std::shared_mutex> io(_ioMutex);
            const int fd = _tcpSocket.is_open() ? _tcpSocket.native_handle() : -1;
            while (fd >= 0 && written < length) {
                const ssize_t n = ::send(fd, data + written, length - written, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                    if (left.count() <= 0) {
                        stalled = true;
                        break;
                    }
                    pollfd writable{fd, POLLOUT, 0};
                    ::poll(&writable, 1, static_cast<int>(left.count()));
                    continue;
                }
                break;  // the peer has gone or the socket was shut down
            }
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        written = 0;
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN Exception!");
        written = 0;
    }
    if (turn) {
        {
            std::lock_guard<std::mutex> lock(_sendMutex);
            _sending = false;
        }
        _sendDone.notify_one();
    }
    QIV_LOG_TRACE("Sent  " << written << " bytes.");
    if (stalled) {
        // Part of a message may be out: the stream is of no use any more.
        if (!_stalled.exchange(true)) {
            QIV_LOG_ERROR("Connection: " << _connectionId << " can't take what is sent to it within "
                                         << kSendTimeLimit.count() << " ms, it will be closed.");
        }
        endStream();
    }
    return written == length;
}

void TCPConnection::endStream() {
    _valid = false;
    std::lock_guard<std::mutex> lock(_stopMutex);
    if (_tcpSocket.is_open()) {
        ::shutdown(_tcpSocket.native_handle(), SHUT_RDWR);
    }
}

void TCPConnection::stop() {
    ScopeLogger scope(__FILE__, __LINE__, withId("stop", _connectionId), ILoggerLevel::INFO_LEVEL);
    _valid = false;
    {
        std::lock_guard<std::mutex> lock(_stopMutex);
        // Wakes a read or write in progress; the socket is closed once they
        // have left it.
        if (_tcpSocket.is_open()) {
            ::shutdown(_tcpSocket.native_handle(), SHUT_RDWR);
        }
    }
    {
        ScopeLogger joining(__FILE__, __LINE__, "Closing thread", ILoggerLevel::INFO_LEVEL);
        if (_receiveThread.joinable()) {
            if (_receiveThread.get_id() == std::this_thread::get_id()) {
                QIV_LOG_ERROR("Error while joining thread: "
                              << std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur))
                                     .what());
            } else {
                try {
                    _receiveThread.join();
                } catch (const std::exception& e) {
                    QIV_LOG_ERROR("Error while joining thread: " << e.what());
                }
            }
        }
    }
    std::lock_guard<std::mutex> lock(_stopMutex);
    std::unique_lock<std::shared_mutex> io(_ioMutex);
    if (_tcpSocket.is_open()) {
        boost::system::error_code ignored;
        _tcpSocket.close(ignored);
        QIV_LOG_INFO("SOCKET closed.");
    }
}

// -------------------------------------------------------------------- server

TCPServer::TCPServer(TCPConnectionListener* listener, boost::asio::io_context& ioService, uint32_t port,
                     bool createPortFile, std::string portFilePath, bool startThread)
    : _acceptor(ioService),
      _ioContext(ioService),
      _portFilePath(std::move(portFilePath)),
      _listener(listener),
      _startThread(startThread),
      _retryTimer(ioService) {
    ScopeLogger scope(__FILE__, __LINE__, "TCPServer", ILoggerLevel::INFO_LEVEL);
    // Peers on other hosts must never reach the inter-process servers.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                  static_cast<uint16_t>(port & 0xFFFFu));
    _acceptor.open(endpoint.protocol());
    _acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen();
    _port = _acceptor.local_endpoint().port();
    try {
        QIV_LOG_INFO("Port will be stored in " << _portFilePath << ", TCP server starts on port: " << _port);
        if (createPortFile) {
            QIV_LOG_INFO("Inter process comunication requested, file with port description will be created");
            InterProcessHelper::setPortFile(_portFilePath, _port);
        } else {
            _portFilePath.clear();
        }
        if (_ioContext.stopped()) {
            _ioContext.restart();
        }
        startAccept();
        if (_startThread) {
            _running = true;
            _connectionThread = std::thread(&TCPServer::connectionProcess, this);
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

TCPServer::~TCPServer() {
    if (!_stopped) {
        // The owner did not stop: no connection thread may outlive the
        // server, nor the port file. (An owner that is the listener must
        // have stopped already; see the class comment.)
        TCPServer::stopTCPServer();
    }
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->alive = false;
}

void TCPServer::startAccept() {
    ScopeLogger scope(__FILE__, __LINE__, "startAccept", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(_state->mutex);
    armAccept();
}

// Caller holds the accept state's mutex.
void TCPServer::armAccept() {
    try {
        std::weak_ptr<AcceptState> state = _state;
        // A bare socket: a connection that is refused costs no more than
        // its accept, its look-up and its close.
        _acceptor.async_accept(_ioContext, [this, state](const boost::system::error_code& error,
                                                         boost::asio::ip::tcp::socket accepted) {
            auto alive = state.lock();
            if (!alive) {
                return;
            }
            std::lock_guard<std::mutex> lock(alive->mutex);
            if (alive->alive) {
                handleAccept(std::move(accepted), error);
            }
        });
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

// Caller holds the accept state's mutex.
void TCPServer::retryAcceptLater() {
    std::weak_ptr<AcceptState> state = _state;
    _retryTimer.expires_after(std::chrono::milliseconds(100));
    _retryTimer.async_wait([this, state](const boost::system::error_code& error) {
        auto alive = state.lock();
        if (!alive || error) {
            return;
        }
        std::lock_guard<std::mutex> lock(alive->mutex);
        if (alive->alive && _acceptor.is_open()) {
            armAccept();
        }
    });
}

// Runs on the thread of the I/O service, under the accept state's mutex.
void TCPServer::handleAccept(boost::asio::ip::tcp::socket accepted, const boost::system::error_code& error) {
    ScopeLogger scope(__FILE__, __LINE__, "handleAccept", ILoggerLevel::TRACE_LEVEL);
    if (error) {
        QIV_LOG_INFO("ASIO error: " << error.message());
        // A failed accept (no descriptors left, a peer that gave up) must not
        // stop the server for good; only the stop's cancellation does.
        if (error != boost::asio::error::operation_aborted && _acceptor.is_open()) {
            retryAcceptLater();
        }
        return;
    }
    // Now, while the peer's socket is surely its own: once closed, the
    // kernel lists it as root's. One exact look-up of this address pair.
    boost::system::error_code localError;
    boost::system::error_code remoteError;
    const auto local = accepted.local_endpoint(localError);
    const auto remote = accepted.remote_endpoint(remoteError);
    PeerCredentials::TcpPeer peer;
    if (!localError && !remoteError) {
        peer = PeerCredentials::lookUpTcpPeer(local, remote);
    } else if (remoteError == boost::asio::error::not_connected) {
        peer.outcome = PeerCredentials::TcpPeer::Outcome::Closed;  // reset before we got to it
    }
    std::shared_ptr<const void> share = admit(peer.uid);
    if (!share) {
        boost::system::error_code ignored;
        accepted.close(ignored);
        armAccept();
        return;
    }
    const uint32_t id = _nextConnectionId;
    std::shared_ptr<TCPConnection> connection;
    try {
        connection = std::make_shared<TCPConnection>(std::move(accepted), peer, std::move(share));
        QIV_LOG_INFO("Handle accept...Current ID: " << id);
        QIV_LOG_INFO("Adding conneciton: " << id << " to client list");
        std::lock_guard<std::mutex> lock(_connectionsMutex);
        // Listed before its receive thread runs: whatever it asks is handled
        // by a server that counts it (a broadcast reaches it).
        _connections[id] = connection;
        try {
            connection->start(id, _listener);
        } catch (...) {
            _connections.erase(id);
            throw;
        }
        _startsFailing = false;
    } catch (const std::exception& e) {
        // No thread to be had (a task limit reached), say: this connection
        // is closed, and the next ones are still accepted.
        if (!_startsFailing) {
            _startsFailing = true;
            QIV_LOG_ERROR("Connection: " << id << " could not be started and is closed: " << e.what()
                                         << "; more that fail are closed unlogged until one starts.");
        }
        if (connection) {
            connection->stop();
        } else {
            boost::system::error_code ignored;
            accepted.close(ignored);
        }
    }
    ++_nextConnectionId;
    armAccept();
}

TCPServer::ConnectionCaps TCPServer::connectionCaps(unsigned long long limit) {
    // A quarter of the limit, and never less than 128, stays for the owner,
    // root, the units and files. What other users may hold is bounded too,
    // as each descriptor they hold comes with a thread.
    const unsigned long long reserve = std::max<unsigned long long>(128, limit / 4);
    const unsigned long long room = limit > reserve ? limit - reserve : 0;
    ConnectionCaps caps;
    caps.allOthers = static_cast<std::size_t>(std::clamp<unsigned long long>(room, kLeastShare, 4096));
    caps.perUser = std::clamp<std::size_t>(caps.allOthers / 2, kLeastShare, 2048);
    return caps;
}

TCPServer::ConnectionCaps TCPServer::connectionCaps() {
    unsigned long long limit = 1024;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        limit = static_cast<unsigned long long>(descriptors.rlim_cur);
    }
    // Threads count against the task limit of our user (root has none).
    rlimit tasks{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &tasks) == 0 && tasks.rlim_cur != RLIM_INFINITY) {
        limit = std::min(limit, static_cast<unsigned long long>(tasks.rlim_cur));
    }
    return connectionCaps(limit);
}

std::optional<unsigned long long> TCPServer::tasksOfUser(uint32_t uid) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return std::nullopt;
    }
    const int procFd = ::dirfd(proc);
    unsigned long long tasks = 0;
    // One stat per process: its task folder has the process's user as owner
    // and, as links, two more than the process has threads (one at least,
    // where a /proc does not tell).
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        const std::string taskFolder = std::string(entry->d_name) + "/task";
        struct stat folder {};
        if (::fstatat(procFd, taskFolder.c_str(), &folder, 0) == 0 && folder.st_uid == uid) {
            tasks += folder.st_nlink > 3 ? static_cast<unsigned long long>(folder.st_nlink) - 2 : 1;
        }
    }
    ::closedir(proc);
    return tasks;
}

namespace {

bool isOwnerOrRoot(std::optional<uint32_t> uid) { return uid && (*uid == 0 || *uid == ::geteuid()); }

// Our user's task limit; none for root, whom it does not bind, or when there
// is none.
std::optional<unsigned long long> ourTaskLimit() {
    rlimit tasks{};
    if (::geteuid() == 0 || ::getrlimit(RLIMIT_NPROC, &tasks) != 0 || tasks.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<unsigned long long>(tasks.rlim_cur);
}

}  // namespace

std::shared_ptr<const void> TCPServer::admit(std::optional<uint32_t> uid) {
    return takeShare(uid, "Connection");
}

std::shared_ptr<const void> TCPServer::takeShare(std::optional<uint32_t> uid, const std::string& what) {
    if (isOwnerOrRoot(uid)) {
        static const auto uncounted = std::make_shared<const int>(0);
        return uncounted;
    }
    // Read each time: the limits may be changed while we run.
    ConnectionCaps caps = connectionCaps();
    const std::optional<unsigned long long> taskLimit = ourTaskLimit();
    std::shared_ptr<Shares> shares = _shares;
    std::unique_lock<std::mutex> lock(shares->mutex);
    // The task limit counts every task of our user, its other programs' too,
    // which may leave far less room than the limit says. Counted only once
    // other users hold more than the least share, which they get whatever
    // the count, and at most every second: the count walks /proc.
    const auto now = std::chrono::steady_clock::now();
    if (taskLimit && shares->others >= kLeastShare && !shares->counting &&
        (!shares->counted || now - *shares->counted >= kRecountPeriod)) {
        shares->counting = true;
        const std::size_t othersHeld = shares->others;
        lock.unlock();
        const std::optional<unsigned long long> tasks = tasksOfUser(::getuid());
        lock.lock();
        shares->counting = false;
        shares->counted = std::chrono::steady_clock::now();
        if (tasks) {
            // What other users hold is in the count; it is theirs to keep.
            shares->ownTasks = *tasks > othersHeld ? *tasks - othersHeld : 0;
        }
    }
    if (taskLimit && shares->ownTasks) {
        // The room under the limit that other users' connections could have
        // if they held nothing: the reserve is kept out of that.
        const ConnectionCaps left =
            connectionCaps(*taskLimit > *shares->ownTasks ? *taskLimit - *shares->ownTasks : 0);
        caps.perUser = std::min(caps.perUser, left.perUser);
        caps.allOthers = std::min(caps.allOthers, left.allOthers);
    }
    // Peers that could not be told had closed before they were taken, as a
    // rule: what they sent is read only to log why it is refused. Few at a
    // time, so that a connect-and-close flood costs a look-up and a close
    // per connection.
    const std::size_t cap = uid ? caps.perUser : std::min(caps.perUser, kMaxUnidentified);
    const int64_t key = uid ? static_cast<int64_t>(*uid) : -1;
    std::size_t& held = shares->held[key];
    const auto burst = std::make_pair(what, key);
    if (held < cap && shares->others < caps.allOthers) {
        ++held;
        ++shares->others;
        shares->refusing.erase(burst);
        // Ended things count until they are gone: they hold a descriptor and
        // a thread till then.
        return std::shared_ptr<const void>(shares.get(), [shares, key](const void*) {
            std::lock_guard<std::mutex> lock(shares->mutex);
            const auto found = shares->held.find(key);
            if (found != shares->held.end() && found->second > 0 && --found->second == 0) {
                shares->held.erase(found);
            }
            --shares->others;
        });
    }
    // Once per burst, and at most every few seconds: a flood of refused
    // connections writes next to nothing.
    const bool burstStarts = shares->refusing.insert(burst).second;
    const auto last = shares->refusalLogged.find(burst);
    if (burstStarts && (last == shares->refusalLogged.end() || now - last->second >= kRefusalLogPeriod)) {
        shares->refusalLogged[burst] = now;
        const std::string who = uid ? "user " + std::to_string(*uid) : std::string("an unknown user");
        if (held >= cap) {
            QIV_LOG_WARNING(what << " of " << who << " refused: its connections hold " << held << " of the "
                                 << cap << " descriptors and threads its share allows; more are refused unlogged "
                                            "until one is taken.");
        } else {
            QIV_LOG_WARNING(what << " of " << who << " refused: other users' connections hold " << shares->others
                                 << " of the " << caps.allOthers
                                 << " descriptors and threads they may have; more are refused unlogged until one "
                                    "is taken.");
        }
    }
    if (held == 0) {
        shares->held.erase(key);
    }
    return nullptr;
}

void TCPServer::connectionProcess() {
    ScopeLogger scope(__FILE__, __LINE__, "connectionProcess", ILoggerLevel::INFO_LEVEL);
    while (_running) {
        try {
            if (_ioContext.stopped()) {
                _ioContext.restart();
            }
            // Bounded, so a stop that races with the restart above is seen.
            _ioContext.run_for(std::chrono::milliseconds(200));
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception: " << e.what());
        }
        if (_running && _ioContext.stopped()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void TCPServer::refreshTCPConnections() {
    ScopeLogger scope(__FILE__, __LINE__, "refreshTCPConnections", ILoggerLevel::TRACE_LEVEL);
    std::vector<std::shared_ptr<TCPConnection>> gone;
    {
        std::lock_guard<std::mutex> lock(_connectionsMutex);
        for (auto it = _connections.begin(); it != _connections.end();) {
            QIV_LOG_DEBUG("Checking: " << it->first);
            if (it->second->isValid()) {
                ++it;
                continue;
            }
            QIV_LOG_WARNING("Connection: " << it->first << " Not valid - it will be deleted.");
            gone.push_back(std::move(it->second));
            it = _connections.erase(it);
        }
    }
    // Stopping joins a receive thread, which may itself be waiting for the
    // table (a broadcast): never under its lock.
    for (auto& connection : gone) {
        connection->stop();
    }
}

void TCPServer::stopTCPServer() {
    ScopeLogger scope(__FILE__, __LINE__, "stopTCPServer", ILoggerLevel::INFO_LEVEL);
    _stopped = true;
    try {
        {
            std::lock_guard<std::mutex> lock(_state->mutex);
            _retryTimer.cancel();
            _acceptor.cancel();  // throws once the acceptor is closed
            _acceptor.close();
        }
        {
            ScopeLogger closing(__FILE__, __LINE__, "Closing connections...", ILoggerLevel::INFO_LEVEL);
            std::map<uint32_t, std::shared_ptr<TCPConnection>> taken;
            {
                std::lock_guard<std::mutex> lock(_connectionsMutex);
                taken.swap(_connections);
            }
            // Outside the lock, as above.
            for (auto& entry : taken) {
                entry.second->stop();
            }
        }
        if (!_portFilePath.empty()) {
            deleteRegularFile(_portFilePath);
        }
        if (_startThread) {
            QIV_LOG_INFO("Starting ASIO service stop...");
            _running = false;
            _ioContext.stop();
            ScopeLogger joining(__FILE__, __LINE__, "Waiting for connection thread join...",
                                ILoggerLevel::INFO_LEVEL);
            if (_connectionThread.joinable()) {
                _connectionThread.join();
            }
            // This server ran the service: let the cancelled accept complete
            // now rather than on whoever runs the shared service next.
            _ioContext.restart();
            _ioContext.poll();
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

std::map<uint32_t, std::shared_ptr<TCPConnection>> TCPServer::getConnections() {
    std::lock_guard<std::mutex> lock(_connectionsMutex);
    return _connections;
}

std::shared_ptr<TCPConnection> TCPServer::getConnection(uint32_t id) {
    std::lock_guard<std::mutex> lock(_connectionsMutex);
    const auto found = _connections.find(id);
    return found == _connections.end() ? nullptr : found->second;
}

}  // namespace Qiv
