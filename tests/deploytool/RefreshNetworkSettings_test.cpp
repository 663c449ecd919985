/*
 * Runs the deploy tool with --refresh-network-settings against a scratch installation and checks
 * its output and the configuration files it leaves. Each row supplies the network settings of a
 * main file and, optionally, a user file. The tool runs once to apply the refresh and once more to
 * show that the result is stable. Expected output is compared line by line, so both the wording
 * and the order of the messages count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeployScene.h"

namespace {

using QivTest::DeployScene;
using QivTest::ToolRun;
using Words = std::vector<std::string>;

// These texts are compared as whole lines with what the tool prints, so a change of wording in the
// tool needs the same change here.
const std::string kStart =
    "This options refreshes NETWORK settings settings - explicitly changes some user settings for better performance.";
const std::string kSafeRefresh =
    "User didn't change those settings - it is safe to update: \"network/udp-discovery-refresh\"";
const std::string kSafeTimeout =
    "User didn't change those settings - it is safe to update: \"network/udp-discovery-timeout\"";
const std::string kOld = "Value from release < 7.0 detected, it will be changed.";
const std::string kNewRefresh = "New value for: \"network/udp-discovery-refresh\" : 1000";
const std::string kNewTimeout = "New value for: \"network/udp-discovery-timeout\" : 200";

// An empty argument still gives a network element, just one without settings. The result also
// serves as the expected content of the main file, so it has to be the same for equal input.
std::string configFile(const std::string& network) {
    return "<qiv-config>\n\t<logs>\n\t\t<level>5</level>\n\t</logs>\n\t<network>\n" + network +
           "\t</network>\n</qiv-config>\n";
}

std::string element(const std::string& name, const std::string& value) {
    return "\t\t<" + name + ">" + value + "</" + name + ">\n";
}

// The text of a network setting in a configuration file; "-" when absent.
std::string settingIn(const std::string& file, const std::string& name) {
    // The text lies between the two tags. For a refresh of 1000 the opening tag is 23 characters
    // long and the closing tag starts 27 after the match, which leaves 27 - 23 = 4 characters.
    const std::string open = "<" + name + ">";
    const std::size_t start = file.find(open);
    if (start == std::string::npos) return "-";
    const std::size_t end = file.find("</" + name + ">", start);
    return file.substr(start + open.size(), end - start - open.size());
}

TEST(RefreshNetworkSettings, ChangesOnlyOlderReleaseValuesTheUserKept) {
    // A "safe to update" line is expected for each key the user file lacks, and a change only
    // where the value in effect is an older one. The keys differ when neither file has them:
    // refresh is treated as old and set to 1000, while timeout stays absent ("-"). In the last row
    // nothing is changed, yet the user file afterwards holds the main file's 1000 and 200.
    struct Case {
        const char* name;
        std::string main;  // network settings of the main file
        std::string user;  // of the user file; no file when empty
        Words lines;
        const char* refresh;  // in the user file afterwards
        const char* timeout;
    } const cases[] = {
        {"neither file holds the keys", "", "", {kStart, kSafeRefresh, kOld, kNewRefresh, kSafeTimeout}, "1000", "-"},
        {"older release values in the main file",
         element("udp-discovery-refresh", "3000") + element("udp-discovery-timeout", "500"), "",
         {kStart, kSafeRefresh, kOld, kNewRefresh, kSafeTimeout, kOld, kNewTimeout}, "1000", "200"},
        {"user chose the refresh", "", element("udp-discovery-refresh", "2000"), {kStart, kSafeTimeout}, "2000", "-"},
        {"user chose the older timeout", "", element("udp-discovery-timeout", "500"),
         {kStart, kSafeRefresh, kOld, kNewRefresh}, "1000", "500"},
        {"newer values everywhere",
         element("udp-discovery-refresh", "1000") + element("udp-discovery-timeout", "200"), "",
         {kStart, kSafeRefresh, kSafeTimeout}, "1000", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployScene scene;
        scene.write("root/config/qivconfig.xml", configFile(c.main));
        // Without this file the tool has to create it, since the settings are read back from the
        // user file in every row.
        if (!c.user.empty()) scene.write("root/config/qivconfig_user.xml", configFile(c.user));

        const ToolRun run = scene.run({"--refresh-network-settings"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.lines(), c.lines);
        const std::string user = scene.read("root/config/qivconfig_user.xml");
        EXPECT_EQ(settingIn(user, "udp-discovery-refresh"), c.refresh);
        EXPECT_EQ(settingIn(user, "udp-discovery-timeout"), c.timeout);
        // The main file is never written.
        EXPECT_EQ(scene.read("root/config/qivconfig.xml"), configFile(c.main));

        // A second run finds the user's new values and leaves them.
        const ToolRun again = scene.run({"--refresh-network-settings"});
        // Only the status and the file are compared here; the text in user was read before this
        // run, so equality means the second run altered nothing.
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(scene.read("root/config/qivconfig_user.xml"), user);
    }
}

}  // namespace
