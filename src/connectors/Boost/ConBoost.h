#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "connectors/Boost/ASIOBoost.h"
#include "connectors/Boost/SharedStorage.h"
#include "connectors/IConnector.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "proxy/QivExceptions.h"

namespace Qiv {

// Settings a socket connector takes at construction; the default constructors
// read them from the configuration.
struct SocketSettings {
    bool heartbeatActive = false;
    // Comma-separated addresses the connector refuses ("network/address-bl").
    std::string addressBlackList;
};

namespace socket_detail {

constexpr unsigned int kSizeLimit = 1300;
constexpr unsigned int kShortestFrame = 4;
constexpr unsigned int kConnectDeadlineSeconds = 3;

inline std::string addressText(const boost::asio::ip::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

template <typename Endpoint>
std::string endpointText(const Endpoint& endpoint) {
    return addressText(endpoint.address()) + ":" + std::to_string(endpoint.port());
}

inline std::string errorText(const boost::system::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

}  // namespace socket_detail

// Trace scope on the main log, built only when tracing is on so that the hot
// path composes no text.
#define QIV_TRACE_SCOPE(var, text)                                                  \
    std::optional<::Qiv::ScopeLogger> var;                                          \
    if (::Qiv::LoggerQiv::GetInstance()->isEnabled(::Qiv::ILoggerLevel::TRACE_LEVEL)) { \
        var.emplace(__FILE__, __LINE__, (text), ::Qiv::ILoggerLevel::TRACE_LEVEL);  \
    }

#define QIV_DISCOVERY_LOG(lvl, expr) QIV_LOG_TO(::Qiv::DefaultLogger::DISCOVERY_LOGGER, lvl, expr)

// Blocking, frame-oriented connector over one Boost.Asio socket. Sends and
// receives may run on two threads at once; closeConnection from any thread
// wakes a blocked receive and closes the socket once no call is inside it.
template <typename Socket>
class ConBoost : public IConnector, public ASIOBoost, public SharedStorage<std::string> {
public:
    using endpoint_type = typename Socket::endpoint_type;

    ConBoost() : _socket(ASIOBoost::getService()) {
        try {
            _heartbeatActive = ConfigReader::GetInstance()->getNumericValue(
                                   "network/heartbeats", false, ConfigReader::USER_VAULT) != 0;
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception : " << e.what());
            _heartbeatActive = false;
        }
    }

    explicit ConBoost(const SocketSettings& settings)
        : _socket(ASIOBoost::getService()), _heartbeatActive(settings.heartbeatActive) {}

    ~ConBoost() override = default;

    unsigned int getReceiveMaxSize() override { return socket_detail::kSizeLimit; }
    unsigned int getSendMaxSize() override { return socket_detail::kSizeLimit; }
    unsigned int getSendAudioMaxSize() override { return socket_detail::kSizeLimit; }
    bool isHeartbeatActive() override { return _heartbeatActive; }

    bool send(unsigned int length, std::shared_ptr<char> data) override {
        return send(length, data.get());
    }

    // True once the frame is handed to the socket; false when a non-fatal
    // error lost it; connection_lost when the link is gone.
    bool send(unsigned int length, char* data) override {
        QIV_TRACE_SCOPE(scope, "ConBoost::send: " + std::to_string(length));
        boost::system::error_code error;
        {
            std::shared_lock<std::shared_mutex> io(_ioMutex);
            if (_shutDown.load(std::memory_order_acquire)) {
                throw exception::connection_lost("connector is closed");
            }
            sendInternal(data, length, error);
        }
        if (!error) {
            return true;
        }
        if (error == boost::asio::error::connection_reset || error == boost::asio::error::eof) {
            throw exception::connection_lost(error.message());
        }
        QIV_LOG_ERROR("Error during send: " << socket_detail::errorText(error) << ", message: "
                                            << error.message() << " " << error.category().name());
        return false;
    }

    unsigned int receive(unsigned int size, char* buffer) override {
        QIV_TRACE_SCOPE(scope, "ConBoost::receive");
        boost::system::error_code error;
        unsigned int received = 0;
        {
            std::shared_lock<std::shared_mutex> io(_ioMutex);
            if (_shutDown.load(std::memory_order_acquire)) {
                throw exception::connection_lost("connector is closed");
            }
            received = receiveInternal(buffer, size, error);
        }
        if (!checkErrorCode(error)) {
            return 0;
        }
        if (received > size || received < socket_detail::kShortestFrame) {
            QIV_LOG_DEBUG("Wrong size of message: " << received);
            return 0;
        }
        return received;
    }

    bool closeConnection() override {
        ScopeLogger scope(__FILE__, __LINE__, "ConBoost::closeConnection", ILoggerLevel::INFO_LEVEL);
        std::lock_guard<std::mutex> lock(_mutex);
        if (_connected) {
            // Once only: a later close must not release the id that a new
            // connector to the same endpoint holds by then.
            if (!_idReleased) {
                removeFromStorage(_id);
                _idReleased = true;
            }
            QIV_LOG_INFO("Closing connector implementation...");
            try {
                _shutDown.store(true, std::memory_order_release);
                // Wakes a receive (or send) blocked in another thread; the
                // socket itself is closed only once no call is inside it.
                if (_socket.is_open()) {
                    ::shutdown(_socket.native_handle(), SHUT_RDWR);
                }
                std::unique_lock<std::shared_mutex> io(_ioMutex);
                if (_socket.is_open()) {
                    _socket.close();
                }
            } catch (const std::exception& e) {
                QIV_LOG_ERROR("Exception: " << e.what());
            } catch (...) {
                QIV_LOG_ERROR("UNKNOWN Exception!");
            }
            QIV_LOG_INFO("Closing connector implementation...DONE");
        }
        return true;
    }

    std::string getId() override {
        std::lock_guard<std::mutex> lock(_mutex);
        return _id;
    }

    // Local end of the socket (empty endpoint when not connected).
    endpoint_type getLocalEndpoint() {
        std::shared_lock<std::shared_mutex> io(_ioMutex);
        boost::system::error_code error;
        return _socket.is_open() ? _socket.local_endpoint(error) : endpoint_type();
    }

    virtual bool checkErrorCode(boost::system::error_code error) {
        if (!error) {
            return true;
        }
        if (error == boost::asio::error::eof || error == boost::asio::error::connection_reset) {
            throw exception::connection_lost(error.message());
        }
        QIV_LOG_ERROR("Error during receive: " << socket_detail::errorText(error));
        return false;
    }

    virtual unsigned int sendInternal(char* data, unsigned int length,
                                      boost::system::error_code& error) = 0;
    virtual unsigned int receiveInternal(char* buffer, unsigned int size,
                                         boost::system::error_code& error) = 0;

protected:
    Socket _socket;
    std::string _id;
    std::mutex _mutex;
    bool _connected = false;
    // The id has left the shared storage since the last connect.
    bool _idReleased = false;
    bool _heartbeatActive = false;
    // Shared by send and receive, exclusive while the socket is opened or closed.
    std::shared_mutex _ioMutex;
    std::atomic<bool> _shutDown{false};
};

// Socket connector to an IP endpoint: black list and the connect procedure.
template <typename Socket>
class ConIPBoost : public ConBoost<Socket> {
public:
    using Base = ConBoost<Socket>;
    using endpoint_type = typename Socket::endpoint_type;

    ConIPBoost() { createBlackList(); }

    explicit ConIPBoost(const SocketSettings& settings) : Base(settings) {
        fillBlackList(settings.addressBlackList);
    }

    ~ConIPBoost() override = default;

    // Also ends a connect that initialize is making on another thread: that
    // initialize fails and the connector takes no id.
    bool closeConnection() override {
        {
            std::lock_guard<std::mutex> lock(this->_mutex);
            if (_connecting) {
                _connectAborted = true;
                if (_connectContext != nullptr) {
                    _connectContext->stop();
                }
            }
        }
        return Base::closeConnection();
    }

    // Splits the "network/address-bl" text: every non-empty piece between
    // commas, untrimmed.
    static std::set<std::string> parseBlackList(const std::string& text) {
        std::set<std::string> result;
        std::string::size_type start = 0;
        while (start <= text.size()) {
            const auto comma = text.find(',', start);
            const auto end = comma == std::string::npos ? text.size() : comma;
            if (end > start) {
                result.insert(text.substr(start, end - start));
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        return result;
    }

    const std::set<std::string>& getBlackList() const { return _blackList; }

protected:
    void createBlackList() {
        try {
            fillBlackList(ConfigReader::GetInstance()->getStringValue("network/address-bl", false,
                                                                      ConfigReader::USER_VAULT));
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception: " << e.what());
        } catch (...) {
            QIV_LOG_ERROR("UNKNOWN Exception!");
        }
    }

    void fillBlackList(const std::string& text) {
        if (!text.empty()) {
            _blackList = parseBlackList(text);
        }
    }

    // Called right after the endpoint id is taken, before the connector is
    // marked connected.
    virtual void onConnected(const endpoint_type&) {}

    // The connect procedure shared by the UDP and TCP connectors.
    bool connectTo(const endpoint_type& endpoint, const std::string& hostName,
                   bool ignoreBlackList) {
        {
            std::lock_guard<std::mutex> lock(this->_mutex);
            if (this->_connected) {
                QIV_DISCOVERY_LOG(ILoggerLevel::DEBUG_LEVEL,
                                  "Connection : " << this->_id << " ALREADY RUNNING!");
            }
            _connecting = true;
            _connectAborted = false;
        }
        struct Done {
            ConIPBoost& self;
            ~Done() {
                std::lock_guard<std::mutex> lock(self._mutex);
                self._connecting = false;
            }
        } done{*this};
        bool result = false;
        try {
            const std::string text = socket_detail::endpointText(endpoint);
            const std::string address = endpoint.address().to_string();
            if (!ignoreBlackList && _blackList.count(address) != 0) {
                QIV_DISCOVERY_LOG(ILoggerLevel::DEBUG_LEVEL, "Element is on blacklist: " << text);
                return false;
            }
            if (Base::exists(text)) {
                QIV_DISCOVERY_LOG(ILoggerLevel::DEBUG_LEVEL,
                                  "Connection to endpoint: " << text << " already exists, check others...");
                return false;
            }
            QIV_DISCOVERY_LOG(ILoggerLevel::INFO_LEVEL, "First match endpoint: "
                                                            << text << ", host_name:" << hostName
                                                            << ", address:" << address);
            boost::system::error_code error;
            connectWithDeadline(endpoint, error);
            if (!error) {
                std::lock_guard<std::mutex> lock(this->_mutex);
                // Decided under the mutex: a close either came first and is
                // honoured here, or comes later and finds the connector connected.
                if (_connectAborted) {
                    error = boost::asio::error::operation_aborted;
                } else {
                    Base::addToStorage(text);
                    onConnected(endpoint);
                    this->_id = text;
                    this->_idReleased = false;
                    this->_shutDown.store(false, std::memory_order_release);
                    this->_connected = true;
                    result = true;
                }
            }
            if (error) {
                QIV_DISCOVERY_LOG(ILoggerLevel::INFO_LEVEL, "Connection to endpoint: "
                                                                << text << " failed: " << error.message());
                {
                    std::unique_lock<std::shared_mutex> io(this->_ioMutex);
                    boost::system::error_code ignored;
                    this->_socket.close(ignored);
                }
                std::lock_guard<std::mutex> lock(this->_mutex);
                this->_connected = false;
                return false;
            }
            QIV_DISCOVERY_LOG(ILoggerLevel::INFO_LEVEL, "Connection to endpoint: " << text << " ESTABLISHED");
        } catch (const std::exception& e) {
            std::cerr << "Exception: " << e.what() << std::endl;
            std::lock_guard<std::mutex> lock(this->_mutex);
            result = this->_connected;
        }
        return result;
    }

private:
    // Connects a socket of its own on an I/O context of its own, so that the
    // deadline and a close from another thread end the wait (Asio's blocking
    // connect waits for the handshake without limit, and the shared service
    // may have no thread running it). The connected socket then moves into
    // _socket, back in blocking mode. Called without any lock held.
    void connectWithDeadline(const endpoint_type& endpoint, boost::system::error_code& error) {
        boost::asio::io_context context;
        Socket probe(context);
        {
            std::lock_guard<std::mutex> lock(this->_mutex);
            if (_connectAborted) {
                error = boost::asio::error::operation_aborted;
                return;
            }
            _connectContext = &context;
        }
        bool finished = false;
        probe.async_connect(endpoint, [&](const boost::system::error_code& result) {
            error = result;
            finished = true;
        });
        context.run_for(std::chrono::seconds(socket_detail::kConnectDeadlineSeconds));
        {
            std::lock_guard<std::mutex> lock(this->_mutex);
            _connectContext = nullptr;
            if (_connectAborted) {
                error = boost::asio::error::operation_aborted;
                return;
            }
        }
        if (!finished) {
            error = boost::asio::error::timed_out;
            return;
        }
        if (error) {
            return;
        }
        const auto handle = probe.release(error);
        if (error) {
            return;
        }
        std::unique_lock<std::shared_mutex> io(this->_ioMutex);
        boost::system::error_code ignored;
        if (this->_socket.is_open()) {
            this->_socket.close(ignored);
        }
        this->_socket.assign(endpoint.protocol(), handle, error);
        if (error) {
            ::close(handle);
            return;
        }
        this->_socket.non_blocking(false, error);
    }

    // Guarded by _mutex: a connect is under way, a close asked to end it, and
    // the context whose wait the close stops.
    bool _connecting = false;
    bool _connectAborted = false;
    boost::asio::io_context* _connectContext = nullptr;
    std::set<std::string> _blackList;
};

}  // namespace Qiv
