#pragma once

#include "updatemanager/src/ProductDescriptor.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/scanner/VersionFinder.h"

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>
#include <vector>

namespace Tolmera::UpdateManager
{

/// Finds the installed products and their versions from a scanner
/// definition (a JSON file of product entries, macros and version rules).
///
/// The variant (the platform name) picks the rule list "rules_<variant>",
/// tried before "rules", and the member of that name in entry values that
/// are objects. Not thread-safe: use it from one thread.
class Scanner
{
public:
    /// Loads the definition when the path is not empty. An entry naming an
    /// undefined macro throws CException.
    Scanner(const std::string& definitionPath, const std::string& variant);

    /// Loads another definition; false for an empty path, a missing file
    /// (the previous products stay) or a file that does not parse (the
    /// scanner is then empty). An undefined macro throws CException.
    bool Load(const std::string& definitionPath);

    bool IsLoaded() const { return _loaded; }

    /// Whether the loaded definition lists the product.
    bool HasProduct(const ProductKey& key) const;

    /// Finds the product's installed version now and returns a copy of its
    /// record; a product the definition does not list gets a fresh record
    /// with the installed version "not_installed".
    ProductDescriptor Scan(const ProductKey& key);

    /// Scans every listed product.
    const std::vector<ProductDescriptor>& ScanAll();

    /// The definition's "version" and "self" key as last loaded.
    const std::string& GetVersion() const { return _definitionVersion; }
    const ProductKey& GetSelfKey() const { return _selfKey; }

private:
    using Ptree = boost::property_tree::ptree;

    bool LoadDefinition(std::string path);
    void ReadEntry(const Ptree& entry);
    void AddRules(const std::string& member, const Ptree& entry, const Ptree& macro, const ProductDescriptor& record,
                  VersionFinderSet& set) const;
    static ProductKey ReadProductKey(const Ptree& node, const Ptree& macro);
    /// Puts the installed version that the record's rules find now (else
    /// "not_installed") into the record and resolves its uninstaller; true
    /// when the definition gave the product rules.
    bool ProbeInstalled(ProductDescriptor& record);

    std::string _variant;
    std::vector<ProductDescriptor> _products;
    std::map<ProductKey, VersionFinderSet> _finders;
    bool _loaded = false;
    ProductKey _selfKey;
    std::string _definitionVersion;
    std::map<std::string, Ptree> _macros;
};

/// The text of an entry value ("uninstaller", "prefs_path", ...): the
/// entry's member, else the macro's; for an object, its member named by the
/// variant; with system macros and then the record's product macros
/// expanded. An empty entry value hides the macro's.
std::string GetEntryValue(const std::string& key, const boost::property_tree::ptree& entry,
                          const boost::property_tree::ptree& macro, const std::string& variant,
                          const ProductDescriptor& descriptor);

} // namespace Tolmera::UpdateManager
