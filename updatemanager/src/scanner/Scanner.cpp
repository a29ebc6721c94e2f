/*
 * Builds a product list and version probes from a JSON scanner definition and answers installation
 * queries from them. LoadDefinition reads the optional "version", "self" and "macros" members,
 * then hands each "scanner" entry to ReadEntry. ReadEntry merges the entry with its named macro
 * into a ProductDescriptor in _products and fills a VersionFinderSet in _finders under the same
 * key. After loading, _products is sorted by key so Scan can binary-search it. Scan and ScanAll
 * run the probes and write the found version back into the stored records.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/CException.h"
#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "basictools/JsonReader.h"
#include "basictools/stlutils.h"
#include "updatemanager/src/scanner/Macros.h"

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>

namespace Tolmera::UpdateManager
{

namespace
{
using Ptree = boost::property_tree::ptree;

const char* const Category = LogCategory::UpdateManager;
const char* const SourceFile = "updatemanager/src/scanner/Scanner";
// Passed to CException as the line to report for an unknown macro.
const int UnknownMacroLine = 180;

/// The entry's member, else the macro's.
boost::optional<const Ptree&> Member(const Ptree& entry, const Ptree& macro, const std::string& name)
{
    // The entry's member wins even when it is empty, which is how an entry hides a value from its
    // macro.
    if (auto node = entry.get_child_optional(name))
        return node;
    return macro.get_child_optional(name);
}

template <typename T>
boost::optional<T> Value(const Ptree& entry, const Ptree& macro, const std::string& name)
{
    // get_optional gives nothing when the member exists but does not convert to T, so such a
    // member counts as absent and the macro's value is tried next.
    if (auto value = entry.get_optional<T>(name))
        return value;
    return macro.get_optional<T>(name);
}

/// Puts `value` over the member `name` of `tree`, or appends it.
void PutMember(Ptree& tree, const std::string& name, const Ptree& value)
{
    if (name.empty())
    {
        // An unnamed member (an array element) is no path: set it directly.
        auto it = tree.find(name);
        // find returns the first child with an empty name, so that child is the one replaced.
        if (it != tree.not_found())
            it->second = value;
        else
            tree.push_back(Ptree::value_type(name, value));
        return;
    }
    // Named members go through put_child, which reads dots in the name as a path and replaces or
    // creates the member at its end.
    tree.put_child(name, value);
}
} // namespace

std::string GetEntryValue(const std::string& key, const Ptree& entry, const Ptree& macro, const std::string& variant,
                          const ProductDescriptor& descriptor)
{
    const auto node = Member(entry, macro, key);
    // An empty node (no text, no children) counts as missing. Because Member prefers the entry, an
    // empty entry value returns "" even when the macro has a value.
    if (!node || *node == Ptree())
        return std::string();
    std::string text = node->data();
    if (!variant.empty())
    {
        // For an object value {"x": "a", "y": "b"} with variant "x", the member text "a" replaces
        // the node's own text. A missing or empty member keeps the node's text.
        const auto member = node->get_child_optional(variant);
        if (member && *member != Ptree())
            text = member->data();
    }
    // System tokens are expanded first, so folder tokens inserted later by product values stay
    // literal. A property holding "<data>" comes out as "<data>".
    return ExpandProductMacros(ExpandSystemMacros(text), descriptor);
}

Scanner::Scanner(const std::string& definitionPath, const std::string& variant) : _variant(variant)
{
    // With an empty path nothing is loaded, and _loaded keeps its false default.
    if (!definitionPath.empty())
        _loaded = LoadDefinition(definitionPath);
}

bool Scanner::Load(const std::string& definitionPath)
{
    // _loaded is cleared first so a failed or empty-path load never leaves IsLoaded true. A
    // CException thrown while reading entries skips the assignment below and leaves it false too.
    _loaded = false;
    if (definitionPath.empty())
        return false;
    _loaded = LoadDefinition(definitionPath);
    return _loaded;
}

bool Scanner::HasProduct(const ProductKey& key) const
{
    return _finders.count(key) != 0;
}

ProductKey Scanner::ReadProductKey(const Ptree& node, const Ptree& macro)
{
    const auto id = Value<int>(node, macro, "product_id");
    const auto sku = Value<std::string>(node, macro, "sku");
    // Exactly one of the two must be present; both or neither throws. {"product_id": 42} gives the
    // key ("42", ResourceTypeSoft), and {"sku": "abc", "type": "t"} gives ("abc", "t"). A
    // product_id that is not an int counts as absent.
    if (id.has_value() == sku.has_value())
        throw boost::property_tree::ptree_error("product requires product_id (int) OR sku (string).");
    const std::string first = id ? std::to_string(*id) : *sku;
    return ProductKey(first, Value<std::string>(node, macro, "type").value_or(ResourceTypeSoft));
}

bool Scanner::LoadDefinition(std::string path)
{
    // A missing file is a status of its own; only a failed query is an error.
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    // A status that cannot be queried returns false before anything is cleared, so the previously
    // loaded products stay.
    if (status.type() == boost::filesystem::status_error)
        return false;
    if (!boost::filesystem::exists(status))
    {
        Logger().Log(Category, LogLevel::Warning, "Could not find scanner definition file: ", path);
        return false;
    }

    // The old state is gone from here on, so a parse failure below leaves the scanner empty.
    _products.clear();
    _finders.clear();
    _selfKey = ProductKey();
    _definitionVersion.clear();
    _macros.clear();

    Ptree definition;
    try
    {
        Tolmera::ReadJsonFile(path, definition);
    }
    catch (const boost::property_tree::json_parser_error& e)
    {
        Logger().Log(Category, LogLevel::Error, " Caught exception while parsing json file ", path, ": ", e.what());
        return false;
    }

    try
    {
        // Any ptree_error from here on, such as a malformed "self" key or a missing "scanner"
        // member, is logged below. Entries read before that error stay, and the load still returns
        // true.
        _definitionVersion = definition.get<std::string>("version", "");
        if (const auto self = definition.get_child_optional("self"))
            _selfKey = ReadProductKey(*self, Ptree());
        if (const auto macroList = definition.get_child_optional("macros"))
        {
            for (const auto& macro : *macroList)
                _macros[macro.first] = macro.second;
        }
        // ReadEntry catches its own ptree errors, so one bad entry skips only that entry. A
        // CException from it is not caught here and leaves LoadDefinition.
        for (const auto& entry : definition.get_child("scanner"))
            ReadEntry(entry.second);
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Logger().Log(Category, LogLevel::Error, "'scanner' node not found in scanner definition file: ", e.what());
    }

    // Scan's lower_bound relies on this sort by key.
    std::sort(_products.begin(), _products.end(),
              [](const ProductDescriptor& a, const ProductDescriptor& b) { return a.key < b.key; });
    const auto duplicate =
        std::adjacent_find(_products.begin(), _products.end(),
                           [](const ProductDescriptor& a, const ProductDescriptor& b) { return a.key == b.key; });
    // Duplicates are only logged. Both records stay, Scan returns one of them, and the rules of
    // both entries were appended to the same finder set.
    if (duplicate != _products.end())
        Logger().Log(Category, LogLevel::Error, "Duplicate product in scanner file! ", "sku: ", duplicate->key.first,
                     " type: ", duplicate->key.second);
    return true;
}

void Scanner::ReadEntry(const Ptree& entry)
{
    try
    {
        const std::string macroName = entry.get<std::string>("macro", "");
        if (!macroName.empty() && _macros.count(macroName) == 0)
        {
            const std::string text = "Scanner definition file: Unknown macro " + macroName;
            Logger().Log(Category, LogLevel::Error, text);
            // Only ptree errors are caught below, so this exception aborts the whole load, not
            // just this entry.
            throw CException(text, SourceFile, UnknownMacroLine);
        }
        // An entry without "macro" uses this empty tree, so every fallback lookup finds nothing.
        static const Ptree noMacro;
        const Ptree& macro = macroName.empty() ? noMacro : _macros.at(macroName);

        ProductDescriptor record(ReadProductKey(entry, macro), "", "", "");
        const auto name = entry.get_optional<std::string>("name");
        // Without a name of its own, the entry needs the macro's "name". get throws if it is
        // missing, and the entry is skipped with a warning.
        record.name = name ? *name : macro.get<std::string>("name");
        record.getResources = Value<bool>(entry, macro, "get_resources").value_or(true);
        // The version stays "not_installed" until a scan runs the probes.
        record.installedVersion = NotInstalledVersion;

        // Properties start as a copy of the macro's, and the entry's members are laid over them
        // one by one, so an entry overrides single properties, not the whole set. This must come
        // before the GetEntryValue calls, whose product macros read the merged properties.
        record.properties = macro.get_child("properties", Ptree());
        if (const auto own = entry.get_child_optional("properties"))
        {
            for (const auto& member : *own)
                PutMember(record.properties, member.first, member.second);
        }

        // The expanded uninstaller text is split at each ';' into record.uninstallers.
        stlutils::split(GetEntryValue("uninstaller", entry, macro, _variant, record), record.uninstallers, ";", false);
        record.uninstallerMinVersion = GetEntryValue("uninstaller_min_version", entry, macro, _variant, record);
        record.prefsPath = GetEntryValue("prefs_path", entry, macro, _variant, record);
        record.ResolveUninstaller();
        // The record is stored before its rules are read. _finders gets an entry for every stored
        // product, even one without rules, so HasProduct is true for each of them.
        _products.push_back(record);

        VersionFinderSet& set = _finders[record.key];
        // Variant rules are added first, so FindVersion tries them before the general "rules".
        if (!_variant.empty())
            AddRules("rules_" + _variant, entry, macro, record, set);
        AddRules("rules", entry, macro, record, set);

        Logger().Log(Category, LogLevel::Info, set.Size(), " scan rules to find (", record.key.first, ",",
                     record.key.second, ")");
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        // The name is read here with a default because a missing name may be the very error being
        // reported.
        Logger().Log(Category, LogLevel::Warning, "Bad scanner definition for product '",
                     entry.get<std::string>("name", ""), "': ", e.what());
    }
}

void Scanner::AddRules(const std::string& member, const Ptree& entry, const Ptree& macro,
                       const ProductDescriptor& record, VersionFinderSet& set) const
{
    // Rule lists are not merged: an entry's list replaces its macro's. Each rule gets the record
    // so its file paths can use the record's product macros.
    const auto rules = Member(entry, macro, member);
    if (!rules)
        return;
    for (const auto& rule : *rules)
        set.AddRule(rule.second, record);
}

ProductDescriptor Scanner::Scan(const ProductKey& key)
{
    Logger().Log(Category, LogLevel::Info, "Searching for (", key.first, ", ", key.second, ")");
    const auto it =
        std::lower_bound(_products.begin(), _products.end(), key,
                         [](const ProductDescriptor& record, const ProductKey& k) { return record.key < k; });
    // A key the definition lacks gets a new record and runs no probe.
    if (it == _products.end() || it->key != key)
        return ProductDescriptor(key, "", NotInstalledVersion, "");

    // ProbeInstalled updates the stored record, so both the copy returned below and later ScanAll
    // results carry the new version.
    if (ProbeInstalled(*it))
        Logger().Log(Category, LogLevel::Info, "Searching for ", key.first, ", Found ", it->name, "/",
                     it->installedVersion);
    return *it;
}

const std::vector<ProductDescriptor>& Scanner::ScanAll()
{
    CTiming timing("Complete Scan", LogLevel::Notice, true);
    Logger().Log(Category, LogLevel::Info, "Complete Scan");
    // Each record is probed in place. The returned reference points into _products, whose contents
    // a later load clears.
    for (auto& record : _products)
        ProbeInstalled(record);
    return _products;
}

bool Scanner::ProbeInstalled(ProductDescriptor& record)
{
    // The version is reset first so a version from an earlier scan cannot survive a scan that
    // finds nothing.
    record.installedVersion = NotInstalledVersion;
    const auto set = _finders.find(record.key);
    if (set != _finders.end())
    {
        bool exists = false;
        // Whether a probed place existed is dropped. Only the version text is kept, and it may be
        // "unknown" or empty when a place exists but no version is read.
        set->second.FindVersion(record.installedVersion, exists);
    }
    record.ResolveUninstaller();
    return set != _finders.end();
}

} // namespace Tolmera::UpdateManager
