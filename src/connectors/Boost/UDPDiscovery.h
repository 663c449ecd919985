#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Qiv {

class UDPClient;

// Finds units on the local network: a 19-byte query to a broadcast address on
// the discovery port, the units' 19-byte replies, and a pool of the hosts
// found, known by IPv4 and MAC address.
class UDPDiscovery {
public:
    struct HOST {
        int64_t graceSeconds = 300;
        std::string ip;
        std::array<uint8_t, 6> mac{};
        std::shared_ptr<std::chrono::steady_clock::time_point> missingSince;

        std::string getMACAddrStr() const;
        bool hasMac() const;
        bool sameMac(const HOST& other) const { return mac == other.mac; }
        bool operator==(const HOST& other) const { return ip == other.ip && mac == other.mac; }
    };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Returns a setting's text by key; fromFile asks for a fresh read.
    using SettingReader = std::function<std::string(const std::string& key, bool fromFile)>;

    static constexpr std::size_t kMessageSize = 19;
    static constexpr int64_t kGraceSeconds = 300;
    // Bounds what a flood of replies can make the pool (and one query) hold.
    static constexpr std::size_t kMaxPoolHosts = 256;
    // The work on one local address ends at this many receive time-outs after
    // its request, however many datagrams keep arriving.
    static constexpr unsigned int kQueryTimeouts = 3;
    static constexpr uint32_t kDefaultReceiveTimeout = 1500;

    UDPDiscovery();
    ~UDPDiscovery();
    UDPDiscovery(const UDPDiscovery&) = delete;
    UDPDiscovery& operator=(const UDPDiscovery&) = delete;

    void initialize(uint16_t discoveryPort);
    void setPort(uint16_t discoveryPort);
    bool discover(bool broadcast, std::string interface);
    std::list<std::string> getIPAddrs();
    void disconnectClients();
    void destroy();
    bool isRunning() const { return running; }
    void setCurrentClient(UDPClient* client);
    void clearIpAddrs();
    void refreshBlackList();
    void refreshIPList();
    bool isOnBlackList(const std::string& address);
    void createMsg(uint8_t* buffer);
    bool parseMsg(const uint8_t* data, std::size_t length, HOST& host);
    void addHosts(std::list<HOST> hosts);

    // The accept test and decoding of one reply for a discovery port.
    static bool parseReply(const uint8_t* data, std::size_t length, uint16_t discoveryPort, HOST& host);
    // The broadcast address of the local interface that holds the address.
    static std::optional<boost::asio::ip::address_v4> interfaceBroadcast(
        const boost::asio::ip::address_v4& local);

    // Seams for tests: the monotonic clock of the ageing pass and the source
    // of the settings (the configuration reader by default).
    void setClock(Clock clock);
    void setSettingReader(SettingReader reader);

    std::vector<HOST> getHosts();

private:
    std::string readText(const std::string& key, bool fromFile);
    int32_t readNumber(const std::string& key, bool fromFile);
    void queryEndpoint(const boost::asio::ip::udp::endpoint& endpoint, bool broadcast,
                       const std::string& interface, std::list<HOST>& found);
    void receiveReplies(UDPClient& client, const boost::asio::ip::udp::endpoint& endpoint,
                        uint16_t queryPort, uint32_t requestStamp, std::list<HOST>& found);

    std::atomic<uint16_t> port{0};
    std::list<HOST> hostPool;
    std::mutex poolMutex;
    std::atomic<bool> running{true};
    std::atomic<bool> discoveryEnabled{false};
    std::mutex clientMutex;
    UDPClient* currentClient = nullptr;
    std::vector<std::string> localBlackList;
    std::vector<std::string> remoteBlackList;
    bool remoteBlackListActive = true;
    std::atomic<uint32_t> receiveTimeout{kDefaultReceiveTimeout};
    std::atomic<bool> initialized{false};

    Clock clock;
    SettingReader settingReader;
};

}  // namespace Qiv
