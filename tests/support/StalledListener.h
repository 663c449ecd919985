#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace QivTest {

// A TCP listener on 127.0.0.1 whose backlog is full: the kernel drops further
// connection requests, so a connect to it hangs until release() makes room
// and the next retransmitted request (about 1 s after the first) gets in.
class StalledListener {
public:
    using tcp = boost::asio::ip::tcp;

    StalledListener() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        acceptor.listen(0);
        const tcp::endpoint target = acceptor.local_endpoint();
        for (int i = 0; i < 4; ++i) {
            auto filler = std::make_unique<tcp::socket>(io);
            filler->open(tcp::v4());
            filler->non_blocking(true);
            // not Asio's connect, which waits for the handshake
            (void)::connect(filler->native_handle(), target.data(), static_cast<socklen_t>(target.size()));
            fillers.push_back(std::move(filler));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    unsigned short port() const { return acceptor.local_endpoint().port(); }

    // Connects to this listener still waiting for their handshake (SYN_SENT),
    // as the kernel's table lists them: shows that a connect is under way.
    std::size_t waitingConnects() const {
        char wanted[8];
        std::snprintf(wanted, sizeof wanted, ":%04X", port());
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // column names
        std::size_t count = 0;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "02" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, wanted) == 0) ++count;
        }
        return count;
    }

    // Gives up the fillers that still wait (so that their own retransmitted
    // requests take no room) and accepts what waits in the backlog.
    void release() {
        fillers.clear();
        acceptor.non_blocking(true);
        for (;;) {
            auto accepted = std::make_unique<tcp::socket>(io);
            boost::system::error_code error;
            acceptor.accept(*accepted, error);
            if (error) break;
            fillers.push_back(std::move(accepted));
        }
    }

private:
    boost::asio::io_context io;
    tcp::acceptor acceptor;
    std::vector<std::unique_ptr<tcp::socket>> fillers;
};

}  // namespace QivTest
