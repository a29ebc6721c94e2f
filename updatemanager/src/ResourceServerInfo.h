#pragma once

#include "updatemanager/src/ProductInfo.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace Tolmera::UpdateManager
{

/// The resources request address:
///   server + "/api/resources/" + type + "/" + skus joined by ";" + "/"
///   + platform + "/" + versionSelector
/// The server is used unchanged (no separator added or removed).
std::string ResourcesUrl(const std::string& server, const std::string& type, const std::vector<std::string>& skus,
                         const std::string& platform, const std::string& versionSelector);

/// Fills the description members of `info` from one entry of the resources
/// server's answer and writes the entry's release notes, when it has any,
/// under the resources locator's folder.
///
/// Returns false without touching `info` when neither "product_sku" nor
/// "product_id" equals the record's SKU, or when a required key is missing
/// (logged under "description"). Returns false after the description
/// members were assigned when the "version" does not start with a decimal
/// integer; true when the entry was read in full.
///
/// Release notes that are not well-formed UTF-8 are dropped (no file, empty
/// `releaseNotesUrl`, a warning); the rest of the description still counts.
bool AddResourceServerInfo(ProductInfo& info, const boost::property_tree::ptree& entry);

/// The same, with the release notes written under `resourcesFolder`
/// (used as given: "temp" is appended directly) instead of the resources
/// locator's folder.
bool AddResourceServerInfo(ProductInfo& info, const boost::property_tree::ptree& entry,
                           const std::string& resourcesFolder);

/// The block that starts every release notes file (196 characters).
extern const char* const ReleaseNotesStyle;

/// "file://" + path, percent-encoded: letters, digits and the printable
/// characters other than "%<>{}|\^", the double quote and the grave accent
/// stay; everything else becomes "%" and two uppercase hexadecimal digits.
std::string FileUrl(const std::string& absolutePath);

} // namespace Tolmera::UpdateManager
