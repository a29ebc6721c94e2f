#include "basictools/CException.h"
#include "basictools/PlistFile.h"
#include "basictools/xml_tools.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace Tolmera;
using TestSupport::TempDir;

namespace
{

std::string Plist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictBody +
           "\n</dict>\n</plist>\n";
}

std::string ParseErrorMessage(const std::string& path)
{
    rapidxml::xml_document<> doc;
    std::string buffer;
    try
    {
        LoadXmlFile(path, doc, buffer, false);
    }
    catch (const CException& e)
    {
        return e.what();
    }
    return "";
}

TEST(XmlFile, MissingAndEmptyFilesGiveFalse)
{
    TempDir dir;
    rapidxml::xml_document<> doc;
    std::string buffer = "kept";
    EXPECT_FALSE(LoadXmlFile(dir / "missing.xml", doc, buffer, false));
    EXPECT_EQ(buffer, "kept");
    std::string empty;
    EXPECT_FALSE(LoadXmlFile(dir.Write("empty.xml", ""), doc, empty, false));
    EXPECT_FALSE(LoadXmlFile(dir.Write("newlines.xml", "\n\n\n"), doc, empty, false));
}

TEST(XmlFile, LinesAreJoinedWithoutSeparator)
{
    TempDir dir;
    rapidxml::xml_document<> doc;
    std::string buffer;
    ASSERT_TRUE(LoadXmlFile(dir.Write("a.xml", "<a>\n<b>x\ny</b>\n</a>"), doc, buffer, false));
    EXPECT_EQ(buffer.size(), std::string("<a><b>xy</b></a>").size()) << "parsed in place, line feeds gone";
    EXPECT_STREQ(doc.first_node("a")->first_node("b")->value(), "xy");
}

TEST(XmlFile, ParseErrorMessageAndExcerpt)
{
    TempDir dir;
    // Error at "<" of a bad tag: the excerpt stops at and includes the ">".
    const std::string path = dir.Write("bad.xml", "<a><1bad attr> tail</a>");
    const std::string msg = ParseErrorMessage(path);
    EXPECT_EQ(msg.rfind("Failed to parse file: " + path + "\nwith message: \"", 0), 0u) << msg;
    EXPECT_NE(msg.find("\"\nat location: "), std::string::npos) << msg;
    EXPECT_NE(msg.find("(basictools/xml_tools::Line 158)"), std::string::npos) << msg;
    const std::string excerpt = msg.substr(msg.find("at location: ") + 13);
    EXPECT_EQ(excerpt.substr(excerpt.size() - std::string("(basictools/xml_tools::Line 158)").size() - 1, 1), ">")
        << excerpt;
}

TEST(XmlFile, ExcerptIsAtMostHundredCharacters)
{
    TempDir dir;
    const std::string path = dir.Write("long.xml", "<a>" + std::string(300, 'x'));
    std::string msg = ParseErrorMessage(path);
    ASSERT_FALSE(msg.empty());
    const std::string tail = "(basictools/xml_tools::Line 158)";
    std::string excerpt = msg.substr(msg.find("at location: ") + 13);
    excerpt = excerpt.substr(0, excerpt.size() - tail.size());
    EXPECT_LE(excerpt.size(), 100u);

    // An unclosed attribute value runs to the buffer end: the excerpt is the
    // long run, cut at 100.
    const std::string path2 = dir.Write("attr.xml", "<a b=\"" + std::string(300, 'y'));
    msg = ParseErrorMessage(path2);
    excerpt = msg.substr(msg.find("at location: ") + 13);
    excerpt = excerpt.substr(0, excerpt.size() - tail.size());
    EXPECT_LE(excerpt.size(), 100u);
}

TEST(Plist, ReadsStringsAndFindsValueNodes)
{
    TempDir dir;
    const std::string path = dir.Write("Info.plist", Plist("<key>Name</key>\n<string>Hello &amp; bye</string>\n"
                                                           "<key>Count</key><integer>3</integer>\n"
                                                           "<key>Multi</key><string>one\ntwo</string>\n"
                                                           "<key>Last</key>"));
    PlistFile plist(path);
    ASSERT_TRUE(plist.IsUsable());
    EXPECT_EQ(plist.GetString("Name", "d"), "Hello & bye");
    EXPECT_EQ(plist.GetString("Count", "d"), "d");
    EXPECT_EQ(plist.GetString("Multi", "d"), "onetwo");
    EXPECT_EQ(plist.FindValueNode("Last"), nullptr);
    EXPECT_EQ(plist.GetString("Last", "d"), "d");
    EXPECT_EQ(plist.GetString("name", "d"), "d") << "keys match exactly";
    EXPECT_EQ(plist.GetString("Nam", "d"), "d");
}

TEST(Plist, UnusableFilesGiveDefaults)
{
    TempDir dir;
    const std::vector<std::string> paths = {
        dir / "missing.plist",
        dir.Write("empty.plist", ""),
        dir.Write("broken.plist", "<plist><dict><key>a</key>"),
        dir.Write("nodict.plist", "<plist><array/></plist>"),
        dir.Write("noplist.plist", "<other><dict><key>a</key><string>b</string></dict></other>"),
    };
    for (const auto& p : paths)
    {
        PlistFile plist(p);
        EXPECT_FALSE(plist.IsUsable()) << p;
        EXPECT_EQ(plist.GetString("a", "def"), "def");
        EXPECT_EQ(GetBundleVersion(plist), "");
    }
}

struct VersionCase
{
    std::string bundleVersion;
    std::string expected;
};

TEST(Plist, BundleVersionTable)
{
    TempDir dir;
    const std::vector<VersionCase> cases = {
        {"1.2.3", "1.2.3"}, {"01.02.003", "1.2.3"}, {"1.2.3.4.5", "1.2.3.4"}, {"1.2", ""},
        {"1..2..3", "1.2.3"}, {"1.2.3b", "1.2.3"},  {"1.2.x", ""},            {"1.2.3.x", "1.2.3"},
        {" 1.2.3", "1.2.3"}, {"", ""},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string path = dir.Write("v" + std::to_string(n++) + ".plist",
                                           Plist("<key>CFBundleVersion</key><string>" + c.bundleVersion + "</string>"));
        PlistFile plist(path);
        EXPECT_EQ(GetBundleVersion(plist), c.expected) << c.bundleVersion;
    }
}

TEST(Plist, ShortVersionUsedWhenBundleVersionIsNotAString)
{
    TempDir dir;
    PlistFile plist(dir.Write("i.plist", Plist("<key>CFBundleVersion</key><integer>7</integer>"
                                               "<key>CFBundleShortVersionString</key><string>4.5.6</string>")));
    EXPECT_EQ(GetBundleVersion(plist), "4.5.6");
}

} // namespace
