// Feeds arbitrary bytes to the control-surface engine as unit traffic: as a
// frame received from a unit and as a message a client queues to units, in
// the engine mode the first byte names. Every element that is queued is then
// dispatched as the processing thread does. Input: one byte (bits 0-1: mode,
// bit 2: client message instead of unit frame), then the bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "midi/QivHUIEngine.h"
#include "proxy/messages/SendMessages.h"

namespace Qiv {

// The engine's queue and its dispatch, without its threads.
class QivHUIEngineProbe {
public:
    static void setRunning(QivHUIEngine& e) {
        std::lock_guard<std::mutex> lock(e._QueueMutex);
        e._Running = true;
    }
    static void setMode(QivHUIEngine& e, QivHUIEngine::HUI_MODE mode) { e._Mode = mode; }
    static void checkAndDispatch(QivHUIEngine& e, std::size_t inputSize) {
        std::deque<QivHUIZorvQueueElement> units;
        {
            std::lock_guard<std::mutex> lock(e._QueueMutex);
            units.swap(e._ZorvQueue);
        }
        for (auto& element : units) {
            const unsigned size = element.getMsgSize();
            if (size < 13 || size > inputSize || element.getMsg() == nullptr) __builtin_trap();
            if (static_cast<uint8_t>(element.getMsg()[1]) != element.getMsgType()) __builtin_trap();
            if (element.getMsgType() == 14 && size < 16) __builtin_trap();
            {
                std::lock_guard<std::mutex> lock(e._ConfigMutex);
                e.dispatchZorvElement(element);
            }
            element.destroy();
        }
    }
};

}  // namespace Qiv

namespace {

char installRoot[] = "/tmp/fuzz_engine_frames_XXXXXX";

void removeInstallRoot() {
    std::error_code ec;
    std::filesystem::remove_all(installRoot, ec);
}

Qiv::QivHUIEngine& engine() {
    static Qiv::QivHUIEngine* instance = [] {
        if (::mkdtemp(installRoot) == nullptr) std::abort();
        std::atexit(removeInstallRoot);
        std::filesystem::create_directories(std::string(installRoot) + "/config");
        std::filesystem::create_directories(std::string(installRoot) + "/logs");
        std::ofstream(std::string(installRoot) + "/config/qivconfig.xml")
            << "<qiv-config>\n\t<logs>\n\t\t<level>1</level>\n\t</logs>\n</qiv-config>\n";
        ::setenv("QIV_INSTALL_ROOT", installRoot, 1);
        auto* e = new Qiv::QivHUIEngine();
        Qiv::QivHUIEngineProbe::setRunning(*e);
        return e;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Qiv::QivHUIEngine& e = engine();
    Qiv::QivHUIEngineProbe::setMode(e, static_cast<Qiv::QivHUIEngine::HUI_MODE>(data[0] & 3));
    const std::size_t length = size - 1;
    // A copy of exactly the input's length, so that a read past it is seen.
    std::unique_ptr<char[]> bytes(new char[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(bytes.get(), data + 1, length);
    if ((data[0] & 4) != 0) {
        std::shared_ptr<char> shared(new char[length == 0 ? 1 : length], std::default_delete<char[]>());
        if (length != 0) std::memcpy(shared.get(), data + 1, length);
        Qiv::DefaultSendMsg message(shared, static_cast<uint32_t>(length));
        e.pushZorvMsg(message);
    } else {
        e.pushSouthZorvMsg(length == 0 ? nullptr : bytes.get(), static_cast<unsigned>(length));
    }
    Qiv::QivHUIEngineProbe::checkAndDispatch(e, length);
    return 0;
}
