#pragma once

#include <cstdint>
#include <string>

namespace Tolmera::Platform
{

/// Administrator authorization for registering a privileged helper.
///
/// On Linux a right is granted only where the process itself can carry out
/// what it allows, that is when it runs as root; otherwise the request is
/// refused with Denied.
class Authorization
{
public:
    static constexpr int Success = 0;
    static constexpr int Denied = -60005;     ///< the right was refused
    static constexpr int InvalidRef = -60002; ///< rights asked before Create

    /// Flags of CopyRights (the values the platform gives them).
    static constexpr std::uint32_t FlagInteractionAllowed = 1;
    static constexpr std::uint32_t FlagExtendRights = 2;
    static constexpr std::uint32_t FlagPreAuthorize = 16;

    /// Creates an authorization holding no rights. Returns a status.
    int Create();

    /// Asks for one right. Returns a status.
    int CopyRights(const std::string& right, std::uint32_t flags);

    /// Whether the right was granted by an earlier CopyRights.
    bool Holds(const std::string& right) const;

    /// A readable text for a status.
    static std::string StatusText(int status);

private:
    bool _created = false;
    std::string _granted;
};

} // namespace Tolmera::Platform
