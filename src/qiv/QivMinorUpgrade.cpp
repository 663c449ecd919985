/*
 * Sends a firmware file to a unit in small pieces, optionally reads it back for comparison, then
 * orders activation. QivUpgrade loads the image once and makes up to four attempts; each gets the
 * connection, runs upgrade, then calls activate directly or once validate has accepted the
 * read-back. Requests are built in a Frame. Writes and reads go through sendMsg, which throws when
 * no usable answer comes, while activation is pushed without waiting for a reply. Wrong bytes go
 * into a DFUValidationHistory, so a later read-back of the same attempt can tell a lasting error
 * from a passing one.
 */
#include "qiv/QivMinorUpgrade.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "connectors/IConnectionManager.h"
#include "core/LoggerQiv.h"
#include "core/ZorvVersion.h"
#include "dfu/dfuLIB/DFUBuffer.h"
#include "helpers/QivSWMonitorHelper.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/messages/DefaultMessage.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/SendMessages.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

namespace {

constexpr uint32_t kSender = 0x0000FFFC;
constexpr uint32_t kImageCells = 10000000;
constexpr uint32_t kImagePageSize = 512;
// Both kinds of write frame carry these eight bytes unchanged, between the piece index and the
// data length.
constexpr uint8_t kFixed[8] = {0xFF, 0x5F, 0xFF, 0x5F, 0xFF, 0x5F, 0xFF, 0x5F};
constexpr uint16_t kKindData = 0;
constexpr uint16_t kKindInit = 2;

// May be null, and may differ from one call to the next, so callers test and use one local copy
// instead of calling this twice.
IProgressMonitor* monitor() { return QivSWMonitorHelper::_monitor.load(); }

void line(const std::string& text) {
    if (IProgressMonitor* m = monitor()) m->addTextLine(text);
}

// A console line that is also kept in the log.
void lineAndLog(const std::string& text) {
    line(text);
    QIV_LOG_INFO(text);
}

// Rounds up, so a partial last piece counts: 100 bytes in pieces of 66 give 1.52 and thus 2, 132
// bytes give exactly 2, and 0 bytes give 0.
uint32_t piecesOf(uint32_t n, uint32_t piece) {
    return static_cast<uint32_t>(std::ceil(static_cast<float>(n) / static_cast<float>(piece)));
}

class Frame {
public:
    // Writes the 13 header bytes: version, type, two of length, four of receiver, four of sender,
    // and the sequence number. message() patches the length at offsets 2 and 3, so nothing may be
    // put before it.
    Frame(uint8_t type, uint32_t receiver, uint8_t seq) {
        bytes.push_back(ZORV_IF_VERSION_1);
        bytes.push_back(type);
        u16(0);  // length, set by message()
        u32(receiver);
        u32(kSender);
        bytes.push_back(seq);
    }
    void u8(uint8_t v) { bytes.push_back(v); }
    // Low byte first, whatever the host's byte order: 0x1234 goes out as 34 12. u32 builds on this
    // and sends the low half first.
    void u16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void raw(const uint8_t* p, uint32_t n) { bytes.insert(bytes.end(), p, p + n); }

    // The length field counts what follows lengthFrom.
    std::unique_ptr<DefaultSendMsg> message(uint32_t lengthFrom) {
        // The comparison keeps the unsigned subtraction from wrapping when nothing follows
        // lengthFrom. A full data piece has 97 bytes in all, so counting from 15 gives 82: 16
        // bytes of fields and 66 of image.
        const uint16_t length = static_cast<uint16_t>(bytes.size() > lengthFrom ? bytes.size() - lengthFrom : 0);
        bytes[2] = static_cast<uint8_t>(length);
        bytes[3] = static_cast<uint8_t>(length >> 8);
        // The message gets its own copy, released through CustomFree, so it does not depend on
        // this Frame. The vector stays intact, which lets callers still log its size afterwards.
        std::shared_ptr<char> frame(static_cast<char*>(std::malloc(bytes.size())), CustomFree());
        if (!frame) throw std::bad_alloc();
        std::memcpy(frame.get(), bytes.data(), bytes.size());
        return std::make_unique<DefaultSendMsg>(frame, static_cast<uint32_t>(bytes.size()));
    }

    std::vector<uint8_t> bytes;
};

// The start of every type-52 frame after the header.
Frame minorFrame(uint32_t id, uint8_t code, uint8_t replyType) {
    // Each frame takes a fresh sequence number here. With the two bytes added below, 15 bytes
    // precede the body, which is why callers pass 15 to message().
    Frame f(ZORV_MSG_MINOR_UPGRADE, id, DefaultMessage::generator.generate());
    f.u8(code);
    f.u8(replyType);
    return f;
}

// The image of the file, when the unit can take it.
bool imageOf(const std::string& path, std::vector<uint8_t>& image, std::string& problem) {
    // problem is set only on a false return. checkImage and QivUpgrade both come through here, so
    // a file accepted by the one is judged by the same rules in the other.
    if (!QivMinorUpgrade::loadImage(path, image)) {
        problem = "ERROR on conversion!";
        return false;
    }
    // Announcing 0 pages and activating would leave the processor without firmware.
    if (image.empty()) {
        problem = "Firmware image is empty: " + path;
        return false;
    }
    // Piece count and index travel as 16-bit fields, so the limit is 65535 pieces of 66 bytes, or
    // 4325310 bytes. Read pieces and pages are larger, so their counts then fit as well.
    if (piecesOf(static_cast<uint32_t>(image.size()), QivMinorUpgrade::WRITE_PIECE) > 0xFFFF) {
        problem = "Firmware image too large: " + std::to_string(image.size()) + " bytes";
        return false;
    }
    return true;
}

}  // namespace

std::string RawBufferHelper::rawToHexStr(const uint8_t* bytes, uint32_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<size_t>(length) * 2);
    for (uint32_t i = 0; i < length; ++i) {
        // High half first, so 0x5F becomes "5f".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

void QivMinorUpgrade::printBuffer(const uint8_t* bytes, uint32_t length) {
    // Sixteen bytes a row, with a shorter last one: 40 bytes give rows of 16, 16 and 8. The min
    // keeps the last row from reading past the buffer.
    for (uint32_t i = 0; i < length; i += 16) {
        QIV_LOG_WARNING(RawBufferHelper::rawToHexStr(bytes + i, std::min<uint32_t>(16, length - i)));
    }
}

bool QivMinorUpgrade::loadImage(const std::string& path, std::vector<uint8_t>& image) {
    DFUBufferWriter writer;
    // Must come before toBuffer: it sizes the cell buffer the file is loaded into.
    writer.init(kImageCells, kImagePageSize);
    if (!writer.toBuffer(path.c_str(), 0)) return false;
    image.clear();
    // Still a successful load, but with an empty image; imageOf is what turns that into an error.
    // Without this return the size computed below would wrap.
    if (writer.lowestWritten > writer.highestWritten) return true;  // nothing programmed
    // The frames carry no address: the unit takes the bytes in order, from
    // the first programmed one to the last, both included.
    image.reserve(writer.highestWritten - writer.lowestWritten + 1);
    for (uint32_t a = writer.lowestWritten; a <= writer.highestWritten; ++a) {
        // Cells are wider than a byte. A value above 0xFF cannot be sent as one, so it goes out as
        // 0xFF, which also keeps the later bytes at their proper offsets.
        const uint16_t cell = writer.cells.at(a);
        image.push_back(cell > 0xFF ? 0xFF : static_cast<uint8_t>(cell));
    }
    return true;
}

bool QivMinorUpgrade::checkImage(const std::string& path, std::string& problem) {
    // The image is built only to be judged and is then dropped; no unit is contacted.
    std::vector<uint8_t> image;
    return imageOf(path, image, problem);
}

// The vendor id and the flag are not used. An exception that reaches the outer catch, such as the
// one for an unusable file, ends the call with false and no re-try, whereas a failed write or
// read-back is handled inside the loop.
bool QivMinorUpgrade::QivUpgrade(const std::string& path, uint16_t, uint32_t id, bool, bool validate) {
    try {
        std::vector<uint8_t> image;
        std::string problem;
        if (!imageOf(path, image, problem)) {
            lineAndLog(problem);
            throw std::runtime_error(problem);
        }
        const uint32_t n = static_cast<uint32_t>(image.size());
        uint32_t retry = 0;
        while (true) {
            const auto start = std::chrono::steady_clock::now();
            bool ok = false;
            // Fetched anew for each attempt, so a re-try does not hold on to the earlier proxy.
            // Without a manager or a connection the attempt simply counts as failed.
            std::shared_ptr<IConnectionProxy> proxy = manager ? manager->getConnection(id) : nullptr;
            if (proxy && upgrade(*proxy, id, image.data(), n, path)) {
                if (!validate) {
                    lineAndLog("No validation required. Software will be activated.");
                    ok = activate(*proxy, id);
                } else {
                    // One history per attempt: the image is sent again on a re-try, so wrong bytes
                    // read after the earlier sending must not count against the new one.
                    DFUValidationHistory history;
                    history.clear();
                    // Results 0 and 4 read the same flash again without resending it. If three
                    // rounds bring no decision, ok stays false and the whole upgrade is repeated.
                    for (int r = 0; r < 3; ++r) {
                        lineAndLog("VALIDATION iteration: " + std::to_string(r));
                        // The parameter validate hides the method of that name, hence this->.
                        const int result = this->validate(*proxy, id, image.data(), n, history);
                        if (result == 1 || result == 2) {
                            if (result == 1) {
                                lineAndLog("VALIDATION DONE - let's activate.");
                            } else {
                                lineAndLog("Conditional validation for Minor Upgrade SUCCESS.");
                                history.printResult();
                            }
                            ok = activate(*proxy, id);
                            break;
                        }
                        if (result == 3) {
                            lineAndLog("Conditional validation for Minor Upgrade FAILED.");
                            history.printResult();
                            // The same wrong value came back twice, so reading again would not
                            // help; the next attempt sends the image anew.
                            break;
                        }
                        if (result == 4) {
                            lineAndLog("Conditional validation didn't properly finished - it should be retried.");
                        } else {
                            lineAndLog("Validation for Minor Upgrade returned questionable data - re-try is mandatory.");
                        }
                    }
                }
            }
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
            line("Upgrade duration: " + std::to_string(seconds) + " seconds.");
            if (ok) {
                line("Minor upgrade SUCCESSFUL");
                return true;
            }
            line("Conditional upgrade FAILED...");
            // retry counts the repeats already made: attempts run with 0, 1, 2 and 3, and the
            // fourth failure ends here.
            if (retry >= 3) {
                line("Maximum number of re-tries reached, this upgrade will terminate...");
                return false;
            }
            ++retry;
            line("Upgrade failed, starting re-try: " + std::to_string(retry));
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return false;
    }
}

// Turns any exception from the sends into false, so that QivUpgrade can start another attempt.
// True means that the init frame and each piece were confirmed; nothing has been activated yet.
bool QivMinorUpgrade::upgrade(IConnectionProxy& proxy, uint32_t id, const uint8_t* image, uint32_t n,
                              const std::string& path) {
    try {
        const uint32_t pieces = piecesOf(n, WRITE_PIECE);
        if (IProgressMonitor* m = monitor()) {
            m->setMainProgressLabel("UPGRADE ID: " + std::to_string(id));
            m->setPartialProgressSize(pieces);
            m->setMainProgressSize(2);
            m->setPartialProgressLabel("Firmware upgrade");
        }
        line("Starting conditional firmware upgrade for ID: " + std::to_string(id));
        line("Sending flash file...");
        // Announces the page count and version before the first piece; despite its name it does
        // not activate. Its result can be ignored because a refused or unanswered frame throws.
        activateUpgrade(proxy, id, path, static_cast<uint16_t>(piecesOf(n, PAGE)));
        for (uint32_t k = 0; k < pieces; ++k) {
            const uint32_t offset = k * WRITE_PIECE;
            // The last piece may be shorter: with n = 100, piece 0 takes 66 bytes from offset 0
            // and piece 1 takes 34 from offset 66. As k stays below pieces, n - offset cannot
            // wrap.
            const uint16_t length = static_cast<uint16_t>(std::min(WRITE_PIECE, n - offset));
            Frame f = minorFrame(id, ZORV_MSG_MINOR_UPGRADE_WRITE, ZORV_MSG_GENERIC_REPLY);
            f.u16(kKindData);
            f.u16(static_cast<uint16_t>(pieces));
            f.u16(static_cast<uint16_t>(k));
            f.raw(kFixed, sizeof kFixed);
            f.u16(length);
            f.raw(image + offset, length);
            auto message = f.message(15);
            QIV_LOG_DEBUG("Sending minor upgrade message(size: " << f.bytes.size() << "), iteration: " << k);
            sendMsg(proxy, *message, ZORV_MSG_GENERIC_REPLY);
            if (IProgressMonitor* m = monitor()) m->incrementPartialProgressStatus();
        }
        line("Flash program sent.");
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return false;
    }
}

bool QivMinorUpgrade::activateUpgrade(IConnectionProxy& proxy, uint32_t id, const std::string& path,
                                      uint16_t pages) {
    ZorvVersion version;
    version.setFromFile(path, '-');
    Frame f = minorFrame(id, ZORV_MSG_MINOR_UPGRADE_WRITE, ZORV_MSG_GENERIC_REPLY);
    f.u16(kKindInit);
    // The piece count and index of a data frame, both zero here to keep the layout the same.
    f.u16(0);
    f.u16(0);
    f.raw(kFixed, sizeof kFixed);
    // Byte length of the four 16-bit values that follow; it must change together with them.
    f.u16(8);
    f.u16(pages);
    f.u16(version.major);
    f.u16(version.minor);
    f.u16(version.build);
    auto message = f.message(15);
    QIV_LOG_DEBUG("Sending minor upgrade init message(size: " << f.bytes.size() << "), pages: " << pages);
    return sendMsg(proxy, *message, ZORV_MSG_GENERIC_REPLY) != nullptr;
}

// Silence and refusal are treated differently: a null reply leads to up to five sends of the same
// message, sequence number included, while a negative answer to a write throws at once. A returned
// reply is therefore never null.
std::shared_ptr<IReplyMessage> QivMinorUpgrade::sendMsg(IConnectionProxy& proxy, IMessage& message,
                                                        uint8_t replyType) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) QIV_LOG_INFO("sendMSG - Retry: " << attempt - 1);
        std::shared_ptr<IReplyMessage> reply = proxy.send(message, CONFIRM_MS);
        if (!reply) continue;
        // Only an acknowledgement confirms a write; the reader judges its own reply.
        if (replyType == ZORV_MSG_GENERIC_REPLY &&
            (reply->getMsgType() != ZORV_MSG_GENERIC_REPLY || !reply->getReplyStatus())) {
            throw std::runtime_error("Upgrade msg refused by the unit (type: " + std::to_string(reply->getMsgType()) +
                                     ", cause: " + std::to_string(reply->getReplyCause()) +
                                     ") - upgrade will be terminated!");
        }
        return reply;
    }
    QIV_LOG_INFO("All tries failed - terminating.");
    throw std::runtime_error(
        "There is no confirmation for upgrade msg - upgrade will be terminated! - all re-tries FAILED.");
}

int QivMinorUpgrade::validate(IConnectionProxy& proxy, uint32_t id, const uint8_t* image, uint32_t n,
                              DFUValidationHistory& history) {
    const uint32_t pieces = piecesOf(n, READ_PIECE);
    if (IProgressMonitor* m = monitor()) {
        m->setPartialProgressSize(pieces);
        m->setMainProgressStatus(1);
        m->setPartialProgressLabel("Firmware validation");
    }
    line("Starting firmware validation for ID: " + std::to_string(id));
    // Sized for the whole image up front, so that each piece lands at its own offset, j *
    // READ_PIECE.
    std::vector<uint8_t> read(n, 0);
    for (uint32_t j = 0; j < pieces; ++j) {
        try {
            updateValidationBuffer(proxy, id, read.data() + j * READ_PIECE, n, j, pieces);
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception: " << e.what());
            // Leaves before the history is touched or its iteration advanced, so an incomplete
            // read-back is never used as evidence against a byte.
            return 4;
        }
        if (IProgressMonitor* m = monitor()) m->incrementPartialProgressStatus();
    }
    const uint32_t iteration = history.getCurrentIterationId();
    QIV_LOG_INFO("Starting validation based on history iteration: " << iteration);
    int result;
    // An empty buffer may have a null data pointer, which memcmp must not be given even for zero
    // bytes.
    if (n == 0 || std::memcmp(read.data(), image, n) == 0) {
        QIV_LOG_INFO("VALIDATION SUCCESSFUL!");
        line("Validation successful for ID: " + std::to_string(id));
        result = 1;
    } else {
        QIV_LOG_WARNING("Buffers are not the same! VALIDATION failed! - let's check what was wrong...");
        bool repeat = false;
        bool conditional = false;
        // Stops at the first byte that repeats an earlier wrong value, since that alone settles
        // the result as 3.
        for (uint32_t i = 0; i < n && !repeat; ++i) {
            const uint8_t d = read[i];
            const uint8_t f = image[i];
            if (d == f) continue;
            QIV_LOG_WARNING("DIFFERENT (Byte: " << i << "), Size of flash: " << n << ", Flash file: "
                                                << static_cast<unsigned>(f) << ", Downloaded: "
                                                << static_cast<unsigned>(d));
            if (iteration > 0) {
                bool matched = false;
                for (uint32_t earlier = 0; earlier < iteration; ++earlier) {
                    uint32_t value = 0;
                    // Position and value must both match. If byte 10 should be 0x40 and was read
                    // as 0x41 before, reading 0x41 again is a repeat, while 0x43, or an error only
                    // at byte 20, leads to conditional acceptance.
                    if (history.lookup(earlier, i, value) && value == d) {
                        matched = true;
                        const std::string text =
                            "Previous iteration of VALIDATION reported at least 1 same byte. We can consider that "
                            "FLASH program is corrupted.";
                        line(text);
                        QIV_LOG_INFO(text);
                    }
                }
                if (matched) {
                    repeat = true;
                    conditional = false;
                } else {
                    QIV_LOG_INFO("There are not matching iterations in this and previous validation buffers - this "
                                 "validation is considered to be succesful - Conditionally.");
                    conditional = true;
                }
            }
            // Added after the lookup, and only for wrong bytes. In the first iteration there is
            // nothing to compare with, so bytes are just recorded and the result is 0.
            history.addToHistory(i, d);
            if (repeat) QIV_LOG_ERROR("CONDITIONAL VALIDATION FAILED - at least 1 BYTE was read twice with wrong value!");
        }
        if (repeat) {
            QIV_LOG_ERROR("VALIDATION failed based on conditional data (Minor upgrade) (at least 2 iterations "
                          "reported a problem with a particular byte)");
            QIV_LOG_WARNING("DOWNLOADED/VALIDATION BUFFER: ");
            printBuffer(read.data(), n);
            QIV_LOG_WARNING("BUFFER FROM FILE: ");
            printBuffer(image, n);
            result = 3;
        } else if (conditional) {
            QIV_LOG_INFO("Conditional validation accepted.");
            result = 2;
        } else {
            QIV_LOG_INFO("Conditional validation failed.");
            result = 0;
        }
        line("Validation for ID: " + std::to_string(id) + " - Return code: " + std::to_string(result));
    }
    // Closes this read-back, so that the next one sees its bytes as an earlier iteration.
    history.incrementIteration();
    if (IProgressMonitor* m = monitor()) m->setMainProgressStatus(2);
    return result;
}

void QivMinorUpgrade::updateValidationBuffer(IConnectionProxy& proxy, uint32_t id, uint8_t* destination, uint32_t n,
                                             uint32_t j, uint32_t pieces) {
    // The last request covers only the rest: n = 300 makes three pieces, and for j = 2 this is
    // min(300 - 264, 132) = 36.
    const uint32_t requested = std::min(n - READ_PIECE * j, READ_PIECE);
    Frame f = minorFrame(id, ZORV_MSG_MINOR_UPGRADE_READ, ZORV_MSG_MINOR_UPGRADE_READ_REPLY);
    f.u16(static_cast<uint16_t>(pieces));
    f.u16(static_cast<uint16_t>(j));
    f.u16(static_cast<uint16_t>(requested));
    auto message = f.message(15);
    QIV_LOG_DEBUG("Sending minor upgrade read request message (size: " << f.bytes.size() << "), iteration: " << j);
    std::shared_ptr<IReplyMessage> reply;
    try {
        reply = sendMsg(proxy, *message, ZORV_MSG_MINOR_UPGRADE_READ_REPLY);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Send operation failed for iteration: " << j << ", ex: " << e.what());
        throw std::runtime_error("Something went wrong during getting minor upgrade buffer!");
    }
    // A reply of another type makes the cast null, and with it body, so it ends in the same
    // exception as a failed status or an empty answer. sendMsg leaves this judgement to the
    // reader.
    auto* read = dynamic_cast<QivMinorUpgradeReadReply*>(reply.get());
    const zorv_qiv_minor_upgrade_read_reply_str* body = read ? read->msg.get() : nullptr;
    const uint16_t length = body ? body->length : 0;
    if (body == nullptr || body->status == 0 || length == 0 || body->data == nullptr) {
        QIV_LOG_INFO("Buffer NOT received for iteration: " << j << ", size: " << length);
        throw std::runtime_error("Something went wrong during getting minor upgrade buffer!");
    }
    // A reply longer than requested must not write past the piece, which for the last one is also
    // the end of the buffer.
    const uint32_t take = std::min<uint32_t>(requested, length);
    QIV_LOG_DEBUG("Buffer received for iteration: " << j << ", size: " << length);
    QIV_LOG_DEBUG(RawBufferHelper::rawToHexStr(body->data, take));
    std::memcpy(destination, body->data, take);
}

// Success means only that pushMessage accepted the frame; no answer from the unit is awaited.
// There are up to five pushes, one first and four repeats, and false makes QivUpgrade repeat the
// whole attempt.
bool QivMinorUpgrade::activate(IConnectionProxy& proxy, uint32_t id) {
    if (IProgressMonitor* m = monitor()) m->setPartialProgressLabel("Firmware activation");
    line("Starting conditional firmware activation for ID: " + std::to_string(id));
    Frame f(ZORV_MSG_MINOR_UPGRADE_ACTIVATE, id, 0);
    // This frame has no code or reply type after its header, so the length is counted from the
    // header's end and not from 15.
    auto message = f.message(ZORV_HEADER_SIZE);
    if (proxy.pushMessage(*message)) return true;
    for (int retry = 0; retry < 4; ++retry) {
        line("Can't send message to ID: " + std::to_string(id));
        if (proxy.pushMessage(*message)) return true;
    }
    QIV_LOG_INFO("All tries failed - terminating.");
    line("Can't send message to ID: " + std::to_string(id) + "All tries failed - terminating.");
    return false;
}

}  // namespace Qiv
