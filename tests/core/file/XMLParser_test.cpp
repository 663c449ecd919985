/*
 * Checks the XML configuration store on two levels: XMLParser, which keeps a cache from element
 * path to text, and ParserRapidXML, which reads and rewrites the file beneath it. Tests write a
 * file, build a parser on it, and compare return values, cache contents and the exact bytes on
 * disk. A recurring point is which calls refresh the cache and which leave it stale until reload.
 * Refused or failed writes are checked through the inode as well as the content, so that a
 * needless replacement shows up. The last tests cover links, FIFOs, logging, number ranges and two
 * processes' worth of writers working on one file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include "core/LoggerQiv.h"
#include "core/file/XMLParser.h"
#include "core/file/rapidxml/ParserRapidXML.h"
#include "support/FreshRoot.h"
#include "support/OtherUser.h"

namespace {

using Qiv::ParserRapidXML;
using Qiv::XMLParser;
using Cache = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// What a missing or zero-length file is filled with, both closing newlines included.
const std::string kDefaultContent = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<qiv-config/>\n\n";
// Already in the form the writer produces: tabs, no declaration, and a blank line at the end.
// After a write, the only difference from this text is therefore the change itself.
const std::string kLogsLevel4 = "<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t</logs>\n</qiv-config>\n\n";

// lstat describes the name itself and does not follow a link, so an inode or mode taken here
// belongs to the entry that a write could replace.
struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Keeps the XML files in a subfolder named xml, so that a test can rename or delete that folder
// under a living parser while the root around it remains.
class XmlFileTest : public ::testing::Test {
protected:
    QivTest::TempInstallRoot dir{""};

    std::string path(const std::string& name) const { return dir.path("xml/" + name).string(); }
    void write(const std::string& name, const std::string& content) { dir.write("xml/" + name, content); }
    std::string read(const std::string& name) const { return dir.read("xml/" + name); }

    // For tests that need the lower level directly, without the cache that XMLParser adds.
    ParserRapidXML parserOn(const std::string& name) {
        ParserRapidXML parser;
        parser.initialize_from_file(path(name));
        return parser;
    }

    // The file is exactly as it was: same bytes, not even replaced.
    void expectUntouched(const std::string& name, const std::string& content, ino_t inode) {
        // Two checks for two ways of writing: changing the file in place alters the bytes, and
        // replacing it by a new file alters the inode even if the bytes are equal. The caller must
        // take the inode after its own last write and before the call under test.
        EXPECT_EQ(read(name), content);
        EXPECT_EQ(statOf(path(name)).st_ino, inode) << "the file was rewritten";
    }
};

// The constructor itself does the work: creating the parser is enough to give a missing or empty
// file its content.
TEST_F(XmlFileTest, MissingOrEmptyFileGetsDefaultContent) {
    fs::create_directories(dir.path("xml"));
    XMLParser created(path("new.xml"));
    EXPECT_EQ(read("new.xml"), kDefaultContent);
    EXPECT_EQ(kDefaultContent.size(), 54u);
    // The mask 0222 selects the write bits of owner, group and others, and all three must be set
    // on a file created this way.
    EXPECT_EQ(statOf(path("new.xml")).st_mode & 0222, 0222u);
    EXPECT_EQ(created.getCache(), (Cache{{"", ""}})) << "an empty root yields the empty path";

    // A second parser finds content already there and must leave the file alone.
    const ino_t inode = statOf(path("new.xml")).st_ino;
    XMLParser again(path("new.xml"));
    expectUntouched("new.xml", kDefaultContent, inode);

    write("empty.xml", "");
    XMLParser fromEmpty(path("empty.xml"));
    EXPECT_EQ(read("empty.xml"), kDefaultContent);

    // Blanks are content: left alone, and with no root there is nothing to read or write.
    write("blank.xml", "  \n");
    const ino_t blankInode = statOf(path("blank.xml")).st_ino;
    XMLParser blank(path("blank.xml"));
    EXPECT_TRUE(blank.getCache().empty());
    EXPECT_FALSE(blank.setStringValue("/qiv-config/a", "1"));
    expectUntouched("blank.xml", "  \n", blankInode);
}

// Default content is for plain files. For a link, the target must neither come into being nor
// change.
TEST_F(XmlFileTest, NeverCreatesThroughALink) {
    fs::create_directories(dir.path("xml"));
    // The target does not exist, so opening the link for creation would make elsewhere.xml outside
    // the xml folder.
    fs::create_symlink(dir.path("elsewhere.xml"), path("dangling.xml"));
    XMLParser dangling(path("dangling.xml"));
    EXPECT_FALSE(fs::exists(dir.path("elsewhere.xml")));

    // A linked empty file is neither given content nor made writable for all.
    write("target.xml", "");
    ::chmod(path("target.xml").c_str(), 0600);
    // The target was set to 0600 beforehand, so write bits added through the link would be visible
    // in its mode.
    fs::create_symlink(path("target.xml"), path("linked.xml"));
    XMLParser linked(path("linked.xml"));
    EXPECT_EQ(read("target.xml"), "");
    EXPECT_EQ(statOf(path("target.xml")).st_mode & 0777, 0600u);
}

// The cache maps a path to the text of the element there. These cases fix how paths are built,
// including the less obvious ones for empty elements and attributes.
TEST_F(XmlFileTest, CacheHoldsEveryElementPathOnce) {
    struct Case {
        const char* content;
        Cache expected;
    };
    // In the attribute case the path of b is built from r, then a with its attributes as steps of
    // their own, x=1 and y=z, then b. The q=7 of b itself is left out, giving /r/a/x=1/y=z/b. An
    // empty root stands for its parent, which is the empty path.
    const Case cases[] = {
        {"<qiv-config><logs><level>4</level></logs></qiv-config>", {{"/qiv-config/logs/level", "4"}}},
        // An empty element stands for its parent, with an empty text.
        {"<qiv-config><network><endpoint/><port>9020</port></network></qiv-config>",
         {{"/qiv-config/network", ""}, {"/qiv-config/network/port", "9020"}}},
        // The first of two equal paths wins.
        {"<qiv-config><a>1</a><a>2</a></qiv-config>", {{"/qiv-config/a", "1"}}},
        // Ancestors' attributes are part of the path, an element's own are not.
        {"<r><a x=\"1\" y=\"z\"><b q=\"7\">t</b></a></r>", {{"/r/a/x=1/y=z/b", "t"}}},
        // Text keeps its blanks and has its references translated; CDATA counts as text.
        {"<r><a> 1 &amp; 2 </a><b><![CDATA[<x>]]></b></r>", {{"/r/a", " 1 & 2 "}, {"/r/b", "<x>"}}},
        {"<?xml version=\"1.0\"?><!-- c --><r/>", {{"", ""}}},
    };
    for (const auto& c : cases) {
        // The same name is overwritten in each round, and a new parser starts with a cache built
        // from that content alone.
        write("c.xml", c.content);
        XMLParser parser(path("c.xml"));
        EXPECT_EQ(parser.getCache(), c.expected) << c.content;
    }
}

// The last argument of the getters chooses the source: false asks the cache, true reads the file.
// The second half of the test edits the file behind the parser to show where the two differ.
TEST_F(XmlFileTest, ReadsFromCacheOrFile) {
    write("c.xml", "<qiv-config><logs><level>4</level><n>12abc</n><t>abc</t></logs>"
                   "<network><endpoint/></network></qiv-config>");
    XMLParser parser(path("c.xml"));
    // A visible old value, so that a call which clears or sets the text can be told from one that
    // leaves it alone.
    std::string text = "previous";
    EXPECT_TRUE(parser.getStringValue("/qiv-config/logs/level", text, false));
    EXPECT_EQ(text, "4");
    EXPECT_TRUE(parser.getStringValue("/qiv-config/logs/level", text, true));
    EXPECT_EQ(text, "4");

    // An empty element: not cached, but found in the file.
    EXPECT_FALSE(parser.getStringValue("/qiv-config/network/endpoint", text, false));
    EXPECT_EQ(text, "");
    text = "previous";
    EXPECT_TRUE(parser.getStringValue("/qiv-config/network/endpoint", text, true));
    EXPECT_EQ(text, "");

    // Besides unknown names, the root alone and the empty path count as missing. Each failed read
    // also clears the output text.
    for (const char* missing : {"/qiv-config/logs/nothing", "/qiv-config", "/other/logs", ""}) {
        text = "previous";
        EXPECT_FALSE(parser.getStringValue(missing, text, true)) << missing;
        EXPECT_EQ(text, "") << missing;
        EXPECT_FALSE(parser.getParserValue(missing, text)) << missing;
    }

    // Text converts as atoi would do it: "12abc" gives 12, and "abc" gives 0 with a true result,
    // because the element exists. For a missing element the result is false and the number keeps
    // its old value, here -1.
    int number = -1;
    EXPECT_TRUE(parser.getNumericValue("/qiv-config/logs/n", number, false));
    EXPECT_EQ(number, 12);
    EXPECT_TRUE(parser.getNumericValue("/qiv-config/logs/t", number, true));
    EXPECT_EQ(number, 0);
    number = -1;
    EXPECT_FALSE(parser.getNumericValue("/qiv-config/logs/none", number, true));
    EXPECT_EQ(number, -1);

    // An edit of the file shows in a read from the file, which refreshes the cache.
    write("c.xml", "<qiv-config><logs><level>5</level></logs></qiv-config>");
    // The cache still says 4 although the file now says 5.
    EXPECT_TRUE(parser.getStringValue("/qiv-config/logs/level", text, false));
    EXPECT_EQ(text, "4");
    EXPECT_TRUE(parser.getParserValue("/qiv-config/logs/level", text));
    EXPECT_EQ(text, "5");
    EXPECT_TRUE(parser.getStringValue("/qiv-config/logs/level", text, false));
    EXPECT_EQ(text, "4") << "the parser value alone leaves the cache";
    // Reading from the file through getStringValue stores the result, so the cached read that
    // follows sees 5. getParserValue above read the same 5 without storing it.
    EXPECT_TRUE(parser.getStringValue("/qiv-config/logs/level", text, true));
    EXPECT_TRUE(parser.getStringValue("/qiv-config/logs/level", text, false));
    EXPECT_EQ(text, "5");
    EXPECT_TRUE(parser.getCachedValue("/qiv-config/logs/t", text)) << "other entries stay until a rebuild";
    parser.reload();
    EXPECT_FALSE(parser.getCachedValue("/qiv-config/logs/t", text));
}

// Each case starts from the same file and compares the whole rewritten text, so an unwanted change
// elsewhere in the document would also fail.
TEST_F(XmlFileTest, SetValueCreatesMissingElementsAndRewritesTheFile) {
    struct Case {
        const char* path;
        const char* value;
        std::string expected;
    };
    // A leading slash is optional, and a trailing one is ignored: "/qiv-config/network/" with an
    // empty value creates the empty element network. Markup characters in a value are written as
    // entities.
    const Case cases[] = {
        {"/qiv-config/network/port", "9021",
         "<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t</logs>\n\t<network>\n\t\t<port>9021</port>\n"
         "\t</network>\n</qiv-config>\n\n"},
        {"qiv-config/network/port", "9021",
         "<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t</logs>\n\t<network>\n\t\t<port>9021</port>\n"
         "\t</network>\n</qiv-config>\n\n"},
        {"/qiv-config/logs/level", "2", "<qiv-config>\n\t<logs>\n\t\t<level>2</level>\n\t</logs>\n</qiv-config>\n\n"},
        {"/qiv-config/network/", "",
         "<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t</logs>\n\t<network/>\n</qiv-config>\n\n"},
        {"/qiv-config/logs/level", "<a&b>\"'",
         "<qiv-config>\n\t<logs>\n\t\t<level>&lt;a&amp;b&gt;&quot;&apos;</level>\n\t</logs>\n</qiv-config>\n\n"},
    };
    for (const auto& c : cases) {
        write("c.xml", kLogsLevel4);
        XMLParser parser(path("c.xml"));
        EXPECT_TRUE(parser.setStringValue(c.path, c.value)) << c.path;
        EXPECT_EQ(read("c.xml"), c.expected) << c.path;
        std::string text;
        // Brings both spellings to one leading slash before reading back: an existing slash is
        // skipped, then one is added.
        EXPECT_TRUE(parser.getStringValue(std::string("/") + (c.path[0] == '/' ? c.path + 1 : c.path),
                                          text, true));
    }

    // The value read back is the value written, markup characters included.
    write("c.xml", kLogsLevel4);
    XMLParser parser(path("c.xml"));
    ASSERT_TRUE(parser.setStringValue("/qiv-config/a/b", " <x> & \"y\" "));
    std::string text;
    EXPECT_TRUE(parser.getStringValue("/qiv-config/a/b", text, false)) << "the cache was rebuilt";
    EXPECT_EQ(text, " <x> & \"y\" ");
}

TEST_F(XmlFileTest, RewriteDropsDeclarationAndCommentsAndIndentsWithTabs) {
    // The input has irregular blanks, a comment and a declaration. Rewriting prints the element
    // tree afresh, so none of these come back, while the empty element b does.
    write("c.xml", "<?xml version=\"1.0\"?>\n<!-- note -->\n<qiv-config>  <a>1</a>\n<b/>  </qiv-config>\n");
    ParserRapidXML parser = parserOn("c.xml");
    ASSERT_TRUE(parser.setValue("/qiv-config/a", "2"));
    EXPECT_EQ(read("c.xml"), "<qiv-config>\n\t<a>2</a>\n\t<b/>\n</qiv-config>\n\n");
}

// A write that is refused must not touch the file, even when part of the work could have been
// done.
TEST_F(XmlFileTest, RefusedWritesLeaveTheFileUntouched) {
    // Written on one line on purpose: a rewrite would add tabs and newlines, so it would show in
    // the bytes even without a changed value.
    const std::string content = "<qiv-config><a>1</a><c><d>t</d></c></qiv-config>";
    struct Case {
        const char* what;
        std::function<bool(ParserRapidXML&)> write;
    };
    // In the case with two pairs the first is valid on its own. The file must still keep a as 1,
    // which means that nothing is saved until the whole list has been accepted.
    const Case cases[] = {
        {"another root", [](ParserRapidXML& p) { return p.setValue("/other/a", "2"); }},
        {"createNode on an existing element", [](ParserRapidXML& p) { return p.createNode("/qiv-config/a", "2"); }},
        {"a later pair names another root",
         [](ParserRapidXML& p) { return p.setValues({{"/qiv-config/a", "2"}, {"/other/b", "3"}}); }},
        {"removing what is missing", [](ParserRapidXML& p) { return p.removeNode("/qiv-config/zzz"); }},
        {"the root alone", [](ParserRapidXML& p) { return p.setValue("/qiv-config", "x"); }},
        // Names that would leave a file the next read cannot parse.
        {"an empty step", [](ParserRapidXML& p) { return p.setValue("/qiv-config//x", "1"); }},
        {"a blank in a name", [](ParserRapidXML& p) { return p.setValue("/qiv-config/a b", "1"); }},
        // Its text would not show, and its first inner element is not its text.
        {"text for an element holding elements", [](ParserRapidXML& p) { return p.setValue("/qiv-config/c", "x"); }},
    };
    for (const auto& c : cases) {
        write("c.xml", content);
        const ino_t inode = statOf(path("c.xml")).st_ino;
        ParserRapidXML parser = parserOn("c.xml");
        EXPECT_FALSE(c.write(parser)) << c.what;
        expectUntouched("c.xml", content, inode);
    }
    // CDATA text is replaced where it stands.
    write("c.xml", "<qiv-config><c><![CDATA[old]]></c></qiv-config>");
    ParserRapidXML parser = parserOn("c.xml");
    EXPECT_TRUE(parser.setValue("/qiv-config/c", "new"));
    // The CDATA section stays a section and is printed on a line of its own with one more tab.
    const std::string cdata = "<qiv-config>\n\t<c>\n\t\t<![CDATA[new]]>\n\t</c>\n</qiv-config>\n\n";
    EXPECT_EQ(read("c.xml"), cdata);
    // The sequence "]]>" ends a CDATA section, so this value cannot be placed in one unchanged.
    // The test fixes what is read back and leaves the written form open.
    EXPECT_TRUE(parser.setValue("/qiv-config/c", "a]]>b"));
    std::string text;
    EXPECT_TRUE(parser.getValue("/qiv-config/c", text));
    EXPECT_EQ(text, "a]]>b");
}

// The logs element exists and is reused; files_number is appended after level. Unlike
// setStringValue, this call does not rebuild the cache.
TEST_F(XmlFileTest, CreateNodeAddsOnlyWhatIsMissing) {
    write("c.xml", kLogsLevel4);
    XMLParser parser(path("c.xml"));
    EXPECT_TRUE(parser.addNodeWithValue("/qiv-config/logs/files_number", "10"));
    EXPECT_EQ(read("c.xml"),
              "<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t\t<files_number>10</files_number>\n\t</logs>\n"
              "</qiv-config>\n\n");
    std::string text;
    EXPECT_FALSE(parser.getCachedValue("/qiv-config/logs/files_number", text)) << "the cache waits for reload";
    parser.reload();
    EXPECT_TRUE(parser.getCachedValue("/qiv-config/logs/files_number", text));
    EXPECT_EQ(text, "10");
}

// One list changes an existing element and creates another with its parent. Afterwards the cache
// must match the file without a reload.
TEST_F(XmlFileTest, SetValuesWritesOnceWithTheLastResult) {
    write("c.xml", kLogsLevel4);
    XMLParser parser(path("c.xml"));
    EXPECT_TRUE(parser.batchSetStringValues({{"/qiv-config/logs/level", "1"}, {"/qiv-config/network/port", "7"}}));
    EXPECT_EQ(read("c.xml"), "<qiv-config>\n\t<logs>\n\t\t<level>1</level>\n\t</logs>\n\t<network>\n"
                             "\t\t<port>7</port>\n\t</network>\n</qiv-config>\n\n");
    const Cache expected{{"/qiv-config/logs/level", "1"}, {"/qiv-config/network/port", "7"}};
    EXPECT_EQ(parser.getCache(), expected);

    // An empty list rewrites the same content and reports false.
    EXPECT_FALSE(parser.batchSetStringValues({}));
    EXPECT_EQ(parser.getCache(), expected);
}

TEST_F(XmlFileTest, RemoveNodeTakesTheWholeSubtree) {
    write("c.xml", "<qiv-config><logs><level>4</level><x><y/></x></logs><n>1</n></qiv-config>");
    XMLParser parser(path("c.xml"));
    // Removing logs takes level and the nested x with it, leaving n as the sole child of the root.
    EXPECT_TRUE(parser.removeNode("/qiv-config/logs"));
    EXPECT_EQ(read("c.xml"), "<qiv-config>\n\t<n>1</n>\n</qiv-config>\n\n");
    std::string text;
    EXPECT_TRUE(parser.getCachedValue("/qiv-config/logs/level", text)) << "the cache is left as it was";

    // A second removal finds nothing, so it reports false and must not replace the file.
    const ino_t inode = statOf(path("c.xml")).st_ino;
    EXPECT_FALSE(parser.removeNode("/qiv-config/logs"));
    expectUntouched("c.xml", "<qiv-config>\n\t<n>1</n>\n</qiv-config>\n\n", inode);
}

TEST_F(XmlFileTest, MalformedFileReadsNothingAndIsNotWritten) {
    // The logs element is not closed, so parsing fails at the end tag of the root.
    const std::string broken = "<qiv-config><logs><level>4</level></qiv-config>";
    write("c.xml", broken);
    const ino_t inode = statOf(path("c.xml")).st_ino;
    // The file has content, so it is not given the default content, even though it cannot be read.
    XMLParser parser(path("c.xml"));
    EXPECT_TRUE(parser.getCache().empty());
    std::string text = "previous";
    EXPECT_FALSE(parser.getStringValue("/qiv-config/logs/level", text, true));
    EXPECT_EQ(text, "");
    // Four ways to write are tried. Each has to parse the file first, so the damage stops it
    // before anything is saved, and the user's text is kept for repair.
    EXPECT_FALSE(parser.setStringValue("/qiv-config/logs/level", "1"));
    EXPECT_FALSE(parser.batchSetStringValues({{"/qiv-config/logs/level", "1"}}));
    EXPECT_FALSE(parser.addNodeWithValue("/qiv-config/x", "1"));
    EXPECT_FALSE(parser.removeNode("/qiv-config/logs"));
    expectUntouched("c.xml", broken, inode);
}

TEST_F(XmlFileTest, UnwritableFileReportsFailure) {
    write("c.xml", kLogsLevel4);
    XMLParser parser(path("c.xml"));
    // The folder goes away after loading: nothing can be written any more.
    fs::rename(dir.path("xml"), dir.path("moved"));
    // The folder was renamed and not deleted, so these writes have no place to go, while the
    // original can still be compared under its new name.
    EXPECT_FALSE(parser.setStringValue("/qiv-config/logs/level", "1"));
    EXPECT_FALSE(parser.addNodeWithValue("/qiv-config/x", "1"));
    EXPECT_FALSE(parser.removeNode("/qiv-config/logs"));
    EXPECT_FALSE(parser.batchSetStringValues({{"/qiv-config/logs/level", "1"}}));
    EXPECT_EQ(dir.read("moved/c.xml"), kLogsLevel4);

    // A file reached through a link is read but never written through it.
    fs::create_directories(dir.path("xml"));
    // The link leads to a valid file, so reading works; a write must fail without changing the
    // target and without putting a plain file in place of the link.
    fs::create_symlink(dir.path("moved/c.xml"), path("link.xml"));
    XMLParser linked(path("link.xml"));
    std::string text;
    EXPECT_TRUE(linked.getStringValue("/qiv-config/logs/level", text, false));
    EXPECT_EQ(text, "4");
    EXPECT_FALSE(linked.setStringValue("/qiv-config/logs/level", "1"));
    EXPECT_EQ(dir.read("moved/c.xml"), kLogsLevel4);
    EXPECT_TRUE(fs::is_symlink(path("link.xml")));
}

TEST_F(XmlFileTest, MissingFolderOrOddEntriesAreNotFound) {
    // A missing file gets default content, but a missing folder is not created for it.
    XMLParser noFolder(path("absent/c.xml"));
    EXPECT_TRUE(noFolder.getCache().empty());
    std::string text;
    EXPECT_FALSE(noFolder.getStringValue("/qiv-config/a", text, true));
    EXPECT_FALSE(noFolder.setStringValue("/qiv-config/a", "1"));
    EXPECT_FALSE(fs::exists(dir.path("xml/absent")));

    // A folder or a FIFO where the file should be: an error, never a hang or a crash.
    fs::create_directories(dir.path("xml/folder.xml"));
    // Opening a FIFO for reading normally blocks until someone opens it for writing. No writer
    // exists here, so a plain open would stop the test for good.
    ASSERT_EQ(::mkfifo(path("fifo.xml").c_str(), 0644), 0);
    for (const char* name : {"folder.xml", "fifo.xml"}) {
        XMLParser odd(path(name));
        EXPECT_TRUE(odd.getCache().empty()) << name;
        EXPECT_FALSE(odd.getStringValue("/qiv-config/a", text, true)) << name;
        EXPECT_FALSE(odd.setStringValue("/qiv-config/a", "1")) << name;
    }
}

TEST_F(XmlFileTest, FailuresAreLogged) {
    // The logger needs a configured install root of its own.
    QivTest::FreshRoot logRoot;
    // Messages go to a file under logRoot, apart from the XML files in dir; the name given here
    // returns in the log file name read below.
    Qiv::LoggerQiv::GetInstance()->initialize("qiv_xml_test");
    write("bad.xml", "<qiv-config><a></qiv-config>");
    XMLParser bad(path("bad.xml"));
    std::string text;
    // Reading and writing the same broken file take different routes, and each has its own message
    // prefix in the expected list.
    bad.getStringValue("/qiv-config/a", text, true);
    bad.setStringValue("/qiv-config/a", "1");
    XMLParser missing(path("absent/c.xml"));
    fs::create_directories(dir.path("xml/ro"));
    write("ro/c.xml", kLogsLevel4);
    // Built while the folder exists and used after it is gone, so the failure occurs in removeNode
    // and not in the constructor.
    XMLParser moved(path("ro/c.xml"));
    fs::remove_all(dir.path("xml/ro"));
    moved.removeNode("/qiv-config/logs");
    write("target.xml", kLogsLevel4);
    fs::create_symlink(path("target.xml"), path("link.xml"));
    XMLParser linked(path("link.xml"));
    // Writing through a link is the case refused in the unwritable-file test; here it has to leave
    // a message too.
    linked.setStringValue("/qiv-config/logs/level", "1");

    const std::string log = logRoot.read("logs/qiv_xml_test_0.log");
    for (const char* expected : {
             "Rapid XML parsing failed: unexpected end of data",
             "Rapid XML parsing failed (getValue): unexpected end of data",
             "Rapid XML exception: unexpected end of data",
             "Rapid XML parsing failed (removeNode): cannot open file ",
             "Exception : cannot open file ",
             "Rapid XML parsing failed: cannot open file ",
             "Can't open FILE!",
         }) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
}

// Numbers are read as the configuration reader reads them: what atoi would
// take, and 0 (with a warning) for a value outside the 32-bit range.
TEST_F(XmlFileTest, NumericValuesAreRangeChecked) {
    // The first two rows are the limits of 32 bits and must pass unchanged. One step beyond,
    // 2147483648 and -2147483649 give 0, where a plain narrowing would wrap to the opposite sign.
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {" +7x", 7},
        {"2147483648", 0},          {"-2147483649", 0},          {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        write("n.xml", std::string("<qiv-config><n>") + c.text + "</n></qiv-config>");
        XMLParser parser(path("n.xml"));
        // Both sources are tried, since the cached text and the text from the file must convert
        // alike. Starting from -1 shows that a 0 was really stored.
        for (bool fromFile : {false, true}) {
            int number = -1;
            EXPECT_TRUE(parser.getNumericValue("/qiv-config/n", number, fromFile)) << c.text;
            EXPECT_EQ(number, c.expected) << c.text;
        }
    }
}

// Two writers of another user, each with the file open on its own, change one
// configuration file at the same time, each its own keys: every change
// survives, whether the folder lets them replace the file or they must
// rewrite it in place.
TEST_F(XmlFileTest, ConcurrentWritersOfAnotherUserLoseNothing) {
    if (!QivTest::OtherUserTasks::available()) GTEST_SKIP() << "needs root to act as another user";
    constexpr int kWrites = 25;
    ::chmod(dir.root.c_str(), 0755);
    // With 0755 another user cannot create or rename entries in the folder and must rewrite the
    // file in place; with 0777 the file can be replaced. The file itself is writable for everyone
    // in both rounds.
    for (const mode_t folderMode : {0755, 0777}) {
        SCOPED_TRACE(folderMode == 0755 ? "folder closed" : "folder open");
        fs::remove_all(dir.path("xml"));
        write("shared.xml", "<qiv-config><logs><level>3</level></logs></qiv-config>");
        ::chmod(dir.path("xml").c_str(), folderMode);
        ::chmod(path("shared.xml").c_str(), 0666);
        {
            QivTest::OtherUserTasks other;
            for (const char* writer : {"a", "b"}) {
                // The writer letter is captured by value because the loop variable changes before
                // the tasks run. Each task builds its own parser, so the two share nothing but the
                // file.
                other.spawn([&, writer] {
                    XMLParser parser(path("shared.xml"));
                    bool ok = true;
                    for (int i = 0; i < kWrites; ++i) {
                        // The call stands before "&& ok" so that it runs even after an earlier
                        // failure; the other way round, one failure would skip the remaining
                        // writes.
                        ok = parser.setStringValue("/qiv-config/w/" + std::string(writer) + std::to_string(i), "1") && ok;
                    }
                    return ok;
                });
            }
            other.start();
            EXPECT_EQ(other.waitAll(), 0);
        }
        XMLParser check(path("shared.xml"));
        const Cache cache = check.getCache();
        int missing = 0;
        for (const char* writer : {"a", "b"}) {
            // Each absent key adds 1. The two writers make 50 keys, a0 to a24 and b0 to b24, and a
            // write based on an outdated read would lose some of the other's.
            for (int i = 0; i < kWrites; ++i) missing += cache.count("/qiv-config/w/" + std::string(writer) + std::to_string(i)) == 0;
        }
        EXPECT_EQ(missing, 0) << read("shared.xml");
        // The value from before the writers began must survive as well, since each write saves the
        // whole document.
        EXPECT_EQ(cache.at("/qiv-config/logs/level"), "3");
    }
}

}  // namespace
