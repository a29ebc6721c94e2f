/*
 * Tests the version probes: a bundle probe reading Info.plist, a JSON probe reading a top-level
 * "version", a registry-key probe, and a set that runs probes in order and builds them from JSON
 * rules. Each probe test writes files into a per-test temporary folder and calls FindVersion with
 * sentinel outputs. The version starts as "untouched" and the exists flag starts inverted, so the
 * checks show which outputs each probe actually wrote. LogCapture records the warnings that
 * malformed input must produce.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include "tests/support/LogCapture.h"
#include "tests/support/PlistText.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

using namespace Tolmera::UpdateManager;
using boost::property_tree::ptree;
using TestSupport::LogCapture;
using TestSupport::TempDir;

namespace
{
using TestSupport::BundleVersionPlist;
using TestSupport::PlistText;

/// A probe that answers as told and counts how often it was asked.
class ScriptedFinder : public VersionFinder
{
public:
    // calls is held by reference, so the caller's counter must outlive this finder even after a
    // set takes ownership of it.
    ScriptedFinder(bool result, bool exists, const std::string& version, int& calls)
        : result(result), exists(exists), version(version), calls(calls)
    {
    }

    // Sets found from exists and writes out only when exists is true; the return value is scripted
    // on its own, so a test can see whether a set asked this probe and what it took from it.
    bool FindVersion(std::string& out, bool& found) override
    {
        ++calls;
        found = exists;
        if (exists)
            out = version;
        return result;
    }

private:
    bool result;
    bool exists;
    std::string version;
    int& calls;
};

// read_json throws on bad syntax, so only well-formed rule text is passed here; malformed JSON
// files are tested through JsonVersionFinder instead.
ptree Json(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}
} // namespace

class VersionFinderTest : public ::testing::Test
{
protected:
    // Writes name/Contents/Info.plist and returns the bundle folder, e.g. "A.app" gives dir/A.app,
    // which is the path the file probe is given.
    std::string Bundle(const std::string& name, const std::string& plist) const
    {
        dir.Write(name + "/Contents/Info.plist", plist);
        return dir / name;
    }

    TempDir dir;
};

TEST_F(VersionFinderTest, FileProbeReadsTheBundleVersion)
{
    struct Case
    {
        std::string label;
        std::string path;
        bool result;
        bool exists;
        std::string version; // "untouched" when the probe must not write it
    };
    // The "no Info.plist" row writes E.app/Contents/other and cuts the returned path back to the
    // length of dir/E.app, leaving a bundle folder with no plist. Keyless plists write an empty
    // version; unreadable input leaves it untouched.
    const Case cases[] = {
        {"bundle", Bundle("A.app", BundleVersionPlist("1.2.3")), true, true, "1.2.3"},
        {"short version", Bundle("B.app", PlistText("<key>CFBundleShortVersionString</key><string>4.5.6.7</string>")),
         true, true, "4.5.6.7"},
        {"no version keys", Bundle("C.app", PlistText("<key>CFBundleName</key><string>C</string>")), false, true, ""},
        {"broken plist", Bundle("D.app", "<plist><dict>"), false, true, "untouched"},
        {"no Info.plist", dir.Write("E.app/Contents/other", "x").substr(0, (dir / "E.app").size()), false, true,
         "untouched"},
        {"plain file", dir.Write("F.txt", "x"), false, true, "untouched"},
        {"missing", dir / "G.app", false, false, "untouched"},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        FileVersionFinder finder(c.path);
        std::string version = "untouched";
        // Set to the opposite of the expected value, so a probe that never writes exists fails the
        // check.
        bool exists = !c.exists;
        EXPECT_EQ(c.result, finder.FindVersion(version, exists)) << c.label;
        EXPECT_EQ(c.exists, exists) << c.label;
        EXPECT_EQ(c.version, version) << c.label;
    }
}

TEST_F(VersionFinderTest, JsonProbeReadsTheTopLevelVersion)
{
    struct Case
    {
        std::string content;
        bool result;
        std::string version;
        bool warning;
    };
    // A numeric version comes back as text ("3"). An empty or object-valued version fails and
    // writes "" without a warning. A missing key, truncated text, a top-level array and an empty
    // file all log the bad-JSON warning and leave the version alone.
    const Case cases[] = {
        {R"({"name":"x","version":"2.0.1"})", true, "2.0.1", false},
        {R"({"version":3})", true, "3", false},
        {R"({"version":""})", false, "", false},
        {R"({"version":{"major":1}})", false, "", false},
        {R"({"other":"1.0"})", false, "untouched", true},
        {R"({"version": )", false, "untouched", true},
        {R"(["1.0"])", false, "untouched", true},
        {"", false, "untouched", true},
    };
    for (const auto& c : cases)
    {
        LogCapture log;
        const std::string path = dir.Write("version.json", c.content);
        JsonVersionFinder finder(path);
        std::string version = "untouched";
        // Every row's file exists, so exists must come back true even when the lookup fails.
        bool exists = false;
        EXPECT_EQ(c.result, finder.FindVersion(version, exists)) << c.content;
        EXPECT_TRUE(exists);
        EXPECT_EQ(c.version, version) << c.content;
        EXPECT_EQ(c.warning, log.Contains("| warning | Bad json syntax in file '" + path + "': ")) << log.All();
    }

    // Only a missing file clears exists; its version stays untouched.
    JsonVersionFinder missing(dir / "absent.json");
    std::string version = "untouched";
    bool exists = true;
    EXPECT_FALSE(missing.FindVersion(version, exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ("untouched", version);
}

TEST_F(VersionFinderTest, ProbePathsGetSystemMacros)
{
    // HOME is redirected to the temporary folder so that <user> expands to a known path.
    const TestSupport::ScopedEnv home("HOME", dir.Path().c_str());
    // <data> expands to /Library/ and <pf64><pf86> expand to nothing, as these expectations show.
    EXPECT_EQ("/Library/Maker/A.app", FileVersionFinder("<data>Maker/A.app").Path());
    EXPECT_EQ("Applications/A.app", JsonVersionFinder("<pf64><pf86>Applications/A.app").Path());
    EXPECT_EQ(dir.Path() + "/v.json", JsonVersionFinder("<user>v.json").Path());
}

TEST(RegKeyVersionFinderTest, SplitsTheKeyPathAndFindsNothing)
{
    struct Case
    {
        std::wstring keyPath, head, name;
    };
    // The split falls at the last separator of either kind. With no separator, head and name are
    // both the whole path; a trailing separator gives an empty name.
    const Case cases[] = {
        {L"HKLM\\Software/Maker\\Product", L"HKLM\\Software/Maker", L"Product"},
        {L"HKLM\\Software\\Maker/Product", L"HKLM\\Software\\Maker", L"Product"},
        {L"Software/", L"Software", L""},
        {L"Product", L"Product", L"Product"},
    };
    for (const auto& c : cases)
    {
        RegKeyVersionFinder finder(c.keyPath, L"Version", L"");
        EXPECT_EQ(c.head, finder.KeyHead());
        EXPECT_EQ(c.name, finder.KeyName());
        EXPECT_EQ(L"Version", finder.Second());
        EXPECT_EQ(L"", finder.Fifth());
        std::string version = "untouched";
        bool exists = true;
        // This probe returns false and clears exists for every key path here, leaving the version
        // untouched.
        EXPECT_FALSE(finder.FindVersion(version, exists));
        EXPECT_FALSE(exists);
        EXPECT_EQ("untouched", version);
    }
}

TEST_F(VersionFinderTest, SetStopsAtTheFirstProbeThatFindsAVersion)
{
    int first = 0, second = 0;
    VersionFinderSet set;
    set.Add(std::make_unique<ScriptedFinder>(true, true, "1.2.3", first));
    set.Add(std::make_unique<ScriptedFinder>(true, true, "2.0.0", second));
    std::string version;
    bool exists = false;
    // The first probe returns true with a version, so the set stops; the second counter staying at
    // 0 proves it was never asked.
    EXPECT_TRUE(set.FindVersion(version, exists));
    EXPECT_EQ("1.2.3", version);
    EXPECT_TRUE(exists);
    EXPECT_EQ(1, first);
    EXPECT_EQ(0, second);
}

TEST_F(VersionFinderTest, SetOutcomeWithoutAVersion)
{
    const std::string badJson = dir.Write("bad.json", "{ not json");
    const std::string emptyBundle = Bundle("Empty.app", PlistText(""));
    const std::string brokenBundle = Bundle("Broken.app", "<plist>");
    const std::string noKeys = Bundle("NoKeys.app", PlistText("<key>CFBundleName</key><string>N</string>"));
    struct Case
    {
        std::string label;
        std::vector<ptree> rules;
        bool exists;
        std::string version;
    };
    auto rule = [](const std::string& kind, const std::string& path) {
        ptree r;
        r.put(kind, path);
        return r;
    };
    // Every row returns false. With no probes, or only absent places (the registry probe finds
    // nothing, as tested above), the result is not_installed. Existing but unreadable input gives
    // "unknown", and a readable plist without version keys gives "".
    const Case cases[] = {
        {"no probes", {}, false, "not_installed"},
        {"bad json, missing bundle", {rule("json", badJson), rule("file", dir / "Missing.app")}, true, "unknown"},
        {"bundle without version", {rule("file", noKeys)}, true, ""},
        {"empty dict", {rule("file", emptyBundle)}, true, ""},
        {"broken plist keeps unknown", {rule("file", brokenBundle)}, true, "unknown"},
        {"regkey alone", {Json(R"({"regkey":["HKLM\\Software\\Maker","Version"]})")}, false, "not_installed"},
        {"missing places", {rule("file", dir / "X.app"), rule("json", dir / "x.json")}, false, "not_installed"},
    };
    for (const auto& c : cases)
    {
        VersionFinderSet set;
        // The arguments are used in macro expansion: the first fills <sku>, the second <type> and
        // the third <name> (see the paths checked below).
        const ProductDescriptor record("S", "soft", "N", "", "");
        for (const auto& r : c.rules)
            set.AddRule(r, record);
        // Each rule must add exactly one probe, so the outcome depends on the probes and not on
        // rules being dropped.
        ASSERT_EQ(c.rules.size(), set.Size()) << c.label;
        std::string version = "before";
        bool exists = !c.exists;
        EXPECT_FALSE(set.FindVersion(version, exists)) << c.label;
        EXPECT_EQ(c.exists, exists) << c.label;
        EXPECT_EQ(c.version, version) << c.label;
    }
}

TEST(VersionFinderSetTest, AddRuleCreatesTheProbeTheRuleNames)
{
    struct Case
    {
        std::string rule;
        std::size_t probes;
        std::string warning;
    };
    // A regkey array needs at least two strings, and a third is accepted. A single string or a
    // one-element array warns and adds nothing, as does an unknown rule name. An empty object adds
    // nothing silently, and an extra unknown key beside "file" is ignored.
    const Case cases[] = {
        {R"({"file":"/Applications/<name>.app"})", 1, ""},
        {R"({"json":"<data><sku>/<type>.json"})", 1, ""},
        {R"({"regkey":["HKLM\\Software\\Maker","Version"]})", 1, ""},
        {R"({"regkey":["HKLM\\Software\\Maker","Version","x"]})", 1, ""},
        {R"({"regkey":["HKLM\\Software\\Maker"]})", 0,
         "| warning | Missing a string in RegkeyVersionFinder definition in json 'regkey'"},
        {R"({"regkey":"HKLM"})", 0, "Missing a string in RegkeyVersionFinder definition in json 'regkey'"},
        {R"({"registry":"x"})", 0, "| warning | Could not add Unknown Rule 'registry'"},
        {R"({})", 0, ""},
        {R"({"file":"/a","bogus":"b"})", 1, ""},
    };
    const ProductDescriptor record("S", "soft", "Name", "", "");
    for (const auto& c : cases)
    {
        LogCapture log;
        VersionFinderSet set;
        set.AddRule(Json(c.rule), record);
        EXPECT_EQ(c.probes, set.Size()) << c.rule;
        // An empty expected warning means no warning line may appear at all.
        if (c.warning.empty())
        {
            EXPECT_FALSE(log.Contains("warning")) << c.rule << log.All();
        }
        else
        {
            EXPECT_TRUE(log.Contains(c.warning)) << c.rule << log.All();
        }
    }

    VersionFinderSet set;
    set.AddRule(Json(R"({"file":"/Applications/<name>.app"})"), record);
    set.AddRule(Json(R"({"json":"<data><sku>/<type>.json"})"), record);
    set.AddRule(Json(R"({"regkey":["HKLM/Software\\Maker","Version"]})"), record);
    // <name> becomes "Name", and <data><sku>/<type>.json becomes /Library/S/soft.json.
    EXPECT_EQ("/Applications/Name.app", dynamic_cast<const FileVersionFinder&>(set.At(0)).Path());
    EXPECT_EQ("/Library/S/soft.json", dynamic_cast<const JsonVersionFinder&>(set.At(1)).Path());
    const auto& regkey = dynamic_cast<const RegKeyVersionFinder&>(set.At(2));
    // The JSON "\\" decodes to one backslash, so the key splits at that last separator and keeps
    // the forward slash in the head. A two-string rule leaves Third empty.
    EXPECT_EQ(L"HKLM/Software", regkey.KeyHead());
    EXPECT_EQ(L"Maker", regkey.KeyName());
    EXPECT_EQ(L"", regkey.Third());
}

TEST(VersionFinderSetTest, RegKeyRuleWithInvalidUtf8IsSkipped)
{
    // The array is built by hand, with children under empty keys as read_json makes them, so the
    // first string can hold a byte that is not valid UTF-8.
    ptree texts;
    for (const char* text : {"HKLM\\\xFF", "Version"})
    {
        ptree item;
        item.put_value(text);
        texts.push_back(ptree::value_type("", item));
    }
    ptree rule;
    rule.add_child("regkey", texts);
    LogCapture log;
    VersionFinderSet set;
    set.AddRule(rule, ProductDescriptor("S", "soft", "N", "", ""));
    // The whole rule is dropped rather than adding a probe with a damaged key.
    EXPECT_EQ(0u, set.Size());
    EXPECT_TRUE(log.Contains("Invalid UTF-8 text in RegkeyVersionFinder definition in json 'regkey'"));
}
