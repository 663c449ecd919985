#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qiv {

class IConnectionManager;
class IConnectionProxy;
class IMessage;
class IReplyMessage;
class DFUValidationHistory;

class RawBufferHelper {
public:
    // Two lower-case hexadecimal digits a byte, no separators.
    static std::string rawToHexStr(const uint8_t* bytes, uint32_t length);
};

// Hands a firmware image to a running unit's dependent processor through
// the device protocol: announce, pieces of 66 bytes, optional read-back,
// activation; a failed attempt is repeated up to three times.
class QivMinorUpgrade {
public:
    static constexpr uint32_t WRITE_PIECE = 66;
    static constexpr uint32_t READ_PIECE = 132;
    static constexpr uint32_t PAGE = 264;
    static constexpr uint32_t CONFIRM_MS = 1000;

    explicit QivMinorUpgrade(IConnectionManager* manager) : manager(manager) {}
    virtual ~QivMinorUpgrade() = default;

    bool QivUpgrade(const std::string& path, uint16_t vendorId, uint32_t id, bool flag, bool validate);

    bool upgrade(IConnectionProxy& proxy, uint32_t id, const uint8_t* image, uint32_t n, const std::string& path);
    bool activateUpgrade(IConnectionProxy& proxy, uint32_t id, const std::string& path, uint16_t pages);
    // 1 equal, 2 accepted conditionally, 3 a wrong byte repeated, 0 wrong
    // bytes first seen, 4 the read-back did not complete.
    int validate(IConnectionProxy& proxy, uint32_t id, const uint8_t* image, uint32_t n,
                 DFUValidationHistory& history);
    void updateValidationBuffer(IConnectionProxy& proxy, uint32_t id, uint8_t* destination, uint32_t n, uint32_t j,
                                uint32_t pieces);
    bool activate(IConnectionProxy& proxy, uint32_t id);
    // Sends and waits for the unit's answer; a frame of ours must be
    // confirmed by a positive generic reply. Throws when none comes.
    std::shared_ptr<IReplyMessage> sendMsg(IConnectionProxy& proxy, IMessage& message, uint8_t replyType);

    // The image of a file: its cells from the lowest to the highest written
    // address, both included; false when the file does not load.
    static bool loadImage(const std::string& path, std::vector<uint8_t>& image);
    // Whether the file loads into an image the unit can take: not empty and
    // within the piece count the frames carry. On false, told why.
    static bool checkImage(const std::string& path, std::string& problem);

    static void printBuffer(const uint8_t* bytes, uint32_t length);
    static uint32_t findIteration(uint32_t byteIndex) { return byteIndex / READ_PIECE; }

private:
    IConnectionManager* manager;
};

}  // namespace Qiv
