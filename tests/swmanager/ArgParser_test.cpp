/*
 * Feeds command lines to the argument parser and checks what it accepts, what it keeps and what it
 * prints. The fixture prepares an id file, an empty file and a firmware file in a scratch folder;
 * its parse() puts their real paths into the words, runs the parser and captures the console,
 * while stateOf() turns the parser's getters into texts that table rows can name. The id-file
 * helper is one shared instance whose path outlives a parser, so it is cleared before parses that
 * must not see an earlier one. The last two tests need no fixture and call the parameter reader
 * and the hardware name lookup directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/VennarosNamingManager.h"
#include "helpers/QivSWIOHelper.h"
#include "support/TempInstallRoot.h"
#include "swmanager/QivSWManagerArgParser.h"

namespace {

using Qiv::QivSWIOHelper;
using Qiv::QivSWManagerArgParser;
using Words = std::vector<std::string>;

// What a parse left behind, as "key=value" texts.
std::map<std::string, std::string> stateOf(const QivSWManagerArgParser& p) {
    // getData() hands its nine values back through references, so each needs a variable of the
    // exact type first. The rest of the state comes from single getters below.
    QivSWManagerArgParser::OPERATION op{};
    bool forced = false;
    Qiv::ILoggerLevel::Level level{};
    uint16_t hw = 0;
    std::string hwText;
    uint16_t hwVer = 0;
    std::string file;
    uint32_t id = 0;
    uint32_t newId = 0;
    p.getData(op, forced, level, hw, hwText, hwVer, file, id, newId);
    // Joins the parameters as "index:value" with one space between them, so two parameters read
    // "1:9 2:3" and none gives an empty text.
    std::string params;
    for (const auto& [index, value] : p.getParameters()) {
        params += (params.empty() ? "" : " ") + std::to_string(index) + ":" + std::to_string(value);
    }
    // These keys are the names that rows use in their state texts, so a new key must be added here
    // before a row can check it. Numbers are decimal text and switches are "1" or "0". In the rows
    // an id that was not set shows as 65530 and a vendor that was not set as 65535.
    return {{"op", std::to_string(op)},
            {"forced", forced ? "1" : "0"},
            {"level", std::to_string(level)},
            {"hw", std::to_string(hw)},
            {"hwText", hwText},
            {"hwVer", std::to_string(hwVer)},
            {"file", file},
            {"id", std::to_string(id)},
            {"newId", std::to_string(newId)},
            {"vendor", std::to_string(p.getVendor())},
            {"con", std::to_string(p.getConnectionType())},
            {"dev", std::to_string(p.getDeviceType())},
            {"usb", p.getOnlyUsb() ? "1" : "0"},
            {"highRes", p.getHighRes() ? "1" : "0"},
            {"channel", std::to_string(p.getChannelId())},
            {"params", params},
            {"config", p.getConfigPath()}};
}

// Blank lines are kept, but a newline at the very end adds no empty line: "a\n\nb\n" gives "a", ""
// and "b". The count of usage lines further down depends on this.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test gets its own scratch folder and files, but all share the one id-file helper, which is
// why both SetUp() and TearDown() leave its path empty.
class ArgParser : public ::testing::Test {
protected:
    // The empty text means that no main configuration file is written. The folder exists before
    // SetUp() runs and is deleted with its files after TearDown().
    QivTest::TempInstallRoot scratch{""};
    std::string idFile;   // holds 33
    std::string emptyFile;

    void SetUp() override {
        idFile = scratch.path("id.dat").string();
        emptyFile = scratch.path("empty.dat").string();
        scratch.write("empty.dat", "");
        scratch.write("firmware.hex", ":00000001FF\n");
        // The helper's path selects the file that writeIDToFile() writes, so it has to be set
        // first. Clearing it afterwards makes sure that a path seen after a parse was put there by
        // the parser.
        QivSWIOHelper::GetInstance()->path = idFile;
        QivSWIOHelper::GetInstance()->writeIDToFile(33);
        QivSWIOHelper::GetInstance()->path.clear();
    }
    void TearDown() override { QivSWIOHelper::GetInstance()->path.clear(); }

    // Parses the words (after the program name); the console output in out.
    bool parse(QivSWManagerArgParser& parser, Words words, std::string& out) {
        // The words are this call's own copy, so the rows keep their placeholders and can be
        // compared with them later. Fixed names are needed because the scratch folder's name
        // differs from run to run, while the table is built before any folder exists.
        for (std::string& w : words) {
            for (const auto& [name, value] : {std::pair<std::string, std::string>{"ID_FILE", idFile},
                                              {"EMPTY_FILE", emptyFile},
                                              {"HEX_FILE", scratch.path("firmware.hex").string()}}) {
                // The placeholder may stand anywhere in the word, and its first occurrence is
                // replaced: "--config=ID_FILE" becomes "--config=" followed by the real path.
                if (const auto at = w.find(name); at != std::string::npos) w.replace(at, name.size(), value);
            }
        }
        // The parser gets a main()-style list, with the program name in slot 0. The pointers refer
        // to the strings in words, so the replacements above must be finished before they are
        // taken, and words must not change until the parse is over.
        std::vector<const char*> argv{"qiv_sw_manager"};
        for (const std::string& w : words) argv.push_back(w.c_str());
        ::testing::internal::CaptureStdout();
        // The capture surrounds just this call, so out holds what the parser printed and nothing
        // of the test's own messages. It is ended before returning, because the caller's failure
        // reports go to the console too.
        const bool accepted = parser.parse(static_cast<int>(argv.size()), argv.data());
        out = ::testing::internal::GetCapturedStdout();
        return accepted;
    }
};

// One command line with its expected outcome. The lists need not be complete: a state key or
// console line that a row leaves out is simply not checked, and a refused parse can still have its
// state checked.
struct Case {
    // Shown by SCOPED_TRACE with each failure, so it is what tells the rows apart in a report.
    const char* what;
    Words args;
    bool accepted;
    std::vector<std::string> state;    // "key=value" that must hold afterwards
    std::vector<std::string> printed;  // console lines, in this order
    // Texts that may not occur anywhere in the output, not even inside a longer line. The default
    // lets most rows leave it out.
    std::vector<std::string> notPrinted = {};
};

// Must stay above the table: its rows append to this text while they are built, and objects of one
// source file are initialized in the order of their definitions. Some of the table's numbers come
// from cutting a value to its field's width: id 4294967296 is 2^32, whose low 32 bits are 0, and
// channel 300 keeps its low 8 bits, 300 - 256 = 44. In "--file=a--id=3" both options take
// "a--id=3" as their value, which names no file and gives no number, so the id stays 65530.
const std::string kError = "Something went wrong during arguments parsing: ";

// The option quirks: substring tests, conversions, order and the checks per operation.
const Case kCases[] = {
    {"a hardware name sets the vendor; no file means the catalogue's",
     {"--type=upgrade", "--hw=_orvel"},
     true,
     {"op=1", "hw=3", "hwText=_orvel", "vendor=1", "file=auto"},
     {"No --file argument has been given, default file path will be used.", "TYPE:            upgrade",
      "VENDOR:          1", "HW_TYPE:         _orvel", "HW_VERSION:      1", "FILE:            auto",
      "DEVICE:          ", "DEBUG:           3", "FORCED:          0"}},
    {"a hardware number sets no vendor", {"--type=upgrade", "--hw=3"}, false, {"hw=3", "vendor=65535"},
     {kError + "Wrong VENDOR ID / Or no VENDOR id has been set.", "Please refer to application usage: ",
      "Zorv command line tool."}},
    {"a switch counts wherever it stands (before)", {"--forced", "--type=upgrade", "--hw=_orvel"}, true,
     {"forced=1"}, {"FORCED:          1"}},
    {"a switch counts wherever it stands (after)", {"--type=upgrade", "--hw=_orvel", "--forced"}, true,
     {"forced=1"}, {}},
    {"a switch inside another word", {"--type=check_unit", "x--forcedy--only_usb"}, true, {"forced=1", "usb=1"}, {}},
    {"id 0 leaves no id", {"--type=check_unit", "--id=0"}, true, {"id=65530"}, {}},
    {"a negative id leaves no id", {"--type=check_unit", "--id=-5"}, true, {"id=65530"}, {}},
    {"an id keeps its low 32 bits", {"--type=check_unit", "--id=4294967296"}, true, {"id=0"}, {}},
    {"trailing text after an id is ignored", {"--type=check_unit", "--id=7x"}, true, {"id=7"}, {}},
    {"a log level above 6 is ignored", {"--type=check_unit", "--debug=7"}, true, {"level=3"}, {}},
    {"a negative log level is ignored", {"--type=check_unit", "--debug=-1"}, true, {"level=3"}, {}},
    {"log level 0 is taken, with a warning for upgrades", {"--type=upgrade", "--hw=_orvel", "--debug=0"}, true,
     {"level=0"}, {"Did you really mean to disable all logging?", "DEBUG:           0"}},
    {"a later value of a parameter replaces the earlier",
     {"--type=hw_config", "--id=3", "--param=1,5", "--param=1,9", "--param=2, 3"}, true, {"params=1:9 2:3"}, {}},
    {"a parameter without the comma is dropped", {"--type=hw_config", "--id=3", "--param=1;5", "--param=5,"}, false,
     {"params="}, {kError + "No parameters to set for HW CONFIG."}},
    {"init: the file's id first, then --id= is refused", {"--type=init", "--config=ID_FILE", "--id=9"}, true,
     {"id=33", "config=ID_FILE", "con=2"},
     {"ID from database, value: 33",
      "ID is already set by parameter --config, ID will be taken from FILE, not ID parameter."}},
    {"init: --id= first, then the file is not read", {"--type=init", "--id=9", "--config=ID_FILE"}, true,
     {"id=9", "config="}, {"ID is already set by parameter --id, reading from file won't be performed."},
     {"ID from database, value: 33"}},
    {"init: both before --type=, --id= first all the same", {"--id=9", "--config=ID_FILE", "--type=init"}, true,
     {"id=9", "config="}, {"ID is already set by parameter --id, reading from file won't be performed."},
     {"ID from database, value: 33"}},
    {"init: the file named before --type= is read",
     {"--config=ID_FILE", "--type=init", "--con=zorv", "--vendor=1", "--hw=3", "--forced"}, true,
     {"op=4", "id=33", "config=ID_FILE", "con=2"}, {"ID from database, value: 33", "CONNECTION:      ZORV"}},
    {"init_id: the file named before --type= is read", {"--config=ID_FILE", "--type=init_id"}, true,
     {"op=7", "id=33", "config=ID_FILE"}, {"ID from database, value: 33"}},
    {"change_id: a --new_id= before --config= gives way to the file",
     {"--type=change_id", "--id=3", "--new_id=4", "--config=ID_FILE"}, true, {"id=3", "newId=33"},
     {"ID from database, value: 33",
      "ID is already set by parameter --config, ID will be taken from FILE, not NEW ID parameter.",
      "ELEMENT ID:      3", "ELEMENT NEW ID:      33", "CONFIG:          ID_FILE"}},
    {"change_id: the file named before --type= is read", {"--config=ID_FILE", "--id=3", "--type=change_id"}, true,
     {"id=3", "newId=33"}, {"ID from database, value: 33"}},
    {"change_id: an id file that cannot be read ends the parse, named before --type= too",
     {"--config=EMPTY_FILE", "--type=change_id", "--id=3"}, false, {},
     {"Something went wrong during argument parsing: Problem getting ID from file: FILE with ID is EMPTY!"}},
    {"list_id keeps the path and reads nothing", {"--config=ID_FILE", "--type=list_id"}, true,
     {"config=ID_FILE", "id=65530"}, {}, {"ID from database, value: 33"}},
    {"change_id: a --new_id= after --config= is refused",
     {"--type=change_id", "--id=3", "--config=ID_FILE", "--new_id=4"}, true, {"newId=33"},
     {"ID is already set by parameter --config, ID will be taken from FILE, not NEW ID parameter."}},
    {"change_id: an id file that cannot be read ends the parse",
     {"--type=change_id", "--id=3", "--config=EMPTY_FILE"}, false, {},
     {"Something went wrong during argument parsing: Problem getting ID from file: FILE with ID is EMPTY!"}},
    {"a missing file is refused, never replaced by the catalogue's",
     {"--type=upgrade", "--hw=_orvel", "--file=nothere.hex"}, false, {"file="},
     {"File doesn't exist. Requested file: nothere.hex", kError + "Requested file can't be read: nothere.hex"},
     {"No --file argument has been given, default file path will be used."}},
    {"a missing file for init is refused too", {"--type=init", "--vendor=1", "--id=4", "--file=nothere.hex"}, false,
     {}, {kError + "Requested file can't be read: nothere.hex"}},
    {"a later readable file replaces a missing one",
     {"--type=upgrade", "--hw=_orvel", "--file=nothere.hex", "--file=HEX_FILE"}, true, {"file=HEX_FILE"}, {}},
    {"an existing file is taken", {"--type=upgrade", "--hw=_orvel", "--file=HEX_FILE"}, true, {"file=HEX_FILE"}, {}},
    {"a missing id file is not kept", {"--type=list_id", "--config=nothere.dat"}, true, {"config="},
     {"File doesn't exist. Requested file: nothere.dat"}},
    {"help with hw_config: accepted as no operation", {"--type=hw_config", "--help"}, true, {"op=0"},
     {"    --type=hw_config"}},
    {"help with set_param: accepted as no operation", {"--type=set_param", "--help", "--id=5"}, true, {"op=0"},
     {"    --type=set_param"}},
    {"help with restart is ignored", {"--type=restart", "--help"}, false, {"op=13"},
     {"TYPE:            restart", kError + "Wrong ELEMENT ID for INIT ID or RESTART_UNIT operation."}},
    {"check_unit needs nothing and prints no summary", {"--type=check_unit"}, true, {"op=12"}, {},
     {"TYPE:            check_unit"}},
    {"print_devs prints no summary", {"--type=print_devs"}, true, {"op=10"}, {}, {"TYPE:            print_devs"}},
    {"a name in any letter case", {"--type=upgrade", "--hw=VxObRelComp"}, true, {"hw=12", "vendor=1"}, {}},
    {"the first name that matches", {"--type=upgrade", "--hw=vardoadat"}, true, {"hw=23", "vendor=1"}, {}},
    {"an unknown name", {"--type=upgrade", "--hw=nosuchunit", "--vendor=1"}, false, {"hw=0", "hwText=nosuchunit"},
     {kError + "HW_TYPE (--hw) not supported or hasn't been set."}},
    {"a later vendor replaces the name's", {"--type=upgrade", "--hw=_orvel", "--vendor=7"}, true, {"vendor=7"}, {}},
    {"a later name replaces the vendor", {"--type=upgrade", "--vendor=7", "--hw=_orvel"}, true, {"vendor=1"}, {}},
    {"an unreadable vendor is none", {"--type=upgrade", "--hw=3", "--vendor=x"}, false, {"vendor=65535"}, {}},
    {"channel 0 stays", {"--type=check_unit", "--channel_id=0"}, true, {"channel=0"}, {}},
    {"a channel keeps its low 8 bits", {"--type=check_unit", "--channel_id=300"}, true, {"channel=44"}, {}},
    {"channel 256 is 0", {"--type=check_unit", "--channel_id=256"}, true, {"channel=0"}, {}},
    {"hardware version 0 leaves 1", {"--type=check_unit", "--hw_ver=0"}, true, {"hwVer=1"}, {}},
    {"--hw_ver= does not fire --hw=", {"--type=check_unit", "--hw_ver=2"}, true, {"hwVer=2", "hw=0"}, {}},
    {"--channel_id= and --new_id= do not fire --id=", {"--type=check_unit", "--channel_id=3", "--new_id=4"}, true,
     {"id=65530", "channel=3", "newId=4"}, {}},
    {"one argument fires two options, both read the whole value", {"--type=check_unit", "--file=a--id=3"}, true,
     {"id=65530", "file="}, {"File doesn't exist. Requested file: a--id=3"}},
    {"the connection type is compared exactly", {"--type=init", "--vendor=1", "--id=4", "--con=ZORV"}, true,
     {"con=1"}, {"CONNECTION:      DFU"}},
    {"the connection type by name", {"--type=init", "--vendor=1", "--id=4", "--con=zorv"}, true, {"con=2"},
     {"CONNECTION:      ZORV"}},
    {"init without an id", {"--type=init", "--vendor=1", "--hw=3"}, false, {},
     {"INIT - NO ID has been specified. ", kError + "Wrong ID / Or no id has been set."}},
    {"init without id and vendor", {"--type=init", "--hw=3"}, false, {},
     {kError + "Wrong VENDOR ID / Or no VENDOR id has been set."}},
    {"change_id without a new id", {"--type=change_id", "--id=3"}, false, {},
     {"CHANGE - NO NEW ID has been specified. ", kError + "Either ID or New ID has not been defined."}},
    {"change_id without an id", {"--type=change_id", "--new_id=3"}, false, {},
     {"CHANGE - NO ID has been specified. ", kError + "Either ID or New ID has not been defined."}},
    {"set_id needs a hardware type only", {"--type=set_id", "--hw=3"}, true, {"op=6", "id=65530"}, {}},
    {"set_param without parameters", {"--type=set_param", "--id=3003"}, false, {},
     {kError + "No parameters to set."}},
    {"start_boot without an id", {"--type=start_boot"}, false, {}, {kError + "Wrong ID / Or no id has been set."}},
    {"device names are compared exactly", {"--type=check_unit", "--dev=ATSAM3X8C"}, true, {"dev=0"}, {}},
    {"a known device name", {"--type=check_unit", "--dev=atsam3x8c"}, true, {"dev=2"}, {}},
    {"operation names are compared exactly", {"--type=Check_unit"}, false, {"op=0"},
     {kError + "Operation type unknown."}},
    {"the id-file commands are no operations here", {"--type=get_id", "--config=ID_FILE"}, false, {"op=0"},
     {kError + "Operation type unknown."}},
    {"no arguments", {}, false, {"op=0"}, {kError + "Operation type unknown.", "Please refer to application usage: "}},
};

// Runs every row with a new parser and checks the result, the state, the printed lines and the
// unwanted texts in turn. The checks are EXPECTs, so one bad row does not hide the ones after it.
TEST_F(ArgParser, OptionQuirks) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // An earlier row with an id file may have left its path in the shared helper, and this row
        // must not start with it.
        QivSWIOHelper::GetInstance()->path.clear();
        QivSWManagerArgParser parser;
        std::string out;
        EXPECT_EQ(parse(parser, c.args, out), c.accepted) << out;
        const auto state = stateOf(parser);
        // Copied, since the placeholder in the value is resolved for the comparison.
        for (std::string want : c.state) {
            // Splits at the first "=", so the value may be empty or hold any text: "params=1:9
            // 2:3" gives the key "params" and the value "1:9 2:3".
            const std::size_t eq = want.find('=');
            std::string value = want.substr(eq + 1);
            // Here the placeholder has to be the whole value, unlike in the arguments and the
            // printed lines, where it may be part of a longer text.
            if (value == "ID_FILE") value = idFile;
            if (value == "HEX_FILE") value = scratch.path("firmware.hex").string();
            // at() throws on a key that stateOf() does not supply, so a misspelt key fails the
            // test instead of passing unnoticed.
            EXPECT_EQ(state.at(want.substr(0, eq)), value) << want;
        }
        const auto lines = linesOf(out);
        // The search only moves forward. Each wanted line must equal a whole console line,
        // trailing spaces included, and other lines may stand between two wanted ones. A line that
        // was matched is used up, so a text wanted twice has to be printed twice. Once a line is
        // not found, the position stays past the end and the row's remaining lines are reported as
        // well; the first report is the one to look at.
        std::size_t at = 0;
        for (std::string want : c.printed) {
            // 7 is the length of "ID_FILE".
            if (const auto p = want.find("ID_FILE"); p != std::string::npos) want.replace(p, 7, idFile);
            while (at < lines.size() && lines[at] != want) ++at;
            EXPECT_LT(at, lines.size()) << "missing or out of order: \"" << want << "\"\n" << out;
            ++at;
        }
        // Looks in the whole output rather than line by line, so part of a line is enough to fail.
        for (const std::string& unwanted : c.notPrinted) {
            EXPECT_EQ(out.find(unwanted), std::string::npos) << unwanted;
        }
    }
}

// The id file is read once every option is known: where "--type=" stands
// changes nothing. For init and init_id the first of "--id=" and "--config="
// wins (an id given first keeps the file unread and its path unkept); for
// change_id the file's id wins over "--new_id=" in either order.
TEST_F(ArgParser, TheIdFileIsReadWhateverTheOrderOfTheOptions) {
    // What one order of the words must lead to. fileRead also decides whether the path is kept and
    // which console notice is expected.
    struct Expected {
        std::string id;
        std::string newId;
        bool fileRead;
    };
    // The words are listed in one order here, but the loop below tries them all. In sets without
    // "--id=9" the second expectation stays empty and is not used.
    struct {
        Words args;
        Expected configFirst;
        // When "--id=9" comes before "--config=" (sets with it only).
        Expected idFirst;
    } const sets[] = {
        {{"--type=init", "--config=ID_FILE", "--con=zorv", "--vendor=1", "--hw=3"}, {"33", "65530", true}, {}},
        {{"--type=init", "--config=ID_FILE", "--id=9", "--vendor=1"}, {"33", "65530", true}, {"9", "65530", false}},
        {{"--type=init_id", "--config=ID_FILE", "--id=9"}, {"33", "65530", true}, {"9", "65530", false}},
        {{"--type=change_id", "--config=ID_FILE", "--id=3"}, {"3", "33", true}, {}},
        {{"--type=change_id", "--config=ID_FILE", "--id=3", "--new_id=4"}, {"3", "33", true}, {}},
    };
    for (const auto& set : sets) {
        Words args = set.args;
        // next_permutation goes on from the order it is given and stops after the last one, so
        // only a sorted start covers all of them. The words within a set differ, so five give 120
        // orders, and the five sets together 120 + 24 + 6 + 6 + 24 = 180 parses.
        std::sort(args.begin(), args.end());
        do {
            std::string order;
            for (const std::string& a : args) order += a + " ";
            SCOPED_TRACE(order);
            // Only this exact word counts. The change_id sets use "--id=3", which names the
            // element to change and does not compete with the file.
            const auto id = std::find(args.begin(), args.end(), "--id=9");
            const auto config = std::find(args.begin(), args.end(), "--config=ID_FILE");
            // A word that is not in the set is found at end(), which is never before "--config=",
            // so such sets use configFirst in every order.
            const Expected& want = id < config ? set.idFirst : set.configFirst;
            // Needed for each order: the check of the helper's path below would otherwise see the
            // path left by the order before.
            QivSWIOHelper::GetInstance()->path.clear();
            QivSWManagerArgParser parser;
            std::string out;
            // Ends the whole test at the first refused order, as the state of a refused parse
            // would say nothing about which id wins.
            ASSERT_TRUE(parse(parser, args, out)) << out;
            const auto state = stateOf(parser);
            EXPECT_EQ(state.at("id"), want.id) << out;
            EXPECT_EQ(state.at("newId"), want.newId) << out;
            // The path is kept exactly when the file was read, both in the parser and, on the next
            // line, in the shared helper.
            EXPECT_EQ(state.at("config"), want.fileRead ? idFile : "");
            EXPECT_EQ(QivSWIOHelper::GetInstance()->path, want.fileRead ? idFile : "");
            // The notice with the file's id has to appear when the file is read and be absent when
            // it is not, so a file that is read and then overruled fails too.
            EXPECT_EQ(out.find("ID from database, value: 33\n") != std::string::npos, want.fileRead) << out;
            // An id given first must also be announced as the reason why the file stays unread.
            if (!want.fileRead) {
                EXPECT_NE(out.find("ID is already set by parameter --id, reading from file won't be performed.\n"),
                          std::string::npos)
                    << out;
            }
        } while (std::next_permutation(args.begin(), args.end()));
    }
}

// list_id takes no id from the file during the parse, as its row in the table shows, but the path
// has to reach the shared helper as well as the parser. SetUp() left the helper's path empty, so a
// match here can only come from this parse.
TEST_F(ArgParser, ReadingAnIdFileSetsThePathForTheIdFileOperations) {
    QivSWManagerArgParser parser;
    std::string out;
    ASSERT_TRUE(parse(parser, {"--type=list_id", "--config=ID_FILE"}, out));
    EXPECT_EQ(QivSWIOHelper::GetInstance()->path, idFile);
    EXPECT_EQ(parser.getConfigPath(), idFile);
}

// A restart without an id serves as the refusal.
TEST_F(ArgParser, EveryRefusalEndsWithTheWholeUsage) {
    QivSWManagerArgParser parser;
    std::string out;
    ASSERT_FALSE(parse(parser, {"--type=restart"}, out));
    const auto lines = linesOf(out);
    const auto first = std::find(lines.begin(), lines.end(), "Please refer to application usage: ");
    // Has to stop the test when the heading is missing, because the count below would then start
    // from end().
    ASSERT_NE(first, lines.end());
    // Counts the lines after the heading, blank ones included; the 1 taken off is the heading
    // itself. Adding or removing a usage line, or printing anything after the usage, changes this
    // number.
    EXPECT_EQ(lines.end() - first - 1, 87) << out;
}

// The rows fix these rules: spaces around either number are allowed, and text after a second comma
// is ignored, so "1,2,3" gives 1 and 2. Both numbers must be present. 4294967295 is the largest
// index that fits in 32 bits; one more is refused, not cut to its low bits as an id on the command
// line is.
TEST(ParamText, IndexCommaValue) {
    struct {
        const char* text;
        bool ok;
        uint32_t index, value;
    } cases[] = {{"0,10", true, 0, 10},        {" 7 , 8", true, 7, 8},   {"1,2,3", true, 1, 2},
                 {"4294967295,1", true, 4294967295u, 1},                 {"0;10", false, 0, 0},
                 {"5,", false, 0, 0},          {",5", false, 0, 0},      {"", false, 0, 0},
                 {"4294967296,1", false, 0, 0}, {"a,1", false, 0, 0}};
    for (const auto& c : cases) {
        uint32_t index = 0;
        uint32_t value = 0;
        EXPECT_EQ(QivSWManagerArgParser::parseParam(c.text, index, value), c.ok) << c.text;
        // For a refused text only the return value counts; what the two outputs then hold is left
        // open.
        if (c.ok) {
            EXPECT_EQ(index, c.index) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// Lists the accepted spellings of each hardware type and tries them as written and in capitals. A
// new spelling in the lookup needs an entry here to be covered.
TEST(HardwareNames, EveryNameInAnyCaseGivesItsType) {
    const std::vector<std::pair<uint16_t, Words>> table = {
        {3, {"_orvel", "orvel"}},
        {5, {"_pesk", "pesk"}},
        {2, {"_selmic", "selmic"}},
        {9, {"_drovan", "drovan"}},
        {1, {"_vardo", "vardo"}},
        {21, {"_vardoUSB", "vardoUSB"}},
        {22, {"_vardoDANTE", "vardoDANTE"}},
        {23, {"_vardoADAT", "vardoADAT"}},
        {8, {"_lunth_adat", "lunth_adat"}},
        {11, {"rulvex", "ulvex"}},
        {20, {"rmirrbox", "mirrbox"}},
        {12, {"vxObrel Compressor", "vxobrel_compressor", "vxobrelcompressor", "vxobrelcomp", "vxobrel_comp"}},
        {16, {"vxSiltraEQ", "vxsiltraeq", "vxsiltra_eq"}},
        {19, {"vxSiltraComp", "vxsiltracomp", "vxsiltra_comp"}},
        {13, {"_yeln", "yeln"}},
        {14, {"_trisk", "trisk"}},
        {15, {"vx61"}},
        {17, {"vx68"}},
        {18, {"_bemmo", "bemmo"}},
    };
    auto upper = [](std::string s) {
        // toupper() is defined only for values an unsigned char can hold (and EOF), hence the cast
        // from a char that may be negative. Digits and underscores come back unchanged, so "vx61"
        // becomes "VX61".
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& [type, names] : table) {
        for (const std::string& name : names) {
            EXPECT_EQ(VennarosNamingManager::getHWType(name), type) << name;
            EXPECT_EQ(VennarosNamingManager::getHWType(upper(name)), type) << name;
        }
    }
    // The lookup answers 0 for a name it does not know. It compares whole names: a trailing space,
    // an added underscore, a shortened name or a second space between two words is enough to miss.
    // "3" is unknown here as well, although "--hw=3" is accepted on the command line, so plain
    // numbers are not resolved by this lookup.
    for (const char* unknown : {"", "orvel ", "_orvel_", "vx6", "VARDO USB", "3", "vxobrel  compressor"}) {
        EXPECT_EQ(VennarosNamingManager::getHWType(unknown), 0) << unknown;
    }
}

}  // namespace
