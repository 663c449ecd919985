// Feeds arbitrary client datagrams to a bridge's pair keeping, each in a
// buffer of its exact size. The input is a list of chunks: a byte below 0x80
// gives the size of the datagram that follows; a byte from 0x80 repeats the
// last datagram (low bits + 1) times with its sender id counted up, so that
// short inputs reach the bound on live pairs. A simple model of the live
// pairs says which pair requests must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "connectors/service/AbstractInterProcessConnection.h"
#include "core/LoggerQiv.h"
#include "proxy/messages/ZorvTypes.h"

namespace {

// A bridge that is never started: only its pair keeping runs.
class Keeper : public Qiv::AbstractInterProcessConnection {
public:
    ~Keeper() override { stop(); }
    bool forward(char*, uint32_t) override { return true; }
    uint32_t receive(unsigned char*, uint32_t) override { throw std::runtime_error("not started"); }

protected:
    void wakeReceiver() override {}
};

uint32_t word(const std::vector<unsigned char>& d, std::size_t at) {
    return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
           (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

class Model {
public:
    // Whether the bridge must take the datagram; updates the model.
    bool take(const std::vector<unsigned char>& d) {
        if (d.size() < ZORV_HEADER_SIZE || d[0] < ZORV_IF_VERSION_2) return true;
        const uint16_t length = static_cast<uint16_t>(d[2] | (d[3] << 8));
        const uint32_t receiver = word(d, 4);
        const uint32_t sender = word(d, 8);
        if (d[1] == ZORV_MSG_PAIR) {
            if (length == 0) return true;
            const uint8_t vid = (length >= 4 && d.size() > 16) ? d[16] : ZORV_VID_NONE;
            const auto pair = std::make_tuple(sender, receiver, vid);
            if (live.count(pair) != 0) return true;
            if (live.size() >= Qiv::AbstractInterProcessConnection::kMaxLivePairs) return false;
            live.insert(pair);
        } else if (d[1] == ZORV_MSG_UNPAIR) {
            const uint8_t vid = (length >= 1 && d.size() > 13) ? d[13] : ZORV_VID_NONE;
            live.erase(std::make_tuple(sender, receiver, vid));
        } else if (d[1] == ZORV_MSG_CLIENT_DISCONNECT) {
            live.erase(live.lower_bound(std::make_tuple(sender, 0u, uint8_t{0})),
                       live.upper_bound(std::make_tuple(sender, 0xFFFFFFFFu, uint8_t{0xFF})));
        }
        return true;
    }

private:
    std::set<std::tuple<uint32_t, uint32_t, uint8_t>> live;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every pair is an info line; keep the run quiet.
    Qiv::LoggerQiv::GetInstance()->setLevel(static_cast<Qiv::ILoggerLevel::Level>(0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Keeper keeper;
    Model model;
    std::vector<unsigned char> last;
    const auto feed = [&](std::vector<unsigned char> datagram) {
        const bool expected = model.take(datagram);
        if (keeper.processZorv(datagram.data(), static_cast<uint32_t>(datagram.size())) != expected) std::abort();
        last = std::move(datagram);
    };
    std::size_t at = 0;
    while (at < size) {
        const uint8_t head = data[at++];
        if (head < 0x80) {
            const std::size_t n = std::min<std::size_t>(head, size - at);
            feed(std::vector<unsigned char>(data + at, data + at + n));
            at += n;
            continue;
        }
        for (int i = 0; i <= (head & 0x7F); ++i) {
            std::vector<unsigned char> next = last;
            if (next.size() >= 12) {
                const uint32_t sender = word(next, 8) + 1;
                for (int b = 0; b < 4; ++b) next[8 + b] = static_cast<unsigned char>(sender >> (8 * b));
            }
            feed(std::move(next));
        }
    }
    return 0;
}
