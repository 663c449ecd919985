#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "connectors/service/PeerCredentials.h"

namespace Qiv {

// A connection as a listener writes to it.
class TCPConnectionProxy {
public:
    virtual ~TCPConnectionProxy() = default;
    virtual bool send(uint8_t* data, uint32_t length) = 0;
};

// A connection as a listener reads further bytes of a message from it.
class ITCPReceiver {
public:
    virtual ~ITCPReceiver() = default;
    // Bytes read, 0 on failure.
    virtual uint32_t receive(uint8_t* buffer, uint32_t size) = 0;
};

// The owner of a server: parses what arrives and answers. Its callbacks run
// on the connections' receive threads and must not throw.
class TCPConnectionListener {
public:
    virtual ~TCPConnectionListener() = default;
    // The most bytes a receive thread asks for per read; 0 ends the connection.
    virtual uint32_t getHeaderSize() = 0;
    virtual void receive(uint8_t* data, uint32_t length, TCPConnectionProxy* proxy, uint32_t connectionId,
                         ITCPReceiver* receiver) = 0;
    // The receive side of the connection has failed (peer closed, read failed).
    virtual void disconnectClient(uint32_t connectionId) = 0;
};

// One accepted connection with its receive thread.
class TCPConnection : public std::enable_shared_from_this<TCPConnection>,
                      public TCPConnectionProxy,
                      public ITCPReceiver {
public:
    // How long a send waits for a peer that takes nothing; such a peer is
    // then dropped, so that no thread serving others waits on it for good.
    static constexpr std::chrono::milliseconds kSendTimeLimit{1000};

    explicit TCPConnection(boost::asio::io_context& ioService);
    // An accepted socket whose peer has been looked up already; `share` is
    // what the connection counts against its user's share while it lives.
    TCPConnection(boost::asio::ip::tcp::socket&& accepted, const PeerCredentials::TcpPeer& peer,
                  std::shared_ptr<const void> share = nullptr);
    ~TCPConnection() override;
    TCPConnection(const TCPConnection&) = delete;
    TCPConnection& operator=(const TCPConnection&) = delete;

    // Throws when the receive thread can't be made; the connection has then
    // ended, and its socket is closed by stop() or the destructor.
    void start(uint32_t connectionId, TCPConnectionListener* listener);
    bool send(uint8_t* data, uint32_t length) override;
    uint32_t receive(uint8_t* buffer, uint32_t size) override;
    // Ends the connection; the receive thread reports the disconnect (once)
    // before this returns, unless this runs on the receive thread itself.
    void stop();
    // Ends the connection without waiting for its receive thread, so also on
    // that thread: nothing more is read or sent, not even what is queued; the
    // receive thread reports the disconnect.
    void endStream();
    bool isValid() const { return _valid; }
    // The user the peer's socket belonged to when it was accepted; none when
    // it could not be told (the peer had closed it already, for one).
    std::optional<uint32_t> peerUid() const { return _peerUid; }
    // The peer's user is unknown because its socket was closed before the
    // connection was taken (rather than the look-up failing).
    bool peerClosedBeforeTaken() const {
        return !_peerUid && _peerOutcome == PeerCredentials::TcpPeer::Outcome::Closed;
    }
    // Why the peer's user is unknown, in words.
    std::string unknownPeerReason() const;

    boost::asio::ip::tcp::socket& socket() { return _tcpSocket; }

private:
    void receiveThread();

    boost::asio::ip::tcp::socket _tcpSocket;
    std::thread _receiveThread;
    uint32_t _connectionId = 65535;
    TCPConnectionListener* _listener = nullptr;
    std::atomic<bool> _valid{false};
    std::optional<uint32_t> _peerUid;
    PeerCredentials::TcpPeer::Outcome _peerOutcome = PeerCredentials::TcpPeer::Outcome::LookupFailed;
    // Shared by send and receive, exclusive while the socket is closed.
    std::shared_mutex _ioMutex;
    std::mutex _stopMutex;
    // One message at a time: replies and broadcasts come from different
    // threads. A flag under a plain mutex, as the wait for it is timed.
    std::mutex _sendMutex;
    std::condition_variable _sendDone;
    bool _sending = false;
    std::atomic<bool> _stalled{false};
    std::shared_ptr<const void> _share;
};

// Accepts TCP connections on 127.0.0.1 only and hands each to the listener.
// The connections' receive threads call the listener until the server is
// stopped, so the listener must outlive that: an owner that is itself the
// listener (a derived class) calls stopTCPServer in its own destructor; in
// any other case the destructor stops a server that is still running.
class TCPServer {
public:
    // What users other than ours and root may hold: each user, and all of
    // them together. Counted in descriptors, each with a thread: a connection
    // is one, and so is everything a listener makes for it (a bridge to a
    // unit, say). Derived from the descriptor limit in force and, for a
    // server that is not root's, the task limit of its user, leaving a
    // reserve for the owner, root, units and files.
    struct ConnectionCaps {
        std::size_t perUser = 0;
        std::size_t allOthers = 0;
    };
    static ConnectionCaps connectionCaps();
    // From the smaller of the two limits.
    static ConnectionCaps connectionCaps(unsigned long long limit);
    // What the caps never go below: other users hold this much before the
    // room under the task limit is looked at.
    static constexpr std::size_t kLeastShare = 16;
    // The tasks (threads) of that user on the whole machine, which its task
    // limit counts: those of the processes the kernel lists as the user's.
    // None when /proc can't be read. Walks /proc: not for every call.
    static std::optional<unsigned long long> tasksOfUser(uint32_t uid);
    // What peers whose user could not be told may hold at a time.
    static constexpr std::size_t kMaxUnidentified = 64;

    // Binds (throws when the port cannot be bound), writes the port file when
    // asked, starts accepting and, with startThread, runs ioService on a
    // thread of its own. Port 0 lets the system choose; the port file holds
    // the port actually bound.
    TCPServer(TCPConnectionListener* listener, boost::asio::io_context& ioService, uint32_t port,
              bool createPortFile, std::string portFilePath, bool startThread);
    virtual ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    virtual void stopTCPServer();
    virtual void run() = 0;
    void refreshTCPConnections();

    uint16_t getPort() const { return _port; }
    // The id the next accepted connection gets; every id below it has been
    // listed, so one of them that is missing from the list has gone.
    uint32_t nextConnectionId() const { return _nextConnectionId; }

    // One more descriptor and thread that a listener makes for a connection
    // of that user, counted against the user's share until the returned
    // token is released; none (logged once per burst) when the share, or
    // what all other users may hold, is used up. The owner's and root's are
    // not counted. `what` names the thing in the log line.
    std::shared_ptr<const void> takeShare(std::optional<uint32_t> uid, const std::string& what);

protected:
    // The accepted connections at this moment, by id.
    std::map<uint32_t, std::shared_ptr<TCPConnection>> getConnections();
    // The accepted connection of that id; none when there is none.
    std::shared_ptr<TCPConnection> getConnection(uint32_t id);
    void startAccept();
    void handleAccept(boost::asio::ip::tcp::socket accepted, const boost::system::error_code& error);
    void connectionProcess();

private:
    // Lives on in pending handlers: tells them whether the server still exists.
    struct AcceptState {
        std::mutex mutex;
        bool alive = true;
    };

    void armAccept();
    void retryAcceptLater();
    // What users other than ours and root hold; lives on in the tokens.
    struct Shares {
        std::mutex mutex;
        std::map<int64_t, std::size_t> held;  // by user, -1: users not known
        std::size_t others = 0;
        // Our user's tasks that other users' shares do not account for (our
        // own threads and the user's other programs), as last counted, and
        // when; one thread counts at a time.
        std::optional<unsigned long long> ownTasks;
        std::optional<std::chrono::steady_clock::time_point> counted;
        bool counting = false;
        // (what, user) being refused, and when each last was logged.
        std::set<std::pair<std::string, int64_t>> refusing;
        std::map<std::pair<std::string, int64_t>, std::chrono::steady_clock::time_point> refusalLogged;
    };
    // The share of a new connection; none (logged once per burst) when the
    // peer's user, or all other users together, hold their share already.
    std::shared_ptr<const void> admit(std::optional<uint32_t> uid);

    std::atomic<uint32_t> _nextConnectionId{0};
    boost::asio::ip::tcp::acceptor _acceptor;
    boost::asio::io_context& _ioContext;
    std::mutex _connectionsMutex;
    std::map<uint32_t, std::shared_ptr<TCPConnection>> _connections;
    std::string _portFilePath;
    TCPConnectionListener* _listener;
    std::thread _connectionThread;
    std::atomic<bool> _running{false};
    bool _startThread;
    // stopTCPServer has run; the destructor then stops nothing again.
    std::atomic<bool> _stopped{false};

    uint16_t _port = 0;
    boost::asio::steady_timer _retryTimer;
    std::shared_ptr<AcceptState> _state = std::make_shared<AcceptState>();
    std::shared_ptr<Shares> _shares = std::make_shared<Shares>();
    static constexpr std::chrono::seconds kRefusalLogPeriod{10};
    // How often the user's tasks are counted again while other users hold
    // more than their least share.
    static constexpr std::chrono::seconds kRecountPeriod{1};
    // Connections that could not be started are being closed; accept
    // thread only.
    bool _startsFailing = false;
};

}  // namespace Qiv
