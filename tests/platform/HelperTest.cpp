#include "platform/Authorization.h"
#include "platform/HelperRegistration.h"
#include "platform/MessageConnection.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"
#include "tests/support/HelperFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <future>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Tolmera::Platform;

namespace
{

const char* const Label = "com.Tolmera.InstallHelper";

std::string Ask(const std::string& text)
{
    MessageConnection connection(Label, true);
    connection.Resume();
    auto promise = std::make_shared<std::promise<ConnectionEvent>>();
    Message m;
    m.SetString("source", "test");
    m.SetData("message", text);
    connection.SendWithReply(m, [promise](const ConnectionEvent& e) { promise->set_value(e); });
    auto future = promise->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return "<no reply>";
    const ConnectionEvent event = future.get();
    if (event.IsError())
        return "<error>";
    std::string reply;
    event.message.GetData("message", reply);
    return reply;
}

// In a forked child as another user, without threads: one raw request.
std::string AskAsUser(uid_t uid, const std::string& text)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "<pipe>";
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipeFds[0]);
        std::string answer = "<setresuid>";
        if (::setresuid(uid, uid, uid) == 0)
        {
            answer = "<connect>";
            UniqueFd fd = ConnectUnixSocket(ServiceSocketPath(Label, true));
            if (fd.Valid())
            {
                Frame frame;
                frame.id = 1;
                frame.message.SetData("message", text);
                WriteAll(fd.Get(), frame.Encode());
                std::string buffer;
                Frame reply;
                char chunk[4096];
                answer = "<no reply>";
                ssize_t n = 0;
                while ((n = ::read(fd.Get(), chunk, sizeof(chunk))) > 0)
                {
                    buffer.append(chunk, static_cast<std::size_t>(n));
                    if (Frame::Extract(buffer, reply) == 1)
                    {
                        reply.message.GetData("message", answer);
                        break;
                    }
                }
            }
        }
        [[maybe_unused]] ssize_t written = ::write(pipeFds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], chunk, sizeof(chunk))) > 0)
        answer.append(chunk, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

bool AuthorizedAsUser(uid_t uid)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        Authorization a;
        if (a.Create() != Authorization::Success)
            ::_exit(4);
        ::_exit(a.CopyRights(BlessHelperRight, 19) == Authorization::Success ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Bless()
{
    Authorization authorization;
    authorization.Create();
    EXPECT_EQ(authorization.CopyRights(BlessHelperRight, 19), Authorization::Success);
    std::string error;
    const bool ok = BlessHelper(Label, authorization, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

using HelperTest = TestSupport::SandboxTest;

} // namespace

TEST_F(HelperTest, AuthorizationIsGrantedToRootOnly)
{
    ASSERT_EQ(geteuid(), 0u) << "these tests run as root";
    Authorization uncreated;
    EXPECT_EQ(uncreated.CopyRights(BlessHelperRight, 19), Authorization::InvalidRef);
    EXPECT_TRUE(AuthorizedAsUser(0));
    EXPECT_FALSE(AuthorizedAsUser(65534));
    EXPECT_NE(Authorization::StatusText(Authorization::Denied).find("denied"), std::string::npos);
}

TEST_F(HelperTest, BlessingNeedsTheRight)
{
    Authorization none;
    none.Create();
    std::string error;
    EXPECT_FALSE(BlessHelper(Label, none, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(boost::filesystem::exists(sandbox.HelperDir() + "/" + Label));
}

TEST_F(HelperTest, BlessedHelperAnswersVersionAndRunsCommands)
{
    ASSERT_TRUE(Bless());
    struct stat st{};
    ASSERT_EQ(::stat((sandbox.HelperDir() + "/" + Label).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    EXPECT_EQ(Ask("GETVERSION"), "1.0.3");
    const std::string marker = sandbox / "ran";
    EXPECT_EQ(Ask("run echo done > '" + marker + "'"), "ok");
    EXPECT_EQ(TestSupport::ReadFile(marker), "done\n");
    EXPECT_EQ(Ask("run exit 3"), "failed: exit status 3");
    EXPECT_EQ(Ask("HELLO"), "unknown request");
}

TEST_F(HelperTest, HelperRefusesAnotherUser)
{
    ASSERT_TRUE(Bless());
    const std::string marker = sandbox / "not-ran";
    const std::string answer = AskAsUser(65534, "run touch '" + marker + "'");
    EXPECT_EQ(answer.rfind("refused", 0), 0u) << answer;
    EXPECT_FALSE(boost::filesystem::exists(marker));
    EXPECT_EQ(Ask("GETVERSION"), "1.0.3"); // root is still served
}

TEST_F(HelperTest, BlessingAgainReplacesTheRunningHelper)
{
    ASSERT_TRUE(Bless());
    const std::string pidFile = sandbox.HelperDir() + "/" + std::string(Label) + ".pid";
    const std::string first = TestSupport::ReadFile(pidFile);
    ASSERT_TRUE(Bless());
    EXPECT_NE(TestSupport::ReadFile(pidFile), first);
    EXPECT_EQ(Ask("GETVERSION"), "1.0.3");
    EXPECT_TRUE(StopHelper(Label));
    EXPECT_EQ(Ask("GETVERSION"), "<error>");
}
