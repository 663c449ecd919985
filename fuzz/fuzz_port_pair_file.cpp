// Feeds arbitrary port-pair files to the control-surface engine's
// configuration read, with a fake MIDI system that lists a few ports. Input:
// one byte (bits 0-1: engine mode), then the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "../tests/support/FakeMidiBackend.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "midi/QivHUIEngine.h"

namespace Qiv {

// Gives the fuzz target direct access to the engine's port-pair file and its configuration read,
// so one input runs through that read alone.
class QivHUIEngineProbe {
public:
    static void bind(QivHUIEngine& e, const std::string& path) { e._PortPairFile.initialize(path, "|,|"); }
    static void read(QivHUIEngine& e, QivHUIEngine::PortNames& ci, QivHUIEngine::PortNames& co,
                     QivHUIEngine::PortNames& di, QivHUIEngine::PortNames& dout, QivHUIEngine::Protocols& protocols) {
        // The read runs with the configuration mutex held. The mode and changed results are
        // dropped, since only the port names and protocols are checked afterwards.
        std::lock_guard<std::mutex> lock(e._ConfigMutex);
        QivHUIEngine::HUI_MODE mode = QivHUIEngine::HUI_MODE_NONE;
        bool changed = false;
        e.readMidiPortsFromConfig(ci, co, di, dout, protocols, mode, changed);
    }
};

}  // namespace Qiv

namespace {

char installRoot[] = "/tmp/fuzz_port_pairs_XXXXXX";
// The two sets overlap only in "a:1" and "b:in". A name taken from the wrong side is therefore
// noticed: "c:out" among the inputs or "Set port" among the outputs ends in a trap.
const std::set<std::string> INPUTS = {"a:1", "a:10", "b:in", "Set port"};
const std::set<std::string> OUTPUTS = {"a:1", "c:out", "b:in", "HUI"};

void removeInstallRoot() {
    std::error_code ec;
    std::filesystem::remove_all(installRoot, ec);
}

// The order matters: the folders, the configuration file, the environment variable and the fake
// MIDI system are all in place before the engine is constructed, so its constructor can already
// rely on them.
struct Setup {
    Setup() {
        // mkdtemp replaces the X characters in the array itself, so every path must be built from
        // installRoot after this call.
        if (::mkdtemp(installRoot) == nullptr) std::abort();
        std::atexit(removeInstallRoot);
        std::filesystem::create_directories(std::string(installRoot) + "/config");
        std::filesystem::create_directories(std::string(installRoot) + "/logs");
        std::ofstream(std::string(installRoot) + "/config/qivconfig.xml")
            << "<qiv-config>\n\t<logs>\n\t\t<level>1</level>\n\t</logs>\n</qiv-config>\n";
        ::setenv("QIV_INSTALL_ROOT", installRoot, 1);
        midi = std::make_shared<QivTest::FakeMidiBackend>();
        for (const auto& name : INPUTS) midi->addInputPort(name);
        for (const auto& name : OUTPUTS) midi->addOutputPort(name);
        Qiv::QivMidiBackend::install(midi);
        file = std::string(installRoot) + "/config/qivsa_hui.config";
        engine = std::make_unique<Qiv::QivHUIEngine>();
        Qiv::QivHUIEngineProbe::bind(*engine, file);
    }

    std::shared_ptr<QivTest::FakeMidiBackend> midi;
    std::string file;
    std::unique_ptr<Qiv::QivHUIEngine> engine;
    // Starts outside the range 0 to 3, so the first input always writes its mode to the
    // configuration.
    int mode{-1};
};

Setup& setup() {
    // Built on the first call and never deleted, so the engine's destructor does not run during
    // process exit.
    static Setup* instance = new Setup();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Setup& s = setup();
    const int mode = data[0] & 3;
    // The setting outlives an input, so it is written only when the mode differs from the previous
    // one.
    if (mode != s.mode) {
        Qiv::ConfigReader::GetInstance()->setStringValue(Qiv::ConfigReader::XML_PATHS::HUI_SERVER_MODE_CHECK,
                                                         std::to_string(mode), Qiv::ConfigReader::USER_VAULT);
        s.mode = mode;
    }
    // Opening with "wb" empties the file, so nothing of a longer earlier input remains. A one-byte
    // input leaves an empty file.
    FILE* out = std::fopen(s.file.c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(data + 1, 1, size - 1, out);
    // Closing flushes the buffered bytes, which must reach the file before the engine reads it.
    std::fclose(out);

    Qiv::QivHUIEngine::PortNames ci, co, di, dout;
    Qiv::QivHUIEngine::Protocols protocols;
    Qiv::QivHUIEngineProbe::read(*s.engine, ci, co, di, dout, protocols);
    // Only names the system lists, exactly; only the two protocols.
    for (const auto* names : {&ci, &di}) {
        for (const auto& entry : *names) {
            if (INPUTS.count(entry.second) == 0) __builtin_trap();
        }
    }
    for (const auto* names : {&co, &dout}) {
        for (const auto& entry : *names) {
            if (OUTPUTS.count(entry.second) == 0) __builtin_trap();
        }
    }
    for (const auto& entry : protocols) {
        if (entry.second != Qiv::ICExt::PROTO_HUI && entry.second != Qiv::ICExt::PROTO_MACKIE_CONTROL) {
            __builtin_trap();
        }
    }
    // Mode 3 must give no port names at all, whatever the file says. Protocols are left out of
    // this check.
    if (mode == 3 && !(ci.empty() && co.empty() && di.empty() && dout.empty())) __builtin_trap();
    return 0;
}
