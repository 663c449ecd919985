#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "support/LogFiles.h"
#include "support/MainLogCapture.h"
#include "support/TempInstallRoot.h"

namespace nettest {

namespace fs = std::filesystem;

// Points the install root at a fresh folder and turns both logs up to trace,
// once per process, before any singleton use.
inline const fs::path& logRoot() {
    // Built before the loggers, so that it is removed only after they are gone.
    static const QivTest::TempInstallRoot folder("<qiv-config/>\n");
    static const QivTest::MainLogCapture mainLog(folder.root, "net_test");
    static const bool started = [] {
        auto* discovery = Qiv::LoggerFactoryQiv::GetInstance()->get(Qiv::DefaultLogger::DISCOVERY_LOGGER);
        discovery->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
        // First lines before any thread starts (lazy set-up of the log core).
        QIV_LOG_INFO("net tests start");
        QIV_LOG_TO(Qiv::DefaultLogger::DISCOVERY_LOGGER, Qiv::ILoggerLevel::INFO_LEVEL, "net tests start");
        return true;
    }();
    (void)started;
    return folder.root;
}

// What the logs gained since construction.
class LogWatch : public QivTest::LogWatch {
public:
    LogWatch() : QivTest::LogWatch(logRoot() / "logs") {}
};

// A UDP or TCP port on 127.0.0.1 that nothing uses right now, taken from
// below the range the kernel hands out to sockets that don't bind: a socket
// the test connects from can't be given the same port and, connected to
// itself, swallow what it sends instead of meeting a closed port.
template <typename Protocol>
unsigned short freePort() {
    unsigned low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    boost::asio::io_context io;
    if (low > 1024) {
        std::mt19937 pick{std::random_device{}()};
        std::uniform_int_distribution<unsigned> below(1024, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<unsigned short>(below(pick));
            typename Protocol::socket probe(io, Protocol::v4());
            boost::system::error_code taken;
            probe.bind(typename Protocol::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), taken);
            if (!taken) return port;
        }
    }
    typename Protocol::socket probe(io, typename Protocol::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

template <typename Protocol>
boost::asio::ip::basic_resolver_iterator<Protocol> resolve(const std::string& host, unsigned short port) {
    static boost::asio::io_context io;
    typename Protocol::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port));
    return results.begin();
}

}  // namespace nettest
