#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DfuSupport.h"
#include "dfu/dfuLIB/DFUConnector.h"

namespace {

using namespace dfutest;
using Qiv::DFUConnector;
using Qiv::dfu_status_t;
using QivTest::LogMark;

constexpr uint32_t kElement = 0x01020304;

uint16_t u16(const Bytes& f, std::size_t at) { return static_cast<uint16_t>(f[at] | f[at + 1] << 8); }

// The fields of a type-19 frame, checked against its own length.
struct Frame {
    explicit Frame(const Bytes& f) : bytes(f) {
        EXPECT_GE(f.size(), 25u);
        EXPECT_EQ(f[0], 1);
        EXPECT_EQ(f[1], 19);
        EXPECT_EQ(u16(f, 2), f.size() - 13);
        EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 8), (Bytes{0x04, 0x03, 0x02, 0x01}));
        EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 12), (Bytes{0xFC, 0xFF, 0, 0}));
        EXPECT_NE(f[12], 0);
        EXPECT_EQ(u16(f, 23) + 25u, f.size());
    }
    uint8_t seq() const { return bytes[12]; }
    uint8_t parts() const { return bytes[13]; }
    uint8_t index() const { return bytes[14]; }
    uint8_t requestType() const { return bytes[15]; }
    uint8_t request() const { return bytes[16]; }
    uint16_t value() const { return u16(bytes, 17); }
    uint16_t interfaceNumber() const { return u16(bytes, 19); }
    uint16_t wLength() const { return u16(bytes, 21); }
    uint16_t n() const { return u16(bytes, 23); }
    Bytes data() const { return Bytes(bytes.begin() + 25, bytes.end()); }
    Bytes bytes;
};

// A tunnel record whose unit answers through `answer`.
class Tunnel : public DfuTest {
protected:
    Tunnel()
        : proxy(std::make_shared<PlayedProxy>([this](const Bytes& f) {
              frames.push_back(f);
              return answer ? answer(f) : std::vector<Bytes>{};
          })) {
        dev.transport = 1;
        dev.proxy = proxy;
        dev.executor = std::make_shared<Qiv::ConnectionExecutor>(kElement, proxy, 1500);
        dev.elementId = kElement;
        dev.interfaceNumber = 0;
    }
    ~Tunnel() override { DFUConnector::timing() = DFUConnector::Timing{}; }

    // Acknowledges every part of a send.
    static std::vector<Bytes> acknowledge(const Bytes& f) { return {dfuReply(f, true, f[13], f[14])}; }

    std::function<std::vector<Bytes>(const Bytes&)> answer;
    std::vector<Bytes> frames;
    std::shared_ptr<PlayedProxy> proxy;
    Qiv::DFUUSBDev dev;
};

TEST_F(Tunnel, anEmptyDownloadWithoutWaitIsOneQueuedFrame) {
    EXPECT_EQ(DFUConnector::dfu_download(&dev, 0, nullptr, false), 0);
    ASSERT_EQ(proxy->pushed.size(), 1u);
    EXPECT_TRUE(proxy->sent.empty());
    const Frame f(proxy->pushed[0]);
    EXPECT_EQ(f.bytes.size(), 25u);
    EXPECT_EQ(u16(f.bytes, 2), 12);
    EXPECT_EQ(f.parts(), 1);
    EXPECT_EQ(f.index(), 0);
    EXPECT_EQ(f.requestType(), 0x21);
    EXPECT_EQ(f.request(), 1);
    EXPECT_EQ(f.wLength(), 0);
    EXPECT_EQ(f.n(), 0);
}

TEST_F(Tunnel, aFrameThatIsNotQueuedFailsTheDownload) {
    proxy->pushResult = false;
    EXPECT_EQ(DFUConnector::dfu_download(&dev, 0, nullptr, false), -1);
}

TEST_F(Tunnel, aSendIsCutIntoPartsOf1200Bytes) {
    answer = acknowledge;
    struct Case {
        std::size_t count;
        std::vector<uint16_t> parts;
    };
    for (const Case& c : {Case{2500, {1200, 1200, 100}}, Case{1200, {1200}}, Case{1201, {1200, 1}}, Case{6, {6}}}) {
        SCOPED_TRACE(c.count);
        proxy->sent.clear();
        proxy->waits.clear();
        Bytes data(c.count);
        std::iota(data.begin(), data.end(), 0);
        ASSERT_EQ(DFUConnector::dfu_tunel_send(&dev, 1, 77, data.data(), data.size(), true),
                  static_cast<int>(c.count));
        ASSERT_EQ(proxy->sent.size(), c.parts.size());
        Bytes joined;
        std::set<uint8_t> seqs;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const Frame f(proxy->sent[i]);
            EXPECT_EQ(f.parts(), c.parts.size());
            EXPECT_EQ(f.index(), i);
            EXPECT_EQ(f.n(), c.parts[i]);
            EXPECT_EQ(f.wLength(), c.count);
            EXPECT_EQ(f.value(), 77);
            EXPECT_EQ(f.interfaceNumber(), 0);
            seqs.insert(f.seq());
            const Bytes part = f.data();
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(joined, data);
        EXPECT_EQ(seqs.size(), c.parts.size());
        EXPECT_EQ(proxy->waits, std::vector<uint32_t>(c.parts.size(), 3000));
    }
}

TEST_F(Tunnel, aRequestBeyond255PartsIsNotSent) {
    Bytes data(255 * 1200 + 1);
    LogMark log;
    EXPECT_EQ(DFUConnector::dfu_tunel_send(&dev, 1, 0, data.data(), data.size(), true), -1);
    EXPECT_TRUE(proxy->sent.empty());
    EXPECT_TRUE(log.contains("Something went wrong during parts calculation, this upgrade can fall!"));
}

TEST_F(Tunnel, aLostReplyIsAskedForWithTheSameFrameUpToThreeTimes) {
    for (unsigned lost : {2u, 3u}) {
        SCOPED_TRACE(lost);
        frames.clear();
        answer = [&, n = 0u](const Bytes& f) mutable {
            return ++n > lost ? acknowledge(f) : std::vector<Bytes>{};
        };
        LogMark log;
        uint8_t byte = 5;
        EXPECT_EQ(DFUConnector::dfu_tunel_send(&dev, 1, 0, &byte, 1, true), lost < 3 ? 1 : -1);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[1], frames[0]);
        EXPECT_EQ(frames[2], frames[0]);
        EXPECT_EQ(log.count("Reply NOT received, continue...."), lost);
        EXPECT_EQ(log.contains("Reply NOT received even with re-trying..."), lost == 3);
    }
}

TEST_F(Tunnel, aReplyMarkedAsFailedEndsTheSendAtOnce) {
    // A generic answer whose status is false (a type-18 reply).
    answer = [](const Bytes& f) {
        return std::vector<Bytes>{Bytes{1, 18, 1, 0, f[8], f[9], f[10], f[11], f[4], f[5], f[6], f[7], f[12], 0}};
    };
    Bytes data(2500);
    LogMark log;
    EXPECT_EQ(DFUConnector::dfu_tunel_send(&dev, 1, 0, data.data(), data.size(), true), -1);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_TRUE(log.contains("Reply received, FAILURE marked by remote endpoint!"));
}

TEST_F(Tunnel, aReceiveGathersThePartsOfTheAnswer) {
    const Bytes payload = randomBytes(1024, 9);
    answer = [&, next = 0](const Bytes& f) mutable {
        static const std::size_t sizes[] = {400, 400, 224};
        const std::size_t from = next == 0 ? 0 : next == 1 ? 400 : 800;
        const int part = next++ % 3;
        return std::vector<Bytes>{dfuReply(f, true, 3, static_cast<uint8_t>(part),
                                           Bytes(payload.begin() + static_cast<std::ptrdiff_t>(from),
                                                 payload.begin() + static_cast<std::ptrdiff_t>(from + sizes[part])))};
    };
    Bytes got(1024);
    EXPECT_EQ(DFUConnector::dfu_tunel_receive(&dev, 2, 9, got.data(), got.size()), 1024);
    EXPECT_EQ(got, payload);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1], frames[0]);
    EXPECT_EQ(frames[2], frames[0]);
    const Frame f(frames[0]);
    EXPECT_EQ(f.bytes.size(), 25u);
    EXPECT_EQ(f.requestType(), 0xA1);
    EXPECT_EQ(f.request(), 2);
    EXPECT_EQ(f.value(), 9);
    EXPECT_EQ(f.wLength(), 1024);
    EXPECT_EQ(proxy->waits, (std::vector<uint32_t>{3000, 2000, 2000}));
}

struct ReceiveCase {
    const char* name;
    std::size_t wanted;
    // (status, parts, part id, data length) of the answers, in order; the
    // unit is silent after the last one.
    std::vector<std::tuple<bool, uint8_t, uint8_t, std::size_t>> answers;
    int result;
    std::size_t frames;  // sent in all
    const char* logLine;
};

class TunnelReceive : public Tunnel, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(TunnelReceive, endsAsThePartsSay) {
    const ReceiveCase& c = GetParam();
    answer = [&, next = std::size_t{0}](const Bytes& f) mutable {
        if (next >= c.answers.size()) return std::vector<Bytes>{};
        const auto [status, parts, id, n] = c.answers[next++];
        return std::vector<Bytes>{dfuReply(f, status, parts, id, Bytes(n, 0xAB))};
    };
    Bytes got(c.wanted + 64, 0);
    LogMark log;
    EXPECT_EQ(DFUConnector::dfu_tunel_receive(&dev, 2, 0, got.data(), c.wanted), c.result);
    EXPECT_EQ(frames.size(), c.frames);
    if (c.logLine) {
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
    EXPECT_EQ(got[c.wanted], 0);  // nothing past what was asked for
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelReceive,
    ::testing::Values(
        ReceiveCase{"onePart", 6, {{true, 1, 0, 6}}, 6, 1, nullptr},
        ReceiveCase{"overflow", 1024, {{true, 3, 0, 400}, {true, 3, 1, 400}, {true, 3, 2, 400}}, 0, 3,
                    "Buffer Overflow!"},
        ReceiveCase{"overflowAtOnce", 6, {{true, 1, 0, 7}}, 0, 1, "Buffer Overflow!"},
        ReceiveCase{"failedFirst", 6, {{false, 1, 0, 6}}, -1, 1, "Status ERROR received, continueing anyway..."},
        ReceiveCase{"failedLater", 1024, {{true, 3, 0, 400}, {false, 3, 1, 400}}, -1, 2, nullptr},
        ReceiveCase{"silentFirst", 6, {}, -1, 3, "Reply not received, re-trying..."},
        ReceiveCase{"silentLater", 1024, {{true, 3, 0, 400}}, -1, 2, "Reply NOT received, continue...."},
        // A unit that never names its last part is not asked forever.
        ReceiveCase{"moreThanAnnounced", 1024, {{true, 2, 0, 1}, {true, 2, 0, 1}, {true, 2, 0, 1}}, -1, 3,
                    "Too many parts: 3 of 2"},
        ReceiveCase{"noParts", 6, {{true, 0, 0, 0}}, -1, 1, "Too many parts: 1 of 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tunnel, anAnswerShorterThanItsLengthIsNoAnswer) {
    // Announces 6 data bytes and carries 2: the runtime does not decode it.
    answer = [](const Bytes& f) { return std::vector<Bytes>{dfuReply(f, true, 1, 0, {1, 2}, 6)}; };
    uint8_t got[6] = {};
    EXPECT_EQ(DFUConnector::dfu_tunel_receive(&dev, 2, 0, got, sizeof got), -1);
    EXPECT_EQ(frames.size(), 3u);
}

TEST_F(Tunnel, theStatusRequestDecodesSixBytes) {
    answer = [](const Bytes& f) { return std::vector<Bytes>{dfuReply(f, true, 1, 0, {0, 0, 0, 0, 2, 0})}; };
    dfu_status_t status{9, 9};
    EXPECT_EQ(DFUConnector::dfu_get_status(&dev, &status), 0);
    EXPECT_EQ(status.bStatus, 0);
    EXPECT_EQ(status.bState, 2);
    EXPECT_EQ(Frame(frames.back()).request(), 3);
    EXPECT_EQ(Frame(frames.back()).wLength(), 6);

    answer = [](const Bytes& f) { return std::vector<Bytes>{dfuReply(f, true, 1, 0, {0, 0, 0})}; };
    LogMark log;
    EXPECT_EQ(DFUConnector::dfu_get_status(&dev, &status), -2);
    EXPECT_TRUE(log.contains("DFU ERROR: 3"));

    answer = nullptr;  // no answer: an unknown error in the error state
    EXPECT_EQ(DFUConnector::dfu_get_status(&dev, &status), 0);
    EXPECT_EQ(status.bStatus, 0x0E);
    EXPECT_EQ(status.bState, 0x0A);
}

TEST_F(Tunnel, downloadsAndUploadsShareOneTransactionCounter) {
    answer = [](const Bytes& f) {
        return f[15] == 0x21 ? acknowledge(f) : std::vector<Bytes>{dfuReply(f, true, 1, 0, {1})};
    };
    uint8_t byte = 0;
    ASSERT_EQ(DFUConnector::dfu_download(&dev, 1, &byte, true), 1);
    ASSERT_EQ(DFUConnector::dfu_upload(&dev, 1, &byte), 1);
    ASSERT_EQ(DFUConnector::dfu_clear_status(&dev), 0);
    ASSERT_EQ(DFUConnector::dfu_download(&dev, 1, &byte, true), 1);
    ASSERT_EQ(frames.size(), 4u);
    const uint16_t first = Frame(frames[0]).value();
    EXPECT_EQ(Frame(frames[1]).value(), static_cast<uint16_t>(first + 1));
    EXPECT_EQ(Frame(frames[2]).value(), 0);  // not a transfer of data
    EXPECT_EQ(Frame(frames[3]).value(), static_cast<uint16_t>(first + 2));
}

TEST_F(Tunnel, refusesBadArgumentsBeforeSending) {
    LogMark log;
    uint8_t byte = 0;
    EXPECT_EQ(DFUConnector::dfu_download(&dev, 1, nullptr, true), -2);
    EXPECT_EQ(DFUConnector::dfu_download(&dev, 0, &byte, true), -3);
    EXPECT_EQ(DFUConnector::dfu_upload(&dev, 0, &byte), -2);
    EXPECT_EQ(DFUConnector::dfu_upload(&dev, 1, nullptr), -2);
    EXPECT_EQ(DFUConnector::dfu_detach(&dev, 100), -1);  // no USB handle
    EXPECT_EQ(DFUConnector::dfu_detach(nullptr, 100), -1);
    EXPECT_EQ(log.count("WRONG ARGUMENTs!"), 4u);
    EXPECT_TRUE(log.contains("NULL!"));
    EXPECT_TRUE(frames.empty());

    dev.executor.reset();  // an upload goes through the element's executor
    EXPECT_EQ(DFUConnector::dfu_upload(&dev, 1, &byte), -1);
    EXPECT_TRUE(log.contains("EXECUTOR is NULL!"));
    EXPECT_TRUE(frames.empty());

    dev.proxy.reset();
    EXPECT_EQ(DFUConnector::dfu_download(&dev, 1, &byte, true), -1);
    EXPECT_TRUE(log.contains("PROXY is NULL!"));
    EXPECT_EQ(DFUConnector::dfu_upload(&dev, 1, &byte), -1);
}

TEST_F(Tunnel, anUnknownTransportSendsNothing) {
    dev.transport = 2;
    uint8_t byte = 0;
    EXPECT_EQ(DFUConnector::dfu_download(&dev, 1, &byte, true), -1);
    EXPECT_EQ(DFUConnector::dfu_upload(&dev, 1, &byte), -1);
    EXPECT_EQ(DFUConnector::dfu_clear_status(&dev), -1);
    dfu_status_t status{};
    EXPECT_EQ(DFUConnector::dfu_get_status(&dev, &status), 0);
    EXPECT_EQ(status.bStatus, 0x0E);
    EXPECT_EQ(status.bState, 0x0A);
    EXPECT_EQ(DFUConnector::dfu_tunel_send(&dev, 1, 0, &byte, 1, true), -1);
    EXPECT_EQ(DFUConnector::dfu_tunel_receive(&dev, 2, 0, &byte, 1), -1);
    EXPECT_TRUE(frames.empty());
}

// ---- direct ----

class Direct : public DfuTest {
protected:
    struct Call {
        uint8_t type, request;
        uint16_t value, index, length;
        unsigned timeout;
    };

    Direct() {
        usb.onControlTransfer([this](libusb_device_handle* handle, uint8_t type, uint8_t request, uint16_t value,
                                     uint16_t index, unsigned char* data, uint16_t length, unsigned timeout) {
            EXPECT_EQ(handle, dev.handle);
            calls.push_back({type, request, value, index, length, timeout});
            if (type == 0xA1 && length > 0) std::memset(data, 0x5A, length);
            return result < 0 ? result : length;
        });
        dev.transport = 0;
        dev.handle = reinterpret_cast<libusb_device_handle*>(&tag);
        dev.interfaceNumber = 3;
    }

    QivTest::FakeLibUSB usb;
    Qiv::DFUUSBDev dev;
    std::vector<Call> calls;
    int result = 0;
    int tag = 0;
};

TEST_F(Direct, eachRequestIsOneControlTransfer) {
    uint8_t block[10] = {};
    uint8_t in[4] = {};
    dfu_status_t status;
    ASSERT_EQ(DFUConnector::dfu_download(&dev, sizeof block, block, true), 10);
    ASSERT_EQ(DFUConnector::dfu_upload(&dev, sizeof in, in), 4);
    EXPECT_EQ(in[3], 0x5A);
    ASSERT_EQ(DFUConnector::dfu_get_status(&dev, &status), 0);
    EXPECT_EQ(status.bStatus, 0x5A);
    ASSERT_EQ(DFUConnector::dfu_clear_status(&dev), 0);
    ASSERT_EQ(DFUConnector::dfu_abort(&dev), 0);
    ASSERT_EQ(DFUConnector::dfu_detach(&dev, 1000), 0);
    ASSERT_EQ(calls.size(), 6u);
    const uint16_t counter = calls[0].value;
    struct Expected {
        uint8_t type, request;
        uint16_t value, length;
    };
    const Expected expected[] = {{0x21, 1, counter, 10},
                                 {0xA1, 2, static_cast<uint16_t>(counter + 1), 4},
                                 {0xA1, 3, 0, 6},
                                 {0x21, 4, 0, 0},
                                 {0x21, 6, 0, 0},
                                 {0x21, 0, 1000, 0}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].type, expected[i].type);
        EXPECT_EQ(calls[i].request, expected[i].request);
        EXPECT_EQ(calls[i].value, expected[i].value);
        EXPECT_EQ(calls[i].length, expected[i].length);
        EXPECT_EQ(calls[i].index, 3);
        EXPECT_EQ(calls[i].timeout, 22000u);
    }
}

TEST_F(Direct, passesLibusbFailuresOnUnchanged) {
    result = LIBUSB_ERROR_PIPE;
    uint8_t byte = 0;
    EXPECT_EQ(DFUConnector::dfu_download(&dev, 1, &byte, true), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(DFUConnector::dfu_upload(&dev, 1, &byte), LIBUSB_ERROR_PIPE);
    dfu_status_t status{};
    EXPECT_EQ(DFUConnector::dfu_get_status(&dev, &status), 0);
    EXPECT_EQ(status.bStatus, 0x0E);
    EXPECT_EQ(status.bState, 0x0A);
    EXPECT_EQ(calls.size(), 3u);  // nothing retried
}

}  // namespace
