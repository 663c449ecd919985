#pragma once

// Turns one received frame of interface version 1 into a reply record.
// One factory per connection, used by that connection's receiver thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <typeinfo>

#include "proxy/QivExceptions.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/ZorvCodec.h"

// Reassembly state of one container that waits for more fragments.
struct zorv_container_factory_iter_t {
    std::unique_ptr<char[]> buffer;  // sized by the container's total size
    uint16_t total = 0;
    uint32_t id = 0;
    uint16_t filled = 0;
    std::chrono::steady_clock::time_point lastFragment{};
};

namespace Qiv {

class ReplyMessageFactory {
public:
    // Source location named in the parse errors of these conversions.
    static constexpr const char* SOURCE = "../connectors/../proxy/ReplyMessageFactory.cpp";

    // Half-built containers kept at once, and how long one may wait for its
    // next fragment; a unit that never finishes one must not pin memory.
    static constexpr std::size_t MAX_PENDING_CONTAINERS = 16;
    static constexpr std::chrono::steady_clock::duration CONTAINER_TIMEOUT = std::chrono::seconds(5);
    // Containers that carry containers, at most this deep.
    static constexpr unsigned MAX_NESTING = 8;

    explicit ReplyMessageFactory(std::size_t maxPending = MAX_PENDING_CONTAINERS,
                                 std::chrono::steady_clock::duration timeout = CONTAINER_TIMEOUT);

    // The record of the frame, or null when the frame makes none. In service
    // mode both flags are set first; some types change them.
    // Throws exception::msg_type_not_known (outside service mode) and
    // exception::msg_parse_error.
    std::shared_ptr<IReplyMessage> create(uint32_t size, char* frame, bool serviceMode, bool& pushToDelegate,
                                          bool& forwardToMediators);

    // Containers waiting for more fragments.
    std::size_t pendingContainers() const;

    // Decodes with the decoder, builds R from the decoded T and gives it the header.
    template <typename T, typename R>
    static std::shared_ptr<IReplyMessage> convert(uint32_t size, char* frame,
                                                  bool (*decoder)(const char*, uint32_t, T*)) {
        if (frame == nullptr || size < ZORV_HEADER_SIZE)
            throw exception::msg_parse_error(SOURCE, __LINE__,
                                             std::string("Decode header of ") + typeid(T).name() + " FAILED");
        ZorvBody<T> body(new T{});
        if (!decoder(frame, size, body.get()))
            throw exception::msg_parse_error(SOURCE, __LINE__,
                                             std::string("Decode message of ") + typeid(T).name() + " FAILED");
        zorv_header_str header = body->header;
        auto record = std::make_shared<R>(body.get());
        body.release();  // the record owns it now
        record->setHeader(&header);
        return record;
    }

    // Element lists (types 4 and 5): a controller and its children.
    template <typename T>
    static std::shared_ptr<IReplyMessage> convertElementReply(uint32_t size, char* frame,
                                                              bool (*decoder)(const char*, uint32_t, T*));
    // Pair reply (type 7).
    static std::shared_ptr<IReplyMessage> convertElementReply(uint32_t size, char* frame);

    static std::shared_ptr<IReplyMessage> convertParamBulk(uint32_t size, char* frame);
    static std::shared_ptr<IReplyMessage> convertParamBulkHigh(uint32_t size, char* frame);
    static std::shared_ptr<IReplyMessage> convertParamVidBulk(uint32_t size, char* frame);
    // Logs the unit's text; makes no record.
    static std::shared_ptr<IReplyMessage> convertCustomPayload(uint32_t size, char* frame);
    static std::shared_ptr<IReplyMessage> convertParamEvent(uint32_t size, char* frame);
    static std::shared_ptr<IReplyMessage> convertSWSetReply(uint32_t size, char* frame);
    static std::shared_ptr<IReplyMessage> convertSWUpgradeStartReply(uint32_t size, char* frame);
    static std::shared_ptr<IReplyMessage> convertDFUUpgradeReply(uint32_t size, char* frame);
    static std::shared_ptr<IReplyMessage> convertConfigExtGetReply(uint32_t size, char* frame);
    static std::shared_ptr<IReplyMessage> convertConfigExtSetReply(uint32_t size, char* frame);

private:
    using Containers = std::map<uint32_t, zorv_container_factory_iter_t>;

    std::shared_ptr<IReplyMessage> createAt(uint32_t size, char* frame, bool serviceMode, bool& pushToDelegate,
                                            bool& forwardToMediators, unsigned depth);
    std::shared_ptr<IReplyMessage> dispatch(uint8_t type, uint32_t size, char* frame, bool serviceMode,
                                            bool& pushToDelegate, bool& forwardToMediators, unsigned depth);
    std::shared_ptr<IReplyMessage> reassemble(uint32_t size, char* frame, bool& pushToDelegate,
                                              bool& forwardToMediators, unsigned depth);
    void dropContainer(uint32_t sender, uint32_t id);
    void dropExpired(std::chrono::steady_clock::time_point now);
    void dropOldest();

    std::map<uint32_t, Containers> containers;  // by sender id, then container id
    std::size_t maxPending;
    std::chrono::steady_clock::duration timeout;
};

}  // namespace Qiv
