#pragma once

// Scenes of the DFU agent's tests: boot devices on the USB seam each backed
// by a simulated bootloader, a connection manager whose units sit in their
// bootloader behind real connections (or a proxy played in-process), a
// recorder of the upgrade results and of everything the agent tells the
// console, and a working directory holding a user's "eeprom_dump.bin" that
// no run may touch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "BootScenes.h"
#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManager.h"
#include "dfu/BufferHolder.h"
#include "dfu/DFUAgent.h"
#include "dfu/DFUConfigurator.h"
#include "helpers/ResultContext.h"
#include "helpers/UpgradeContext.h"
#include "swmanager/QivSWConfigContext.h"
#include "proxy/ConnectionExecutor.h"
#include "support/Wait.h"

namespace dfutest {

using QivSimBoot::Geometry;
using QivSimBoot::Identity;

constexpr uint16_t kUsbVendor = 0x1209;
constexpr uint16_t kBootProduct = 0x5A10;

// ---- the upgraded-id list of the process ----

struct UpgradedIds : Qiv::UpgradeContext {
    static void clear() { clearElements(); }
    static std::list<unsigned int> all() { return getElements(); }
};

// ---- results ----

// The upgrade summary of the process, read back entry by entry; emptied when
// a recorder is made and when it ends.
class ResultRecorder {
public:
    struct Entry {
        bool success = false;
        std::string reason;
        bool operator==(const Entry&) const = default;
    };

    ResultRecorder() { clear(); }
    ~ResultRecorder() { clear(); }

    // From the summary text: "Element: <id> Result: SUCCESS|FAILED " and
    // ", reason: <reason>" when there is one, a line each.
    std::map<uint32_t, Entry> all() const {
        std::map<uint32_t, Entry> out;
        std::istringstream in(Qiv::ResultContext::GetInstance()->getFullResult());
        const std::string head = "Element: ", mid = " Result: ", why = ", reason: ";
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find(mid);
            if (line.rfind(head, 0) != 0 || at == std::string::npos) {
                ADD_FAILURE() << "summary line: " << line;
                continue;
            }
            Entry e;
            e.success = line.compare(at + mid.size(), 7, "SUCCESS") == 0;
            const std::size_t rest = at + mid.size() + 7;
            if (line.size() > rest && line.compare(rest, why.size(), why) == 0) e.reason = line.substr(rest + why.size());
            out[static_cast<uint32_t>(std::stoul(line.substr(head.size(), at - head.size())))] = e;
        }
        return out;
    }

private:
    void clear() const {
        for (const auto& [id, e] : all()) Qiv::ResultContext::GetInstance()->removeResult(id);
    }
};

inline std::ostream& operator<<(std::ostream& out, const ResultRecorder::Entry& e) {
    return out << (e.success ? "SUCCESS" : "FAILED") << " '" << e.reason << "'";
}

// ---- the console ----

// Everything the engine tells the progress monitor, in order, each entry
// marked with its kind: "line ", "text ", "main ", "partial ".
class AgentConsole : public Qiv::IProgressMonitor {
public:
    AgentConsole() { Qiv::QivSWMonitorHelper::_monitor.store(this); }
    ~AgentConsole() override { Qiv::QivSWMonitorHelper::_monitor.store(nullptr); }

    void addTextLine(std::string text) override { add("line " + text); }
    void addTextString(std::string text) override { add("text " + text); }
    void setMainProgressSize(uint32_t) override {}
    void setMainProgressStatus(uint32_t) override {}
    void incrementMainProgressStatus() override {}
    void setMainProgressLabel(std::string label) override { add("main " + label); }
    void setPartialProgressSize(uint32_t) override {}
    void setPartialProgressStatus(uint32_t) override {}
    void incrementPartialProgressStatus() override {}
    void setPartialProgressLabel(std::string label) override { add("partial " + label); }
    void addErrorString(const std::string&) override {}
    std::vector<std::string> getErrorStrings() override { return {}; }

    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    // The entries of one kind, without the mark.
    std::vector<std::string> of(const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& e : all()) {
            if (e.rfind(kind + " ", 0) == 0) out.push_back(e.substr(kind.size() + 1));
        }
        return out;
    }
    std::vector<std::string> lines() { return of("line"); }
    int count(const std::string& entry) {
        const auto list = all();
        return static_cast<int>(std::count(list.begin(), list.end(), entry));
    }
    bool hasLine(const std::string& text) { return count("line " + text) > 0; }

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(e));
    }
    std::mutex mutex;
    std::vector<std::string> entries;
};

// ---- boot devices on USB ----

// Boot devices on the USB seam; each product name (unique here) is answered
// by a simulated bootloader of its own.
class UsbBoots {
public:
    UsbBoots() {
        usb.onControlTransfer([this](libusb_device_handle* handle, uint8_t type, uint8_t request, uint16_t value,
                                     uint16_t index, unsigned char* data, uint16_t length, unsigned timeout) {
            unsigned char name[256] = {};
            const int n = usb.getStringDescriptorAscii(handle, 2, name, sizeof name);
            if (n < 0) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
            Device* device = find(reinterpret_cast<const char*>(name));
            if (device == nullptr) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
            return device->port.control(type, request, value, index, data, length, timeout);
        });
    }

    QivSimBoot::SimBoot& add(const std::string& productName, const Identity& identity,
                             Geometry geometry = Geometry::atxmega256a3u()) {
        std::lock_guard<std::mutex> lock(mutex);
        usb.addDevice(kUsbVendor, kBootProduct, productName, nextAddress++);
        devices.push_back(std::make_unique<Device>(productName, geometry));
        devices.back()->core.setIdentity(identity);
        return devices.back()->core;
    }

    QivSimBoot::SimBoot& core(std::size_t i) { return devices.at(i)->core; }

    QivTest::FakeLibUSB usb;

private:
    struct Device {
        Device(std::string n, Geometry g) : name(std::move(n)), core(g), port(core) {}
        std::string name;
        QivSimBoot::SimBoot core;
        QivSimBoot::UsbPort port;
    };
    Device* find(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& d : devices) {
            if (d->name == name) return d.get();
        }
        return nullptr;
    }

    std::mutex mutex;
    std::vector<std::unique_ptr<Device>> devices;
    uint8_t nextAddress = 30;
};

// ---- units reached through the runtime ----

// A connection manager over units that each sit behind a connection of
// their own: a real connection handler to a simulated unit, or a proxy that
// plays the unit in the caller's thread.
class PoolManager : public Qiv::IConnectionManager {
public:
    struct Unit {
        uint32_t id = 0;
        std::shared_ptr<QivSimBoot::SimBoot> core;
        std::shared_ptr<QivSimBoot::Tunnel> tunnel;
        std::shared_ptr<QivSim::SimUnit> unit;
        std::shared_ptr<Qiv::IConnectionProxy> proxy;
        std::shared_ptr<Qiv::ConnectionHandler> handler;
        Qiv::ConnectionEntry entry;
        bool staysInBootloader = false;  // its application never shows up
    };

    ~PoolManager() override {
        for (auto& [id, u] : units) {
            if (u.handler) u.handler->terminate();
        }
    }

    // A unit of its own connection; in its bootloader (status 0, no version)
    // with the identity in its EEPROM, or running its application.
    Unit& add(uint32_t id, uint16_t hwType, const Identity& identity, bool inBootloader = true,
              Geometry geometry = Geometry::atxmega256a3u()) {
        QivSim::UnitConfig config = QivTest::unitConfig(id);
        config.root.hwType = hwType;
        if (inBootloader) {
            config.root.fwMajor = 0xFFFF;
            config.root.fwMinor = 0xFFFF;
            config.root.swStatus = 0;
        }
        Unit& u = units[id];
        u.id = id;
        u.core = std::make_shared<QivSimBoot::SimBoot>(geometry);
        u.core->setIdentity(identity);
        u.unit = std::make_shared<QivSim::SimUnit>(config);
        if (inBootloader) u.tunnel = u.unit->enterBootloader(u.core);
        u.handler = std::make_shared<Qiv::ConnectionHandler>(false);
        EXPECT_TRUE(u.handler->initialize(std::make_shared<QivSim::SimConnector>(u.unit)));
        EXPECT_EQ(u.handler->start({}), id);
        u.proxy = u.handler;
        if (auto e = u.handler->getElement(id)) u.entry = *e;
        return u;
    }

    // A unit in its bootloader behind a proxy played in-process; `unit` sees
    // every frame first and may answer in the tunnel's place.
    Unit& addPlayed(uint32_t id, uint16_t hwType, const Identity& identity,
                    std::function<std::vector<Bytes>(QivSimBoot::Tunnel&, const Bytes&)> unit = {}) {
        Unit& u = units[id];
        u.id = id;
        u.core = std::make_shared<QivSimBoot::SimBoot>();
        u.core->setIdentity(identity);
        u.tunnel = std::make_shared<QivSimBoot::Tunnel>(*u.core, id);
        auto tunnel = u.tunnel;
        u.proxy = std::make_shared<PlayedProxy>([tunnel, unit](const Bytes& f) {
            return unit ? unit(*tunnel, f) : tunnel->receive(f);
        });
        u.entry = Qiv::ConnectionEntry(1, id, hwType, 1, 2, 0, Qiv::ConnectionEntry::POINTTYPE{});
        u.entry.setSWInfo(0xFFFF, 0xFFFF, 0, 0);
        return u;
    }

    Unit& unit(uint32_t id) { return units.at(id); }

    // A request answered by the unit over its own connection, which carries
    // frames in order: once it is back, every frame sent to the unit before
    // has been handled (a start, a stop). A played unit answers in the
    // caller's thread and needs none.
    bool roundTrip(uint32_t id) {
        Unit& u = units.at(id);
        if (!u.handler) return true;
        Qiv::ConnectionExecutor executor(id, u.proxy, 30000);
        return executor.getConfigExt() != nullptr;
    }

    // The next n executor requests for the id find none.
    void withholdExecutor(uint32_t id, int n) {
        std::lock_guard<std::mutex> lock(mutex);
        withheld[id] = n;
    }
    int calls() { return callCount.load(); }

    // ---- IConnectionManager ----
    bool initialize(const char*, const char*) override { return true; }
    bool terminate() override { return true; }
    std::shared_ptr<Qiv::ConnectionEntry> getElements(uint16_t vendor, uint16_t hwType, uint16_t,
                                                      uint16_t* count) override {
        ++callCount;
        std::vector<Qiv::ConnectionEntry> found;
        for (auto& [id, u] : units) {
            if ((hwType == 255 || u.entry.getHWType() == hwType) &&
                (vendor == 0xFFFE || u.entry.getVendorId() == vendor)) {
                found.push_back(u.entry);
            }
        }
        *count = static_cast<uint16_t>(found.size());
        if (found.empty()) return nullptr;
        std::shared_ptr<Qiv::ConnectionEntry> array(new Qiv::ConnectionEntry[found.size()],
                                                    std::default_delete<Qiv::ConnectionEntry[]>());
        std::copy(found.begin(), found.end(), array.get());
        return array;
    }
    std::shared_ptr<Qiv::ConnectionEntry> getElement(uint32_t id) override {
        ++callCount;
        auto it = units.find(id);
        if (it == units.end()) return nullptr;
        auto entry = std::make_shared<Qiv::ConnectionEntry>(it->second.entry);
        // Once its bootloader started the application, the unit is seen running.
        if (it->second.core && it->second.core->applicationStarted() && !it->second.staysInBootloader) {
            entry->setSWInfo(1, 0, 0, 1);
        }
        return entry;
    }
    std::shared_ptr<Qiv::IConnectionProxy> getConnection(uint32_t id) override {
        ++callCount;
        auto it = units.find(id);
        return it == units.end() ? nullptr : it->second.proxy;
    }
    std::shared_ptr<Qiv::IConnectionExecutor> getConnectionExecutor(uint32_t id) override {
        ++callCount;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (int& n = withheld[id]; n > 0) {
                --n;
                return nullptr;
            }
        }
        auto it = units.find(id);
        if (it == units.end()) return nullptr;
        return std::make_shared<Qiv::ConnectionExecutor>(id, it->second.proxy, 1500);
    }
    bool waitForConnectionInit() override { return true; }
    void disconnectClient(uint32_t) override {}
    void registerTopologyListener(Qiv::IUpdateListener*) override {}
    void unregisterTopologyListener(Qiv::IUpdateListener*) override {}
    void resetConnections() override {}
    int32_t getConnectionType() override { return 1; }
    std::shared_ptr<Qiv::ConnectionEntry> getVersionMismatch(uint16_t*, uint16_t) override { return nullptr; }

private:
    std::map<uint32_t, Unit> units;
    std::mutex mutex;
    std::map<uint32_t, int> withheld;
    std::atomic<int> callCount{0};
};

// ---- the working directory ----

// The test runs in a folder of its own that holds a user's "eeprom_dump.bin";
// the file must come out of every run as it went in.
class UserDumpFolder {
public:
    static constexpr const char* kContent = "a user's own file, not to be touched\n";

    UserDumpFolder() : folder(scratchFile("cwd-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder);
        writeFile(folder / "eeprom_dump.bin", kContent);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
    }
    ~UserDumpFolder() {
        std::filesystem::current_path(previous);
        EXPECT_EQ(readFile(folder / "eeprom_dump.bin"), kContent);
        std::filesystem::remove_all(folder);
    }

private:
    std::filesystem::path folder;
    std::filesystem::path previous;
};

// ---- the fixture ----

// Short fixed waits (a test that is about them sets them back), a fresh
// upgraded-id list, the results and the console recorded, and the user's
// dump file watched.
class AgentTest : public DfuTest {
protected:
    AgentTest() {
        UpgradedIds::clear();
        Qiv::DFUAgent::timing() = {1, 1, 1, 1, 1};
        Qiv::DFUConfigurator::timing().stopPauseMs = 1;
        Qiv::DFUConfigurator::timing().refreshPauseMs = 1;
    }
    ~AgentTest() override {
        Qiv::DFUAgent::timing() = Qiv::DFUAgent::Timing{};
        Qiv::DFUConfigurator::timing() = Qiv::DFUConfigurator::Timing{};
        Qiv::DFUConnector::timing() = Qiv::DFUConnector::Timing{};
        Qiv::QivSWConfigContext::GetInstance()->setDeviceType(Qiv::QivDev::NONE);
        UpgradedIds::clear();
    }

    UserDumpFolder cwd;
    ResultRecorder results;
    AgentConsole console;
};

// An identity row of the maker's own unit.
inline Identity identity(uint32_t id, uint16_t hwType, uint16_t hwVersion, uint8_t mcu = 0xFF,
                         uint8_t mapping = 0) {
    return Identity{1, id, hwType, hwVersion, mapping, mcu};
}

// An application image of n random bytes from from, as an Intel HEX file.
inline std::string applicationFile(const std::string& name, uint32_t from, std::size_t n, uint32_t seed,
                                   Bytes* bytes = nullptr) {
    const Bytes data = randomBytes(n, seed);
    if (bytes) *bytes = data;
    const fs::path path = scratchFile(name);
    writeFile(path, hexOf({{from, data}}, seed));
    return path.string();
}

// Whether the lines appear in the text in this order.
inline bool inOrder(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) return false;
        at += line.size();
    }
    return true;
}

inline std::vector<QivSimBoot::Command> commandsOf(QivSimBoot::SimBoot& core, QivSimBoot::Command::Kind kind) {
    std::vector<QivSimBoot::Command> out;
    for (const auto& c : core.commands()) {
        if (c.kind == kind) out.push_back(c);
    }
    return out;
}

// Reads of the EEPROM: the memory selections that name it.
inline std::size_t eepromSelections(QivSimBoot::SimBoot& core) {
    std::size_t n = 0;
    for (const auto& c : core.commands()) {
        if (c.kind == QivSimBoot::Command::SelectMemory && c.memory == QivSimBoot::EEPROM) ++n;
    }
    return n;
}

}  // namespace dfutest
