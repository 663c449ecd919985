/*
 * Tests the DFU command classes against a simulated bootloader, from memory select, erase, blank
 * check, program and read up to starting the application. Images are filled in a writer, sent by
 * its proxy, and checked in the simulator's memory or read back through a reader and compared. One
 * group of tests repeats the same steps over a direct USB transfer, a tunnel and a real
 * connection, since retries and splitting differ between them. Another uses the direct transport
 * only and checks the exact commands the bootloader decodes. Timing settings are shared by the
 * whole process, so the fixtures whose tests change them restore the defaults afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BootScenes.h"
#include "dfu/dfuLIB/DFUBuffer.h"
#include "proxy/messages/SendMessages.h"
#include "dfu/dfuLIB/DFUProxy.h"
#include "support/Wait.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Qiv::DFUBufferReader;
using Qiv::DFUBufferWriter;
using Qiv::DFUProxy;
using Qiv::DFUProxyReader;
using Qiv::DFUProxyWriter;
using Qiv::QIV_DFU_MEM_EEPROM;
using Qiv::QIV_DFU_MEM_FLASH;
using QivSimBoot::Command;
using QivTest::LogMark;

// 264 KiB: the application ends at 0x3FFFF, and the last 8 KiB, 0x40000 to 0x41FFF, belong to the
// bootloader.
constexpr uint32_t kFlash = 0x42000;  // an atxmega256a3u's FLASH with its bootloader
constexpr uint32_t kPage = 512;

// A writer image of the whole FLASH that programs bytes at address.
void program(DFUBufferWriter& image, uint32_t address, const Bytes& bytes, uint64_t pageSize = kPage) {
    // The first call sets up the image; later calls add bytes to the same one. The page size
    // therefore counts only in the first call.
    if (image.cells.empty()) {
        image.init(kFlash, pageSize);
        // Bytes above this address make the writer refuse the image, although the image itself
        // covers the bootloader's section too.
        image.rangeLast = 0x3FFFF;  // the application
    }
    for (std::size_t k = 0; k < bytes.size(); ++k) image.cells[address + k] = bytes[k];
}

// Keeps the order in which the bootloader received the commands, which the tests of block and page
// order rely on.
std::vector<Command> only(const std::vector<Command>& all, Command::Kind kind) {
    std::vector<Command> out;
    for (const Command& c : all) {
        if (c.kind == kind) out.push_back(c);
    }
    return out;
}

// Each test of this fixture runs once per transport, so an expectation without a branch on the
// transport holds for all three.
class CommandLayer : public DfuTest, public ::testing::WithParamInterface<Transport> {
protected:
    CommandLayer() : scene(GetParam()) {}
    ~CommandLayer() override {
        // The timing objects are static and outlive a test. Without this reset, a shortened limit
        // would carry over into the tests that run later in the same process.
        DFUProxy::timing() = DFUProxy::Timing{};
        Qiv::DFUConnector::timing() = Qiv::DFUConnector::Timing{};
    }

    // Reads first..last of FLASH into a fresh reader image.
    bool read(DFUBufferReader& reader, uint32_t first, uint32_t last) {
        // The limits are set after init and narrow the walk, with last included. A reader without
        // them reads the whole image, as the test with 264 blocks shows.
        reader.init(kFlash, kPage);
        reader.walkFirst = first;
        reader.walkLast = last;
        DFUProxyReader proxy(reader);
        return proxy.read(scene.dev(), QIV_DFU_MEM_FLASH);
    }

    ConsoleRecorder console;
    BootScene scene;
};

INSTANTIATE_TEST_SUITE_P(Transports, CommandLayer,
                         ::testing::Values(Transport::Direct, Transport::Tunnel, Transport::Connection),
                         [](const auto& info) { return nameOf(info.param); });

TEST_P(CommandLayer, erasesProgramsAndReadsBackThreeKiB) {
    // Across the 64 KiB page boundary, so that a page change is part of it.
    const uint32_t at = 0xFC00;
    // 3 KiB from 0xFC00 end at 0x107FF: the first KiB lies on 64 KiB page 0, the other two on page
    // 1.
    const Bytes bytes = randomBytes(3 * 1024, 11);
    // These bytes lie outside the new image. They can only read 0xFF in the comparison below if
    // the erase cleared them.
    scene.core->fill(QivSimBoot::FLASH, 0x20000, Bytes(100, 0x00));  // old firmware to be erased
    DFUProxy proxy;
    ASSERT_TRUE(proxy.erase(scene.dev(), QIV_DFU_MEM_FLASH));

    DFUBufferWriter image;
    program(image, at, bytes);
    DFUProxyWriter writer(image);
    // The blank check is on here, so the write depends on the erase before it. The second argument
    // is false for FLASH and true for EEPROM.
    ASSERT_TRUE(writer.write(scene.dev(), false, false));
    // The announced number of progress steps must equal the steps reported, or a progress display
    // would stop short or run over. Reading the same range back takes as many.
    EXPECT_EQ(console.partialSize, 33u);
    EXPECT_EQ(console.partialSteps, 33u);

    Bytes expected(kFlash, 0xFF);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + at);
    EXPECT_TRUE(scene.core->memory(QivSimBoot::FLASH) == expected);

    DFUBufferReader reader;
    ASSERT_TRUE(read(reader, at, at + 3 * 1024 - 1));
    EXPECT_EQ(console.partialSteps, 33u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reader.data.begin() + at));
    Qiv::DFUValidationHistory history;
    // The image covers the whole FLASH but is programmed in 3 KiB only, so the comparison is
    // limited to those; both ends are included.
    image.rangeFirst = at;
    image.rangeLast = at + 3 * 1024 - 1;
    EXPECT_EQ(reader.compare(image, history), 0);

    EXPECT_TRUE(proxy.startApp(scene.dev()));
    // The call may return before the unit has acted, as a command can still be on its way through
    // a connection, so the state is waited for.
    EXPECT_TRUE(QivTest::waitUntil([&] { return scene.core->applicationStarted(); }, 2000ms));
}

TEST_P(CommandLayer, eepromIsItsOwnMemory) {
    DFUBufferWriter image;
    image.init(1024, 32);
    // Each byte holds its own address, so a shifted write is visible. With pages of 32 bytes the
    // run lies in the page 0x60 to 0x7F, whose first half the writer has to pad.
    for (uint32_t i = 0x70; i < 0x80; ++i) image.cells[i] = static_cast<uint8_t>(i);
    DFUProxyWriter writer(image);
    ASSERT_TRUE(writer.write(scene.dev(), true, true));
    const Bytes eeprom = scene.core->memory(QivSimBoot::EEPROM);
    EXPECT_EQ(eeprom[0x75], 0x75);
    EXPECT_EQ(eeprom[0x60], 0xFF);  // padded within its page only
    // The same address in FLASH stays blank, which shows that the memory select took effect.
    EXPECT_EQ(scene.core->memory(QivSimBoot::FLASH)[0x75], 0xFF);

    DFUBufferReader reader;
    reader.init(1024, 32);
    // No limits are set, so the reader fetches all 1024 bytes and can be compared with the whole
    // EEPROM.
    DFUProxyReader proxy(reader);
    ASSERT_TRUE(proxy.read(scene.dev(), QIV_DFU_MEM_EEPROM));
    EXPECT_TRUE(reader.data == eeprom);
}

TEST_P(CommandLayer, theIdentityRowIsTheEighthCapturedRow) {
    QivSimBoot::Identity id;
    id.vendor = 1;
    // Four different bytes, so that a wrong byte order in the row cannot go unnoticed.
    id.elementId = 0x01020304;
    id.hwType = 3;
    id.hwVersion = 2;
    id.memoryMapping = 7;
    id.mcuType = 1;
    scene.core->setIdentity(id);
    DFUBufferReader reader;
    reader.init(1024, 32);
    DFUProxyReader proxy(reader);
    ASSERT_TRUE(proxy.read(scene.dev(), QIV_DFU_MEM_EEPROM));
    Qiv::BufferHolder::GetInstance()->activate();
    // Fills the shared BufferHolder with the image in rows of 16 bytes. Row 7 starts at 7 * 16 =
    // 0x70, where the identity is stored.
    ASSERT_TRUE(reader.fromBuffer(true, 0));
    const uint8_t* row = Qiv::BufferHolder::GetInstance()->getBuffer(7);
    ASSERT_NE(row, nullptr);
    // Numbers are stored low byte first: vendor 1 at offset 1, the id as 04 03 02 01 at 6, type at
    // 10, version at 12, then one byte each for memory mapping and processor type. The unused
    // bytes read 0xFF.
    EXPECT_EQ(Bytes(row, row + 16),
              (Bytes{0xFF, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x02, 0x00, 0x07, 0x01}));
}

TEST_P(CommandLayer, aBusyEraseIsPolledUntilDone) {
    // Five busy answers at about 100 ms each make some 500 ms; the lower bound of 450 ms leaves
    // room for timer slack.
    scene.core->eraseBusyFor(5);
    DFUProxy proxy;
    const auto start = Clock::now();
    ASSERT_TRUE(proxy.erase(scene.dev(), QIV_DFU_MEM_FLASH));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 450ms);  // about every 100 ms
    EXPECT_LT(took, 5s);     // a poll period of 1 s would need 5 s

    // Never done: given up at the limit, not long after.
    DFUProxy::timing().eraseLimitMs = 700;
    scene.core->eraseBusyFor(QivSimBoot::SimBoot::kForever);
    LogMark log;
    const auto again = Clock::now();
    EXPECT_FALSE(proxy.erase(scene.dev(), QIV_DFU_MEM_FLASH));
    // At most one poll period and one round trip past the limit; room for a
    // machine four times slower.
    EXPECT_LT(Clock::now() - again, 700ms + 4 * 700ms);
    // The lower bound matters too: an erase given up before its limit would fail units that are
    // merely slow.
    EXPECT_GE(Clock::now() - again, 700ms);
    EXPECT_TRUE(log.contains("Erase not finished within 700 ms."));
}

TEST_P(CommandLayer, anEraseIsDoneOnlyOnStatusOk) {
    // These values last for this test only, as the fixture's destructor puts the defaults back.
    Qiv::DFUConnector::timing() = {22000, 200, 200, 200};
    DFUProxy proxy;
    // The first status request of an erase is its memory select's.
    {
        // No status at all: the error status that stands for it fails the
        // erase, and the bootloader is cleared.
        scene.core->dropReplies(3, QivSimBoot::GETSTATUS, 1);
        LogMark log;
        EXPECT_FALSE(proxy.erase(scene.dev(), QIV_DFU_MEM_FLASH));
        EXPECT_TRUE(log.contains("Erase FAILED, status: 14, state: 10"));
        EXPECT_EQ(console.lines, std::vector<std::string>{"ERASE ERROR"});
        // The clear must be the last request, so that the bootloader is out of its error state
        // before the next command.
        EXPECT_EQ(scene.core->requests().back().request, QivSimBoot::CLRSTATUS);
        // A direct transfer is not repeated and may use up only one of the three drops. The rest
        // are cancelled here, or they would spoil the next scene.
        scene.core->dropReplies(0);
    }
    {
        // Status answers cut short are counted, cleared and asked again.
        console.lines.clear();
        // The memory select's status is let through and the next two are cut short. Each costs one
        // error line, and the erase still succeeds.
        scene.core->shortStatusFor(2, 1);
        EXPECT_TRUE(proxy.erase(scene.dev(), QIV_DFU_MEM_FLASH));
        EXPECT_EQ(console.lines, std::vector<std::string>(2, "ERASE ERROR"));

        console.lines.clear();
        // Ten short answers in a row use up the tolerance: the erase ends with ten error lines
        // instead of asking for ever.
        scene.core->shortStatusFor(10, 1);
        LogMark log;
        EXPECT_FALSE(proxy.erase(scene.dev(), QIV_DFU_MEM_FLASH));
        EXPECT_EQ(console.lines, std::vector<std::string>(10, "ERASE ERROR"));
        EXPECT_TRUE(log.contains("Erase status could not be read."));
    }
}

TEST_P(CommandLayer, aDroppedReplyIsRetriedOnlyInTheTunnel) {
    Qiv::DFUConnector::timing() = {22000, 300, 300, 300};
    DFUBufferWriter image;
    program(image, 0x400, randomBytes(600, 5));
    // The bootloader receives and handles the download; only its reply is lost. A sender that
    // repeats it therefore sends something the unit has already seen.
    scene.core->dropReplies(1, QivSimBoot::DNLOAD);
    DFUProxyWriter writer(image);
    const bool written = writer.write(scene.dev(), false, true);
    // Checked before the branch, so that on every transport the outcome below is known to follow
    // from a reply that was really lost.
    EXPECT_EQ(scene.core->droppedReplies(), 1u);
    if (!scene.tunnelled()) {
        EXPECT_FALSE(written);  // a direct transfer is never repeated
        return;
    }
    EXPECT_TRUE(written);
    // The frame whose answer was lost went again, unchanged.
    const auto raw = scene.rawFrames();
    // Each raw frame is compared with the one before it. Exactly one equal pair means one resend,
    // and none for frames that were answered.
    unsigned repeats = 0;
    for (std::size_t i = 1; i < raw.size(); ++i) repeats += raw[i] == raw[i - 1];
    EXPECT_EQ(repeats, 1u);

    // The first answer to an upload, lost as well.
    scene.core->dropReplies(1, QivSimBoot::UPLOAD);
    // The range is the 600 bytes written above, 0x400 to 0x657, so a block lost or doubled in the
    // retry would show in the comparison.
    DFUBufferReader reader;
    ASSERT_TRUE(read(reader, 0x400, 0x400 + 599));
    EXPECT_TRUE(std::equal(image.cells.begin() + 0x400, image.cells.begin() + 0x400 + 600, reader.data.begin() + 0x400));
}

// Only the tunnel cuts requests and answers into parts.
class TunnelLayer : public CommandLayer {};

INSTANTIATE_TEST_SUITE_P(Transports, TunnelLayer, ::testing::Values(Transport::Tunnel, Transport::Connection),
                         [](const auto& info) { return nameOf(info.param); });

TEST_P(TunnelLayer, anUploadInThreePartsGivesTheWholeBlock) {
    const Bytes bytes = randomBytes(1024, 2);
    scene.core->fill(QivSimBoot::FLASH, 0x2000, bytes);
    // Answers are limited to 400 bytes, so a block of 1024 arrives as 400, 400 and 224.
    scene.core->splitUploads(400);
    DFUBufferReader reader;
    ASSERT_TRUE(read(reader, 0x2000, 0x23FF));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reader.data.begin() + 0x2000));
    unsigned uploads = 0;
    // Only upload requests are counted, as memory select, page select and status requests go
    // through the same tunnel.
    for (const auto& f : scene.frames()) uploads += f.request == QivSimBoot::UPLOAD;
    EXPECT_EQ(uploads, 3u);  // the request, then two for the further parts
}

TEST_P(TunnelLayer, a2500ByteDownloadGoesInThreeParts) {
    Bytes data = randomBytes(2500, 4);
    data[0] = 0x01;
    EXPECT_EQ(Qiv::DFUConnector::dfu_download(scene.dev(), data.size(), data.data(), true), 2500);
    std::vector<uint16_t> sizes;
    // Every frame names the number of parts and the full length of 2500, while n is the size of
    // its own part: 1200 + 1200 + 100.
    for (const auto& f : scene.frames()) {
        EXPECT_EQ(f.parts, 3);
        EXPECT_EQ(f.wLength, 2500);
        sizes.push_back(f.n);
    }
    EXPECT_EQ(sizes, (std::vector<uint16_t>{1200, 1200, 100}));
    // Not a command the bootloader knows: it says so in its status.
    Qiv::dfu_status_t status;
    // The transfer itself succeeded and returned 2500, so a refused command can be noticed only by
    // asking for the status.
    ASSERT_EQ(Qiv::DFUConnector::dfu_get_status(scene.dev(), &status), 0);
    EXPECT_EQ(status.bStatus, QivSimBoot::errTARGET);
    EXPECT_EQ(status.bState, QivSimBoot::dfuERROR);
}

TEST_P(CommandLayer, aWrongReadBackByteDecidesTheValidation) {
    const uint32_t at = 0x3000;
    const Bytes bytes = randomBytes(2048, 8);
    scene.core->fill(QivSimBoot::FLASH, at, bytes);
    DFUBufferWriter image;
    program(image, at, bytes);
    image.rangeFirst = at;
    image.rangeLast = at + 2047;
    // A byte that is wrong in the same way each time and one that changes between reads must lead
    // to different results, which is what the history is for.
    for (bool varying : {false, true}) {
        SCOPED_TRACE(varying);
        scene.core->wrongReadByte(at + 100, varying);
        // One history serves both comparisons of a round, since the second result depends on what
        // the first one found. A new round needs a new one.
        Qiv::DFUValidationHistory history;
        DFUBufferReader first, second;
        ASSERT_TRUE(read(first, at, at + 2047));
        // The first difference gives -3, whatever its kind. The second read settles it: -2 when
        // the same wrong byte comes back, -1 when it has changed.
        EXPECT_EQ(first.compare(image, history), -3);
        ASSERT_TRUE(read(second, at, at + 2047));
        EXPECT_EQ(second.compare(image, history), varying ? -1 : -2);
    }
}

TEST_P(CommandLayer, aWriteProtectedDeviceRefusesReadsAndWrites) {
    scene.core->writeProtect(true);
    DFUBufferReader reader;
    EXPECT_FALSE(read(reader, 0, 1023));
    EXPECT_EQ(console.lines, (std::vector<std::string>{
                                 "DEVICE is write protected, please contact manufacturer for more information.",
                                 "ERROR!"}));
    // The failed read must leave the bootloader ready for commands; the write below then meets the
    // protection itself and not an old error.
    EXPECT_NE(scene.core->currentState(), QivSimBoot::dfuERROR);  // cleared

    console.lines.clear();
    DFUBufferWriter image;
    program(image, 0, Bytes(16, 1));
    DFUProxyWriter writer(image);
    // The blank check is skipped, so the refusal comes from the protection and not from a failed
    // check.
    EXPECT_FALSE(writer.write(scene.dev(), false, true));
    EXPECT_EQ(console.lines, (std::vector<std::string>{"Can't write _ WRITE PROTECTION IS ON.", "ERROR"}));
    EXPECT_NE(scene.core->currentState(), QivSimBoot::dfuERROR);
}

TEST_F(DfuTest, aUnitInItsBootloaderEntersAndLeavesItsUpgradeMode) {
    BootScene scene(Transport::Connection);
    auto connection = scene.connection();
    // Builds a bare 13-byte message of the given type. The memory comes from calloc, so the
    // pointer is given its own deleter; the default one would use delete on it.
    auto frame = [](uint8_t type) {
        std::shared_ptr<char> bytes(static_cast<char*>(std::calloc(13, 1)), Qiv::CustomFree());
        // The type is byte 1. Bytes 4 to 7 hold 0x2345 and bytes 8 to 11 hold 0xFFFC, low byte
        // first. The last byte is a freshly generated number for each message.
        const uint8_t header[13] = {1, type, 0, 0, 0x45, 0x23, 0, 0, 0xFC, 0xFF, 0, 0,
                                    Qiv::DefaultMessage::generator.generate()};
        std::memcpy(bytes.get(), header, sizeof header);
        return Qiv::DefaultSendMsg(bytes, 13);
    };
    Qiv::DefaultSendMsg start = frame(17);
    // Type 17 asks for the upgrade mode and is answered by type 18, whose status says whether the
    // unit agreed.
    auto reply = connection->send(start, 2000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getMsgType(), 18);
    EXPECT_TRUE(reply->getReplyStatus());
    EXPECT_TRUE(scene.unitTunnel()->inUpgradeMode());

    Qiv::DefaultSendMsg stop = frame(22);
    // The stop is only pushed and no reply is taken, so its effect has to be waited for.
    ASSERT_TRUE(connection->pushMessage(stop));
    EXPECT_TRUE(QivTest::waitUntil([&] { return !scene.unitTunnel()->inUpgradeMode(); }, 2000ms));

    scene.unitTunnel()->setStartAnswer(false);
    Qiv::DefaultSendMsg refused = frame(17);
    reply = connection->send(refused, 2000);
    // A refusal is still an answer: the reply exists and carries a false status, unlike a null
    // reply.
    ASSERT_NE(reply, nullptr);
    EXPECT_FALSE(reply->getReplyStatus());
}

// ---- the layout of commands, seen by the bootloader ----

class Commands : public DfuTest {
protected:
    // Uses the direct transport, where a command is not cut into parts, so lengths and order are
    // those the proxy chose.
    Commands() : scene(Transport::Direct) {}
    ~Commands() override { DFUProxy::timing() = DFUProxy::Timing{}; }

    // Returns every command the core has seen since the scene was built, including those sent
    // before this write. The blank check is off by default, which keeps its commands out of the
    // list.
    std::vector<Command> write(DFUBufferWriter& image, bool skipBlankCheck = true) {
        DFUProxyWriter writer(image);
        EXPECT_TRUE(writer.write(scene.dev(), false, skipBlankCheck));
        return scene.core->commands();
    }

    BootScene scene;
};

TEST_F(Commands, aWriterPadsItsPagesAndSendsOnlyProgrammedRuns) {
    DFUBufferWriter image;
    // The 16 bytes lie within the first page of 512, so the whole page 0 to 511 is sent, filled
    // with 0xFF around them.
    program(image, 0x10, Bytes(16, 0x42));
    const auto blocks = only(write(image), Command::Program);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].first, 0u);
    EXPECT_EQ(blocks[0].last, 511u);
    // 64 bytes of header, 512 of data and 16 of suffix.
    EXPECT_EQ(blocks[0].length, 592u);
    const Bytes flash = scene.core->memory(QivSimBoot::FLASH);
    EXPECT_EQ(flash[0x10], 0x42);
    EXPECT_EQ(flash[0x0F], 0xFF);
}

TEST_F(Commands, theProgramDownloadHasItsHeaderDataAndSuffix) {
    // Checked byte by byte here; the bootloader checks the same on every block.
    uint8_t buffer[DFUProxyWriter::BLOCK_BUFFER_SIZE] = {};
    // The header holds only the lower 16 bits of each address, high byte first: 0x10000 becomes 00
    // 00 and 0x101FF becomes 01 FF. The 64 KiB page travels in a command of its own.
    DFUProxyWriter::writeHeader(buffer, 0x10000, 0x101FF, true);
    EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{0x01, 0x01, 0x00, 0x00, 0x01, 0xFF}));
    // The suffix goes right behind the data, at the second pointer, and is the 16 bytes counted in
    // every block length.
    DFUProxyWriter::writeMsgEnd(buffer, buffer + 100);
    EXPECT_EQ(Bytes(buffer + 100, buffer + 116), (Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x44, 0x46, 0x55, 0x01, 0x10,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // A block that starts at 0x1234 has its first byte at 64 + 0x34.
    DFUBufferWriter image;
    // 1030 bytes from 0x0E34 end at 0x1239. The first 1024 fill a block up to 0x1233, so the
    // second starts at 0x1234 with 6 bytes left.
    program(image, 0x0E34, randomBytes(1030, 1), 4);
    const auto blocks = only(write(image), Command::Program);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].first, 0x1234u);
    EXPECT_EQ(blocks[1].last, 0x123Bu);  // padded to its page of 4
    // The gap of 0x34 bytes raises the data offset from 64 to 116; with 8 bytes of data and 16 of
    // suffix the block has 140.
    EXPECT_EQ(blocks[1].length, 116u + (0x123B - 0x1234 + 1) + 16);
}

TEST_F(Commands, longRunsGoInBlocksOf1024CutAtEachPage) {
    DFUBufferWriter image;
    program(image, 0, randomBytes(3072, 3));
    // This run ends at 0x101FF. It would fit into one block of 1024, but it crosses 0x10000 and
    // must be cut into two of 512.
    program(image, 0xFE00, randomBytes(1024, 4));
    const auto all = write(image);
    const auto blocks = only(all, Command::Program);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // The page is joined to the start address only; the end stays an offset within its page. The
    // last block, 0x10000 to 0x101FF, is therefore listed as 0x10000 and 0x1FF.
    for (const Command& c : blocks) ranges.emplace_back(c.page << 16 | c.first, c.last);
    EXPECT_EQ(ranges, (std::vector<std::pair<uint32_t, uint32_t>>{
                          {0, 1023}, {1024, 2047}, {2048, 3071}, {0xFE00, 0xFFFF}, {0x10000, 0x1FF}}));
    const auto pages = only(all, Command::SelectPage);
    // Five blocks need just two selects: a page is selected when it changes, not for each block.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].page, 1);
}

TEST_F(Commands, aReaderReadsItsRangeInBlocksOf1024) {
    DFUBufferReader reader;
    reader.init(kFlash, kPage);
    DFUProxyReader proxy(reader);
    ASSERT_TRUE(proxy.read(scene.dev(), QIV_DFU_MEM_FLASH));
    const auto all = scene.core->commands();
    // 0x42000 bytes divided by 1024 are 264 blocks: 64 on each of the pages 0 to 3 and 8 on page
    // 4, which is only partly there.
    EXPECT_EQ(only(all, Command::Read).size(), 264u);
    std::vector<uint16_t> pages;
    for (const Command& c : only(all, Command::SelectPage)) pages.push_back(c.page);
    EXPECT_EQ(pages, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
}

TEST_F(Commands, aBlankCheckGoesPageByPage) {
    DFUProxy proxy;
    ASSERT_EQ(proxy.isBlank(scene.dev(), 0, 0x2FFFF), 0);
    // The end address is included, so 0x10000 adds a check of a single byte on page 1, listed last
    // below as {1, 0, 0}.
    ASSERT_EQ(proxy.isBlank(scene.dev(), 0, 0x10000), 0);
    std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> checks;
    for (const Command& c : only(scene.core->commands(), Command::BlankCheck)) checks.emplace_back(c.page, c.first, c.last);
    using C = std::tuple<uint16_t, uint32_t, uint32_t>;
    EXPECT_EQ(checks, (std::vector<C>{{0, 0, 0xFFFF}, {1, 0, 0xFFFF}, {2, 0, 0xFFFF}, {0, 0, 0xFFFF}, {1, 0, 0}}));
}

TEST_F(Commands, aBlankCheckNamesTheFirstByteInUse) {
    // One used byte on page 1, at offset 0x1234 within it.
    scene.core->fill(QivSimBoot::FLASH, 0x11234, {0x00});
    DFUProxy proxy;
    // isPageEmpty takes offsets within the page that is selected at the time, so the page has to
    // be chosen first. isBlank, used below, takes full addresses and selects the pages itself.
    ASSERT_TRUE(proxy.selectMemoryPage(scene.dev(), 1));
    // The result is the offset of the used byte plus one: 0x1234 gives 0x1235. The log line of
    // isBlank names the full address without that addition.
    EXPECT_EQ(proxy.isPageEmpty(scene.dev(), 0, 0xFFFF), 0x1235);
    LogMark log;
    EXPECT_EQ(proxy.isBlank(scene.dev(), 0x10000, 0x1FFFF), -1);
    EXPECT_TRUE(log.contains("Exception : FLASH NOT BLANK: " + std::to_string(0x11234)));

    DFUBufferWriter image;
    // The image covers 0x11000 to 0x113FF and so includes the used byte. The writer's own check
    // must stop it before the first program command.
    program(image, 0x11000, Bytes(1024, 1));
    DFUProxyWriter writer(image);
    EXPECT_FALSE(writer.write(scene.dev(), false, false));
    EXPECT_TRUE(log.contains("Sectors are not blank, quit!"));
    EXPECT_TRUE(only(scene.core->commands(), Command::Program).empty());
}

TEST_F(Commands, aWriteWithoutBlankCheckSendsNone) {
    DFUBufferWriter image;
    program(image, 0, Bytes(10, 1));
    EXPECT_TRUE(only(write(image, true), Command::BlankCheck).empty());
}

TEST_F(Commands, aWriterRefusesBeforeSendingAnything) {
    LogMark log;
    DFUBufferWriter empty;
    // The image has its size but not one programmed byte, which counts as nothing to write.
    empty.init(kFlash, kPage);
    DFUProxyWriter nothing(empty);
    EXPECT_FALSE(nothing.write(scene.dev(), false, false));
    EXPECT_TRUE(log.contains("ERROR: DATA INITIALIZATION PROBLEM!"));

    DFUBufferWriter outside;
    program(outside, 0x40000, Bytes(4, 1));  // in the bootloader's section
    DFUProxyWriter tooMuch(outside);
    EXPECT_FALSE(tooMuch.write(scene.dev(), false, false));
    EXPECT_TRUE(log.contains("TOO MUCH DATA!"));
    // Neither refusal may reach the bootloader, not even with a memory select, so the check of the
    // image has to come first.
    EXPECT_TRUE(scene.core->requests().empty());
}

TEST_F(Commands, anEraseThatAnswersOkAtOnceIsDone) {
    // A poll period far beyond the erase's own time shows that none was waited.
    DFUProxy::timing().erasePollMs = 5000;
    DFUProxy proxy;
    const auto start = Clock::now();
    EXPECT_TRUE(proxy.erase(scene.dev(), QIV_DFU_MEM_FLASH));
    // The bound is half of one poll period, so a single wait would break it even on a fast
    // machine.
    EXPECT_LT(Clock::now() - start, 2500ms);
    LogMark log;
    // 2 is neither FLASH nor EEPROM. This call and the one with a null device must be refused with
    // a log line.
    EXPECT_FALSE(proxy.erase(scene.dev(), 2));
    EXPECT_FALSE(proxy.erase(nullptr, QIV_DFU_MEM_FLASH));
    EXPECT_TRUE(log.contains("WRONG Mem type: "));
    EXPECT_TRUE(log.contains("WRONG ARGUMENTS!"));
}

TEST_F(Commands, aShortReadFailsTheRead) {
    // One byte short of every upload.
    QivSimBoot::UsbPort port(*scene.core);
    QivTest::FakeLibUSB usb;
    // The simulated port does the real work, and only a successful upload is reported one byte
    // shorter. Errors, which are negative, and other requests pass unchanged.
    usb.onControlTransfer([&](libusb_device_handle*, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                              unsigned char* data, uint16_t length, unsigned timeout) {
        const int n = port.control(type, request, value, index, data, length, timeout);
        return request == QivSimBoot::UPLOAD && n > 0 ? n - 1 : n;
    });
    Qiv::DFUUSBDev dev;
    int tag = 0;
    // The hook ignores the handle, so the address of a local variable is enough to stand for an
    // open device.
    dev.handle = reinterpret_cast<libusb_device_handle*>(&tag);
    DFUBufferReader reader;
    reader.init(kFlash, kPage);
    // Bytes 0 to 99 are asked for, 100 in all, so the shortened answer is 99.
    reader.walkLast = 99;
    DFUProxyReader proxy(reader);
    LogMark log;
    EXPECT_FALSE(proxy.read(&dev, QIV_DFU_MEM_FLASH));
    EXPECT_TRUE(log.contains("SHORT READ: 99 of 100 bytes"));
    EXPECT_TRUE(log.contains("Exception : READ ERROR!"));
}

}  // namespace
