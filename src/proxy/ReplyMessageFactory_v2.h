#pragma once

// Turns one received frame of interface version 2 (byte 0 other than 1) into
// a reply record. Stateless.

#include <cstdint>
#include <memory>

#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ZorvCodec.h"

namespace Qiv {

class ReplyMessageFactory_v2 {
public:
    // Source location named in the parse errors of these conversions.
    static constexpr const char* SOURCE = "../connectors/../proxy/ReplyMessageFactory_v2.cpp";

    // The record of the frame, or null. In service mode both flags are set
    // and stay set. Throws exception::msg_type_not_known (outside service
    // mode) and exception::msg_parse_error.
    std::shared_ptr<IReplyMessage> create(uint32_t size, char* frame, bool serviceMode, bool& pushToDelegate,
                                          bool& forwardToMediators);

    // Element lists (types 4 and 5) with version-2 elements.
    template <typename T>
    static std::shared_ptr<IReplyMessage> convertElementReply(uint32_t size, char* frame,
                                                              bool (*decoder)(const char*, uint32_t, T*));
};

}  // namespace Qiv
