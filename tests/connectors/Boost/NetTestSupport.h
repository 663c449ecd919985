#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"

namespace nettest {

namespace fs = std::filesystem;

// Points the install root at a fresh folder and turns both logs up to trace,
// once per process, before any singleton use.
inline const fs::path& logRoot() {
    static const fs::path root = [] {
        static char pattern[] = "/tmp/qiv_net_test_XXXXXX";
        fs::path dir = ::mkdtemp(pattern);
        // Registered before the loggers exist, so it runs after they are gone.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(pattern, ignored);
        });
        fs::create_directories(dir / "config");
        std::ofstream(dir / "config" / "qivconfig.xml") << "<qiv-config/>\n";
        ::setenv("QIV_INSTALL_ROOT", dir.c_str(), 1);
        Qiv::LoggerQiv::GetInstance()->initialize("net_test");
        Qiv::LoggerQiv::GetInstance()->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
        auto* discovery = Qiv::LoggerFactoryQiv::GetInstance()->get(Qiv::DefaultLogger::DISCOVERY_LOGGER);
        discovery->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL);
        // First lines before any thread starts (lazy set-up of the log core).
        QIV_LOG_INFO("net tests start");
        QIV_LOG_TO(Qiv::DefaultLogger::DISCOVERY_LOGGER, Qiv::ILoggerLevel::INFO_LEVEL, "net tests start");
        return dir;
    }();
    return root;
}

// What the logs gained since construction.
class LogWatch {
public:
    LogWatch() {
        for (const auto& file : files()) {
            start[file] = fs::file_size(file);
        }
    }

    std::string text() const {
        std::string all;
        for (const auto& file : files()) {
            std::ifstream in(file, std::ios::binary);
            auto it = start.find(file);
            if (it != start.end()) in.seekg(static_cast<std::streamoff>(it->second));
            std::ostringstream content;
            content << in.rdbuf();
            all += content.str();
        }
        return all;
    }

    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

    std::size_t count(const std::string& needle) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    static std::vector<fs::path> files() {
        std::vector<fs::path> result;
        const fs::path logs = logRoot() / "logs";
        if (!fs::exists(logs)) return result;
        for (const auto& entry : fs::directory_iterator(logs)) {
            if (entry.is_regular_file()) result.push_back(entry.path());
        }
        return result;
    }

    std::map<fs::path, std::uintmax_t> start;
};

// A UDP or TCP port on 127.0.0.1 that nothing uses right now.
template <typename Protocol>
unsigned short freePort() {
    boost::asio::io_context io;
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
