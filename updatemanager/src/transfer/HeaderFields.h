#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Tolmera::UpdateManager
{

/// The header fields of an answer's head, as the session reads them: one
/// reading for every user of the head, so that none of them frames an
/// answer otherwise than another.
///
/// The head's size is bounded where it is read (ResponseReader); here no
/// field is too long and no count of fields too large. A head that hides a
/// field from one reader and shows it to another is refused: white space
/// between a field's name and its colon ("Content-Length : 2"), a CR that
/// ends no line, a continuation line before any field. A line without a
/// colon is passed over; a continuation line (starting with a blank or a
/// tab) joins the value before it. Values lose their blanks and tabs at
/// both ends. Names compare without regard to letter case.
class HeaderFields
{
public:
    using Field = std::pair<std::string, std::string>;

    /// Reads the header lines of `head`: its status line first, then lines
    /// ended by "\r\n" or "\n", without the blank line. False, with why in
    /// `error`, for a head that hides a field; the fields read are then
    /// incomplete.
    bool Read(const std::string& head, std::string& error);

    bool Has(const std::string& name) const;

    /// The value of the first field of that name; `fallback` when none.
    std::string Get(const std::string& name, const std::string& fallback = std::string()) const;

    /// The values of every field of that name, in order.
    std::vector<std::string> All(const std::string& name) const;

    const std::vector<Field>& Fields() const { return _fields; }

private:
    std::vector<Field> _fields;
};

/// `value` without blanks and tabs at either end.
std::string TrimmedValue(const std::string& value);

/// Whether `value`, trimmed, is `token`, letter case ignored.
bool IsToken(const std::string& value, const std::string& token);

/// Whether the comma-separated list `value` holds `token` (IsToken).
bool HasToken(const std::string& value, const std::string& token);

/// `text` as a size: 1 to 18 decimal digits and nothing else; -1 otherwise.
std::int64_t DecimalSize(const std::string& text);

} // namespace Tolmera::UpdateManager
