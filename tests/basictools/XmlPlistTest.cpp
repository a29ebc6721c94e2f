/*
 * Tests the XML file loader and the property-list reader built on it. LoadXmlFile reads a file
 * into a buffer the caller owns, removing line feeds, and rapidxml parses that buffer in place
 * into the caller's document. It returns false for missing or blank files. On a parse error it
 * throws a CException naming the file, the parser message and a bounded excerpt at the error
 * location. It also refuses nesting deeper than 256 levels in both default and full parse modes.
 * PlistFile wraps one loaded file and reports whether it has a plist root holding a dict.
 * GetBundleVersion normalises the bundle version, falling back to the short version string.
 */
#include "basictools/CException.h"
#include "basictools/PlistFile.h"
#include "basictools/xml_tools.h"
#include "tests/support/PlistText.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace Tolmera;
using TestSupport::BundleVersionPlist;
using TestSupport::PlistText;
using TestSupport::TempDir;

namespace
{

// Returns the exception text, or empty if the load succeeded or returned false without throwing.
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
    // A missing file returns false before the buffer is touched, so it keeps its earlier contents.
    EXPECT_FALSE(LoadXmlFile(dir / "missing.xml", doc, buffer, false));
    EXPECT_EQ(buffer, "kept");
    std::string empty;
    EXPECT_FALSE(LoadXmlFile(dir.Write("empty.xml", ""), doc, empty, false));
    // A file of only line feeds counts as empty once they are removed.
    EXPECT_FALSE(LoadXmlFile(dir.Write("newlines.xml", "\n\n\n"), doc, empty, false));
}

TEST(XmlFile, LinesAreJoinedWithoutSeparator)
{
    TempDir dir;
    rapidxml::xml_document<> doc;
    std::string buffer;
    ASSERT_TRUE(LoadXmlFile(dir.Write("a.xml", "<a>\n<b>x\ny</b>\n</a>"), doc, buffer, false));
    // The buffer holds the text without line feeds, which is also why "x\ny" reads as "xy".
    // rapidxml parses in place, so doc's strings point into buffer.
    EXPECT_EQ(buffer.size(), std::string("<a><b>xy</b></a>").size()) << "parsed in place, line feeds gone";
    EXPECT_STREQ(doc.first_node("a")->first_node("b")->value(), "xy");
}

// The file and line that the loader's CException appends; every parse-error expectation ends with
// this text.
const std::string LocationTail = "(basictools/xml_tools::Line 158)";

/// The excerpt of a parse error's message: what follows "at location: ",
/// without the exception's file and line.
std::string ExcerptOf(const std::string& message)
{
    // Anything not shaped as a parse error fails the test and returns a marker that matches no
    // expected excerpt.
    const std::size_t at = message.find("\nat location: ");
    if (at == std::string::npos || message.size() < LocationTail.size() ||
        message.compare(message.size() - LocationTail.size(), LocationTail.size(), LocationTail) != 0)
    {
        ADD_FAILURE() << "not a parse error message: " << message;
        return "<none>";
    }
    const std::size_t begin = at + std::string("\nat location: ").size();
    // Keeps only the text between the location label and the appended file and line.
    return message.substr(begin, message.size() - LocationTail.size() - begin);
}

TEST(XmlFile, ParseErrorMessageAndExcerpt)
{
    TempDir dir;
    // "expected >" at the "j" of a closing tag: the excerpt runs over the
    // rest of the tag and stops at, and includes, its ">".
    const std::string path = dir.Write("bad.xml", "<root></root junk text> and more");
    const std::string msg = ParseErrorMessage(path);
    // The message layout is: the file path, the parser's message in quotes, then the excerpt, each
    // on its own line.
    EXPECT_EQ(msg, "Failed to parse file: " + path + "\nwith message: \"expected >\"\nat location: junk text>" +
                       LocationTail);
}

TEST(XmlFile, ExcerptIsAtMostHundredCharacters)
{
    TempDir dir;
    // The error sits at the start of a run of 300 characters with a ">"
    // only behind it: exactly 100 characters are taken.
    std::string msg = ParseErrorMessage(dir.Write("long.xml", "<a></a " + std::string(300, 'x') + ">tail"));
    EXPECT_EQ(ExcerptOf(msg), std::string(100, 'x'));

    // An unclosed attribute value reports the end of the buffer: nothing
    // lies behind the error, so the excerpt is empty.
    msg = ParseErrorMessage(dir.Write("attr.xml", "<a b=\"" + std::string(300, 'y')));
    EXPECT_EQ(ExcerptOf(msg), "");
}

TEST(XmlFile, ExcerptStopsAtTheFirstOfItsLimits)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string excerpt;
    };
    // Each row isolates one limit of the excerpt: the first '>' (which is included), 100
    // characters, or the end of the buffer, whichever comes first. For example, 99 x's then '>' is
    // 100 characters, so the '>' is kept; with 100 x's the '>' would be the 101st and is dropped.
    const Case cases[] = {
        {"'>' within 100 characters ends it, taken", "<a></a xyz>" + std::string(200, 'w'), "xyz>"},
        {"'>' as the 100th character is taken", "<a></a " + std::string(99, 'x') + ">z", std::string(99, 'x') + ">"},
        {"'>' as the 101st character is not", "<a></a " + std::string(100, 'x') + ">z", std::string(100, 'x')},
        {"the error two characters before the end ends with the buffer", "<a></a xy", "xy"},
        {"the error on the last character", "<a></a x", "x"},
        {"the error on a '>' itself", "<a><b attr> tail</a>", ">"},
        {"the error behind the end of the buffer", "<a>" + std::string(300, 'x'), ""},
        {"a line break of the file is no limit: it was removed", "<a></a x\nyz>tail", "xyz>"},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each row gets its own file name.
        const std::string msg = ParseErrorMessage(dir.Write("e" + std::to_string(n++) + ".xml", c.text));
        EXPECT_EQ(ExcerptOf(msg), c.excerpt) << msg;
    }
}

TEST(Plist, ReadsStringsAndFindsValueNodes)
{
    TempDir dir;
    const std::string path = dir.Write("Info.plist", PlistText("<key>Name</key>\n<string>Hello &amp; bye</string>\n"
                                                               "<key>Count</key><integer>3</integer>\n"
                                                               "<key>Multi</key><string>one\ntwo</string>\n"
                                                               "<key>Last</key>\n"));
    PlistFile plist(path);
    ASSERT_TRUE(plist.IsUsable());
    // The &amp; entity comes back decoded.
    EXPECT_EQ(plist.GetString("Name", "d"), "Hello & bye");
    // Only string values are returned; the integer gives the default.
    EXPECT_EQ(plist.GetString("Count", "d"), "d");
    // The newline inside the value is gone because the loader removed every line feed before
    // parsing.
    EXPECT_EQ(plist.GetString("Multi", "d"), "onetwo");
    // A key with nothing after it has no value node, and so the lookup falls back to the default.
    EXPECT_EQ(plist.FindValueNode("Last"), nullptr);
    EXPECT_EQ(plist.GetString("Last", "d"), "d");
    EXPECT_EQ(plist.GetString("name", "d"), "d") << "keys match exactly";
    EXPECT_EQ(plist.GetString("Nam", "d"), "d");
}

TEST(Plist, UnusableFilesGiveDefaults)
{
    TempDir dir;
    // The rows are a missing file, an empty file, malformed XML, a plist with no dict, and a dict
    // not under a plist. Each is unusable, and lookups fall back to defaults without throwing.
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
    // Expected normalisation: leading zeros and a leading space go, and empty parts between dots
    // are skipped. At most four parts are kept, reading stops at a non-digit, and fewer than three
    // parts gives empty. For example, "1.2.x" keeps two parts and gives "", while "1.2.3.x" keeps
    // three.
    const std::vector<VersionCase> cases = {
        {"1.2.3", "1.2.3"}, {"01.02.003", "1.2.3"}, {"1.2.3.4.5", "1.2.3.4"},
        {"1.2", ""},        {"1..2..3", "1.2.3"},   {"1.2.3b", "1.2.3"},
        {"1.2.x", ""},      {"1.2.3.x", "1.2.3"},   {" 1.2.3", "1.2.3"},
        {"", ""},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        // Each version is written to its own file.
        const std::string path = dir.Write("v" + std::to_string(n++) + ".plist", BundleVersionPlist(c.bundleVersion));
        PlistFile plist(path);
        EXPECT_EQ(GetBundleVersion(plist), c.expected) << c.bundleVersion;
    }
}

TEST(Plist, ShortVersionUsedWhenBundleVersionIsNotAString)
{
    TempDir dir;
    PlistFile plist(dir.Write("i.plist", PlistText("<key>CFBundleVersion</key><integer>7</integer>"
                                                   "<key>CFBundleShortVersionString</key><string>4.5.6</string>\n")));
    // An integer CFBundleVersion is passed over for the short version string.
    EXPECT_EQ(GetBundleVersion(plist), "4.5.6");
}

std::string Repeat(const std::string& part, std::size_t times)
{
    std::string text;
    // Reserves once, so building the 100000-fold texts does not keep reallocating.
    text.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        text += part;
    return text;
}

/// `depth` elements nested in one another around `inner`.
std::string Nest(std::size_t depth, const std::string& inner = "", const std::string& name = "a")
{
    // For example, Nest(2) gives <a><a></a></a>.
    return Repeat("<" + name + ">", depth) + inner + Repeat("</" + name + ">", depth);
}

struct NestingCase
{
    const char* name;
    std::string text;
    // Whether LoadXmlFile should succeed with full false and with full true.
    bool readByDefault; // parse_default
    bool readInFull;    // parse_full
};

// Lets the test output name each parameter by its row name instead of its bytes.
void PrintTo(const NestingCase& c, std::ostream* os)
{
    *os << c.name;
}

class XmlNesting : public ::testing::TestWithParam<NestingCase>
{};

// Read as rapidxml reads the text: markup that opens no element, and a ">"
// or "/>" where rapidxml takes it for data, neither add nor hide a level.
TEST_P(XmlNesting, DeeperThan256LevelsIsAParseError)
{
    const NestingCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Write("nested.xml", c.text);
    // The same file is loaded in both parse modes, each checked against its own expectation.
    for (const bool full : {false, true})
    {
        SCOPED_TRACE(full ? "parse_full" : "parse_default");
        rapidxml::xml_document<> doc;
        std::string buffer;
        if (full ? c.readInFull : c.readByDefault)
        {
            EXPECT_TRUE(LoadXmlFile(path, doc, buffer, full));
            // Skips the throwing branch for a mode that must read the file.
            continue;
        }
        try
        {
            LoadXmlFile(path, doc, buffer, full);
            // Reaching this line means the loader returned, which a too-deep file must not do.
            ADD_FAILURE() << "read";
        }
        catch (const CException& e)
        {
            EXPECT_NE(std::string(e.what()).find("\nwith message: \"nested deeper than 256 levels\"\n"),
                      std::string::npos)
                << e.what();
        }
    }
}

// Nest(256) is exactly at the limit and reads, while 257 fails. A self-closing element inside 256
// levels adds no counted level, but an open and close pair does. Comments, CDATA, instructions and
// doctype brackets hide tags from the count. A comment ends at its first "-->", so the b after it
// is level 257.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlNesting,
    ::testing::Values(
        NestingCase{"levels256", Nest(256), true, true}, NestingCase{"levels257", Nest(257), false, false},
        NestingCase{"levels100000", Nest(100000), false, false},
        NestingCase{"unclosed100000", Repeat("<a>", 100000), false, false},
        NestingCase{"siblings256", "<r>" + Nest(255) + Nest(255, "<b/>") + "</r>", true, true},
        NestingCase{"selfClosing257th", Nest(256, "<b x='1'/><c />"), true, true},
        NestingCase{"attributesWithGreaterAndSlash", Nest(256, "<b x=\"/>\" y='>'/>"), true, true},
        NestingCase{"attributesWithGreaterAndSlash257", Nest(256, "<b x=\"/>\" y='>'></b>"), false, false},
        // rapidxml takes a quote in a name as part of the name, not as a value.
        NestingCase{"quoteInAName257", Nest(256, "<b\"></b>"), false, false},
        NestingCase{"textWithGreater", Nest(256, "1 > 0"), true, true},
        NestingCase{"comment", Nest(256, "<!-- <a><a> -- > --><b/>"), true, true},
        NestingCase{"afterAComment257", Nest(256, "<!-- <!-- --><b></b>"), false, false},
        NestingCase{"cdata", Nest(256, "<![CDATA[<a><a>]]>"), true, true},
        NestingCase{"instruction", Nest(256, "<?pi <a><a> ?>"), true, true},
        NestingCase{"declaration257", "<?xml version=\"1.0\"?>" + Nest(257), false, false},
        NestingCase{"doctypeWithTagsInBrackets", "<!DOCTYPE a [<!ENTITY e \"<a><a>\"><!ELEMENT a (a)>]>" + Nest(256),
                    true, true},
        NestingCase{"doctype257", "<!DOCTYPE a [<!ELEMENT a (a)>]>" + Nest(257), false, false},
        // A full parse reads the declaration's attributes, where "?>" ends
        // nothing; otherwise the declaration ends at the first "?>".
        NestingCase{"declarationValueWithQuestionGreater", "<?xml v=\"?>" + Nest(257) + "\" ?><r/>", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlFile, TooDeepFileNamesTheElementOneLevelTooDeep)
{
    TempDir dir;
    // The first dict is level 257; the excerpt starts at its '<' and runs to its '>'.
    const std::string path = dir.Write("deep.xml", Nest(256, Nest(2, "", "dict")));
    EXPECT_EQ(ParseErrorMessage(path), "Failed to parse file: " + path +
                                           "\nwith message: \"nested deeper than 256 levels\"\nat location: <dict>" +
                                           LocationTail);
}

// A bundle's property list that need not be ours: too deep, it is unusable
// like a malformed one.
TEST(Plist, NestedDeeperThan256LevelsIsUnusable)
{
    TempDir dir;
    // "plist" and "dict" are two levels.
    const auto withArrays = [](std::size_t depth) {
        return PlistText("<key>Deep</key>" + Nest(depth, "", "array") +
                         "<key>CFBundleVersion</key><string>1.2.3</string>\n");
    };
    const PlistFile within(dir.Write("within.plist", withArrays(254)));
    EXPECT_EQ(GetBundleVersion(within), "1.2.3");
    // 255 is one level over the limit, and 100000 checks that a far deeper file is refused the
    // same way.
    for (const std::size_t depth : {255, 100000})
    {
        const PlistFile deep(dir.Write("deep.plist", withArrays(depth)));
        EXPECT_FALSE(deep.IsUsable()) << depth;
        // An unusable file gives an empty version, the same as a malformed one.
        EXPECT_EQ(GetBundleVersion(deep), "") << depth;
    }
}

} // namespace
