#pragma once

#include <string>

namespace Tolmera::UpdateManager
{

/// The texts an HTTP session makes of an address and reads from an answer.

/// Category of the HTTP session's log lines.
inline constexpr const char* HttpLogCategory = "web";

/// The request target of a path with its query: like URI::encode with the
/// reserved characters ";," (';' and ',' because the resources request
/// joins SKUs with ';'), except that escapes already there stay as they
/// are. No blank, control byte or byte of 0x80 and up is left, so nothing
/// can end the request line early.
std::string EncodeTarget(const std::string& pathEtc);

/// The file name of the first "filename=" token of a "Content-Disposition"
/// value, its quotes taken off; "" when there is none.
std::string FileNameFromDisposition(const std::string& value);

/// The URL with the password of its user information (and the ':' before
/// it) left out, for log lines.
std::string UrlForLog(const std::string& url);

} // namespace Tolmera::UpdateManager
