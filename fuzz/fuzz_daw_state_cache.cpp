// Feeds arbitrary MIDI messages to the surface processors and the DAW-state
// cache of a HUI and a Mackie Control port pair, as the DAW and controller
// input callbacks do, then rebuilds both cached surfaces. Input: one flag
// byte (bit 0: cache mode, bit 1: also the controller path), then messages,
// each preceded by its length (one byte).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "midi/ICExtParser.h"
#include "midi/IHUIUpdater.h"
#include "midi/QivHUIDevice.h"

namespace {

using Qiv::IHUI;
using Qiv::MidiMessage;

char installRoot[] = "/tmp/fuzz_daw_cache_XXXXXX";

void removeInstallRoot() {
    std::error_code ec;
    std::filesystem::remove_all(installRoot, ec);
}

void makeInstallRoot() {
    if (::mkdtemp(installRoot) == nullptr) std::abort();
    std::atexit(removeInstallRoot);
    std::filesystem::create_directories(std::string(installRoot) + "/config");
    std::filesystem::create_directories(std::string(installRoot) + "/logs");
    std::ofstream(std::string(installRoot) + "/config/qivconfig.xml")
        << "<qiv-config>\n\t<logs>\n\t\t<level>1</level>\n\t</logs>\n</qiv-config>\n";
    ::setenv("QIV_INSTALL_ROOT", installRoot, 1);
}

// The engine's side: events are checked, not kept.
class CheckingUpdater : public Qiv::IHUIUpdater {
public:
    void pushHUIMsg(unsigned, unsigned short, IHUI::HUI_MSG_TYPE type, bool) override {
        if (type < 0 || type > IHUI::UNKNOWN_OPERATION) __builtin_trap();
    }
    void pushHUIDirectMsg(MidiMessage& msg, unsigned short, bool) override {
        if (msg.empty()) __builtin_trap();
    }
    unsigned getGlobalIndex() override { return 8; }
};

void feed(Qiv::QivHUIDevice& device, Qiv::QivHUIMsgProcessor& controller, CheckingUpdater& updater,
          const MidiMessage& msg, bool controllerToo) {
    MidiMessage copy = msg;
    IHUI::HUI_MSG_TYPE type = device.getParser()->getMsgType(&copy, &device, true);
    device.client.parseMsg(8, &copy, type, &device, &updater);
    if (copy != msg) __builtin_trap();
    if (controllerToo) {
        type = device.getParser()->getMsgType(&copy, &device, false);
        controller.parseMsg(8, &copy, type, &device, &updater);
    }
    // Any operation type and strip the cache may be asked for.
    if (!msg.empty()) device.client.getValue(static_cast<IHUI::HUI_MSG_TYPE>(msg[0] % 67), msg.back());
}

void rebuild(Qiv::QivHUIDevice& device) {
    Qiv::MidiMessageList out;
    device.client.getCache(out, &device);
    for (const auto& msg : out) {
        if (msg.empty()) __builtin_trap();
        if (msg[0] == 0xF0 && msg.back() != 0xF7) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeInstallRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool cacheMode = (data[0] & 1) != 0;
    const bool controllerToo = (data[0] & 2) != 0;
    Qiv::QivHUIDevice hui(nullptr, Qiv::ICExt::PROTO_HUI);
    Qiv::QivHUIDevice mc(nullptr, Qiv::ICExt::PROTO_MACKIE_CONTROL);
    hui.stripOffset = 8;
    hui.client.setCacheMode(cacheMode);
    mc.client.setCacheMode(cacheMode);
    Qiv::QivHUIMsgProcessor controller;
    CheckingUpdater updater;
    size_t pos = 1;
    while (pos < size) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        // Exact size, so that any read past the message is caught.
        const MidiMessage msg(data + pos + 1, data + pos + 1 + length);
        pos += 1 + length;
        feed(hui, controller, updater, msg, controllerToo);
        feed(mc, controller, updater, msg, controllerToo);
    }
    rebuild(hui);
    rebuild(mc);
    return 0;
}
