#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <functional>
#include <optional>
#include <vector>

namespace Qiv {

// One IPv4 address of a local interface.
struct InterfaceAddress {
    boost::asio::ip::address_v4 address;
    // As configured, for an interface that broadcasts.
    std::optional<boost::asio::ip::address_v4> broadcast;
    std::optional<boost::asio::ip::address_v4> netmask;
};

// The host's IPv4 interface addresses in interface order (getifaddrs), or a
// list that a test puts in their place.
class InterfaceList {
public:
    using Provider = std::function<std::optional<std::vector<InterfaceAddress>>()>;

    // Empty when the list cannot be read.
    static std::optional<std::vector<InterfaceAddress>> get();
    // Replaces the system's list; an empty provider brings it back.
    static void setProvider(Provider provider);
};

}  // namespace Qiv
