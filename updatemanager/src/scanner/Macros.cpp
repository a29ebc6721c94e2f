/*
 * Expands angle-bracket placeholders in path and value texts. One scanning loop, ExpandTokens,
 * finds each "<...>" span and asks a resolver for its value. ExpandSystemMacros resolves
 * special-folder tokens with the brackets included, while ExpandProductMacros strips the brackets
 * and looks the bare name up in a product record. Spans that no resolver knows are kept verbatim.
 */
#include "updatemanager/src/scanner/Macros.h"

#include "basictools/Paths.h"

#include <utility>

namespace Tolmera::UpdateManager
{

namespace
{
bool SystemFolderFor(const std::string& token, std::string& folder)
{
    if (token == "<pf86>")
        return GetSpecialFolder(SpecialFolder::ProgramFilesX86, folder);
    if (token == "<pf64>")
    {
        if (GetSpecialFolder(SpecialFolder::ProgramFiles64, folder))
            return true;
        // This runs only when the 64-bit folder lookup fails. The fallback still reports success
        // unless the system root lookup also fails.
        if (!GetSpecialFolder(SpecialFolder::SystemRoot, folder))
            return false;
        folder += "Program Files";
        return true;
    }
    if (token == "<data>")
        return GetSpecialFolder(SpecialFolder::ProgramData, folder);
    if (token == "<user>")
        return GetSpecialFolder(SpecialFolder::UserHome, folder);
    return false;
}

bool ProductValueFor(const std::string& name, const ProductDescriptor& descriptor, std::string& value)
{
    // Fixed names are checked before properties, so a property called "name", "sku", "product_id"
    // or "type" is never used. A property counts only when exactly one top-level child has that
    // name, and its own data text is taken, not its children.
    if (name == "name")
        value = descriptor.name;
    else if (name == "sku" || name == "product_id")
        value = descriptor.key.first;
    else if (name == "type")
        value = descriptor.key.second;
    else if (descriptor.properties.count(name) == 1)
        value = descriptor.properties.find(name)->second.data();
    else
        return false;
    return true;
}
/// Replaces each "<token>" that `resolve` knows (it gets the whole
/// "<...>" text) by its value, scanning on behind the replacement.
template <typename Resolve>
std::string ExpandTokens(std::string text, Resolve resolve)
{
    std::size_t pos = 0;
    for (;;)
    {
        const std::size_t open = text.find('<', pos);
        if (open == std::string::npos)
            break;
        // The first '>' after the '<' closes the span. In "<a<pf86>" the whole "<a<pf86>" is
        // offered to the resolver; when it fails, scanning resumes after it, so the inner token
        // stays as it is.
        const std::size_t close = text.find('>', open);
        if (close == std::string::npos)
            break;
        std::string value;
        if (resolve(text.substr(open, close - open + 1), value))
        {
            text.replace(open, close - open + 1, value);
            // Resuming right after the inserted value keeps that value from being scanned again.
            // If "<name>" expands to "<pf86>", the "<pf86>" stays literal.
            pos = open + value.size();
        }
        else
        {
            pos = close + 1;
        }
    }
    return text;
}
} // namespace

std::string ExpandSystemMacros(std::string text)
{
    return ExpandTokens(std::move(text), SystemFolderFor);
}

std::string ExpandProductMacros(std::string text, const ProductDescriptor& descriptor)
{
    return ExpandTokens(std::move(text), [&descriptor](const std::string& token, std::string& value) {
        // The resolver always gets at least "<>", so size - 2 never underflows, and the bare name
        // comes out, for example "sku" from "<sku>".
        return ProductValueFor(token.substr(1, token.size() - 2), descriptor, value);
    });
}

} // namespace Tolmera::UpdateManager
