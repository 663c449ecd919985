#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "swmanager/SWHexText.h"
#include "swmanager/SWToolRun.h"
#include "support/ServiceSupport.h"

namespace {

using namespace std::chrono_literals;
using QivTest::intelHex;
using QivTest::ToolRun;
using QivTest::ToolScene;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kType = 3;  // its bootloader takes the atxmega256a3u image
constexpr uint32_t kFirst = 4096;
constexpr uint32_t kSecond = 4097;
const char* const kMarker = "root/tmp/ZorvUpgradeOngoing";

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// The catalogue of this release: version 2.0.0 for the type, from the
// firmware file (and the dependent-processor file) given.
std::string catalogue(const std::string& firmware, const std::string& conditional = "") {
    const std::string condition = conditional.empty() ? "" : " conditional-firmware-path=\"" + conditional + "\"";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zorv-vendor-config version=\"1\">\n"
           "<vendor id=\"1\" name=\"Vennaros\">\n<versions>\n<zorv-host major=\"18\" minor=\"0\" build=\"5322\">\n"
           "<unit hw-type=\"" + std::to_string(kType) + "\" hw-version=\"*\"><firmware major=\"2\" minor=\"0\" "
           "build=\"0\" path=\"" + firmware + "\"" + condition + "/></unit>\n"
           "</zorv-host>\n</versions>\n</vendor>\n</zorv-vendor-config>\n";
}

std::string failureText(const ToolRun& run, QivTest::SimUnits& sim) {
    return "status " + std::to_string(run.status) + "\n--- tool:\n" + run.out + "--- units:\n" + sim.log();
}

// Watches for the upgrade marker while a run goes on.
class MarkerWatch {
public:
    explicit MarkerWatch(std::filesystem::path file) : path(std::move(file)) {
        watcher = std::thread([this] {
            while (!stop) {
                if (std::filesystem::exists(path)) seen = true;
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~MarkerWatch() { finish(); }
    bool finish() {
        stop = true;
        if (watcher.joinable()) watcher.join();
        return seen;
    }

private:
    std::filesystem::path path;
    std::atomic<bool> stop{false};
    std::atomic<bool> seen{false};
    std::thread watcher;
};

// Units of the type over loopback UDP, running 1.0.0; an accepted switch
// takes a unit into its bootloader, and the application started there runs
// 2.0.0. A restart keeps a unit off the network for 300 ms.
class ToolUpgrade : public ::testing::Test {
protected:
    // inBootloader: the first bootUnits units wait in their bootloader.
    void startUnits(bool inBootloader = false, std::size_t bootUnits = 2) {
        std::string error;
        const auto waits = [&](std::size_t i) { return inBootloader && i < bootUnits; };
        sim = QivTest::startSimUnits({"127.0.0.2", "127.0.0.3"}, port, error, [&](std::size_t i, QivSim::UnitConfig& c) {
            c.root.hwType = kType;
            c.rebootMs = 300;
            if (waits(i)) {
                c.root.fwMajor = 0xFFFF;
                c.root.fwMinor = 0xFFFF;
                c.root.swStatus = 0;
            }
        });
        ASSERT_NE(sim, nullptr) << error;
        for (std::size_t i = 0; i < sim->units.size(); ++i) {
            const auto& unit = sim->units[i];
            auto core = std::make_shared<QivSimBoot::SimBoot>();
            if (waits(i)) {
                QivSimBoot::Identity identity;
                identity.elementId = unit->rootId();
                identity.hwType = kType;
                identity.hwVersion = 1;
                core->setIdentity(identity);
                unit->enterBootloader(core);
                unit->setVersionAfterUpgrade({2, 0, 0});
            } else {
                unit->setUpgradable(core, {2, 0, 0});
            }
        }
        scene = std::make_unique<ToolScene>(QivTest::staticEndpointConfig(
            "127.0.0.2,127.0.0.3", port,
            "\t\t<client-direct>1</client-direct>\n\t\t<refresh-connection>200</refresh-connection>\n"));
        std::filesystem::create_directories(scene->path("root/tmp"));
        std::filesystem::create_directories(scene->path("root/hw"));
    }

    QivSim::SimUnit& unit(std::size_t i) { return *sim->units.at(i); }

    // The unit's FLASH from address 0, as long as the image.
    Bytes flashOf(std::size_t i, std::size_t n) {
        const auto core = unit(i).bootloader();
        if (!core) return {};
        const Bytes flash = core->memory(QivSimBoot::FLASH);
        return Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // Whether the unit was asked to switch, or anything reached its bootloader.
    bool touched(std::size_t i) {
        const auto core = unit(i).bootloader();
        return unit(i).count(QivSim::SW_SET) != 0 || unit(i).count(QivSim::SW_UPGRADE_START) != 0 ||
               unit(i).count(QivSim::DFU_UPGRADE) != 0 || (core && !core->commands().empty());
    }

    uint16_t port = 0;
    std::unique_ptr<QivTest::SimUnits> sim;
    std::unique_ptr<ToolScene> scene;
};

TEST_F(ToolUpgrade, aUnitIsSwitchedProgrammedAndComesBackWithTheNewVersion) {
    startUnits();
    const Bytes image = pattern(600, 0x21);
    scene->write("work/v2.hex", intelHex(0, image));
    scene->write("root/deploy/config/1/deployment.xml", catalogue("hw/_orvel_v2-0-0.hex"));

    MarkerWatch marker(scene->path(kMarker));
    ToolRun run = scene->run({"--type=upgrade", "--hw=3", "--id=4096", "--file=v2.hex"}, 60s);
    EXPECT_TRUE(marker.finish()) << "the marker is kept while the upgrade runs";
    EXPECT_FALSE(std::filesystem::exists(scene->path(kMarker))) << "and removed at its end";
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"STARTING upgrade ID: 4096...",
                                   "Upgrade for id: 4096 started, connecting with upgrade interface...",
                                   "STARTING upgrade procedure for element ID: 4096...", "Element 4096 upgrade SUCCESS",
                                   "-------------SUMMARY-------------", "Element: 4096 Result: SUCCESS"},
                                  missing))
        << missing << "\n" << run.out;
    EXPECT_EQ(unit(0).count(QivSim::SW_SET), 1u);
    EXPECT_EQ(flashOf(0, image.size()), image);
    const QivSim::FirmwareVersion now = unit(0).firmware();
    EXPECT_EQ(std::vector<uint16_t>({now.major, now.minor, now.build}), std::vector<uint16_t>({2, 0, 0}));
    EXPECT_FALSE(touched(1)) << "only the unit asked for";

    // Again: the unit now runs what this release expects.
    run = scene->run({"--type=upgrade", "--hw=3", "--id=4096", "--file=v2.hex"}, 60s);
    EXPECT_EQ(run.status, 0) << failureText(run, *sim);
    EXPECT_TRUE(run.printsInOrder({"STARTING upgrade ID: 4096...",
                                   "FIRMWARE version is up to date. Use \"Forced\" flag to overwrite.",
                                   "Element: 4096 Result: SUCCESS, reason: Firmware up to date"},
                                  missing))
        << missing << "\n" << run.out;
    EXPECT_EQ(unit(0).count(QivSim::SW_SET), 1u) << "not switched again";
}

// Cause 10 ends the attempts at once; any other cause is tried three times,
// and then the unit is looked for in its bootloader, where it never came.
TEST_F(ToolUpgrade, aRefusedSwitchIsCanceledAndFailsTheRun) {
    startUnits();
    unit(0).setSWSetAnswer(false, 3);
    unit(1).setSWSetAnswer(false, 10);
    scene->write("work/v2.hex", intelHex(0, pattern(100, 1)));
    auto otherCause =
        std::async(std::launch::async, [&] { return scene->run({"--type=upgrade", "--hw=3", "--id=4096", "--file=v2.hex"}, 60s); });

    const ToolRun run = scene->run({"--type=upgrade", "--hw=3", "--id=4097", "--file=v2.hex"}, 60s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("Upgrade for id: 4097 CANCELED. This software version isn't supported for this Hardware type: 3"))
        << run.out;
    EXPECT_EQ(unit(1).count(QivSim::SW_SET), 1u) << "no further request after cause 10";
    EXPECT_EQ(unit(1).count(QivSim::SW_UPGRADE_START), 0u);

    const ToolRun again = otherCause.get();
    EXPECT_EQ(again.status, 255) << failureText(again, *sim);
    std::string missing;
    EXPECT_TRUE(again.printsInOrder({"Upgrade for id: 4096 CANCELED. CAUSE: 3", "Upgrade for id: 4096 CANCELED. CAUSE: 3",
                                     "Upgrade for id: 4096 CANCELED. CAUSE: 3"},
                                    missing))
        << missing << "\n" << again.out;
    // (at the end of the row of search dots)
    EXPECT_NE(again.out.find("Requested ID: 4096 not connected, upgrade won't be performed.\n"), std::string::npos)
        << again.out;
    EXPECT_EQ(unit(0).count(QivSim::SW_SET), 3u);
    EXPECT_EQ(unit(0).count(QivSim::SW_UPGRADE_START), 0u);
    EXPECT_FALSE(std::filesystem::exists(scene->path(kMarker)));
}

// The catalogue names the file: one unit, then every unit of the type (the
// one already running the catalogue's version is left alone).
TEST_F(ToolUpgrade, autoTakesTheFileTheCatalogueNames) {
    startUnits();
    const Bytes image = pattern(300, 0x5A);
    scene->write("root/hw/_orvel_v2-0-0.hex", intelHex(0, image));
    scene->write("root/deploy/config/1/deployment.xml", catalogue("hw/_orvel_v2-0-0.hex"));

    ToolRun run = scene->run({"--type=upgrade", "--hw=3", "--id=4097", "--file=auto"}, 60s);
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("Firmware file: " + scene->text("root/hw/_orvel_v2-0-0.hex"))) << run.out;
    EXPECT_EQ(flashOf(1, image.size()), image);
    EXPECT_FALSE(touched(0));

    run = scene->run({"--type=upgrade", "--hw=3", "--vendor=1", "--file=auto"}, 60s);
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"Searching for elements IN BOOT state for type: 3 (vx500 FET Compressor).",
                                   "QivSWManager: Found 2 element(s) total of type 3 (vx500 FET Compressor). Connected through Zorv.",
                                   "-------------SUMMARY-------------", "Element: 4096 Result: SUCCESS",
                                   "Element: 4097 Result: SUCCESS, reason: Firmware up to date"},
                                  missing))
        << missing << "\n" << run.out;
    EXPECT_TRUE(run.prints("Available FIRMWARE version is already installed. Use \"Forced\" flag to overwrite."));
    EXPECT_TRUE(run.prints("Element 4096 upgrade SUCCESS"));
    EXPECT_EQ(flashOf(0, image.size()), image);
    EXPECT_EQ(unit(1).count(QivSim::SW_SET), 1u) << "the up-to-date unit was not switched again";
}

// A file that can't be programmed is found before any unit is switched or
// erased, whichever form names it.
TEST_F(ToolUpgrade, aCorruptOrMissingFileChangesNothingOnAnyUnit) {
    startUnits();
    std::string corrupt = intelHex(0, pattern(200, 3));
    corrupt[corrupt.find("\r\n:") + 40] = 'G';  // a broken record in the middle
    scene->write("work/corrupt_v2-0-0.hex", corrupt);
    scene->write("root/deploy/config/1/deployment.xml", catalogue("hw/_orvel_v2-0-0.hex"));  // not there

    const std::vector<std::vector<std::string>> cases = {
        {"--type=upgrade", "--hw=3", "--id=4096", "--file=corrupt_v2-0-0.hex"},
        {"--type=upgrade", "--hw=3", "--vendor=1", "--file=corrupt_v2-0-0.hex"},
        {"--type=upgrade", "--hw=3", "--id=4096", "--file=auto"},
        {"--type=upgrade", "--hw=3", "--vendor=1", "--file=auto"},
    };
    for (const auto& args : cases) {
        const ToolRun run = scene->run(args, 60s);
        EXPECT_EQ(run.status, 255) << args[1] << " " << args[2] << "\n" << failureText(run, *sim);
        const bool refused = run.out.find("Firmware file refused: corrupt_v2-0-0.hex: ") != std::string::npos ||
                             run.prints("FIRMWARE FILE: " + scene->text("root/hw/_orvel_v2-0-0.hex") + " doesn't EXIST!");
        EXPECT_TRUE(refused) << run.out;
        EXPECT_FALSE(std::filesystem::exists(scene->path(kMarker)));
    }
    EXPECT_FALSE(touched(0)) << sim->log();
    EXPECT_FALSE(touched(1)) << sim->log();
}

// Units programmed from their bootloader then take the catalogue's file for
// their dependent processor; one unit's failure there is the operation's,
// whichever unit came last.
TEST_F(ToolUpgrade, everyDependentProcessorCountsInTheResult) {
    startUnits(true);
    const Bytes image = pattern(256, 0x40);
    const Bytes dependent = pattern(200, 0x90);
    scene->write("root/hw/_orvel_v2-0-0.hex", intelHex(0, image));
    scene->write("root/hw/_orvel_dep_v2-0-0.mcs", intelHex(0, dependent));
    scene->write("root/deploy/config/1/deployment.xml",
                 catalogue("hw/_orvel_v2-0-0.hex", "hw/_orvel_dep_v2-0-0.mcs"));
    unit(0).withDependent([](QivSim::SimDependent& d) { d.refuseWrites = true; });

    const ToolRun run = scene->run({"--type=upgrade_boot", "--hw=3", "--vendor=1", "--file=auto"}, 90s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"Element 4096 upgrade SUCCESS", "Element 4097 upgrade SUCCESS",
                                   "ONLY elements in bootloader are considered for upgrade."},
                                  missing))
        << missing << "\n" << run.out;
    EXPECT_EQ(flashOf(0, image.size()), image);
    EXPECT_EQ(flashOf(1, image.size()), image);
    const Bytes taken = unit(1).withDependent([](QivSim::SimDependent& d) { return d.memory; });
    EXPECT_EQ(taken, dependent) << "the last unit's dependent processor took its file";
    EXPECT_EQ(unit(0).withDependent([](QivSim::SimDependent& d) { return d.activations; }), 0u);
    // The processor was programmed, but the unit did not get all it needed.
    EXPECT_TRUE(run.prints("Element 4096 dependent processor upgrade FAILED.")) << run.out;
    EXPECT_NE(run.out.find("\nElement: 4096 Result: FAILED "), std::string::npos) << run.out;
    EXPECT_TRUE(run.prints("Element: 4097 Result: SUCCESS")) << run.out;

    // The dependent processor alone, one unit at a time.
    const std::string file = "--file=" + scene->text("root/hw/_orvel_dep_v2-0-0.mcs");
    auto refusing = std::async(std::launch::async, [&] {
        return scene->run({"--type=upgrade_minor", "--hw=3", "--id=4096", file}, 60s);
    });
    const ToolRun minor = scene->run({"--type=upgrade_minor", "--hw=3", "--id=4097", file}, 60s);
    EXPECT_EQ(minor.status, 0) << failureText(minor, *sim);
    EXPECT_EQ(unit(1).withDependent([](QivSim::SimDependent& d) { return d.activations; }), 2u);
    const ToolRun refused = refusing.get();
    EXPECT_EQ(refused.status, 255) << failureText(refused, *sim);
    EXPECT_EQ(unit(0).count(QivSim::SW_SET), 0u) << "the unit itself is not switched";
}

// start_boot sends one switch request and reports the answer; a unit that
// already waits in its bootloader is programmed without a switch; init
// writes a new identity into a unit waiting there.
TEST_F(ToolUpgrade, startBootUpgradeAndInitOfAUnitInItsBootloader) {
    startUnits();
    unit(1).setSWSetAnswer(false, 7);
    scene->write("work/v2.hex", intelHex(0, pattern(100, 9)));
    auto refusing = std::async(std::launch::async, [&] { return scene->run({"--type=start_boot", "--id=4097"}, 60s); });

    ToolRun run = scene->run({"--type=start_boot", "--id=4096"}, 60s);
    EXPECT_EQ(run.status, 0) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("Bootloader for id: 4096 started.")) << run.out;
    EXPECT_EQ(unit(0).firmware().major, 0xFFFF) << "sits in its bootloader";

    const ToolRun refused = refusing.get();
    EXPECT_EQ(refused.status, 255) << failureText(refused, *sim);
    EXPECT_TRUE(refused.prints("Bootloader didn't start for id: 4097, cause: 7")) << refused.out;
    EXPECT_EQ(unit(1).count(QivSim::SW_SET), 1u) << "one request, whatever the answer";

    run = scene->run({"--type=upgrade", "--hw=3", "--id=4096", "--file=v2.hex"}, 60s);
    EXPECT_EQ(run.status, 0) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"Element is already in bootlaoder state(ID4096)", "Element 4096 upgrade SUCCESS"}, missing))
        << missing << "\n" << run.out;
    EXPECT_EQ(unit(0).count(QivSim::SW_SET), 1u) << "no switch request for a unit already there";
    EXPECT_EQ(flashOf(0, 100), pattern(100, 9));

    run = scene->run({"--type=start_boot", "--id=4096"}, 60s);
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    run = scene->run({"--type=init", "--con=zorv", "--vendor=1", "--id=4321", "--hw=3", "--forced"}, 60s);
    EXPECT_EQ(run.status, 0) << failureText(run, *sim);
    ASSERT_NE(unit(0).bootloader(), nullptr);
    const Bytes eeprom = unit(0).bootloader()->memory(QivSimBoot::EEPROM);
    EXPECT_EQ(Bytes(eeprom.begin() + 0x76, eeprom.begin() + 0x7A), (Bytes{0xE1, 0x10, 0, 0})) << "id 4321";
}

// A unit in its bootloader whose tunnel stays unanswered fails the run, and
// the run does not claim there was no unit to upgrade.
TEST_F(ToolUpgrade, upgradeBootFailsWhenAUnitInItsBootloaderFails) {
    startUnits(true);
    unit(0).leaveUnanswered(QivSim::DFU_UPGRADE);
    const Bytes image = pattern(100, 0x33);
    scene->write("work/v2.hex", intelHex(0, image));

    const ToolRun run = scene->run({"--type=upgrade_boot", "--hw=3", "--vendor=1", "--file=v2.hex"}, 240s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    // (recorded under no id: the unit's identity was never read)
    EXPECT_NE(run.out.find(" Result: FAILED , reason: Error during EEPROM read"), std::string::npos) << run.out;
    EXPECT_TRUE(run.prints("Element: 4097 Result: SUCCESS")) << run.out;
    EXPECT_FALSE(run.prints("There are no elements in bootloader state for upgrade.")) << run.out;
    EXPECT_EQ(flashOf(1, image.size()), image);
}

// In an all-units upgrade a unit that needed the upgrade and did not get it
// fails the run and has its own summary line: no firmware for its type in
// this release, or a refused switch.
TEST_F(ToolUpgrade, anAllUnitsUpgradeFailsForEveryUnitLeftBehind) {
    startUnits();
    ToolRun run = scene->run({"--type=upgrade", "--hw=3", "--vendor=1"}, 60s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    for (const char* id : {"4096", "4097"}) {
        EXPECT_NE(run.out.find(std::string("\nElement: ") + id + " Result: FAILED , reason: No firmware file found"),
                  std::string::npos)
            << id << "\n" << run.out;
    }
    EXPECT_FALSE(touched(0));
    EXPECT_FALSE(touched(1));

    const Bytes image = pattern(300, 0x5B);
    scene->write("root/hw/_orvel_v2-0-0.hex", intelHex(0, image));
    scene->write("root/deploy/config/1/deployment.xml", catalogue("hw/_orvel_v2-0-0.hex"));
    unit(1).setSWSetAnswer(false, 10);
    run = scene->run({"--type=upgrade", "--hw=3", "--vendor=1"}, 60s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"Upgrade for id: 4097 CANCELED. This software version isn't supported for this Hardware type: 3",
                                   "-------------SUMMARY-------------", "Element: 4096 Result: SUCCESS",
                                   "Element: 4097 Result: FAILED , reason: Upgrade CANCELED. This software version "
                                   "isn't supported for this Hardware type: 3"},
                                  missing))
        << missing << "\n" << run.out;
    EXPECT_EQ(flashOf(0, image.size()), image);

    // A unit that never answers the switch is not found in its bootloader.
    unit(0).setSWSetAnswer(false, 3);
    unit(1).setSWSetAnswer(true, 0);
    run = scene->run({"--type=upgrade", "--hw=3", "--vendor=1", "--forced"}, 90s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    EXPECT_TRUE(run.printsInOrder({"-------------SUMMARY-------------",
                                   "Element: 4096 Result: FAILED , reason: Not found in bootloader state after the switch.",
                                   "Element: 4097 Result: SUCCESS"},
                                  missing))
        << missing << "\n" << run.out;
    EXPECT_EQ(flashOf(1, image.size()), image);
}

// upgrade_boot looks only at units waiting in their bootloader: a type for
// which this release has no firmware leaves nothing undone while none waits
// there, and fails the run for a unit that does.
class UpgradeBootWithoutFirmware : public ToolUpgrade, public ::testing::WithParamInterface<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Waiting, UpgradeBootWithoutFirmware, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? std::string("None") : std::string("One"); });

TEST_P(UpgradeBootWithoutFirmware, onlyUnitsInTheirBootloaderCount) {
    const std::size_t waiting = GetParam();
    ASSERT_NO_FATAL_FAILURE(startUnits(waiting > 0, waiting));
    const ToolRun run = scene->run({"--type=upgrade_boot", "--hw=3", "--vendor=1"}, 60s);
    if (waiting == 0) {
        EXPECT_EQ(run.status, 0) << failureText(run, *sim);
        EXPECT_TRUE(run.prints("There are no elements of type vx500 FET Compressor connected in BOOT state."))
            << run.out;
        EXPECT_EQ(run.out.find("Result: FAILED"), std::string::npos) << run.out;
    } else {
        EXPECT_EQ(run.status, 255) << failureText(run, *sim);
        EXPECT_NE(run.out.find("\nElement: 4096 Result: FAILED , reason: No firmware file found for this unit."),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Element: 4097 Result:"), std::string::npos) << "a running unit is left out\n"
                                                                             << run.out;
    }
    EXPECT_FALSE(touched(0)) << sim->log();
    EXPECT_FALSE(touched(1)) << sim->log();
}

// A plain upgrade of every unit of a type for which the catalogue has no
// firmware: with no unit of the type about there is nothing to upgrade, and
// the run succeeds; each unit of the type, running or waiting in its
// bootloader, is one left behind, and fails the run.
enum class OfTheType { None, Running, Waiting };

class UpgradeWithoutFirmware : public ToolUpgrade, public ::testing::WithParamInterface<OfTheType> {};

INSTANTIATE_TEST_SUITE_P(Units, UpgradeWithoutFirmware,
                         ::testing::Values(OfTheType::None, OfTheType::Running, OfTheType::Waiting),
                         [](const auto& info) {
                             return info.param == OfTheType::None      ? std::string("None")
                                    : info.param == OfTheType::Running ? std::string("Running")
                                                                       : std::string("Waiting");
                         });

TEST_P(UpgradeWithoutFirmware, succeedsOnlyWithNoUnitOfTheType) {
    const OfTheType units = GetParam();
    ASSERT_NO_FATAL_FAILURE(startUnits(units == OfTheType::Waiting, 2));
    // The units are of type 3. None: the catalogue has firmware for type 3
    // only, and the run asks for type 5; otherwise it has none at all.
    const std::string type = units == OfTheType::None ? "5" : "3";
    if (units == OfTheType::None) {
        scene->write("root/hw/_orvel_v2-0-0.hex", intelHex(0, pattern(100, 0x21)));
        scene->write("root/deploy/config/1/deployment.xml", catalogue("hw/_orvel_v2-0-0.hex"));
    }

    const ToolRun run = scene->run({"--type=upgrade", "--vendor=1", "--hw=" + type}, 60s);
    EXPECT_TRUE(run.prints("No firmware file found for type: " + type + ". This HW upgrade will terminate."))
        << run.out;
    if (units == OfTheType::None) {
        EXPECT_EQ(run.status, 0) << failureText(run, *sim);
        EXPECT_EQ(run.out.find("Result: FAILED"), std::string::npos) << run.out;
    } else {
        EXPECT_EQ(run.status, 255) << failureText(run, *sim);
        for (const char* id : {"4096", "4097"}) {
            EXPECT_NE(run.out.find(std::string("\nElement: ") + id +
                                   " Result: FAILED , reason: No firmware file found for this unit."),
                      std::string::npos)
                << id << "\n" << run.out;
        }
    }
    EXPECT_FALSE(touched(0)) << sim->log();
    EXPECT_FALSE(touched(1)) << sim->log();
}

// init takes the unit's id from the unit-id file, and advances the file,
// wherever "--config=" stands among the options.
class InitWithAnIdFile : public ToolUpgrade, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Order, InitWithAnIdFile, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("ConfigFirst") : std::string("TypeFirst");
});

TEST_P(InitWithAnIdFile, takesTheFilesIdWhereverConfigStands) {
    ASSERT_NO_FATAL_FAILURE(startUnits(true, 1));
    scene->write("work/ids.dat", "");
    ASSERT_EQ(scene->run({"--type=set_id", "--id=4300", "--hw=3", "--config=ids.dat"}).status, 0);
    const std::vector<std::string> args =
        GetParam() ? std::vector<std::string>{"--config=ids.dat", "--type=init", "--con=zorv", "--vendor=1", "--hw=3",
                                              "--forced"}
                   : std::vector<std::string>{"--type=init", "--config=ids.dat", "--con=zorv", "--vendor=1", "--hw=3",
                                              "--forced"};

    const ToolRun run = scene->run(args, 60s);
    EXPECT_EQ(run.status, 0) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("ID from database, value: 4300")) << run.out;
    ASSERT_NE(unit(0).bootloader(), nullptr);
    const Bytes eeprom = unit(0).bootloader()->memory(QivSimBoot::EEPROM);
    EXPECT_EQ(Bytes(eeprom.begin() + 0x76, eeprom.begin() + 0x7A), (Bytes{0xCC, 0x10, 0, 0})) << "id 4300";
    const ToolRun id = scene->run({"--type=get_id", "--config=ids.dat"});
    EXPECT_EQ(id.status, 0) << id.out;
    EXPECT_TRUE(id.prints("ID: 4301")) << id.out;
}

// The dependent-processor file is loaded and checked with the main file:
// a corrupt or empty one stops the upgrade before any unit is switched.
TEST_F(ToolUpgrade, aCorruptDependentFileChangesNothingOnAnyUnit) {
    startUnits();
    scene->write("root/hw/_orvel_v2-0-0.hex", intelHex(0, pattern(200, 4)));
    std::string corrupt = intelHex(0, pattern(200, 5));
    corrupt[corrupt.find("\r\n:") + 40] = 'G';
    scene->write("root/hw/corrupt_dep_v2-0-0.mcs", corrupt);
    scene->write("root/hw/empty_dep_v2-0-0.mcs", ":00000001FF\r\n");

    for (const char* dependent : {"corrupt_dep_v2-0-0.mcs", "empty_dep_v2-0-0.mcs"}) {
        scene->write("root/deploy/config/1/deployment.xml",
                     catalogue("hw/_orvel_v2-0-0.hex", std::string("hw/") + dependent));
        for (const auto& args : {std::vector<std::string>{"--type=upgrade", "--hw=3", "--id=4096", "--file=auto"},
                                 std::vector<std::string>{"--type=upgrade", "--hw=3", "--vendor=1", "--file=auto"}}) {
            const ToolRun run = scene->run(args, 60s);
            EXPECT_EQ(run.status, 255) << dependent << " " << args[2] << "\n" << failureText(run, *sim);
            EXPECT_NE(run.out.find("CONDITIONAL FIRMWARE FILE refused: " + scene->text("root/hw/") + dependent + ": "),
                      std::string::npos)
                << run.out;
        }
    }
    EXPECT_FALSE(touched(0)) << sim->log();
    EXPECT_FALSE(touched(1)) << sim->log();
}

// A file named on the command line that can't be read is refused; it never
// quietly becomes the catalogue's file.
TEST_F(ToolUpgrade, aMistypedFileIsRefusedNotReplacedByTheCatalogue) {
    startUnits();
    scene->write("root/hw/_orvel_v2-0-0.hex", intelHex(0, pattern(200, 6)));
    scene->write("root/deploy/config/1/deployment.xml", catalogue("hw/_orvel_v2-0-0.hex"));
    const std::vector<std::vector<std::string>> cases = {
        {"--type=upgrade_minor", "--hw=3", "--id=4096", "--file=dep_typo.mcs"},
        {"--type=upgrade", "--hw=3", "--id=4096", "--file=typo.hex"},
        {"--type=upgrade", "--hw=3", "--vendor=1", "--file=typo.hex"},
        {"--type=upgrade_boot", "--hw=3", "--vendor=1", "--file=typo.hex"},
    };
    for (const auto& args : cases) {
        const ToolRun run = scene->run(args, 60s);
        EXPECT_EQ(run.status, 255) << args[0] << " " << args[3] << "\n" << failureText(run, *sim);
        EXPECT_TRUE(run.prints("Something went wrong during arguments parsing: Requested file can't be read: " +
                               args[3].substr(7)))
            << run.out;
    }
    EXPECT_FALSE(touched(0)) << sim->log();
    EXPECT_FALSE(touched(1)) << sim->log();
    EXPECT_EQ(unit(0).withDependent([](QivSim::SimDependent& d) { return d.inits; }), 0u);
}

// Each failure says why on the console; a dependent-processor file that the
// unit could not take is refused before anything is announced.
TEST_F(ToolUpgrade, everyFailureTellsItsReason) {
    startUnits();
    std::string corrupt = intelHex(0, pattern(200, 7));
    corrupt[corrupt.find("\r\n:") + 40] = 'G';
    scene->write("work/corrupt_dep_v2-0-0.mcs", corrupt);
    scene->write("work/empty_dep_v2-0-0.mcs", ":00000001FF\r\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--type=start_boot", "--id=999"}, "Could not connect to element: 999!"},
        {{"--type=upgrade_minor", "--hw=3", "--id=4096", "--file=corrupt_dep_v2-0-0.mcs"},
         "Dependent processor file refused: corrupt_dep_v2-0-0.mcs: ERROR on conversion!"},
        {{"--type=upgrade_minor", "--hw=3", "--id=4096", "--file=empty_dep_v2-0-0.mcs"},
         "Dependent processor file refused: empty_dep_v2-0-0.mcs: Firmware image is empty: empty_dep_v2-0-0.mcs"},
    };
    for (const auto& [args, reason] : cases) {
        const ToolRun run = scene->run(args, 60s);
        EXPECT_EQ(run.status, 255) << args[0] << "\n" << failureText(run, *sim);
        EXPECT_TRUE(run.prints(reason)) << reason << "\n" << run.out;
    }
    EXPECT_EQ(unit(0).withDependent([](QivSim::SimDependent& d) { return d.inits + d.activations; }), 0u)
        << "nothing announced, nothing activated";
    EXPECT_FALSE(touched(0)) << sim->log();
}

}  // namespace
