/*
 * Implements the version probes a scanner definition names. VersionFinderSet owns an ordered list
 * of probes that AddRule builds from rules of the form {"file": path}, {"json": path} or
 * {"regkey": [texts]}, and asks them in that order. File paths get product macros in AddRule and
 * system macros in the FileVersionFinder constructor. A file probe reads the bundle version from
 * Contents/Info.plist under its folder, a JSON probe reads the top-level "version" member, and a
 * registry probe only keeps its texts.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include "basictools/CLog.h"
#include "basictools/JsonReader.h"
#include "basictools/PlistFile.h"
#include "updatemanager/src/scanner/Macros.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <codecvt>
#include <locale>
#include <stdexcept>

namespace Tolmera::UpdateManager
{

const std::string NotInstalledVersion = "not_installed";

namespace
{
const std::string UnknownVersion = "unknown";
const char* const Category = LogCategory::UpdateManager;

std::wstring Widen(const std::string& text)
{
    // std::wstring_convert throws std::range_error on bytes that are not valid UTF-8; AddRule
    // catches it.
    return std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>, wchar_t>().from_bytes(text);
}
} // namespace

// AddRule has already expanded product macros, so "<pf86>/<name>.app" for a product named "Foo"
// arrives as "<pf86>/Foo.app", and only the folder token is resolved here.
FileVersionFinder::FileVersionFinder(const std::string& path) : _path(ExpandSystemMacros(path)) {}

bool FileVersionFinder::PathExists() const
{
    boost::system::error_code ec;
    const bool found = boost::filesystem::exists(_path, ec);
    // An error while checking counts as absent.
    return found && !ec;
}

bool FileVersionFinder::FindVersion(std::string& version, bool& exists)
{
    // exists is set before anything is read. A folder whose plist is unusable still reports exists
    // true, returns false and leaves version untouched.
    exists = PathExists();
    if (!exists)
        return false;
    const PlistFile plist((boost::filesystem::path(_path) / "Contents" / "Info.plist").string());
    if (!plist.IsUsable())
        return false;
    version = GetBundleVersion(plist);
    if (version.empty())
        return false;
    Logger().Log(Category, LogLevel::Debug, "FileVersion: Found version ", version, " for item ", _path);
    return true;
}

JsonVersionFinder::JsonVersionFinder(const std::string& path) : FileVersionFinder(path) {}

bool JsonVersionFinder::FindVersion(std::string& version, bool& exists)
{
    exists = PathExists();
    if (!exists)
        return false;
    std::string found;
    try
    {
        boost::property_tree::ptree tree;
        // The catch below covers both a parse failure (json_parser_error derives from ptree_error)
        // and a missing "version" member. Either one leaves version untouched.
        Tolmera::ReadJsonFile(_path, tree);
        found = tree.get<std::string>("version");
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Logger().Log(Category, LogLevel::Warning, "Bad json syntax in file '", _path, "': ", e.what());
        return false;
    }
    // A present but empty "version" is still written out, so the caller sees "" together with a
    // false result.
    version = found;
    if (version.empty())
        return false;
    Logger().Log(Category, LogLevel::Debug, "JsonVersion: Found version ", version, " for item ", _path);
    return true;
}

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& keyPath, const std::wstring& second,
                                         const std::wstring& third)
    : _second(second), _third(third)
{
    // For L"A\\B/C" the last separator is '/', which gives head L"A\\B" and name L"C".
    const std::size_t split = keyPath.find_last_of(L"/\\");
    if (split == std::wstring::npos)
    {
        _keyHead = keyPath;
        _keyName = keyPath;
    }
    else
    {
        _keyHead = keyPath.substr(0, split);
        _keyName = keyPath.substr(split + 1);
    }
}

bool RegKeyVersionFinder::FindVersion(std::string&, bool& exists)
{
    exists = false;
    return false;
}

bool VersionFinderSet::FindVersion(std::string& version, bool& exists)
{
    exists = false;
    // "unknown" is the starting value. A probe that finds its place but reads nothing leaves it,
    // while a JSON probe with an empty version overwrites it with "".
    version = UnknownVersion;
    for (const auto& finder : _finders)
    {
        bool found = false;
        const bool result = finder->FindVersion(version, found);
        // exists accumulates across probes, so a single existing place keeps the result from
        // becoming "not_installed".
        exists = exists || found;
        // Once a probe succeeds, later probes are not asked; the debug message below is logged
        // only when every probe fails.
        if (result)
            return true;
    }
    if (!exists)
        version = NotInstalledVersion;
    Logger().Log(Category, LogLevel::Debug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

void VersionFinderSet::AddRule(const boost::property_tree::ptree& rule, const ProductDescriptor& descriptor)
{
    if (rule.empty())
        return;
    // Only the rule's first member counts, and further members are ignored.
    const std::string& kind = rule.begin()->first;
    const boost::property_tree::ptree& value = rule.begin()->second;

    if (kind == "file")
    {
        Add(std::make_unique<FileVersionFinder>(ExpandProductMacros(value.data(), descriptor)));
    }
    else if (kind == "json")
    {
        Add(std::make_unique<JsonVersionFinder>(ExpandProductMacros(value.data(), descriptor)));
    }
    else if (kind == "regkey")
    {
        // The value's children are counted, so the regkey value must hold 2 or 3 texts. A plain
        // string has no children and is rejected.
        if (value.size() != 2 && value.size() != 3)
        {
            Logger().Log(Category, LogLevel::Warning, "Missing a string in RegkeyVersionFinder definition in json '",
                         kind, "'");
            return;
        }
        std::vector<std::wstring> texts;
        try
        {
            for (const auto& member : value)
                texts.push_back(Widen(member.second.data()));
        }
        catch (const std::range_error&)
        {
            // A text that is not UTF-8 cannot name a key: skip the rule.
            Logger().Log(Category, LogLevel::Warning, "Invalid UTF-8 text in RegkeyVersionFinder definition in json '",
                         kind, "'");
            return;
        }
        // With only two texts the third is empty: ["X\\Y", "v"] yields L"X\\Y", L"v" and L"".
        texts.resize(3);
        Add(std::make_unique<RegKeyVersionFinder>(texts[0], texts[1], texts[2]));
    }
    else
    {
        Logger().Log(Category, LogLevel::Warning, "Could not add Unknown Rule '", kind, "'");
    }
}

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    _finders.push_back(std::move(finder));
}

} // namespace Tolmera::UpdateManager
