/*
 * Exchanges frames as single datagrams with one peer and keeps a process-wide list of connectors,
 * so that one can be closed by its peer's address. onConnected stores the peer and adds the
 * connector to the list; receiveInternal then skips datagrams from other senders. closeConnection
 * and the destructor both take the connector off the list again. The list is shared by all
 * instances and guarded by _listMtx, which must not be held while a connector is closed.
 */
#include "connectors/Boost/ConUDPBoost.h"

#include <sys/socket.h>

namespace Qiv {

// The key is the address text without the port, so of several connectors to one address on
// different ports only the first is listed.
std::map<std::string, ConUDPBoost::Entry> ConUDPBoost::_connectors;
std::mutex ConUDPBoost::_listMtx;

// The weak reference in the list has already expired here, so the entry is found by its raw
// identity pointer. After an earlier closeConnection the search finds nothing and returns false.
ConUDPBoost::~ConUDPBoost() {
    ScopeLogger scope(__FILE__, __LINE__, "~ConUDPBoost", ILoggerLevel::INFO_LEVEL);
    removeUDPConnection(this);
}

bool ConUDPBoost::initialize(Resolved entry, bool ignoreBlackList) {
    return connectTo(entry->endpoint(), entry->host_name(), ignoreBlackList);
}

// _peer is set before the ownership check, so the sender filter also works for a connector that no
// shared pointer owns. A refused registration is not reported to the caller; the connector just
// cannot be reached through killUDPConnection.
void ConUDPBoost::onConnected(const endpoint_type& endpoint) {
    _peer = endpoint;
    std::shared_ptr<ConUDPBoost> self = weak_from_this().lock();
    if (!self) {
        QIV_LOG_ERROR("UDP connector to " << endpoint.address().to_string()
                                          << " is not shared-owned, it is not registered.");
        return;
    }
    addUDPConnection(self, endpoint.address().to_string());
}

unsigned int ConUDPBoost::sendInternal(char* data, unsigned int length,
                                       boost::system::error_code& error) {
    std::size_t sent = 0;
    try {
        sent = _socket.send(boost::asio::buffer(data, length));
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        sent = 0;
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN Exception!");
        sent = 0;
    }
    // A datagram goes whole or not at all; anything else ends the link.
    if (sent > 0 && sent == length) {
        return static_cast<unsigned int>(sent);
    }
    // Exceptions were reduced to a count of 0 above, so every failure reaches the caller as
    // connection_reset and its text is only in the log. A zero length ends here too.
    error = boost::asio::error::connection_reset;
    return 0;
}

unsigned int ConUDPBoost::receiveInternal(char* buffer, unsigned int size,
                                          boost::system::error_code& error) {
    QIV_TRACE_SCOPE(scope, "receiveInternal, size: " + std::to_string(size));
    std::size_t received = 0;
    for (;;) {
        // Stays unset when a shut-down socket reports 0 without a sender.
        endpoint_type sender;
        boost::system::error_code failure;
        // MSG_TRUNC makes the kernel report the datagram's full length, so a
        // datagram that did not fit is seen as such and dropped.
        received = _socket.receive_from(boost::asio::buffer(buffer, size), sender, MSG_TRUNC, failure);
        // A signal can interrupt the wait without anything being wrong with the socket, so the
        // call starts over instead of ending the link.
        if (failure == boost::asio::error::interrupted) {
            continue;
        }
        if (failure) {
            QIV_LOG_ERROR("Exception: receive: " << failure.message());
            // A count of 0 sends the failure through the same disconnect path as an empty datagram
            // below.
            received = 0;
            break;
        }
        // The comparison includes the port, so a datagram from the peer's host but another port is
        // skipped as well.
        if (sender != endpoint_type() && sender != _peer) {
            QIV_LOG_WARNING("Datagram from " << socket_detail::endpointText(sender)
                                             << " dropped, connector serves "
                                             << socket_detail::endpointText(_peer));
            continue;
        }
        if (received > size) {
            QIV_LOG_WARNING("Datagram of " << received << " bytes is longer than " << size
                                           << " bytes, dropped.");
        }
        break;
    }
    // The length alone decides; the byte is not compared with kDisconnectByte.
    if (received == 1) {
        QIV_LOG_ERROR("Disconnect called from module.");
        error = boost::asio::error::connection_reset;
        return 1;
    }
    if (received == 0) {
        QIV_LOG_INFO("Len 0 received, disconnecting.");
        error = boost::asio::error::connection_reset;
        return 0;
    }
    return static_cast<unsigned int>(received);
}

// The goodbye byte needs the open socket, so it goes out before the base class closes it. A failed
// send is only logged, since the link must be closed and unlisted either way.
bool ConUDPBoost::closeConnection() {
    ScopeLogger scope(__FILE__, __LINE__, "closeConnection", ILoggerLevel::INFO_LEVEL);
    try {
        char disconnect = kDisconnectByte;
        send(1, &disconnect);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN Exception!");
    }
    removeUDPConnection(this);
    return ConIPBoost::closeConnection();
}

bool ConUDPBoost::addUDPConnection(const std::shared_ptr<IConnector>& connector, std::string address) {
    ScopeLogger scope(__FILE__, __LINE__, "addUDPConnection", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(_listMtx);
    // The whole map is walked because a connector may be listed only once under any address, and
    // the key cannot show that.
    for (const auto& [key, entry] : _connectors) {
        if (key == address) {
            QIV_LOG_ERROR("This IP Address is already on the list! IGNORING!");
            return false;
        }
        if (entry.identity == connector.get()) {
            QIV_LOG_ERROR("This connector is already on a list!");
            return false;
        }
    }
    _connectors.emplace(std::move(address), Entry{connector.get(), connector});
    return true;
}

bool ConUDPBoost::removeUDPConnection(IConnector* connector) {
    ScopeLogger scope(__FILE__, __LINE__, "removeUDPConnection", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(_listMtx);
    for (auto it = _connectors.begin(); it != _connectors.end(); ++it) {
        if (it->second.identity == connector) {
            QIV_LOG_INFO("Erasing: " << it->first);
            _connectors.erase(it);
            return true;
        }
    }
    return false;
}

bool ConUDPBoost::killUDPConnection(std::string address) {
    ScopeLogger scope(__FILE__, __LINE__, "killUDPConnection", ILoggerLevel::INFO_LEVEL);
    std::shared_ptr<IConnector> connector;
    {
        std::lock_guard<std::mutex> lock(_listMtx);
        auto found = _connectors.find(address);
        if (found == _connectors.end()) {
            return false;
        }
        // A strong reference keeps the connector alive through its close even
        // when its owner drops it meanwhile; one already being destroyed is gone.
        connector = found->second.connector.lock();
    }
    // _listMtx is released by now: closeConnection locks it again through removeUDPConnection, and
    // a std::mutex must not be locked twice by one thread.
    if (!connector) {
        return false;
    }
    QIV_LOG_INFO("Killing connection for: " << address);
    return connector->closeConnection();
}

}  // namespace Qiv
