#pragma once

// Shared pieces of the firmware engine's tests: Intel HEX text built apart
// from the engine, objcopy as the reference reader, a console recorder, a
// proxy that plays a unit in the calling thread, and the simulated
// bootloader behind each transport.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../../tools/simboot/SimBootTunnel.h"
#include "../../tools/simboot/SimBootUsb.h"
#include "dfu/BufferHolder.h"
#include "dfu/dfuLIB/DFUConnector.h"
#include "proxy/ConnectionExecutor.h"
#include "proxy/ConnectionProxy.h"
#include "proxy/ReplyMessageFactory.h"
#include "proxy/messages/IMessage.h"
#include "support/FakeLibUSB.h"
#include "support/ScratchRoot.h"
#include "helpers/QivSWMonitorHelper.h"

extern char** environ;

namespace dfutest {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// ---- files ----

inline fs::path scratchFile(const std::string& name) {
    const fs::path folder = fs::path(QivTest::ScratchRoot::get().path()) / "files";
    fs::create_directories(folder);
    return folder / name;
}

inline void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes randomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// ---- Intel HEX, written here independently of the engine ----

inline std::string record(uint8_t type, uint16_t address, const Bytes& data, bool lower = false,
                          const char* end = "\r\n") {
    uint32_t sum = static_cast<uint32_t>(data.size()) + type + (address >> 8) + (address & 0xFF);
    for (uint8_t b : data) sum += b;
    char field[8];
    std::string line = ":";
    auto put = [&](unsigned v, int digits) {
        std::snprintf(field, sizeof field, lower ? "%0*x" : "%0*X", digits, v);
        line += field;
    };
    put(static_cast<unsigned>(data.size()), 2);
    put(address, 4);
    put(type, 2);
    for (uint8_t b : data) put(b, 2);
    put(static_cast<uint8_t>(-static_cast<int>(sum & 0xFF)), 2);
    return line + end;
}

inline std::string eof(const char* end = "\r\n") { return record(1, 0, {}, false, end); }

// Runs of bytes at absolute addresses, as data records of varying length with
// an extended-linear-address record wherever the 64 KiB segment changes.
struct Run {
    uint32_t address;
    Bytes bytes;
};

inline std::string hexOf(const std::vector<Run>& runs, uint32_t seed = 1, bool lower = false,
                         const char* end = "\r\n") {
    std::mt19937 gen(seed);
    std::string out;
    uint32_t segment = 0;
    for (const Run& run : runs) {
        std::size_t at = 0;
        while (at < run.bytes.size()) {
            const uint32_t address = run.address + static_cast<uint32_t>(at);
            if ((address & 0xFFFF0000) != segment) {
                segment = address & 0xFFFF0000;
                out += record(4, 0, {static_cast<uint8_t>(segment >> 24), static_cast<uint8_t>(segment >> 16)},
                              lower, end);
            }
            std::size_t n = 1 + gen() % 32;
            n = std::min<std::size_t>({n, run.bytes.size() - at, 0x10000 - (address & 0xFFFF)});
            out += record(0, static_cast<uint16_t>(address),
                          Bytes(run.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                run.bytes.begin() + static_cast<std::ptrdiff_t>(at + n)),
                          lower, end);
            at += n;
        }
    }
    return out + eof(end);
}

// ---- programs ----

inline int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- console ----

class ConsoleRecorder : public Qiv::IProgressMonitor {
public:
    ConsoleRecorder() { Qiv::QivSWMonitorHelper::_monitor.store(this); }
    ~ConsoleRecorder() override { Qiv::QivSWMonitorHelper::_monitor.store(nullptr); }

    void addTextLine(std::string text) override { lines.push_back(std::move(text)); }
    void addTextString(std::string) override {}
    void setMainProgressSize(uint32_t) override {}
    void setMainProgressStatus(uint32_t) override {}
    void incrementMainProgressStatus() override {}
    void setMainProgressLabel(std::string) override {}
    void setPartialProgressSize(uint32_t size) override {
        partialSize = size;
        partialSteps = 0;
    }
    void setPartialProgressStatus(uint32_t) override {}
    void incrementPartialProgressStatus() override { ++partialSteps; }
    void setPartialProgressLabel(std::string) override {}
    void addErrorString(const std::string&) override {}
    std::vector<std::string> getErrorStrings() override { return {}; }

    std::vector<std::string> lines;
    uint32_t partialSize = 0;
    uint32_t partialSteps = 0;
};

// ---- a unit played in the caller's thread ----

// A connection proxy whose unit answers at once: every frame sent goes to
// `unit`, whose frames are decoded as the runtime decodes them; send returns
// the one with the request's sequence number, or nothing (a time-out).
class PlayedProxy : public Qiv::ConnectionProxy {
public:
    using Unit = std::function<std::vector<Bytes>(const Bytes&)>;

    explicit PlayedProxy(Unit unit) : unit(std::move(unit)) {}

    std::string getConnectionId() override { return "played"; }
    bool checkChildrenRedundancy(Qiv::ConnectionPoint&, std::vector<Qiv::ConnectionPoint>) override {
        return false;
    }

    using Qiv::ConnectionProxy::pushMessage;
    bool pushMessage(Qiv::IMessage& msg) override {
        const Bytes f = bytesOf(msg);
        std::lock_guard<std::mutex> lock(mutex);
        pushed.push_back(f);
        if (pushResult) unit(f);
        return pushResult;
    }

    std::shared_ptr<Qiv::IReplyMessage> send(Qiv::IMessage& msg, uint32_t timeoutMs) override {
        const Bytes f = bytesOf(msg);
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(f);
        waits.push_back(timeoutMs);
        for (Bytes& answer : unit(f)) {
            bool toDelegate = false, toMediators = false;
            std::shared_ptr<Qiv::IReplyMessage> record;
            try {
                record = factory.create(static_cast<uint32_t>(answer.size()), reinterpret_cast<char*>(answer.data()),
                                        false, toDelegate, toMediators);
            } catch (const std::exception&) {
                continue;  // as a connection's receiver: a frame that does not decode is dropped
            }
            if (record && record->getSequenceNumber() == msg.getSeq()) return record;
        }
        return nullptr;
    }

    static Bytes bytesOf(Qiv::IMessage& msg) {
        uint32_t size = 0;
        std::shared_ptr<char> frame = msg.getMessage(size);
        const auto* p = reinterpret_cast<const uint8_t*>(frame.get());
        return Bytes(p, p + size);
    }

    Unit unit;
    std::mutex mutex;
    Qiv::ReplyMessageFactory factory;
    std::vector<Bytes> sent;
    std::vector<uint32_t> waits;
    std::vector<Bytes> pushed;
    bool pushResult = true;
};

// A type-21 answer to a request frame.
inline Bytes dfuReply(const Bytes& request, bool status, uint8_t parts, uint8_t partId, const Bytes& data = {},
                      int announced = -1) {
    const uint16_t length = static_cast<uint16_t>(announced < 0 ? data.size() : announced);
    Bytes body{static_cast<uint8_t>(status ? 1 : 0), parts, partId, static_cast<uint8_t>(length),
               static_cast<uint8_t>(length >> 8)};
    body.insert(body.end(), data.begin(), data.end());
    Bytes f{1, 21, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    f.insert(f.end(), request.begin() + 8, request.begin() + 12);  // to the request's sender
    f.insert(f.end(), request.begin() + 4, request.begin() + 8);
    f.push_back(request[12]);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// ---- the simulated bootloader behind a device record ----

// The device record of a direct USB bootloader answered by the simulated one.
class DirectBoot {
public:
    explicit DirectBoot(QivSimBoot::SimBoot& core) : port(core) {
        usb.onControlTransfer([this](libusb_device_handle*, uint8_t type, uint8_t request, uint16_t value,
                                     uint16_t index, unsigned char* data, uint16_t length, unsigned timeout) {
            return port.control(type, request, value, index, data, length, timeout);
        });
        dev.transport = 0;
        dev.handle = reinterpret_cast<libusb_device_handle*>(&handleTag);
        dev.elementId = 0xFFFA;
    }

    QivTest::FakeLibUSB usb;
    QivSimBoot::UsbPort port;
    Qiv::DFUUSBDev dev;

private:
    int handleTag = 0;
};

// The device record of a tunnelled bootloader, the unit played in-process.
class TunnelBoot {
public:
    static constexpr uint32_t kElement = 0x2345;

    explicit TunnelBoot(QivSimBoot::SimBoot& core)
        : tunnel(core, kElement),
          proxy(std::make_shared<PlayedProxy>([this](const Bytes& f) { return tunnel.receive(f); })) {
        dev.transport = 1;
        dev.proxy = proxy;
        dev.executor = std::make_shared<Qiv::ConnectionExecutor>(kElement, proxy, 1500);
        dev.elementId = kElement;
    }

    QivSimBoot::Tunnel tunnel;
    std::shared_ptr<PlayedProxy> proxy;
    Qiv::DFUUSBDev dev;
};

}  // namespace dfutest

namespace dfutest {

// Every test of this program works on the scratch install root, whose main
// log it can read.
class DfuTest : public ::testing::Test {
protected:
    DfuTest() { QivTest::ScratchRoot::get(); }
    ~DfuTest() override { Qiv::BufferHolder::GetInstance()->deactivate(); }
};

}  // namespace dfutest
