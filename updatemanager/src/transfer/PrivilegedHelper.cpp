/*
 * Gets a shell command run by a separate privileged helper process over IPC. RunPrivileged first
 * asks the helper for its version through a short-lived client and compares the reply with the
 * bundle version read from the helper's plist resource. When there is no reply or the versions
 * differ, it registers the helper again through an authorization that holds the bless right. It
 * then opens a second client and sends the command. Both requests go through RequestWithRetries
 * and HelperRequest, and the result is true only for the reply "ok".
 */
#include "updatemanager/src/transfer/PrivilegedHelper.h"

#include "basictools/PlistFile.h"
#include "ipc/IPCClient.h"
#include "platform/Authorization.h"
#include "platform/BundleResources.h"
#include "platform/HelperRegistration.h"

#include <chrono>
#include <memory>
#include <thread>

namespace Tolmera::UpdateManager
{

// Defined here with external linkage for the declarations in the header; the label is also what
// Bless registers.
const char* const InstallHelperService = "InstallHelper";
const char* const InstallHelperLabel = "com.Tolmera.InstallHelper";

namespace
{

const char* const ClientName = "updater";
const char* const HelperPlistResource = "InstallHelper-Info.plist";
const std::size_t PathBufferSize = 256;
// Five tries, each followed by the 100 ms pause, add about half a second of sleeping to each
// request, on top of the requests' own time.
const int Tries = 5;

void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// True when the helper's version reply is not the bundle's helper version.
bool NeedsBlessing(const std::string& versionReply)
{
    // Failing to find or read the plist counts as a mismatch. For example, a reply "1.2" against a
    // bundle version "1.3" returns true, and so does any non-empty reply when the plist is
    // unusable and expected stays empty.
    const std::string plistPath = Platform::FindBundleResource(HelperPlistResource);
    // The path must fit the buffer it is converted into, zero included.
    if (plistPath.empty() || plistPath.size() + 1 > PathBufferSize)
        return true;
    const PlistFile plist(plistPath);
    const std::string expected = plist.IsUsable() ? GetBundleVersion(plist) : std::string();
    return versionReply != expected;
}

// Up to Tries requests, a pause after each, until one gets a reply.
IPC::IPCErrorCode RequestWithRetries(IPC::IMessageClient& client, const std::string& message, std::string& reply)
{
    // Returned as is only when Tries is zero; otherwise every path assigns it from HelperRequest
    // first.
    IPC::IPCErrorCode last(2, "");
    for (int i = 0; i < Tries; ++i)
    {
        last = HelperRequest(client, message, reply);
        // The pause comes before the success check, so a successful try is followed by a pause
        // too.
        Pause();
        if (last.code == IPC::IPCCode::Success)
            break;
    }
    return last;
}

bool Bless()
{
    // Each failing step returns false without blessing: creating the authorization, then getting
    // the bless right with user interaction allowed, then the bless itself.
    Platform::Authorization authorization;
    if (authorization.Create() != Platform::Authorization::Success)
        return false;
    const std::uint32_t flags = Platform::Authorization::FlagInteractionAllowed |
                                Platform::Authorization::FlagExtendRights | Platform::Authorization::FlagPreAuthorize;
    if (authorization.CopyRights(Platform::BlessHelperRight, flags) != Platform::Authorization::Success)
        return false;
    return Platform::BlessHelper(InstallHelperLabel, authorization);
}

} // namespace

IPC::IPCErrorCode HelperRequest(IPC::IMessageClient& client, const std::string& message, std::string& reply)
{
    // A send failure is returned at once, without waiting for a reply.
    IPC::IPCErrorCode result = client.SendRequest(message, true);
    if (result.code != IPC::IPCCode::Success)
        return result;
    return client.WaitForReply(reply);
}

bool RunPrivileged(const std::string& command)
{
    try
    {
        bool needsBlessing = true;
        {
            IPC::IPCClient client(ClientName, InstallHelperService, 30, true, true);
            std::string version;
            if (RequestWithRetries(client, "GETVERSION", version).code == IPC::IPCCode::Success)
                needsBlessing = NeedsBlessing(version);
        }

        if (needsBlessing && !Bless())
            return false;

        IPC::IPCClient client(ClientName, InstallHelperService, 0, true, true);
        std::string reply;
        // Both conditions are needed: a successful exchange whose reply is anything other than
        // exactly "ok" still gives false.
        return RequestWithRetries(client, "run " + command, reply).code == IPC::IPCCode::Success && reply == "ok";
    }
    catch (const std::exception&)
    {
        // No caller can do more with the reason than with false.
        return false;
    }
}

} // namespace Tolmera::UpdateManager
