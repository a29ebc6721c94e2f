#pragma once

#include "updatemanager/src/ProductDescriptor.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Tolmera::UpdateManager
{

/// The installed version of a product no probe found: "not_installed".
extern const std::string NotInstalledVersion;

/// Looks in one place for a product's installed version.
class VersionFinder
{
public:
    virtual ~VersionFinder() = default;

    /// True when a non-empty version was found. `exists` always receives
    /// whether the probe's place exists; `version` receives what was read
    /// there (it is left alone when nothing could be read).
    virtual bool FindVersion(std::string& version, bool& exists) = 0;
};

/// A bundle folder whose "Contents/Info.plist" holds the bundle version.
class FileVersionFinder : public VersionFinder
{
public:
    /// Stores the path with the system macros expanded.
    explicit FileVersionFinder(const std::string& path);

    bool FindVersion(std::string& version, bool& exists) override;

    const std::string& Path() const { return _path; }

protected:
    /// Whether anything exists at the path (false when that cannot be told).
    bool PathExists() const;

    std::string _path;
};

/// A JSON file whose top-level "version" member holds the version.
class JsonVersionFinder : public FileVersionFinder
{
public:
    explicit JsonVersionFinder(const std::string& path);

    bool FindVersion(std::string& version, bool& exists) override;
};

/// A registry-key probe; this platform has no registry, so it never finds
/// anything.
class RegKeyVersionFinder : public VersionFinder
{
public:
    /// Splits `keyPath` at its last "/" or "\" into head and last part; a
    /// path without either gives the whole path as both.
    RegKeyVersionFinder(const std::wstring& keyPath, const std::wstring& second, const std::wstring& third);

    bool FindVersion(std::string& version, bool& exists) override;

    const std::wstring& KeyHead() const { return _keyHead; }
    const std::wstring& KeyName() const { return _keyName; }
    const std::wstring& Second() const { return _second; }
    const std::wstring& Third() const { return _third; }
    const std::wstring& Fifth() const { return _fifth; } ///< always empty here

private:
    std::wstring _keyHead;
    std::wstring _keyName;
    std::wstring _second;
    std::wstring _third;
    std::wstring _fifth;
};

/// One product's probes, asked in the order they were added.
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet() = default;

    /// Asks each probe in turn and stops at the first that finds a version.
    /// Without one, `version` is "not_installed" when no probe found its
    /// place, else what the probes left ("unknown" or an empty text).
    bool FindVersion(std::string& version, bool& exists) override;

    /// Appends the probe for one scanner definition rule ("file", "json" or
    /// "regkey", named by the rule's first member), with product macros of
    /// `descriptor` expanded in file paths. Other kinds, and "regkey" rules
    /// without 2 or 3 texts, are logged and skipped; empty rules are ignored.
    void AddRule(const boost::property_tree::ptree& rule, const ProductDescriptor& descriptor);

    /// Appends a probe (the set owns it).
    void Add(std::unique_ptr<VersionFinder> finder);

    std::size_t Size() const { return _finders.size(); }

    const VersionFinder& At(std::size_t index) const { return *_finders.at(index); }

private:
    std::vector<std::unique_ptr<VersionFinder>> _finders;
};

} // namespace Tolmera::UpdateManager
