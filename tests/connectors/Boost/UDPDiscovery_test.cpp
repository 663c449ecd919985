/*
 * Tests host discovery over UDP, from the bytes of a single datagram up to whole queries. Message,
 * merge, ageing and black list rules are driven by direct calls on a discovery object whose
 * settings come from a map and whose clock is a variable, so a test changes either one and calls
 * again. The loopback tests run real queries against a peer process or against a thread that
 * builds its answer from the received request. Results are read from the host pool and from the
 * log, and a log watch has to exist before the action whose lines it should see.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "DiscoveryPeer.h"
#include "NetTestSupport.h"
#include "connectors/Boost/ConUDPBoost.h"
#include "connectors/Boost/InterfaceList.h"
#include "connectors/Boost/UDPDiscovery.h"

using Qiv::UDPDiscovery;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

namespace {

using Reply = std::array<uint8_t, 19>;

// Builds the 19-byte reply: version in byte 0, stamp in bytes 1 to 4 and stamp % port in bytes 5
// to 8, both lowest byte first, then four address and six MAC bytes. For stamp 1000000 and port
// 9021 the remainder is 1000000 - 110 * 9021 = 7690, or 0x1E0A, stored as 0A 1E 00 00. The port
// must not be 0, as it is the divisor.
Reply makeReply(std::array<uint8_t, 4> ip, std::array<uint8_t, 6> mac, uint16_t port, uint32_t stamp = 1000000) {
    Reply reply{};
    reply[0] = 1;
    const uint32_t check = stamp % port;
    for (int i = 0; i < 4; ++i) {
        reply[1 + i] = static_cast<uint8_t>(stamp >> (8 * i));
        reply[5 + i] = static_cast<uint8_t>(check >> (8 * i));
    }
    std::copy(ip.begin(), ip.end(), reply.begin() + 9);
    std::copy(mac.begin(), mac.end(), reply.begin() + 13);
    return reply;
}

UDPDiscovery::HOST host(const std::string& ip, std::array<uint8_t, 6> mac) {
    UDPDiscovery::HOST h;
    h.ip = ip;
    h.mac = mac;
    return h;
}

// The bytes 0x00 and 0x03 are useful in this MAC because its text form drops leading zeros.
constexpr std::array<uint8_t, 6> kMacA{0x00, 0x1A, 0x2B, 0x03, 0x4C, 0x5D};
constexpr std::array<uint8_t, 6> kMacB{0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// Keeps the order of the pool, which the tests compare too: surviving hosts keep their places and
// new ones follow at the end.
std::vector<std::string> ips(UDPDiscovery& discovery) {
    std::vector<std::string> result;
    for (const auto& h : discovery.getHosts()) result.push_back(h.ip);
    return result;
}

class UDPDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::logRoot();
        // The lambdas refer to the fixture's members, so a test can change a setting or the time
        // after SetUp and the discovery object sees it. An unset key reads as an empty string and
        // is not inserted.
        discovery.setSettingReader([this](const std::string& key, bool) {
            auto found = settings.find(key);
            return found == settings.end() ? std::string() : found->second;
        });
        discovery.setClock([this] { return now; });
        discovery.initialize(9021);
    }

    std::map<std::string, std::string> settings{{"network/udp-discovery-status", "1"},
                                                {"network/udp-discovery-timeout", "300"},
                                                {"network/udp-discovery-bl-remote-state", "1"}};
    // Moved by hand in the ageing test. It stands still in the loopback tests, whose time-outs run
    // in real time.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    // Declared last and so destroyed first, while the map and the time its lambdas refer to still
    // exist.
    UDPDiscovery discovery;
};

TEST_F(UDPDiscoveryTest, RequestCarriesTheStampPair) {
    std::array<uint8_t, 19> request{};
    discovery.createMsg(request.data());
    EXPECT_EQ(request[0], 1);
    // Reads four bytes, lowest first. The top byte is widened before the shift, because a value of
    // 0x80 or more shifted by 24 would overflow a signed int.
    const auto word = [&](int at) {
        return static_cast<uint32_t>(request[at]) | request[at + 1] << 8 | request[at + 2] << 16 |
               static_cast<uint32_t>(request[at + 3]) << 24;
    };
    // The stamp of a real request varies, so the test checks the relation between the two words
    // instead of fixed bytes.
    EXPECT_EQ(word(1) % 9021, word(5));
    // A request names no host: the address and MAC bytes stay zero.
    for (int i = 9; i < 19; ++i) EXPECT_EQ(request[i], 0);
    // the worked example: t = 1000000 on port 9021
    EXPECT_EQ(makeReply({0, 0, 0, 0}, {}, 9021),
              (Reply{1, 0x40, 0x42, 0x0F, 0x00, 0x0A, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(UDPDiscoveryTest, ReplyAcceptTest) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool accepted;
        const char* line;
    };
    Reply good = makeReply({192, 168, 1, 20}, kMacA, 9021);
    Reply version2 = good;
    // Another version is logged as a mismatch, yet the reply is still parsed and accepted.
    version2[0] = 2;
    Reply badStamp = good;
    // Flipping the lowest bit turns the remainder 7690 into 7691, which no longer fits the stamp
    // 1000000 on port 9021.
    badStamp[5] ^= 1;
    const std::vector<Case> cases = {
        {"valid", {good.begin(), good.end()}, true, "Received message, IP: 192.168.1.20, MAC: 0:1A:2B:3:4C:5D"},
        {"version 2", {version2.begin(), version2.end()}, true, "UDP DISCOVERY VERSION MISMATCH!"},
        {"short", {good.begin(), good.end() - 1}, false, "UDP DISCOVERY: Size of the message doesn't match!"},
        {"stamp", {badStamp.begin(), badStamp.end()}, false,
         "UDP DISCOVERY: Error during parsing! This entry will be ignored."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nettest::LogWatch log;
        UDPDiscovery::HOST parsed;
        EXPECT_EQ(discovery.parseMsg(c.bytes.data(), c.bytes.size(), parsed), c.accepted);
        EXPECT_TRUE(log.contains(c.line));
        if (c.accepted) {
            EXPECT_EQ(parsed.ip, "192.168.1.20");
            EXPECT_EQ(parsed.mac, kMacA);
        }
    }
    UDPDiscovery::HOST parsed;
    // With port 0 there is no remainder to check against, so even well-formed bytes must be
    // refused.
    EXPECT_FALSE(UDPDiscovery::parseReply(good.data(), good.size(), 0, parsed));
}

TEST_F(UDPDiscoveryTest, MacText) {
    // Each byte is printed as upper-case hex without padding, so 0x03 becomes "3". The log lines
    // expected elsewhere use this form.
    EXPECT_EQ(host("", kMacA).getMACAddrStr(), "0:1A:2B:3:4C:5D");
    EXPECT_EQ(host("", {0xFF, 0xEE, 0x10, 0, 1, 0xAB}).getMACAddrStr(), "FF:EE:10:0:1:AB");
}

TEST_F(UDPDiscoveryTest, MergeRules) {
    nettest::LogWatch log;
    discovery.addHosts({host("10.0.0.5", kMacA)});
    EXPECT_TRUE(log.contains("Adding : 10.0.0.5, mac: 0:1A:2B:3:4C:5D"));

    // same address and MAC, twice in one query: added once
    discovery.addHosts({host("10.0.0.6", kMacB), host("10.0.0.6", kMacB), host("10.0.0.5", kMacA)});
    // The third host of that query was already in the pool and keeps its first place; one of the
    // two equal newcomers is appended behind it.
    EXPECT_EQ(ips(discovery), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    EXPECT_TRUE(log.contains("UDP DISCOVERY: HOST already exists: 10.0.0.6/2:0:0:0:0:7, ignoring..."));

    // an address that changed its MAC: the pool entry stays, the newcomer is refused
    discovery.addHosts({host("10.0.0.5", {1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(discovery.getHosts()[0].mac, kMacA);
    // One refused newcomer leaves this text in the log twice, so the expected count is 2.
    EXPECT_EQ(log.count("IP ADDR is equall, but MAC address is different, IP ADDRESS DUPLICATION on the network!"), 2u);

    // a MAC that moved to a new address: the old entry goes, the new one comes
    discovery.addHosts({host("10.0.0.9", kMacA), host("10.0.0.6", kMacB)});
    EXPECT_EQ(ips(discovery), (std::vector<std::string>{"10.0.0.6", "10.0.0.9"}));
    EXPECT_TRUE(log.contains("MAC address is equal, but there are two different IP addresses!"));
    EXPECT_EQ(log.count("IP Address to remove: 10.0.0.5, with MAC addr: 0:1A:2B:3:4C:5D"), 2u);
    EXPECT_TRUE(log.contains("OLD IP address is already connected, it shall be disconnected!"));
}

TEST_F(UDPDiscoveryTest, MacMovingAwayClosesTheConnectorOfTheOldAddress) {
    boost::asio::io_context io;
    // A bare socket plays the unit. It never answers and only shows what the connector sends; port
    // 0 lets the system choose a free port.
    udp::socket unit(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto connector = std::make_shared<Qiv::ConUDPBoost>(Qiv::SocketSettings{});
    ASSERT_TRUE(connector->initialize(nettest::resolve<udp>("127.0.0.1", unit.local_endpoint().port()), false));

    discovery.addHosts({host("127.0.0.1", kMacA)});
    discovery.addHosts({host("127.0.0.2", kMacA)});
    char byte = 0;
    udp::endpoint from;
    unit.non_blocking(true);
    boost::system::error_code error;
    // A non-blocking receive returns 0 while nothing has arrived, so the loop polls up to 100
    // times with 10 ms pauses, about one second. It ends at the first datagram, of which just the
    // first byte is kept.
    for (int i = 0; i < 100 && unit.receive_from(boost::asio::buffer(&byte, 1), from, 0, error) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // If nothing arrived, byte is still 0 and the check fails here instead of hanging.
    EXPECT_EQ(byte, static_cast<char>(0xFA));
    char frame[4] = {1, 2, 3, 4};
    EXPECT_THROW(connector->send(4, frame), Qiv::exception::connection_lost);
}

TEST_F(UDPDiscoveryTest, AgeingDropsHostsUnseenForMoreThanTheGrace) {
    discovery.addHosts({host("10.0.0.5", kMacA), host("10.0.0.6", kMacB)});
    nettest::LogWatch log;
    discovery.addHosts({host("10.0.0.6", kMacB)});  // .5 missed from now on
    now += 200s;
    discovery.addHosts({host("10.0.0.6", kMacB)});
    now += 100s;  // exactly the grace: stays
    discovery.addHosts({});
    EXPECT_EQ(ips(discovery), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    now += 1s;
    discovery.addHosts({});
    EXPECT_EQ(ips(discovery), (std::vector<std::string>{"10.0.0.6"}));
    EXPECT_TRUE(log.contains("HOST: 10.0.0.5 no longer available - it will be removed from the pool."));

    // a sighting clears the count of .6
    now += 10s;
    discovery.addHosts({host("10.0.0.6", kMacB)});
    // This query is the first miss since the sighting, so the count begins here, not at the
    // sighting. After the next 250 s the host was last seen 500 s ago but has been missed for just
    // 250 s, and it stays.
    now += 250s;
    discovery.addHosts({});
    now += 250s;
    discovery.addHosts({});
    EXPECT_EQ(ips(discovery), (std::vector<std::string>{"10.0.0.6"}));
    // 250 s and 51 s make 301 s since the first miss, one more than the grace.
    now += 51s;
    discovery.addHosts({});
    EXPECT_TRUE(ips(discovery).empty());
}

TEST_F(UDPDiscoveryTest, PoolIsBounded) {
    std::list<UDPDiscovery::HOST> many;
    for (int i = 0; i < 300; ++i) {
        // Addresses and MACs must be distinct or the merge rules would join hosts before the pool
        // fills. The index is therefore spread over two MAC bytes, and over two address parts with
        // 250 hosts in each.
        many.push_back(host("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                            {2, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
    }
    nettest::LogWatch log;
    discovery.addHosts(many);
    EXPECT_EQ(discovery.getHosts().size(), UDPDiscovery::kMaxPoolHosts);
    EXPECT_TRUE(log.contains("UDP DISCOVERY: Host pool is full, not adding: 10.1.1.6"));
}

TEST_F(UDPDiscoveryTest, RemoteBlackListKeepsAddressesOutWhileActive) {
    discovery.addHosts({host("10.0.0.5", kMacA), host("10.0.0.6", kMacB)});
    settings["network/udp-discovery-bl-remote"] = "10.0.0.5, 10.0.0.6";
    settings["network/udp-discovery-bl-remote-state"] = "0";
    // The two calls belong together: the first takes over the changed settings, the second applies
    // the list to hosts already in the pool. With the state at "0" the listed hosts stay.
    discovery.refreshBlackList();
    discovery.refreshIPList();
    EXPECT_EQ(discovery.getHosts().size(), 2u);

    settings["network/udp-discovery-bl-remote-state"] = "1";
    discovery.refreshBlackList();
    nettest::LogWatch log;
    discovery.refreshIPList();
    // the blank after the comma makes the second entry match nothing
    EXPECT_EQ(ips(discovery), (std::vector<std::string>{"10.0.0.6"}));
    EXPECT_TRUE(log.contains("Remove entry from list: 10.0.0.5 based on remote black list"));
    // The list also guards the way in: a listed host that answers again is refused while hosts are
    // being added.
    discovery.addHosts({host("10.0.0.5", kMacA)});
    EXPECT_TRUE(log.contains("Address is already on automatic black list: 10.0.0.5(BL Entry: 10.0.0.5), won't be added, ignoring..."));
    EXPECT_EQ(ips(discovery), (std::vector<std::string>{"10.0.0.6"}));
}

TEST_F(UDPDiscoveryTest, SwitchedOffOrPortZeroSendsNothing) {
    {
        settings["network/udp-discovery-status"] = "0";
        UDPDiscovery off;
        // This object has its own reader, but it shares the map with the fixture, so the status is
        // set before initialize is called.
        off.setSettingReader([this](const std::string& key, bool) { return settings[key]; });
        off.initialize(9021);
        EXPECT_FALSE(off.discover(false, "127.0.0.1"));
        nettest::LogWatch log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(off.getIPAddrs().empty());
        // Without a running discovery, getIPAddrs waits about two seconds for it before giving up
        // with an empty list. The bound leaves 100 ms for timer tolerance.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
        EXPECT_TRUE(log.contains("For some reason UDP discovery thread hasn't initialized yet!"));
    }
    settings["network/udp-discovery-status"] = "1";
    UDPDiscovery zero;
    zero.setSettingReader([this](const std::string& key, bool) { return settings[key]; });
    nettest::LogWatch log;
    // 65536 does not fit into 16 bits and wraps to 0, as a port setting one too high would.
    zero.initialize(static_cast<uint16_t>(65535 + 1));
    EXPECT_TRUE(log.contains("UDP discovery port 0 is not usable"));
    EXPECT_FALSE(zero.discover(false, "127.0.0.1"));
    EXPECT_FALSE(log.contains("Sending broadcast"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(zero.getIPAddrs().empty());
    // Unlike the switched-off case, an unusable port must not cost the caller the two-second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(InterfaceBroadcast, ComesFromTheInterfaceOfTheAddress) {
    using Qiv::InterfaceAddress;
    using boost::asio::ip::address_v4;
    using boost::asio::ip::make_address_v4;
    // The provider is static and would outlive this test; the destructor resets it however the
    // test body is left.
    struct Restore {
        ~Restore() { Qiv::InterfaceList::setProvider(nullptr); }
    } restore;
    // An empty text leaves the optional broadcast or netmask unset, which differs from a present
    // 0.0.0.0.
    const auto entry = [](const char* address, const char* broadcast, const char* mask) {
        InterfaceAddress made;
        made.address = make_address_v4(address);
        if (*broadcast) made.broadcast = make_address_v4(broadcast);
        if (*mask) made.netmask = make_address_v4(mask);
        return made;
    };
    Qiv::InterfaceList::setProvider([&] {
        return std::optional<std::vector<InterfaceAddress>>({
            entry("10.0.0.5", "10.0.0.255", "255.255.255.0"),
            entry("10.1.0.5", "", "255.255.0.0"),            // no broadcast configured
            entry("10.2.0.5", "10.2.0.5", "255.255.255.0"),  // reports itself
            entry("10.3.0.5", "", "255.255.255.255"),
            entry("10.4.0.5", "0.0.0.0", ""),
        });
    });
    struct Case {
        const char* local;
        const char* expected;  // "" for none
    };
    for (const Case& c : {Case{"10.0.0.5", "10.0.0.255"}, Case{"10.1.0.5", "10.1.255.255"},
                          Case{"10.2.0.5", "10.2.0.255"}, Case{"10.3.0.5", ""}, Case{"10.4.0.5", ""},
                          Case{"10.9.9.9", ""}}) {
        SCOPED_TRACE(c.local);
        const auto found = UDPDiscovery::interfaceBroadcast(make_address_v4(c.local));
        EXPECT_EQ(found ? found->to_string() : "", c.expected);
    }
    // An empty optional stands for having no interface list at all, and it must give no broadcast
    // either.
    Qiv::InterfaceList::setProvider([] { return std::optional<std::vector<InterfaceAddress>>(); });
    EXPECT_FALSE(UDPDiscovery::interfaceBroadcast(make_address_v4("10.0.0.5")));
}

TEST_F(UDPDiscoveryTest, LocalBlackListSkipsTheAddress) {
    // Set after SetUp has called initialize and without a refresh call, so the query itself has to
    // pick up the local list.
    settings["network/udp-discovery-bl-local"] = "127.0.0.1";
    nettest::LogWatch log;
    EXPECT_FALSE(discovery.discover(false, "127.0.0.1"));
    EXPECT_TRUE(log.contains("Address: 127.0.0.1, is on BlackList."));
    EXPECT_FALSE(log.contains("Sending broadcast"));
}

// A unit played by the test: it takes one request on the discovery port and
// answers with what `answer` makes of it, from the discovery port or, with
// fromOtherPort, from another port of 127.0.0.1.
class ScriptedUnit {
public:
    using Answer = std::function<std::vector<std::vector<uint8_t>>(const Reply& request)>;

    // The socket is bound before the constructor returns, so a request sent right afterwards waits
    // in its buffer even if the thread has not started yet.
    ScriptedUnit(uint16_t port, Answer answer, bool fromOtherPort = false)
        : listener(io), other(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        listener.open(udp::v4());
        // This option must be set between open and bind to take effect.
        listener.set_option(boost::asio::socket_base::reuse_address(true));
        listener.bind(udp::endpoint(boost::asio::ip::address_v4::any(), port));
        worker = std::thread([this, answer = std::move(answer), fromOtherPort] {
            pollfd ready{listener.native_handle(), POLLIN, 0};
            // The wait is limited to three seconds so that the join in the destructor ends even
            // when no request comes.
            if (::poll(&ready, 1, 3000) != 1) return;
            Reply request{};
            udp::endpoint asker;
            boost::system::error_code error;
            if (listener.receive_from(boost::asio::buffer(request), asker, 0, error) != request.size()) return;
            udp::socket& sender = fromOtherPort ? other : listener;
            int sent = 0;
            for (const auto& datagram : answer(request)) {
                sender.send_to(boost::asio::buffer(datagram), asker, 0, error);
                // paced, so that the receive buffer drops none
                if (++sent % 20 == 0) std::this_thread::sleep_for(2ms);
            }
        });
    }
    // Joining here, before the members are destroyed, keeps the sockets alive while the thread
    // uses them. It also means that whatever the answer refers to must outlive this object.
    ~ScriptedUnit() { worker.join(); }

private:
    boost::asio::io_context io;
    udp::socket listener;
    udp::socket other;
    std::thread worker;
};

// The inverse of how makeReply stores the stamp; an answer has to repeat this value.
uint32_t stampOf(const Reply& datagram) {
    return static_cast<uint32_t>(datagram[1]) | static_cast<uint32_t>(datagram[2]) << 8 |
           static_cast<uint32_t>(datagram[3]) << 16 | static_cast<uint32_t>(datagram[4]) << 24;
}

std::vector<uint8_t> bytes(const Reply& reply) { return {reply.begin(), reply.end()}; }

// The count in the summary line of a repeated complaint, 0 when there is none.
unsigned repeats(const std::string& log, const std::string& sender, const std::string& what) {
    std::smatch found;
    // The sender goes into the pattern as it is, so its dots match any character.
    const std::regex line("UDP DISCOVERY: ([0-9]+) datagrams from " + sender + " in this query: " + what);
    return std::regex_search(log, found, line) ? static_cast<unsigned>(std::stoul(found[1])) : 0;
}

// Over loopback: the query goes to 127.255.255.255, which reaches the
// simulated unit bound to 0.0.0.0.
class LoopbackDiscoveryTest : public UDPDiscoveryTest {
protected:
    void SetUp() override {
        // The base SetUp initializes on port 9021; setPort then moves the object to a free port,
        // which the simulated unit uses as well.
        UDPDiscoveryTest::SetUp();
        port = nettest::freePort<udp>();
        discovery.setPort(port);
    }

    nettest::PeerProcess unit(std::vector<std::string> options) {
        options.insert(options.begin(), {"--port", std::to_string(port)});
        return nettest::PeerProcess({}, options);
    }

    uint16_t port = 0;
};

TEST_F(LoopbackDiscoveryTest, FindsTheUnitOnce) {
    // Two equal replies to one request: the first adds the host, the second must be reported as
    // existing and leave one entry.
    auto peer = unit({"--announce", "127.0.0.1", "--mac", "00:1A:2B:03:4C:5D", "--replies", "2"});
    nettest::LogWatch log;
    EXPECT_TRUE(discovery.discover(false, "127.0.0.1"));
    EXPECT_EQ(discovery.getIPAddrs(), (std::list<std::string>{"127.0.0.1"}));
    EXPECT_TRUE(log.contains("Sending broadcast: 127.255.255.255"));
    EXPECT_TRUE(log.contains("Adding : 127.0.0.1, mac: 0:1A:2B:3:4C:5D"));
    EXPECT_TRUE(log.contains("UDP DISCOVERY: HOST already exists: 127.0.0.1/0:1A:2B:3:4C:5D, ignoring..."));
    // A reply does not end the query. It goes on listening for further units until one time-out
    // passes in silence.
    EXPECT_TRUE(log.contains("Time out, but at least one message has been received."));
}

TEST_F(LoopbackDiscoveryTest, ReplyFromAnotherAddressThanAnnouncedIsDropped) {
    auto peer = unit({"--announce", "127.0.0.9", "--mac", "00:1A:2B:03:4C:5D"});
    nettest::LogWatch log;
    EXPECT_FALSE(discovery.discover(false, "127.0.0.1"));
    EXPECT_TRUE(log.contains("UDP DISCOVERY: Reply from 127.0.0.1 announces 127.0.0.9, it will be ignored."));
    EXPECT_TRUE(discovery.getIPAddrs().empty());
}

TEST_F(LoopbackDiscoveryTest, ReplyWithoutMacIsIgnored) {
    // A MAC of six zero bytes counts as not sent, and a host without one is not added.
    auto peer = unit({"--announce", "127.0.0.1", "--mac", "00:00:00:00:00:00"});
    nettest::LogWatch log;
    EXPECT_FALSE(discovery.discover(false, "127.0.0.1"));
    EXPECT_TRUE(log.contains("Element didn't send MAC addrress, it will be ignored: 127.0.0.1"));
}

TEST_F(LoopbackDiscoveryTest, SilenceEndsTheQueryAfterTheTimeout) {
    nettest::LogWatch log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(discovery.discover(false, "127.0.0.1"));
    const auto took = std::chrono::steady_clock::now() - start;
    // No unit runs here, so the 300 ms receive time-out alone ends the query; the lower bound
    // allows for timer tolerance.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(log.contains("TIME OUT for endpoint: 127.0.0.1:0, nothing has been received..."));
}

TEST_F(LoopbackDiscoveryTest, EndlessRepliesCannotHoldTheQueryOpen) {
    // A reply every 50 ms keeps restarting the 300 ms silence wait.
    auto peer = unit({"--announce", "127.0.0.9", "--mac", "00:1A:2B:03:4C:5D", "--flood-ms", "5000"});
    nettest::LogWatch log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(discovery.discover(false, "127.0.0.1"));
    const auto took = std::chrono::steady_clock::now() - start;
    // three receive time-outs after the request, whichever wait ends it
    EXPECT_GE(took, 850ms);
    // Three time-outs of 300 ms make 900 ms, while the peer goes on for 5 s. An end below 1.5 s
    // therefore comes from the limit on the whole query, not from silence.
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(log.count("UDP DISCOVERY: Reply from 127.0.0.1 announces 127.0.0.9"), 1u);
    // At one reply every 50 ms, about 18 arrive within 900 ms; 10 leaves room for a slow machine.
    EXPECT_GE(repeats(log.text(), "127.0.0.1", "not from the announced address"), 10u);
}

// A reply must echo the time stamp of this query's request and come from the
// discovery port: a sender that cannot see the request cannot forge one.
TEST_F(LoopbackDiscoveryTest, RepliesMustAnswerThisRequestFromTheDiscoveryPort) {
    struct Case {
        const char* name;
        int64_t stampShift;  // added to the request's time stamp, in whole ports
        bool fromOtherPort;
        bool accepted;
        const char* line;
    };
    const Case cases[] = {
        {"answer", 0, false, true, "Adding : 127.0.0.1, mac: 0:1A:2B:3:4C:5D"},
        {"other stamp", 1, false, false, "does not answer this query, it will be ignored."},
        {"other port", 0, true, false, "does not come from the discovery port " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case adds a host, which would otherwise remain and spoil the zero count
        // expected from the next two.
        discovery.clearIpAddrs();
        const uint16_t discoveryPort = port;
        // The unit is created and joined within one round, so its thread is finished before the
        // case and port it refers to by reference go away.
        ScriptedUnit unit(port, [&](const Reply& request) {
            // still a valid pair: only the echo tells it from an answer
            const auto stamp = static_cast<uint32_t>(stampOf(request) + c.stampShift * discoveryPort);
            // Shifting by a whole port leaves the remainder as it was: on port 9021, 1000000 and
            // 1009021 both give 7690. The stamp check alone would pass, so the refusal must come
            // from comparing with the request.
            return std::vector<std::vector<uint8_t>>{bytes(makeReply({127, 0, 0, 1}, kMacA, discoveryPort, stamp))};
        }, c.fromOtherPort);
        nettest::LogWatch log;
        EXPECT_EQ(discovery.discover(false, "127.0.0.1"), c.accepted);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(discovery.getHosts().size(), c.accepted ? 1u : 0u);
    }
}

// One sender's flood of bad datagrams draws one line per complaint and a
// count at the end of the query, not one line per datagram.
TEST_F(LoopbackDiscoveryTest, RepeatedComplaintsAboutOneSenderAreLoggedOncePerQueryWithACount) {
    const uint16_t discoveryPort = port;
    ScriptedUnit unit(port, [&](const Reply& request) {
        std::vector<std::vector<uint8_t>> datagrams;
        const Reply good = makeReply({127, 0, 0, 1}, kMacA, discoveryPort, stampOf(request));
        Reply elsewhere = makeReply({127, 0, 0, 9}, kMacA, discoveryPort, stampOf(request));
        // Each round sends one datagram of 18 bytes and one that announces a foreign address, 120
        // bad ones in all.
        for (int i = 0; i < 60; ++i) {
            datagrams.push_back(std::vector<uint8_t>(good.begin(), good.end() - 1));
            datagrams.push_back(bytes(elsewhere));
            // Varying the announced address shows that complaints are grouped by sender and
            // reason; grouping by the announced address would log 60 lines.
            elsewhere[12] = static_cast<uint8_t>(10 + i);  // a new address each time
        }
        // The good reply comes last, to show that the flood before it neither ends the query nor
        // blocks the sender.
        datagrams.push_back(bytes(good));
        return datagrams;
    });
    nettest::LogWatch log;
    EXPECT_TRUE(discovery.discover(false, "127.0.0.1"));
    const std::string text = log.text();
    EXPECT_EQ(log.count("UDP DISCOVERY: Size of the message doesn't match!"), 1u);
    EXPECT_EQ(log.count("UDP DISCOVERY: Reply from 127.0.0.1 announces"), 1u);
    // The count covers all 60 datagrams, including the one that was logged in full.
    EXPECT_EQ(repeats(text, "127.0.0.1", "size does not match"), 60u);
    EXPECT_EQ(repeats(text, "127.0.0.1", "not from the announced address"), 60u);
    EXPECT_TRUE(log.contains("Adding : 127.0.0.1, mac: 0:1A:2B:3:4C:5D"));
}

TEST_F(LoopbackDiscoveryTest, DestroyOrNewPortFromAnotherThreadEndsTheQueryAtOnce) {
    // With a time-out of 5 s, an end within 2 s can only be the work of the interrupting thread.
    settings["network/udp-discovery-timeout"] = "5000";
    struct Case {
        const char* name;
        std::function<void(UDPDiscovery&)> interrupt;
        bool runningAfter;
    };
    const uint16_t other = static_cast<uint16_t>(port + 1);
    for (const Case& c : {Case{"destroy", [](UDPDiscovery& d) { d.destroy(); }, false},
                          Case{"new port", [other](UDPDiscovery& d) { d.setPort(other); }, true}}) {
        SCOPED_TRACE(c.name);
        // Needed in each round, as it brings the object to the starting port and makes it run
        // again after the destroy of the first case.
        discovery.initialize(port);
        std::thread interrupter([&] {
            // The delay lets discover reach its wait, so the interrupt meets a query in progress.
            std::this_thread::sleep_for(200ms);
            c.interrupt(discovery);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(discovery.discover(false, "127.0.0.1"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        interrupter.join();
        // Both calls end the query, but destroy leaves the object stopped while a new port leaves
        // it running.
        EXPECT_EQ(discovery.isRunning(), c.runningAfter);
    }
    // the current port again changes nothing, even after a destroy
    discovery.destroy();
    // The last case left this port current, so the call is no change and must not start the
    // destroyed object again.
    discovery.setPort(other);
    EXPECT_FALSE(discovery.isRunning());
}

}  // namespace
