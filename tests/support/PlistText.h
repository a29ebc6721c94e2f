#pragma once

#include <string>

namespace TestSupport
{

/// The text of an XML plist whose top-level dict holds `dictBody` (keys and
/// values as XML elements, written as given).
inline std::string PlistText(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictBody +
           "</dict>\n</plist>\n";
}

/// A bundle's Info.plist that holds only the string "CFBundleVersion".
inline std::string BundleVersionPlist(const std::string& version)
{
    return PlistText("<key>CFBundleVersion</key><string>" + version + "</string>\n");
}

} // namespace TestSupport
