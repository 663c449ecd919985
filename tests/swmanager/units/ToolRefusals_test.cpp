// What the firmware tool refuses to do against simulated units: renumber a
// unit to no id, hand out an id it can't advance past, wait on a FIFO, flash
// another hardware version's image, or call a start that never arrived a
// success.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "swmanager/SWHexText.h"
#include "swmanager/SWToolRun.h"
#include "helpers/QivSWIOHelper.h"
#include "support/ServiceSupport.h"

namespace {

using namespace std::chrono_literals;
using QivTest::intelHex;
using QivTest::ToolRun;
using QivTest::ToolScene;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

constexpr uint16_t kType = 3;  // its bootloader takes the atxmega256a3u image

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

std::string failureText(const ToolRun& run, QivTest::SimUnits& sim) {
    return "status " + std::to_string(run.status) + "\n--- tool:\n" + run.out + "--- units:\n" + sim.log();
}

// Two units of the type over loopback UDP, hardware version 1, running
// 1.0.0 or waiting in their bootloader; an application started there runs
// 2.0.0.
class ToolRefusals : public ::testing::Test {
protected:
    void startUnits(bool inBootloader, std::size_t bootUnits = 2) {
        std::string error;
        const auto adjust = [&](std::size_t i, QivSim::UnitConfig& c) {
            c.root.hwType = kType;
            c.root.hwVersion = 1;
            c.rebootMs = 300;
            if (inBootloader && i < bootUnits) {
                c.root.fwMajor = 0xFFFF;
                c.root.fwMinor = 0xFFFF;
                c.root.swStatus = 0;
            }
        };
        sim = QivTest::startSimUnits({"127.0.0.2", "127.0.0.3"}, port, error, adjust);
        ASSERT_NE(sim, nullptr) << error;
        for (std::size_t i = 0; i < sim->units.size(); ++i) {
            QivSim::SimUnit& unit = *sim->units[i];
            auto core = std::make_shared<QivSimBoot::SimBoot>();
            cores.push_back(core);
            if (inBootloader && i < bootUnits) {
                QivSimBoot::Identity identity;
                identity.elementId = unit.rootId();
                identity.hwType = kType;
                identity.hwVersion = 1;
                core->setIdentity(identity);
                unit.enterBootloader(core);
                unit.setVersionAfterUpgrade({2, 0, 0});
            } else {
                unit.setUpgradable(core, {2, 0, 0});
            }
        }
        scene = std::make_unique<ToolScene>(QivTest::staticEndpointConfig(
            "127.0.0.2,127.0.0.3", port,
            "\t\t<client-direct>1</client-direct>\n\t\t<refresh-connection>200</refresh-connection>\n"));
        std::filesystem::create_directories(scene->path("root/tmp"));
        std::filesystem::create_directories(scene->path("root/hw"));
    }

    QivSim::SimUnit& unit(std::size_t i) { return *sim->units.at(i); }

    // The unit's FLASH from address 0, as long as n.
    Bytes flashOf(std::size_t i, std::size_t n) {
        const Bytes flash = cores.at(i)->memory(QivSimBoot::FLASH);
        return Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // Whether anything reached the unit's bootloader, or the unit was asked
    // to switch or to change its configuration.
    bool touched(std::size_t i) {
        return unit(i).count(QivSim::SW_SET) != 0 || unit(i).count(QivSim::SW_UPGRADE_START) != 0 ||
               unit(i).count(QivSim::DFU_UPGRADE) != 0 || unit(i).count(QivSim::CONFIG_EXT_SET) != 0 ||
               !cores.at(i)->commands().empty();
    }

    // A unit-id file holding id.
    std::string idFile(const std::string& relative, uint32_t id) {
        scene->write(relative, "");
        Qiv::QivSWIOHelper::GetInstance()->path = scene->text(relative);
        Qiv::QivSWIOHelper::GetInstance()->writeIDToFile(id);
        Qiv::QivSWIOHelper::GetInstance()->path.clear();
        return scene->text(relative);
    }

    uint16_t port = 0;
    std::unique_ptr<QivTest::SimUnits> sim;
    std::vector<std::shared_ptr<QivSimBoot::SimBoot>> cores;
    std::unique_ptr<ToolScene> scene;
};

// A unit-id file without a valid id gives no new id: the unit keeps its own.
TEST_F(ToolRefusals, changeIdNeverRenumbersAUnitToTheNoIdValue) {
    ASSERT_NO_FATAL_FAILURE(startUnits(false));
    scene->write("work/garbage.dat", "no id in here at all");
    struct Case {
        std::string config;
        std::string reason;
    };
    const Case cases[] = {
        {scene->text("work/garbage.dat"), "Element ID reserved, choose another one. New ID: 65530"},
        {"/dev/zero", "File doesn't exist. Requested file: /dev/zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const ToolRun run = scene->run({"--type=change_id", "--id=4096", "--config=" + c.config}, 60s);
        EXPECT_EQ(run.status, 255) << failureText(run, *sim);
        EXPECT_TRUE(run.prints(c.reason)) << run.out;
        EXPECT_FALSE(run.prints("ID changed with success.")) << run.out;
    }
    EXPECT_EQ(unit(0).rootId(), 4096u);
    EXPECT_FALSE(touched(0)) << sim->log();
}

// The id goes into the unit only when the file can be advanced past it.
TEST_F(ToolRefusals, initThroughALinkedIdFileLeavesTheUnitAlone) {
    ASSERT_NO_FATAL_FAILURE(startUnits(true, 1));
    const std::string target = idFile("work/ids/real.dat", 4321);
    std::filesystem::create_symlink(target, scene->path("work/id.dat"));

    const ToolRun run = scene->run({"--type=init", "--con=zorv", "--vendor=1", "--hw=3", "--forced",
                                    "--config=" + scene->text("work/id.dat")},
                                   60s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("ERROR - The unit-id file can't be updated (a regular file we may write, not a link, is "
                           "needed): " + scene->text("work/id.dat") + ". Nothing was sent to the unit."))
        << run.out;
    EXPECT_FALSE(touched(0)) << sim->log();
    const Bytes eeprom = cores.at(0)->memory(QivSimBoot::EEPROM);
    EXPECT_EQ(Bytes(eeprom.begin() + 0x76, eeprom.begin() + 0x7A), (Bytes{0x00, 0x10, 0, 0})) << "still 4096";
    Qiv::QivSWIOHelper::GetInstance()->path = target;
    EXPECT_EQ(Qiv::QivSWIOHelper::GetInstance()->getIDFromFile(), 4321u);
    Qiv::QivSWIOHelper::GetInstance()->path.clear();
    EXPECT_TRUE(std::filesystem::is_symlink(scene->path("work/id.dat")));
}

// An id is handed out only when the file can then move on to one a unit may
// take: otherwise every later init would hand out the same id again.
TEST_F(ToolRefusals, initHandsOutNoIdTheFileCantMovePast) {
    ASSERT_NO_FATAL_FAILURE(startUnits(true, 1));
    const std::string ids = scene->text("work/ids.dat");
    scene->write("work/ids.dat", "");
    ASSERT_EQ(scene->run({"--type=set_id", "--id=65529", "--hw=3", "--config=ids.dat"}).status, 0);
    const auto fileId = [&] {
        Qiv::QivSWIOHelper::GetInstance()->path = ids;
        const uint32_t id = Qiv::QivSWIOHelper::GetInstance()->getIDFromFile();
        Qiv::QivSWIOHelper::GetInstance()->path.clear();
        return id;
    };
    ASSERT_EQ(fileId(), 65529u);
    const Words init{"--type=init", "--con=zorv", "--vendor=1", "--hw=3", "--config=ids.dat", "--forced"};
    const Bytes before = cores.at(0)->memory(QivSimBoot::EEPROM);

    struct Case {
        uint32_t id;
        std::string reason;
    };
    const std::string held = "ERROR - The unit-id file ids.dat holds ID ";
    const std::string after = " Set a usable ID first (--type=set_id). Nothing was sent to the unit.";
    const Case cases[] = {
        {65529, held + "65529, and the ID after it, 65530, is reserved: the file can't be advanced." + after},
        {65531, held + "65531, which is reserved: no unit may take it." + after},
        {65533, held + "65533, which is reserved: no unit may take it." + after},
        {4294967294u,
         held + "4294967294, and the ID after it, 4294967295, is reserved: the file can't be advanced." + after},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.id != 65529) idFile("work/ids.dat", c.id);
        const ToolRun run = scene->run(init, 60s);
        EXPECT_EQ(run.status, 255) << failureText(run, *sim);
        EXPECT_TRUE(run.prints(c.reason)) << run.out;
        EXPECT_FALSE(run.prints("EEPROM write - DONE.")) << run.out;
        EXPECT_EQ(fileId(), c.id);
    }
    EXPECT_FALSE(touched(0)) << sim->log();
    EXPECT_EQ(cores.at(0)->memory(QivSimBoot::EEPROM), before);

    // One below the end of the range: handed out, and the file moves on.
    idFile("work/ids.dat", 65528);
    const ToolRun run = scene->run(init, 60s);
    EXPECT_EQ(run.status, 0) << failureText(run, *sim);
    const Bytes eeprom = cores.at(0)->memory(QivSimBoot::EEPROM);
    EXPECT_EQ(Bytes(eeprom.begin() + 0x76, eeprom.begin() + 0x7A), (Bytes{0xF8, 0xFF, 0, 0})) << "id 65528";
    EXPECT_EQ(fileId(), 65529u);
}

// Only regular files are opened, and never in a way that waits for a writer.
TEST(ToolFifoArguments, aFifoIsRefusedWithoutWaiting) {
    ToolScene scene;
    const std::string fifo = scene.text("work/pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        Words args;
        std::string reason;
    };
    const Case cases[] = {
        {{"--type=get_id", "--config=" + fifo}, "ERROR - exception: Problem getting ID from file: Not a regular file."},
        {{"--type=list_id", "--config=" + fifo}, "File doesn't exist. Requested file: " + fifo},
        {{"--type=print_devs", "--file=" + fifo}, "File doesn't exist. Requested file: " + fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ToolRun run = scene.run(c.args, 30s);
        EXPECT_NE(run.status, -1) << "still waiting on the FIFO\n" << run.out;
        EXPECT_TRUE(run.prints(c.reason)) << run.out;
    }
}

// The catalogue has an image for hardware version 2 first, then one for any
// version; the units are of version 1. Asked for any version, every unit
// gets the any-version image, whether running or in its bootloader.
class AnyHardwareVersion : public ToolRefusals, public ::testing::WithParamInterface<bool> {
protected:
    const Bytes other = pattern(256, 0x11);
    const Bytes any = pattern(256, 0x77);

    void writeCatalogue() {
        scene->write("root/hw/board2.hex", intelHex(0, other));
        scene->write("root/hw/anyboard.hex", intelHex(0, any));
        scene->write("root/deploy/config/1/deployment.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zorv-vendor-config version=\"1\">\n"
                     "<vendor id=\"1\" name=\"Vennaros\">\n<versions>\n"
                     "<zorv-host major=\"18\" minor=\"0\" build=\"5322\">\n"
                     "<unit hw-type=\"3\" hw-version=\"2\"><firmware major=\"2\" minor=\"0\" build=\"0\" "
                     "path=\"hw/board2.hex\"/></unit>\n"
                     "<unit hw-type=\"3\" hw-version=\"*\"><firmware major=\"2\" minor=\"0\" build=\"0\" "
                     "path=\"hw/anyboard.hex\"/></unit>\n"
                     "</zorv-host>\n</versions>\n</vendor>\n</zorv-vendor-config>\n");
    }
};

INSTANTIATE_TEST_SUITE_P(Units, AnyHardwareVersion, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "InBootloader" : "Running"); });

TEST_P(AnyHardwareVersion, neverTakesAnotherVersionsImage) {
    const bool inBootloader = GetParam();
    ASSERT_NO_FATAL_FAILURE(startUnits(inBootloader));
    writeCatalogue();

    const std::string type = inBootloader ? "--type=upgrade_boot" : "--type=upgrade";
    const Bytes before = flashOf(0, any.size());
    {
        // A file given for any version is not taken for a unit whose own
        // version the catalogue gives another one (unless forced); a running
        // unit is not even switched.
        const std::string board2 = scene->text("root/hw/board2.hex");
        const std::string why = "Firmware file " + board2 + " is not the one for HW version 1 (" +
                                scene->text("root/hw/anyboard.hex") + ")";
        const ToolRun run = scene->run({type, "--hw=3", "--vendor=1", "--hw_ver=65535", "--file=" + board2}, 90s);
        EXPECT_TRUE(run.prints(inBootloader ? why + ", upgrade requested for any HW version."
                                            : "Element 4096 won't be upgraded: " + why + "."))
            << failureText(run, *sim);
        EXPECT_EQ(flashOf(0, any.size()), before) << "not programmed";
        EXPECT_EQ(flashOf(1, any.size()), before);
        EXPECT_EQ(unit(0).count(QivSim::SW_SET), 0u);
    }

    const ToolRun run = scene->run({type, "--hw=3", "--vendor=1", "--hw_ver=65535", "--file=auto"}, 90s);
    EXPECT_EQ(run.status, 0) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("Firmware file: " + scene->text("root/hw/anyboard.hex"))) << run.out;
    EXPECT_EQ(flashOf(0, any.size()), any);
    EXPECT_EQ(flashOf(1, any.size()), any);
}

// The catalogue's file is known as the file itself, however the command line
// spells it; a copy of it elsewhere, name and content alike, is another file.
TEST_P(AnyHardwareVersion, knowsTheCataloguesFileHoweverItIsSpelled) {
    const bool inBootloader = GetParam();
    ASSERT_NO_FATAL_FAILURE(startUnits(inBootloader));
    writeCatalogue();
    scene->write("work/anyboard.hex", intelHex(0, any));
    const Words args{inBootloader ? "--type=upgrade_boot" : "--type=upgrade", "--hw=3", "--vendor=1",
                     "--hw_ver=65535", "--file=anyboard.hex"};
    const Bytes before = flashOf(0, any.size());
    {
        const std::string why = "Firmware file anyboard.hex is not the one for HW version 1 (" +
                                scene->text("root/hw/anyboard.hex") + ")";
        const ToolRun run = scene->run(args, 90s, "work");
        EXPECT_EQ(run.status, 255) << failureText(run, *sim);
        EXPECT_TRUE(run.prints(inBootloader ? why + ", upgrade requested for any HW version."
                                            : "Element 4096 won't be upgraded: " + why + "."))
            << failureText(run, *sim);
        EXPECT_EQ(flashOf(0, any.size()), before) << "not programmed";
        EXPECT_EQ(unit(0).count(QivSim::SW_SET), 0u);
    }

    // From inside the catalogue's folder the same name is the catalogue's file.
    const ToolRun run = scene->run(args, 90s, "root/hw");
    EXPECT_EQ(run.status, 0) << failureText(run, *sim);
    EXPECT_FALSE(run.out.find("is not the one for HW version") != std::string::npos) << run.out;
    EXPECT_EQ(flashOf(0, any.size()), any);
    EXPECT_EQ(flashOf(1, any.size()), any);
}

// Through the tunnel the frame that ends the bootloader is only queued: a
// unit not seen running again has not been upgraded.
TEST_F(ToolRefusals, aStartThatNeverArrivesFailsTheUpgrade) {
    ASSERT_NO_FATAL_FAILURE(startUnits(false));
    const Bytes image = pattern(300, 0x33);
    scene->write("work/v2.hex", intelHex(0, image));
    cores.at(0)->loseLeave(true);

    const ToolRun run = scene->run({"--type=upgrade", "--hw=3", "--id=4096", "--file=v2.hex"}, 120s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("Element 4096 was not seen running its application within 25 s after its start, "
                           "terminating upgrade of this element."))
        << run.out;
    EXPECT_FALSE(run.prints("Element 4096 upgrade SUCCESS")) << run.out;
    EXPECT_EQ(flashOf(0, image.size()), image) << "programmed, but never started";
    EXPECT_FALSE(cores.at(0)->applicationStarted());
}

}  // namespace
