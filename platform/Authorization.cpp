/*
 * Grants a right only to a created authorization whose process runs with effective user root, and
 * remembers the single right last granted so Holds can check it; StatusText turns the status codes
 * into readable text.
 */
#include "platform/Authorization.h"

#include <unistd.h>

namespace Tolmera::Platform
{

int Authorization::Create()
{
    _created = true;
    _granted.clear();
    return Success;
}

int Authorization::CopyRights(const std::string& right, std::uint32_t)
{
    if (!_created)
        return InvalidRef;
    // The flags are ignored; a refusal leaves any earlier grant in place.
    if (geteuid() != 0)
        return Denied;
    _granted = right;
    return Success;
}

bool Authorization::Holds(const std::string& right) const
{
    return _created && !_granted.empty() && _granted == right;
}

std::string Authorization::StatusText(int status)
{
    switch (status)
    {
    case Success:
        return "authorized";
    case Denied:
        return "authorization denied: administrator rights need a process running as root";
    case InvalidRef:
        return "authorization not created";
    default:
        return "authorization status " + std::to_string(status);
    }
}

} // namespace Tolmera::Platform
