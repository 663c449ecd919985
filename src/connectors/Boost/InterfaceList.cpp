/*
 * Lists the host's IPv4 addresses, read afresh from the system at each call unless a provider is
 * set to answer instead.
 */
#include "connectors/Boost/InterfaceList.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <mutex>

namespace Qiv {

namespace {

std::mutex providerMutex;
InterfaceList::Provider provider;

std::optional<boost::asio::ip::address_v4> ipv4(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) {
        return std::nullopt;
    }
    return boost::asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
}

std::optional<std::vector<InterfaceAddress>> systemList() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::vector<InterfaceAddress> result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const auto address = ipv4(entry->ifa_addr);
        if (!address) {
            continue;
        }
        InterfaceAddress& added = result.emplace_back();
        added.address = *address;
        // This field shares storage with a point-to-point link's peer address; the flag tells
        // which one it holds.
        if (entry->ifa_flags & IFF_BROADCAST) {
            added.broadcast = ipv4(entry->ifa_broadaddr);
        }
        added.netmask = ipv4(entry->ifa_netmask);
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> InterfaceList::get() {
    {
        std::lock_guard<std::mutex> lock(providerMutex);
        if (provider) {
            // Runs with the mutex held, so a provider must not call get() or setProvider() itself:
            // std::mutex is not recursive.
            return provider();
        }
    }
    return systemList();
}

void InterfaceList::setProvider(Provider replacement) {
    std::lock_guard<std::mutex> lock(providerMutex);
    provider = std::move(replacement);
}

}  // namespace Qiv
