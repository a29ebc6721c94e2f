/*
 * Tests how one JSON entry from the resources server becomes a ProductInfo record, along with the
 * request address builder and the file URL encoder. AddResourceServerInfo first matches the entry
 * to the record's SKU and then requires a set of keys. It fills the record's fields and derives
 * the major version, the size and the 64-bit rule. When the entry has release notes HTML and a
 * resources folder is given, it writes a styled copy under that folder's temp subfolder and stores
 * a file URL to it. Any failure in that step leaves the URL empty but the entry is still accepted.
 */
#include "updatemanager/src/ResourceServerInfo.h"

#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

using namespace Tolmera::UpdateManager;
using boost::property_tree::ptree;
using TestSupport::LogCapture;
using TestSupport::ReadFile;
using TestSupport::TempDir;

namespace
{
using TestSupport::Json;

// Records use the type "soft", which also names the release notes file, soft_<SKU>.html.
ProductInfo Record(const std::string& sku, const std::string& name = "")
{
    ProductInfo info;
    info.key = ProductKey(sku, "soft");
    info.name = name;
    return info;
}

// A non-empty product page link, which makes resources_site_link optional.
const std::string pageLink = R"("links":{"product_page":{"href":"https://h/page"}})";

// A complete entry for SKU "A"; `extra` is spliced into the object.
std::string Entry(const std::string& extra = "", const std::string& links = pageLink)
{
    // Holds every key AddResourceServerInfo requires for a record without a name: product_sku,
    // name, permalink, version and a product page link.
    return R"({"product_sku":"A","name":"Alpha","permalink":"https://h/a.dmg","version":"2.1.0",)" + links +
           (extra.empty() ? std::string() : "," + extra) + "}";
}
} // namespace

TEST(ResourcesUrlTest, BuildsTheRequestAddress)
{
    struct Case
    {
        std::string server;
        std::vector<std::string> skus;
        std::string expected;
    };
    // The address is the server text followed by /api/resources/<type>/<SKUs joined by ;>/ and
    // then the last two arguments. A trailing slash on the server is kept, giving //, and an empty
    // SKU list leaves an empty segment.
    const Case cases[] = {
        {"https://res.example", {"A"}, "https://res.example/api/resources/soft/A/mac/latest"},
        {"https://res.example/", {"A"}, "https://res.example//api/resources/soft/A/mac/latest"},
        {"res.example", {"A", "B", "C"}, "res.example/api/resources/soft/A;B;C/mac/latest"},
        {"h", {}, "h/api/resources/soft//mac/latest"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, ResourcesUrl(c.server, "soft", c.skus, "mac", "latest")) << c.server;
}

TEST(AddResourceServerInfoTest, ReadsEveryMember)
{
    ProductInfo info = Record("A");
    const ptree entry = Json(Entry(R"("product_id":"17","platform_min_version":"10.9","platform_max_version":"10.15",)"
                                   R"("platform_display_version":"10.9+","size":1048576,"checksum":"abc123")",
                                   R"("links":{"product_page":{"href":"https://h/page"},)"
                                   R"("faq_page":{"href":"https://h/faq"},"buy":{"href":"https://h/buy"},)"
                                   R"("product_resources":{"href":"https://h/res"}})"));
    // With no release_notes_html and an empty folder argument, releaseNotesUrl stays empty; the
    // major version 2 comes from "2.1.0".
    ASSERT_TRUE(AddResourceServerInfo(info, entry, ""));
    EXPECT_EQ("Alpha", info.name);
    EXPECT_EQ("https://h/a.dmg", info.permalink);
    EXPECT_EQ("2.1.0", info.latestVersion);
    EXPECT_EQ(2, info.majorVersion);
    EXPECT_EQ("A", info.serverSku);
    EXPECT_EQ("https://h/page", info.productPage);
    EXPECT_EQ("https://h/faq", info.faqLink);
    EXPECT_EQ("https://h/buy", info.buyLink);
    EXPECT_EQ("https://h/res", info.productResourcesLink);
    EXPECT_EQ("10.9", info.platformMinVersion);
    EXPECT_EQ("10.15", info.platformMaxVersion);
    EXPECT_EQ("10.9+", info.platformDisplayVersion);
    EXPECT_FALSE(info.only64Bit);
    EXPECT_EQ(1048576u, info.size);
    EXPECT_EQ("abc123", info.checksum);
    EXPECT_EQ("", info.releaseNotesUrl);
}

TEST(AddResourceServerInfoTest, IdentifiesTheEntryBySkuOrId)
{
    struct Case
    {
        std::string ids;
        bool accepted;
        std::string serverSku;
        bool parseError;
    };
    // An entry is accepted when product_sku or product_id equals the record's SKU, and serverSku
    // takes product_sku in every accepted case. product_sku must exist, so a matching product_id
    // alone is a logged parse error. A numeric product_sku is read as its text.
    const Case cases[] = {
        {R"("product_sku":"A")", true, "A", false},
        {R"("product_sku":"A-MAC","product_id":"A")", true, "A-MAC", false},
        {R"("product_sku":"B","product_id":"C")", false, "", false},
        {R"("product_sku":"B")", false, "", false},
        {R"("product_id":"A")", false, "", true},
        {R"("product_sku":7,"product_id":"A")", true, "7", false},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        ProductInfo info = Record("A");
        const ptree entry =
            Json("{" + c.ids + R"(,"name":"N","permalink":"p","version":"1.0",)" + R"("resources_site_link":"s"})");
        EXPECT_EQ(c.accepted, AddResourceServerInfo(info, entry, "")) << c.ids;
        EXPECT_EQ(c.serverSku, info.serverSku) << c.ids;
        EXPECT_EQ(c.accepted ? "p" : "", info.permalink) << c.ids;
        EXPECT_EQ(c.parseError, log.Contains("AddResourceServerInfoParse error: No such node (product_sku)")) << c.ids;
        // An entry for another product is rejected without writing any log line and leaves
        // permalink empty.
        if (!c.accepted && !c.parseError)
        {
            EXPECT_TRUE(log.Lines().empty()) << c.ids;
        }
    }
}

TEST(AddResourceServerInfoTest, MissingRequiredKeyLeavesTheRecordUnchanged)
{
    struct Case
    {
        std::string entry;
        std::string name; // the record's own name
        std::string missing;
    };
    const std::string ids = R"("product_sku":"A",)";
    // Each case omits one required key. name is required only when the record has none.
    // resources_site_link is required only when there is no non-empty product page link, as the
    // last case shows with an empty href.
    const Case cases[] = {
        {"{" + ids + R"("name":"N","version":"1.0","resources_site_link":"s"})", "", "permalink"},
        {"{" + ids + R"("name":"N","permalink":"p","resources_site_link":"s"})", "", "version"},
        {"{" + ids + R"("permalink":"p","version":"1.0","resources_site_link":"s"})", "", "name"},
        {"{" + ids + R"("name":"N","permalink":"p","version":"1.0"})", "", "resources_site_link"},
        {"{" + ids + R"("name":"N","permalink":"p","version":"1.0","links":{"product_page":{"href":""}}})", "Own",
         "resources_site_link"},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        ProductInfo info = Record("A", c.name);
        info.platformMinVersion = "old";
        EXPECT_FALSE(AddResourceServerInfo(info, Json(c.entry), "")) << c.entry;
        EXPECT_TRUE(log.Contains("| error  | AddResourceServerInfoParse error: No such node (" + c.missing + ")"))
            << log.All();
        // All required keys are checked before any field is written. So a preset field stays as it
        // was, and permalink stays empty even when the entry carried one.
        EXPECT_EQ("old", info.platformMinVersion);
        EXPECT_EQ("", info.permalink);
        EXPECT_EQ(c.name, info.name);
    }
}

TEST(AddResourceServerInfoTest, OptionalKeysDependOnWhatTheRecordHas)
{
    // A record with a name never reads "name"; a product page link makes
    // "resources_site_link" unnecessary; an empty one falls back to it.
    ProductInfo named = Record("A", "Own name");
    // productPage takes resources_site_link when the entry has no links object at all.
    EXPECT_TRUE(AddResourceServerInfo(
        named, Json(R"({"product_sku":"A","permalink":"p","version":"1.0","resources_site_link":"s"})"), ""));
    EXPECT_EQ("Own name", named.name);
    EXPECT_EQ("s", named.productPage);

    ProductInfo linked = Record("A");
    EXPECT_TRUE(AddResourceServerInfo(linked, Json(Entry()), ""));
    EXPECT_EQ("https://h/page", linked.productPage);

    ProductInfo fallback = Record("A");
    EXPECT_TRUE(AddResourceServerInfo(
        fallback, Json(Entry(R"("resources_site_link":"https://h/site")", R"("links":{"product_page":{"href":""}})")),
        ""));
    EXPECT_EQ("https://h/site", fallback.productPage);
}

TEST(AddResourceServerInfoTest, SixtyFourBitRule)
{
    struct Case
    {
        std::string properties;
        std::string display;
        bool only64;
        std::string displayAfter;
    };
    // The rule comes from the record's properties, not the entry: 64bit_only set to true or to the
    // text "1" sets it, while "yes" does not. first_64bit_only sets it when the latest version
    // 2.1.0 has reached it, so "2.0" does and "3.0" does not, and an unparsable "three" also sets
    // it. Either rule alone is enough.
    const Case cases[] = {
        {R"({"64bit_only":true})", "10.9", true, "10.9 64 bit"},
        {R"({"64bit_only":"1"})", "10.9", true, "10.9 64 bit"},
        {R"({"64bit_only":true})", "10.9 (64-bit)", true, "10.9 (64-bit)"},
        {R"({"64bit_only":false,"first_64bit_only":"2.1.0"})", "10.9", true, "10.9 64 bit"},
        {R"({"first_64bit_only":"2.0"})", "", true, " 64 bit"},
        {R"({"first_64bit_only":"3.0"})", "10.9", false, "10.9"},
        {R"({"first_64bit_only":"three"})", "10.9", true, "10.9 64 bit"},
        {R"({"64bit_only":"yes"})", "10.9", false, "10.9"},
        {R"({})", "10.9", false, "10.9"},
    };
    for (const auto& c : cases)
    {
        ProductInfo info = Record("A");
        info.properties = Json(c.properties);
        ASSERT_TRUE(AddResourceServerInfo(info, Json(Entry(R"("platform_display_version":")" + c.display + "\"")), ""));
        EXPECT_EQ(c.only64, info.only64Bit) << c.properties;
        // When the rule is set, " 64 bit" is appended to the display version, so an empty one
        // becomes " 64 bit". The text "10.9 (64-bit)" is kept as it is.
        EXPECT_EQ(c.displayAfter, info.platformDisplayVersion) << c.properties;
    }
}

TEST(AddResourceServerInfoTest, SizeIsAnUnsignedDecimalNumber)
{
    struct Case
    {
        std::string json;
        std::uint64_t size;
    };
    // A JSON number or a decimal string, with surrounding spaces allowed, becomes the size;
    // letters, a sign, a fraction or an object give 0. Every case overwrites the preset 99, so a
    // missing size also resets it to 0. 18446744073709551615 is the largest 64-bit value.
    const Case cases[] = {
        {R"("size":1048576)", 1048576},
        {R"("size":"1048576")", 1048576},
        {R"("size":" 1048576 ")", 1048576},
        {R"("size":"18446744073709551615")", 18446744073709551615ull},
        {R"("size":"10 MB")", 0},
        {R"("size":"10MB")", 0},
        {R"("size":"-1")", 0},
        // Past 64 bits is still a size, only no file's: the launch refuses it.
        {R"("size":"18446744073709551616")", 18446744073709551615ull},
        {R"("size":"99999999999999999999999999999")", 18446744073709551615ull},
        {R"("size":1.5)", 0},
        {R"("size":{"n":1})", 0},
        {R"("checksum":"x")", 0},
    };
    for (const auto& c : cases)
    {
        ProductInfo info = Record("A");
        info.size = 99;
        ASSERT_TRUE(AddResourceServerInfo(info, Json(Entry(c.json)), "")) << c.json;
        EXPECT_EQ(c.size, info.size) << c.json;
    }
}

TEST(AddResourceServerInfoTest, MajorVersionFromTheVersion)
{
    struct Case
    {
        std::string version;
        bool valid;
        int major;
    };
    // The major version is the leading integer of the version text. A leading space and trailing
    // letters are allowed, so "7b.1" gives 7. A leading non-digit or a number too large for an int
    // rejects the whole entry.
    const Case cases[] = {
        {"2.1.0", true, 2}, {"12", true, 12}, {" 3.4", true, 3},           {"7b.1", true, 7},
        {"v2.1", false, 0}, {".5", false, 0}, {"99999999999.1", false, 0},
    };
    for (const auto& c : cases)
    {
        ProductInfo info = Record("A");
        // The preset serverSku shows whether the entry's identity was written.
        info.serverSku = "before";
        ASSERT_EQ(c.valid, AddResourceServerInfo(info,
                                                 Json(R"({"product_sku":"A","name":"N","permalink":"p",)"
                                                      R"("resources_site_link":"s","version":")" +
                                                      c.version + "\"}"),
                                                 ""))
            << c.version;
        // Assigned either way; the identity only on success.
        EXPECT_EQ(c.version, info.latestVersion);
        EXPECT_EQ("p", info.permalink);
        EXPECT_EQ(c.valid ? "A" : "before", info.serverSku);
        EXPECT_EQ(c.major, info.majorVersion);
    }
}

class ReleaseNotesTest : public ::testing::Test
{
protected:
    // The notes hold typographic quotes, a non-ASCII letter and a character
    // outside the basic plane (a surrogate pair in between).
    const std::string notes = "<h1>\xE2\x80\x9CNew\xE2\x80\x9D \xE2\x80\x98"
                              "caf\xC3\xA9\xE2\x80\x99 \xF0\x9F\x98\x80</h1>";
    // The expected body: the typographic quotes turn into ASCII quotes, while é and the four-byte
    // character pass through unchanged.
    const std::string plainNotes = "<h1>\"New\" 'caf\xC3\xA9' \xF0\x9F\x98\x80</h1>";

    // Starts from the complete Entry, so only the notes differ between tests.
    ptree EntryWithNotes(const std::string& html) const
    {
        ptree entry = Json(Entry());
        entry.put("release_notes_html", html);
        return entry;
    }

    // Adds the notes of the product `sku` of kind `type` to a new record in
    // `info`, with the resources folder `folder`.
    bool AddNotesOf(ProductInfo& info, const std::string& sku, const std::string& type, const std::string& folder) const
    {
        // The record and the entry carry the same SKU, so the entry is accepted and only the file
        // name varies.
        info = Record(sku);
        info.key.second = type;
        ptree entry = EntryWithNotes(notes);
        entry.put("product_sku", sku);
        return AddResourceServerInfo(info, entry, folder);
    }

    TempDir dir;
};

TEST_F(ReleaseNotesTest, WritesTheFileUnderTheResourcesFolder)
{
    // A space and a percent sign in the folder test the URL encoding. The trailing slash matters
    // because the folder text is joined directly to "temp".
    const std::string folder = dir / "Res 100%/";
    boost::filesystem::create_directories(folder);
    ProductInfo info = Record("A");
    ASSERT_TRUE(AddResourceServerInfo(info, EntryWithNotes(notes), folder));

    // The file is named temp/<type>_<SKU>.html under the folder.
    const std::string path = folder + "temp/soft_A.html";
    const std::string expected = std::string("<style type=\"text/css\"> \n"
                                             "h1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } \n"
                                             "li{font-size:18px;} \n"
                                             "h3{font-size:20px;}\n"
                                             "html{background-color:#f7f7f7;}\n"
                                             "p{font-size:18px;}\n"
                                             "</style>") +
                                 "\n\n" + plainNotes;
    // The file holds ReleaseNotesStyle, 196 characters long, then a blank line and the converted
    // notes.
    EXPECT_EQ(196u, std::string(ReleaseNotesStyle).size());
    EXPECT_EQ(expected, ReadFile(path));
    EXPECT_EQ(FileUrl(path), info.releaseNotesUrl);
    // FileUrl turns the space into %20 and the percent sign into %25.
    EXPECT_NE(std::string::npos, info.releaseNotesUrl.find("/Res%20100%25/temp/soft_A.html")) << info.releaseNotesUrl;
    EXPECT_EQ(0u, info.releaseNotesUrl.rfind("file:///", 0));
}

TEST_F(ReleaseNotesTest, RelativeFolderIsMadeAbsolute)
{
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(dir.Path());
    ProductInfo info = Record("A");
    const bool ok = AddResourceServerInfo(info, EntryWithNotes("n"), "./");
    // The working directory is restored before any assertion, because a failing ASSERT would
    // return early and leave later tests in the temporary folder.
    boost::filesystem::current_path(previous);
    ASSERT_TRUE(ok);
    // A relative folder gets the current directory prepended without normalising, so "./" stays in
    // both the path and the URL.
    EXPECT_EQ(FileUrl(dir.Path() + "/./temp/soft_A.html"), info.releaseNotesUrl);
    EXPECT_TRUE(boost::filesystem::exists(dir / "temp/soft_A.html"));
}

TEST_F(ReleaseNotesTest, NoFileWithoutAUsableFolder)
{
    struct Case
    {
        std::string folder;
        bool errorLogged;
    };
    const std::string plainFile = dir.Write("plain", "x");
    dir.Write("busy/temp", "a file where the folder would be");
    // The call still succeeds in each case. A missing parent is not created, and a temp path taken
    // by a file makes the open fail; neither logs an error line. Only a failed creation of temp
    // logs dest_dir and an error.
    const Case cases[] = {
        {dir / "missing/deeper/", false}, // the folder that would hold "temp" is missing
        {dir / "busy/", false},           // the file cannot be opened
        {plainFile + "/", true},          // "temp" cannot be created
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        ProductInfo info = Record("A");
        ASSERT_TRUE(AddResourceServerInfo(info, EntryWithNotes(notes), c.folder)) << c.folder;
        EXPECT_EQ("", info.releaseNotesUrl);
        EXPECT_FALSE(boost::filesystem::exists(c.folder + "temp/soft_A.html"));
        EXPECT_EQ(c.errorLogged, log.Contains("\n[LOG] ## dest_dir = " + c.folder + "temp")) << log.All();
        EXPECT_EQ(c.errorLogged, log.Contains("| error  | AddResourceServerInfo")) << log.All();
    }
}

TEST_F(ReleaseNotesTest, FileNameThatCouldLeaveTheFolderGetsNoFile)
{
    // Type and SKU come from the record's key; the entry names the same SKU.
    // The folders the names would pass through exist, so that an unchecked
    // name would really be written where the case says.
    const std::string folder = dir / "res/";
    boost::filesystem::create_directories(folder + "temp/soft_x");
    boost::filesystem::create_directories(folder + "temp/soft_sub");
    struct Case
    {
        std::string sku;
        std::string type;
        std::string wouldBeWritten;
    };
    // These are the paths an unchecked join would form. With folder dir/res/, "x/../../../outside"
    // gives dir/res/temp/soft_x/../../../outside.html, which resolves to dir/outside.html. The
    // type "../escaped" lands one level above temp. A name with a slash but no dots is refused
    // too.
    const Case cases[] = {
        {"A", "../escaped", folder + "escaped_A.html"},
        {"x/../../../outside", "soft", dir / "outside.html"},
        {"sub/A", "soft", folder + "temp/soft_sub/A.html"},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        ProductInfo info;
        ASSERT_TRUE(AddNotesOf(info, c.sku, c.type, folder)) << c.wouldBeWritten;
        EXPECT_EQ("", info.releaseNotesUrl) << c.wouldBeWritten;
        EXPECT_EQ("2.1.0", info.latestVersion);
        EXPECT_FALSE(boost::filesystem::exists(c.wouldBeWritten)) << c.wouldBeWritten;
        // Refusing the name drops only the notes; the entry's other fields, such as latestVersion,
        // are still filled.
        EXPECT_TRUE(log.Contains("not written")) << log.All();
    }
}

TEST_F(ReleaseNotesTest, FileNameWithAControlByteGetsNoFile)
{
    // The system would cut the first name at its NUL and write "soft_A";
    // the others it would write under a name that reads differently.
    const std::string folder = dir / "res/";
    boost::filesystem::create_directories(folder);
    struct Case
    {
        const char* label;
        std::string sku;
        std::string type;
    };
    const Case cases[] = {
        {"NUL in the SKU", std::string("A\0B", 3), "soft"},
        {"newline in the SKU", "A\nB", "soft"},
        {"0x1f in the type", "A", "\x1fsoft"},
        {"DEL in the type", "A", "soft\x7f"},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        ProductInfo info;
        ASSERT_TRUE(AddNotesOf(info, c.sku, c.type, folder)) << c.label;
        EXPECT_EQ("", info.releaseNotesUrl) << c.label;
        EXPECT_EQ("2.1.0", info.latestVersion) << c.label;
        // is_empty requires temp to exist, so the folder is created before the name is checked,
        // but nothing is written into it.
        EXPECT_TRUE(boost::filesystem::is_empty(folder + "temp")) << c.label;
        EXPECT_TRUE(log.Contains("not written, the file name holds a control byte")) << log.All();
    }
}

TEST_F(ReleaseNotesTest, LinkInPlaceOfTheFileIsNotFollowed)
{
    const std::string folder = dir / "res/";
    boost::filesystem::create_directories(folder + "temp");
    const std::string target = dir.Write("elsewhere.txt", "keep");
    boost::filesystem::create_symlink(target, folder + "temp/soft_A.html");
    ProductInfo info = Record("A");
    // An existing symbolic link at the file's path makes the write fail: the target keeps its
    // text, the link stays, and no URL is stored.
    ASSERT_TRUE(AddResourceServerInfo(info, EntryWithNotes(notes), folder));
    EXPECT_EQ("", info.releaseNotesUrl);
    EXPECT_EQ("keep", ReadFile(target));
    EXPECT_TRUE(boost::filesystem::is_symlink(folder + "temp/soft_A.html"));
}

TEST_F(ReleaseNotesTest, EmptyResourcesFolderWritesNothing)
{
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(dir.Path());
    LogCapture log;
    ProductInfo info = Record("A");
    // The folder argument is left at its default, which counts as not defined. Nothing is created
    // even in the current directory, which is the temporary folder, so a stray write would be
    // seen.
    const bool ok = AddResourceServerInfo(info, EntryWithNotes(notes));
    boost::filesystem::current_path(previous);
    ASSERT_TRUE(ok);
    EXPECT_EQ("", info.releaseNotesUrl);
    EXPECT_FALSE(boost::filesystem::exists(dir / "temp"));
    EXPECT_TRUE(log.Contains("Resources Folder not yet defined"));
    EXPECT_FALSE(log.Contains("dest_dir"));
}

TEST_F(ReleaseNotesTest, MalformedUtf8NotesAreDropped)
{
    const std::string folder = dir.Path() + "/";
    // Each string breaks UTF-8 in a different way; the notes are dropped with a log line, while
    // the entry is still accepted.
    for (const std::string bad : {"caf\xC3", "\xFF\xFE", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80"})
    {
        LogCapture log;
        ProductInfo info = Record("A");
        EXPECT_TRUE(AddResourceServerInfo(info, EntryWithNotes(bad), folder));
        EXPECT_EQ("", info.releaseNotesUrl);
        EXPECT_EQ("2.1.0", info.latestVersion);
        EXPECT_TRUE(log.Contains("not valid UTF-8")) << log.All();
        EXPECT_FALSE(boost::filesystem::exists(folder + "temp/soft_A.html"));
    }
}

TEST(FileUrlTest, PercentEncodesWhatAFileAddressCannotHold)
{
    EXPECT_EQ("file:///a/b-c_d.e~f/g:h;i,j!k$l(m)n*o'p[q]r@s&t=u+v?w#x",
              FileUrl("/a/b-c_d.e~f/g:h;i,j!k$l(m)n*o'p[q]r@s&t=u+v?w#x"));
    // Everything else is encoded byte by byte with uppercase hex, including space, tab, DEL and
    // each byte of a multi-byte UTF-8 letter, so é becomes %C3%A9.
    EXPECT_EQ("file:///%25%3C%3E%7B%7D%7C%5C%5E%22%60%20%09%7F%C3%A9", FileUrl("/%<>{}|\\^\"` \t\x7F\xC3\xA9"));
}
