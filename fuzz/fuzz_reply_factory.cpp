// Feeds arbitrary bytes to both reply factories, in service and client mode:
// first the whole input as one frame, then the input read as a series of
// frames, each preceded by its size (u16, little-endian), handed in turn to
// factories that keep their container state across the series.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/LoggerFactoryQiv.h"
#include "proxy/ReplyMessageFactory.h"
#include "proxy/ReplyMessageFactory_v2.h"

namespace {

template <typename Factory>
void feed(Factory& factory, const uint8_t* data, size_t size, bool service) {
    // Exact-size copy, so that any read past the frame is caught.
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(copy.get(), data, size);
    bool push = false;
    bool forward = false;
    try {
        std::shared_ptr<Qiv::IReplyMessage> record =
            factory.create(static_cast<uint32_t>(size), copy.get(), service, push, forward);
        if (record) {
            record->getMsgType();
            record->getVirtualId();
        }
    } catch (const Qiv::exception::msg_parse_error&) {
    } catch (const Qiv::exception::msg_type_not_known&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Unit feedback goes to the hardware-trace log; keep it quiet.
    Qiv::LoggerFactoryQiv::GetInstance()
        ->get(Qiv::DefaultLogger::HW_TRACE_LOGGER)
        ->setLevel(static_cast<Qiv::ILoggerLevel::Level>(0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool service : {false, true}) {
        Qiv::ReplyMessageFactory v1;
        Qiv::ReplyMessageFactory_v2 v2;
        feed(v1, data, size, service);
        feed(v2, data, size, service);
    }

    Qiv::ReplyMessageFactory client;
    Qiv::ReplyMessageFactory crowded(2, std::chrono::milliseconds(1));  // evicts and expires early
    Qiv::ReplyMessageFactory service;
    Qiv::ReplyMessageFactory_v2 v2;
    size_t pos = 0;
    while (size - pos >= 2) {
        const size_t n = std::min<size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
        const uint8_t* frame = data + pos + 2;
        pos += 2 + n;
        feed(client, frame, n, false);
        feed(crowded, frame, n, false);
        feed(service, frame, n, true);
        feed(v2, frame, n, false);
    }
    return 0;
}
