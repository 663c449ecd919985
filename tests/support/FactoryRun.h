#pragma once

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "proxy/messages/IReplyMessage.h"

namespace QivTest {

// What a reply factory made of one frame.
struct FactoryOutcome {
    std::shared_ptr<Qiv::IReplyMessage> record;
    bool push = false;
    bool forward = false;
};

// Hands the factory an exact-size heap copy, so that a read past the frame
// shows up under the address sanitizer.
template <typename Factory>
FactoryOutcome runFactory(Factory& factory, const std::vector<char>& bytes, bool service = false) {
    std::unique_ptr<char[]> copy(new char[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    FactoryOutcome out;
    out.record = factory.create(static_cast<uint32_t>(bytes.size()), copy.get(), service, out.push, out.forward);
    return out;
}

// The message of the E that f throws; another exception or none is named.
template <typename E, typename F>
std::string thrownText(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "<nothing thrown>";
}

inline bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace QivTest
