// Feeds arbitrary unit frames to the unit-to-strip context's unit-to-surface
// conversion, with two mapped units (an automation-level unit with 2
// channels, id 1, and a summing unit with 16 channels, id 2, whose channel 3
// is hidden). Input: byte 0 (bits 0-2: operation, bit 3: a client's frame
// instead of a unit's, bits 4-5: put unit 1 or 2 into the frame's unit id
// field), byte 1: bank start, then the frame.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManager.h"
#include "core/GlobalIds.h"
#include "midi/HUIMessageFactory.h"
#include "midi/IHUIStateKeeper.h"
#include "midi/IHUIStateUpdater.h"
#include "midi/IQivHUIDelegate.h"
#include "midi/QivHUIZorvQueueElement.h"
#include "midi/ZorvHUIContext.h"
#include "proxy/AppContext.h"
#include "proxy/ConnectionExecutor.h"

namespace {

// A writable array, because mkdtemp puts the final folder name into it.
char installRoot[] = "/tmp/fuzz_surface_unit_frames_XXXXXX";

void removeInstallRoot() {
    std::error_code ec;
    std::filesystem::remove_all(installRoot, ec);
}

// Two units without connections: nothing leaves the process.
class Manager : public Qiv::IConnectionManager {
public:
    // Each record is configured through back() straight after it is added, because the next
    // emplace_back may move the vector's elements and leave an older reference dangling. The
    // executors are made last, keyed by the id each finished record reports.
    Manager() {
        records.emplace_back(1, 1, 11, 1, 1, 0, Qiv::IConnectionPoint::POINT_CONTROLLER);
        records.back().setVirtualChannelsNo(2);
        records.emplace_back(1, 2, 20, 1, 1, 0, Qiv::IConnectionPoint::POINT_CONTROLLER);
        records.back().setVirtualChannelsNo(16);
        records.back().setChannelCExtStatus(3, false);
        for (const auto& record : records) {
            executors[record.getId()] = std::make_shared<Qiv::ConnectionExecutor>(record.getId(), nullptr, 0);
        }
    }
    bool initialize(const char*, const char*) override { return false; }
    bool terminate() override { return true; }
    // The three filter arguments are ignored: each call reports both units. The caller gets
    // copies, so changing them leaves the manager's records alone. The array needs the array
    // deleter, as a plain shared_ptr of one entry would release it with the wrong form of delete.
    std::shared_ptr<Qiv::ConnectionEntry> getElements(uint16_t, uint16_t, uint16_t, uint16_t* count) override {
        std::shared_ptr<Qiv::ConnectionEntry> array(new Qiv::ConnectionEntry[records.size()],
                                                    std::default_delete<Qiv::ConnectionEntry[]>());
        for (std::size_t i = 0; i < records.size(); ++i) array.get()[i] = records[i];
        *count = static_cast<uint16_t>(records.size());
        return array;
    }
    std::shared_ptr<Qiv::ConnectionEntry> getElement(uint32_t) override { return {}; }
    std::shared_ptr<Qiv::IConnectionProxy> getConnection(uint32_t) override { return {}; }
    std::shared_ptr<Qiv::IConnectionExecutor> getConnectionExecutor(uint32_t id) override {
        const auto it = executors.find(id);
        // An id that belongs to neither unit gives null, so callers also meet a unit without an
        // executor.
        return it == executors.end() ? nullptr : it->second;
    }
    bool waitForConnectionInit() override { return true; }
    void disconnectClient(uint32_t) override {}
    void registerTopologyListener(Qiv::IUpdateListener*) override {}
    void unregisterTopologyListener(Qiv::IUpdateListener*) override {}
    void resetConnections() override {}
    int32_t getConnectionType() override { return 0; }
    std::shared_ptr<Qiv::ConnectionEntry> getVersionMismatch(uint16_t*, uint16_t) override { return {}; }

private:
    std::vector<Qiv::ConnectionEntry> records;
    std::map<uint32_t, std::shared_ptr<Qiv::IConnectionExecutor>> executors;
};

class Updater : public Qiv::IHUIStateUpdater {
public:
    void updateState(unsigned, unsigned, unsigned short) override {}
};

// Supplies the surface state that operations 1 and 5 ask for, without keeping any.
class Keeper : public Qiv::IHUIStateKeeper {
public:
    // Neighbouring indexes get opposite values: a type of 5 gives 1 at index 2 and 0 at index 3.
    // The result depends on the arguments alone, so an input behaves the same when it is repeated.
    uint16_t getValue(Qiv::IHUI::HUI_MSG_TYPE type, uint32_t index) override { return (type + index) & 1; }
};

// Accepts pushed messages and drops them while reporting success, so callers follow their normal
// path.
class Delegate : public Qiv::IQivHUIDelegate {
public:
    bool pushZorvMsg(Qiv::IMessage&) override { return true; }
    bool pushSouthZorvMsg(char*, unsigned) override { return true; }
    Qiv::ICExtMessageFactory* getMsgFactory(unsigned pairIndex, bool) override {
        // Pairs 0 and 1 share one factory. A higher index gives null, so the meter conversion is
        // also run against pairs that have no factory.
        return pairIndex < 2 ? &factory : nullptr;
    }
    Qiv::HUIMessageFactory factory;
};

// The context is given a pointer to the updater, so the updater must live at least as long.
// Declared last, the context would be destroyed first.
struct World {
    Updater updater;
    Keeper keeper;
    Delegate delegate;
    std::unique_ptr<Qiv::ZorvHUIContext> context;
};

// Builds the environment once and keeps it for the whole process. The context is shared by all
// inputs, so state that one input leaves in it is seen by the next.
World& world() {
    static World* instance = [] {
        if (::mkdtemp(installRoot) == nullptr) std::abort();
        std::atexit(removeInstallRoot);
        std::filesystem::create_directories(std::string(installRoot) + "/config");
        std::filesystem::create_directories(std::string(installRoot) + "/logs");
        std::ofstream(std::string(installRoot) + "/config/qivconfig.xml")
            << "<qiv-config>\n\t<logs>\n\t\t<level>1</level>\n\t</logs>\n</qiv-config>\n";
        ::setenv("QIV_INSTALL_ROOT", installRoot, 1);
        // The manager is registered before the context is built and refreshed, because the context
        // is handed only the updater and has to find the units elsewhere.
        Qiv::AppContextHolder::instance()->registerBean<Qiv::IConnectionManager>(
            Qiv::GlobalIds::ConnectionManagerId, new Manager());
        auto* w = new World();
        w->context = std::make_unique<Qiv::ZorvHUIContext>(&w->updater);
        // The topology is loaded before the channel information is updated, and both are done
        // before the first frame is converted.
        w->context->refreshTopology(false);
        w->context->updateChannelInfo();
        return w;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    World& w = world();
    // For example, 0x1A selects operation 2, a client's frame and unit 1: the low three bits give
    // 2, bit 3 is set, and bits 4 and 5 give 1.
    const uint8_t control = data[0];
    const uint32_t bankStart = data[1];
    const std::size_t length = size - 2;
    // A copy of exactly the frame's length, so that a read past it is seen.
    std::vector<char> frame(data + 2, data + size);
    const bool north = (control & 8) != 0;
    const uint32_t unit = (control >> 4) & 3;
    // Unit 0 leaves the frame's own id in place, and 3 writes an id that neither unit has. The
    // length test keeps the four patched bytes, which end at offset 7 or 11, inside the frame.
    if (unit != 0 && length >= 13) {
        char* field = frame.data() + (north ? 4 : 8);
        // Clearing all four bytes first removes the input's upper bytes, so the field holds 01 00
        // 00 00 for unit 1, lowest byte first.
        std::memset(field, 0, 4);
        field[0] = static_cast<char>(unit);
    }
    // The source given here and the create call below must agree on the direction, so both follow
    // the same flag.
    Qiv::QivHUIZorvQueueElement element(north ? Qiv::SOURCE_NORTH : Qiv::SOURCE_SOUTH);
    const bool created = north ? element.createNorthbound(frame.data(), static_cast<unsigned>(length))
                               : element.createSouthbound(frame.data(), static_cast<unsigned>(length));
    // A frame that the element refuses ends the input here, before there is any message to copy or
    // convert.
    if (!created) return 0;
    // The element's own copy, exactly as long as the frame it holds.
    std::unique_ptr<char[]> exact(new char[element.getMsgSize()]);
    // Taken before the conversion, to be compared with the element's message afterwards.
    std::memcpy(exact.get(), element.getMsg(), element.getMsgSize());

    // The output lists and the device index start fresh for each input, unlike the context.
    Qiv::MidiMessageList list;
    std::map<uint32_t, Qiv::MidiMessageList> lists;
    uint32_t deviceIndex = 0;
    Qiv::ZorvHUIContext& context = *w.context;
    // Three bits give eight values for seven operations, so 6 and 7 both reach the default case.
    switch (control & 7) {
        case 0: context.processMessage(element, list, bankStart, 16, deviceIndex, &w.delegate.factory); break;
        case 1: context.processClientMessage(element, list, bankStart, 16, deviceIndex, &w.keeper); break;
        case 2: context.processMultiVIDMeters(element, lists, bankStart, 16, deviceIndex, &w.delegate); break;
        case 3: context.processSolo(element); break;
        case 4: context.processPairClientMessage(element); break;
        case 5:
            context.processParamStateClientMessage(element, list, bankStart, 16, deviceIndex, &w.keeper);
            break;
        default: context.setPairOngoingState(element.getReceiver(), element.getVirtualId(), false); break;
    }
    // The conversion only reads its frame.
    if (std::memcmp(exact.get(), element.getMsg(), element.getMsgSize()) != 0) __builtin_trap();
    // Comes after the comparison, which still reads the element's message.
    element.destroy();
    return 0;
}
