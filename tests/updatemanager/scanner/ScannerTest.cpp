/*
 * Checks how Scanner loads a JSON definition of products and finds their installed versions, as
 * seen through Load, HasProduct, Scan and ScanAll. Definition entries get their key from sku or
 * product_id, may inherit values from a named macro, and can pick per-variant values such as
 * "mac". Paths pass through system macros such as <user> and <data> and through product macros
 * taken from the descriptor and its properties. Rules then read a version from an app bundle or a
 * JSON file. The fixture points HOME at a temporary folder, so <user> paths resolve inside it.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/CException.h"
#include "updatemanager/src/scanner/Macros.h"

#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlistText.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace Tolmera::UpdateManager;
using boost::property_tree::ptree;
using TestSupport::LogCapture;
using TestSupport::TempDir;

namespace
{
using TestSupport::Json;

} // namespace

/// A temporary home folder (so "<user>" lands in it) and definition files.
class ScannerTest : public ::testing::Test
{
protected:
    // Writes the text under `name` in the temporary folder and returns the full path. Reusing a
    // name overwrites the earlier file.
    std::string Definition(const std::string& json, const std::string& name = "scanner.json") const
    {
        return dir.Write(name, json);
    }

    // Ends with '/', because <user> expands with a trailing separator ("<user>Library" becomes
    // "/home/u/Library").
    std::string Home() const { return dir.Path() + "/"; }

    TempDir dir;
    // Declared after dir, so the folder exists before HOME points at it.
    TestSupport::ScopedEnv home{"HOME", dir.Path().c_str()};
};

TEST(MacrosTest, SystemMacros)
{
    const TestSupport::ScopedEnv home("HOME", "/home/u");
    struct Case
    {
        std::string text, expected;
    };
    // <pf64> and <pf86> expand to nothing here and <data> to "/Library/". An unknown name such as
    // <name> is left as it is. A '<' with no closing '>' is kept, and in "a<b<data>" and "<<data>"
    // the text from the first '<' is not a known macro, so nothing inside it expands either.
    const Case cases[] = {
        {"", ""},
        {"<pf64>Maker/App", "Maker/App"},
        {"<pf86><data>Maker", "/Library/Maker"},
        {"<user>Library/Preferences", "/home/u/Library/Preferences"},
        {"<name>/<data>", "<name>//Library/"},
        {"<user", "<user"},
        {"a<b<data>", "a<b<data>"},
        {"<<data>", "<<data>"},
        {"<data><data>", "/Library//Library/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, ExpandSystemMacros(c.text)) << c.text;
}

TEST(MacrosTest, ProductMacros)
{
    // Both <sku> and <product_id> give the key's first element, "42". Property values are inserted
    // raw, so "<user>Apps" stays unexpanded. A property given twice stays unresolved, a nested
    // object yields an empty string, and "<>" is kept.
    ProductDescriptor record("42", "firmware", "Widget", "", "");
    record.properties = Json(R"({"folder":"<user>Apps","twice":"a","twice":"b","nested":{"x":"y"}})");
    struct Case
    {
        std::string text, expected;
    };
    const Case cases[] = {
        {"<name>-<sku>-<product_id>-<type>", "Widget-42-42-firmware"},
        {"<folder>/<name>", "<user>Apps/Widget"},
        {"<twice>", "<twice>"},
        {"<nested>", ""},
        {"<unknown>", "<unknown>"},
        {"<name", "<name"},
        {"<>", "<>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, ExpandProductMacros(c.text, record)) << c.text;

    // Inserted text is not scanned again.
    ProductDescriptor looping("S", "soft", "<name>", "", "");
    // The inserted "<name>" is not expanded again, so a name that looks like a macro cannot loop.
    EXPECT_EQ("<name>!", ExpandProductMacros("<name>!", looping));
}

TEST_F(ScannerTest, EmptyPathStaysUnloaded)
{
    Scanner scanner("", "mac");
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_FALSE(scanner.HasProduct(ProductKey("S", "soft")));
    // Without a definition, Scan still returns a descriptor for the asked key, with an empty name
    // and "not_installed".
    const ProductDescriptor record = scanner.Scan(ProductKey("S", "soft"));
    EXPECT_EQ("not_installed", record.installedVersion);
    EXPECT_EQ("", record.name);
    EXPECT_EQ(ProductKey("S", "soft"), record.key);
    EXPECT_FALSE(scanner.Load(""));
}

TEST_F(ScannerTest, TopLevelWithoutScanner)
{
    LogCapture log;
    Scanner scanner(Definition(R"({"version":"7","self":{"sku":"UPD","type":"tool"}})"), "mac");
    EXPECT_TRUE(scanner.IsLoaded());
    EXPECT_EQ("7", scanner.GetVersion());
    EXPECT_EQ(ProductKey("UPD", "tool"), scanner.GetSelfKey());
    EXPECT_TRUE(scanner.ScanAll().empty());
    // A file without a "scanner" node still counts as loaded, with its version and self key read.
    EXPECT_TRUE(log.Contains("| error  | 'scanner' node not found in scanner definition file: No such node (scanner)"));

    LogCapture badSelf;
    // A self entry with both product_id and sku is rejected. The products are then dropped too,
    // even though a "scanner" node exists, and the log line reuses the "'scanner' node not found"
    // prefix.
    Scanner both(Definition(R"({"self":{"sku":"A","product_id":1},"scanner":[{"sku":"S","name":"N"}]})"), "mac");
    EXPECT_TRUE(both.IsLoaded());
    EXPECT_FALSE(both.HasProduct(ProductKey("S", "soft")));
    EXPECT_TRUE(badSelf.Contains(
        "'scanner' node not found in scanner definition file: product requires product_id (int) OR sku (string)."));
}

TEST_F(ScannerTest, LoadFailures)
{
    const std::string good = Definition(R"({"scanner":[{"sku":"S","name":"N"}]})");
    Scanner scanner(good, "mac");
    ASSERT_TRUE(scanner.IsLoaded());

    {
        // A missing file keeps the previous products, but the scanner is unloaded.
        LogCapture log;
        const std::string missing = dir / "none.json";
        // A missing file returns false and unloads the scanner, but S can still be scanned from
        // the earlier load.
        EXPECT_FALSE(scanner.Load(missing));
        EXPECT_FALSE(scanner.IsLoaded());
        EXPECT_TRUE(scanner.HasProduct(ProductKey("S", "soft")));
        EXPECT_EQ("N", scanner.Scan(ProductKey("S", "soft")).name);
        EXPECT_TRUE(log.Contains("| warning | Could not find scanner definition file: " + missing));
    }
    // A file that does not parse leaves the scanner empty; so does one nested
    // too deeply to be parsed safely, valid JSON or not, and without
    // exhausting the stack.
    struct Case
    {
        const char* name;
        std::string text;
        std::string reason; ///< in the error line, after the path
    };
    const Case cases[] = {
        {"truncated", R"({"scanner":[)", ""},
        {"100,000 opening brackets", std::string(100000, '['), "nested deeper than 64 levels"},
        {"100,000 balanced levels", R"({"scanner":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "nested deeper than 64 levels"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Reloading the good file first ensures each case starts with S present, so clearing it is
        // seen.
        ASSERT_TRUE(scanner.Load(good));
        LogCapture log;
        const std::string bad = Definition(c.text, "bad.json");
        EXPECT_FALSE(scanner.Load(bad));
        EXPECT_FALSE(scanner.IsLoaded());
        EXPECT_FALSE(scanner.HasProduct(ProductKey("S", "soft")));
        EXPECT_TRUE(scanner.ScanAll().empty());
        EXPECT_TRUE(log.Contains("| error  |  Caught exception while parsing json file " + bad + ": ")) << log.All();
        EXPECT_TRUE(log.Contains(c.reason)) << log.All();
    }
    EXPECT_TRUE(scanner.Load(good));
    EXPECT_TRUE(scanner.HasProduct(ProductKey("S", "soft")));
}

TEST_F(ScannerTest, ProductKeys)
{
    struct Case
    {
        std::string entry;
        ProductKey key;
    };
    // An integer product_id becomes its decimal text and a string id is accepted too. A fractional
    // id gives way to the sku, the type defaults to "soft", and a macro can supply both sku and
    // type.
    const Case cases[] = {
        {R"({"sku":"S","name":"N"})", {"S", "soft"}},
        {R"({"product_id":42,"name":"N"})", {"42", "soft"}},
        {R"({"product_id":"42","type":"manual","name":"N"})", {"42", "manual"}},
        {R"({"product_id":4.5,"sku":"X","name":"N"})", {"X", "soft"}},
        {R"({"sku":"S","type":"firmware","name":"N"})", {"S", "firmware"}},
        {R"({"macro":"m","name":"N"})", {"M", "manual"}},
    };
    for (const auto& c : cases)
    {
        Scanner scanner(Definition(R"({"macros":{"m":{"sku":"M","type":"manual"}},"scanner":[)" + c.entry + "]}"),
                        "mac");
        EXPECT_TRUE(scanner.HasProduct(c.key)) << c.entry;
        EXPECT_EQ(1u, scanner.ScanAll().size()) << c.entry;
    }
}

TEST_F(ScannerTest, BadEntriesAreSkipped)
{
    struct Case
    {
        std::string entry;
        std::string warning;
    };
    const std::string keyRule = "product requires product_id (int) OR sku (string).";
    // Each bad entry comes before a valid "Next", which must still load, so one bad entry is
    // skipped with a warning. The macro case fails because the macro's sku adds to the entry's
    // product_id.
    const Case cases[] = {
        {R"({"macro":"withSku","product_id":1,"name":"Both"})",
         "Bad scanner definition for product 'Both': " + keyRule},
        {R"({"sku":"S","product_id":1,"name":"Both"})", "Bad scanner definition for product 'Both': " + keyRule},
        {R"({"name":"Neither"})", "Bad scanner definition for product 'Neither': " + keyRule},
        {R"({"product_id":4.5,"name":"Fraction"})", "Bad scanner definition for product 'Fraction': " + keyRule},
        {R"({"sku":"S"})", "Bad scanner definition for product '': No such node (name)"},
        {R"({"macro":"withSku"})", "Bad scanner definition for product '': No such node (name)"},
        {R"("text")", "Bad scanner definition for product '': " + keyRule},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        Scanner scanner(Definition(R"({"macros":{"withSku":{"sku":"M"}},"scanner":[)" + c.entry +
                                   R"(,{"sku":"Next","name":"Next"}]})"),
                        "mac");
        EXPECT_TRUE(scanner.IsLoaded());
        EXPECT_TRUE(log.Contains("| warning | " + c.warning)) << c.entry << "\n" << log.All();
        EXPECT_TRUE(scanner.HasProduct(ProductKey("Next", "soft")));
        EXPECT_EQ(1u, scanner.ScanAll().size()) << c.entry;
    }
}

TEST_F(ScannerTest, UnknownMacroEndsTheLoad)
{
    const std::string path = Definition(R"({"scanner":[{"sku":"A","name":"A"},{"sku":"B","name":"B","macro":"nope"},)"
                                        R"({"sku":"C","name":"C"}]})");
    LogCapture log;
    try
    {
        // An unknown macro throws a CException out of the constructor and logs an error before
        // throwing.
        Scanner scanner(path, "mac");
        FAIL() << "no exception";
    }
    catch (const Tolmera::CException& e)
    {
        EXPECT_STREQ("Scanner definition file: Unknown macro nope(updatemanager/src/scanner/Scanner::Line 180)",
                     e.what());
    }
    EXPECT_TRUE(log.Contains("| error  | Scanner definition file: Unknown macro nope"));

    Scanner scanner("", "mac");
    EXPECT_THROW(scanner.Load(path), Tolmera::CException);
    EXPECT_FALSE(scanner.IsLoaded());
    // The entries before the failing one (A) remain and those after it (C) do not; the scanner
    // counts as unloaded.
    EXPECT_TRUE(scanner.HasProduct(ProductKey("A", "soft")));
    EXPECT_FALSE(scanner.HasProduct(ProductKey("C", "soft")));
}

TEST_F(ScannerTest, DuplicateKeysShareOneProbeSet)
{
    dir.Write("b.json", R"({"version":"5.0.0"})");
    LogCapture log;
    Scanner scanner(Definition(R"({"scanner":[)"
                               R"({"sku":"D","name":"First","rules":[{"json":")" +
                               dir / "a.json" +
                               R"("}]},)"
                               R"({"sku":"D","name":"Second","rules":[{"json":")" +
                               dir / "b.json" + R"("}]}]})"),
                    "mac");
    EXPECT_TRUE(log.Contains("| error  | Duplicate product in scanner file! sku: D type: soft"));
    EXPECT_EQ(2u, scanner.ScanAll().size());
    const ProductDescriptor record = scanner.Scan(ProductKey("D", "soft"));
    // a.json is never written, yet Scan of D finds b.json's 5.0.0, so the rules of both entries
    // sharing the key are tried. ScanAll still lists the two entries separately.
    EXPECT_EQ("5.0.0", record.installedVersion);
}

TEST_F(ScannerTest, MacrosAndEntryValues)
{
    dir.Write("Uninstall A", "x");
    const std::string path =
        Definition(R"({"macros":{"base":{)"
                   R"("name":"Macro name","get_resources":"false","type":"soft",)"
                   R"("properties":{"folder":"<user>Apps","keep":"k","over":"macro"},)"
                   R"("uninstaller":"<user>Macro Uninstall","prefs_path":"<user>prefs/<sku>.plist",)"
                   R"("uninstaller_min_version":"1.0"}},)"
                   R"("scanner":[)"
                   R"({"sku":"A","macro":"base","properties":{"over":"entry","extra":"e"},)"
                   R"("uninstaller":{"mac":"<user>Missing;<user>Uninstall <sku>","win":"C:\\u.exe"}},)"
                   R"({"sku":"B","macro":"base","name":"Own","get_resources":1,"uninstaller":"",)"
                   R"("prefs_path":"<folder>/<name>"},)"
                   R"({"sku":"C","name":"C","get_resources":"maybe","uninstaller":{"win":"w"}}]})");
    // A inherits the name and "false" get_resources from the macro, and the entry's properties
    // override the macro's per key. The mac uninstaller string splits at ';' into two paths, both
    // kept whether or not each exists. B's get_resources of 1 and C's "maybe" both read as true,
    // and C's uninstaller has only a "win" value, so it is empty on mac.
    Scanner scanner(path, "mac");
    ASSERT_TRUE(scanner.IsLoaded());

    const ProductDescriptor a = scanner.Scan(ProductKey("A", "soft"));
    EXPECT_EQ("Macro name", a.name);
    EXPECT_FALSE(a.getResources);
    EXPECT_EQ("not_installed", a.installedVersion);
    EXPECT_EQ("k", a.properties.get<std::string>("keep"));
    EXPECT_EQ("entry", a.properties.get<std::string>("over"));
    EXPECT_EQ("e", a.properties.get<std::string>("extra"));
    ASSERT_EQ(2u, a.uninstallers.size());
    EXPECT_EQ(Home() + "Missing", a.uninstallers[0]);
    EXPECT_EQ(Home() + "Uninstall A", a.uninstallers[1]);
    EXPECT_EQ("1.0", a.uninstallerMinVersion);
    EXPECT_EQ(Home() + "prefs/A.plist", a.prefsPath);

    // An empty entry value hides the macro's; a system macro that arrives
    // through a property stays unresolved in an entry value.
    const ProductDescriptor b = scanner.Scan(ProductKey("B", "soft"));
    EXPECT_EQ("Own", b.name);
    EXPECT_TRUE(b.getResources);
    EXPECT_TRUE(b.uninstallers.empty());
    EXPECT_EQ("<user>Apps/Own", b.prefsPath);

    const ProductDescriptor c = scanner.Scan(ProductKey("C", "soft"));
    EXPECT_TRUE(c.getResources);
    EXPECT_TRUE(c.uninstallers.empty());
}

TEST_F(ScannerTest, EntryValueForTheVariant)
{
    // An object picks the variant's key, and a plain string serves every variant. An object
    // without the variant, or any object when the variant is empty, gives "". Keys missing from
    // the entry fall back to the macro, and "" is returned if neither has them.
    const ptree entry = Json(R"({"u":{"mac":"m","win":"w"},"plain":"p","other":{"win":"w"},"emptyMac":{"mac":""}})");
    const ptree macro = Json(R"({"fromMacro":"fm","plain":"macro"})");
    const ProductDescriptor record("S", "soft", "N", "", "");
    EXPECT_EQ("m", GetEntryValue("u", entry, macro, "mac", record));
    EXPECT_EQ("p", GetEntryValue("plain", entry, macro, "mac", record));
    EXPECT_EQ("p", GetEntryValue("plain", entry, macro, "", record));
    EXPECT_EQ("", GetEntryValue("other", entry, macro, "mac", record));
    EXPECT_EQ("", GetEntryValue("emptyMac", entry, macro, "mac", record));
    EXPECT_EQ("", GetEntryValue("u", entry, macro, "", record));
    EXPECT_EQ("fm", GetEntryValue("fromMacro", entry, macro, "mac", record));
    EXPECT_EQ("", GetEntryValue("absent", entry, macro, "mac", record));
}

TEST_F(ScannerTest, ScansRealBundlesAndJsonFiles)
{
    // The expected results: W from the bundle's plist, J through "<pf64>" (which is empty here),
    // and U "unknown" after its broken JSON. E's plist has no version, so it gives "". N (a
    // missing file, an empty rule and a registry rule on mac) and R (no rules) both give
    // "not_installed".
    dir.Write("Applications/Widget.app/Contents/Info.plist", TestSupport::BundleVersionPlist("3.2.1"));
    dir.Write("versions/J.json", R"({"version":"1.4.0"})");
    dir.Write("versions/broken.json", "{");
    dir.Write("Applications/NoVersion.app/Contents/Info.plist",
              "<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>");
    const std::string path =
        Definition(R"({"scanner":[)"
                   R"({"sku":"W","name":"Widget","rules":[{"file":"<user>Applications/<name>.app"}]},)"
                   R"({"sku":"J","name":"Json","rules":[{"json":"<pf64><user>versions/<sku>.json"}]},)"
                   R"({"sku":"U","name":"U","rules":[{"json":"<user>versions/broken.json"},)"
                   R"({"file":"<user>Applications/Missing.app"}]},)"
                   R"({"sku":"E","name":"E","rules":[{"file":"<user>Applications/NoVersion.app"}]},)"
                   R"({"sku":"N","name":"N","rules":[{"file":"<user>Applications/Missing.app"},{},)"
                   R"({"regkey":["HKLM\\Software\\Maker\\N","Version"]}]},)"
                   R"({"sku":"R","name":"NoRules"}]})");
    Scanner scanner(path, "mac");
    struct Case
    {
        std::string sku, version;
    };
    const Case cases[] = {
        {"W", "3.2.1"}, {"J", "1.4.0"}, {"U", "unknown"}, {"E", ""}, {"N", "not_installed"}, {"R", "not_installed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.version, scanner.Scan(ProductKey(c.sku, "soft")).installedVersion) << c.sku;

    const auto& all = scanner.ScanAll();
    ASSERT_EQ(6u, all.size());
    // ScanAll returns entries sorted by key, so E comes first and W last.
    EXPECT_EQ("E", all.front().key.first); // sorted by key
    EXPECT_EQ("3.2.1", all.back().installedVersion);
}

TEST_F(ScannerTest, VariantRulesComeFirst)
{
    dir.Write("mac.json", R"({"version":"1.0.0"})");
    dir.Write("any.json", R"({"version":"2.0.0"})");
    const std::string path = Definition(R"({"macros":{"m":{"rules":[{"json":")" + dir / "any.json" +
                                        R"("}]}},"scanner":[)"
                                        R"({"sku":"S","name":"N","rules_mac":[{"json":")" +
                                        dir / "mac.json" +
                                        R"("}],)"
                                        R"("rules":[{"json":")" +
                                        dir / "any.json" +
                                        R"("}]},)"
                                        R"({"sku":"T","name":"N","macro":"m","rules":[{"json":")" +
                                        dir / "missing.json" + R"("}]}]})");
    Scanner mac(path, "mac");
    // With variant "mac", rules_mac is used instead of rules; with no variant, the plain rules
    // apply.
    EXPECT_EQ("1.0.0", mac.Scan(ProductKey("S", "soft")).installedVersion);
    Scanner plain(path, "");
    EXPECT_EQ("2.0.0", plain.Scan(ProductKey("S", "soft")).installedVersion);
    // The entry's own list replaces the macro's.
    EXPECT_EQ("not_installed", mac.Scan(ProductKey("T", "soft")).installedVersion);
}
