#pragma once

#include <string>

namespace Tolmera::UpdateManager
{

/// The texts an HTTP session makes of an address and reads from an answer.

/// The request target of a path with its query, escapes as they stand:
/// only the bytes that cannot stand in a request target are escaped (a
/// blank, a control byte, a byte of 0x80 and up, '"', '<', '>', '[', '\',
/// ']', '^', '`', '{', '|', '}', and a '%' that starts no escape), and ';'
/// and ',' too (the resources request joins SKUs with ';'). Nothing can end
/// the request line early.
std::string EncodeTarget(const std::string& pathEtc);

/// The path of an absolute URL as it is written, escapes undecoded: after
/// the scheme and the authority, up to the query or the fragment.
std::string PathAsPublished(const std::string& url);

/// The file name of the first "filename=" token of a "Content-Disposition"
/// value, its quotes taken off; "" when there is none.
std::string FileNameFromDisposition(const std::string& value);

/// The URL with the password of its user information (and the ':' before
/// it) left out, for log lines.
std::string UrlForLog(const std::string& url);

} // namespace Tolmera::UpdateManager
