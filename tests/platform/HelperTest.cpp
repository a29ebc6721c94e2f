#include "platform/Authorization.h"
#include "platform/HelperRegistration.h"
#include "platform/MessageConnection.h"
#include "platform/MessageService.h"
#include "platform/Process.h"
#include "platform/ServicePaths.h"
#include "platform/UnixSocket.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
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
                SendAll(fd.Get(), frame.Encode());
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
    std::string error;
    const bool ok = TestSupport::BlessInstallHelper(error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

std::string PidFile()
{
    return HelperInstallFolder() + "/" + Label + ".pid";
}

pid_t HelperPid()
{
    return TestSupport::InstallHelperPid();
}

bool ProcessRuns(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field, state;
    stat >> field >> field >> state; // pid, (comm), state
    return stat && state != "Z";
}

// A frame of one raw request, as a client without the connection layer
// sends it.
std::string RequestFrame(const std::string& text, std::uint64_t id = 1)
{
    Frame frame;
    frame.id = id;
    frame.message.SetData("message", text);
    return frame.Encode();
}

// Whether the service has closed the connection (queued replies aside).
bool ClosedByPeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
}

// A forked child, without threads, that runs as another user: it opens
// connections with Setup(), reports, holds them until Finish() and then
// reports what Check() finds.
class ClientsOfAnotherUser
{
public:
    using Step = std::function<std::string(std::vector<UniqueFd>&)>;

    ClientsOfAnotherUser(uid_t uid, Step setup, Step check)
    {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            return;
        _child = ::fork();
        if (_child == 0)
        {
            ::close(up[0]);
            ::close(down[1]);
            std::vector<UniqueFd> connections;
            std::string report = "<setresuid>";
            if (::setresuid(uid, uid, uid) == 0)
                report = setup(connections);
            report += '\0';
            [[maybe_unused]] ssize_t n = ::write(up[1], report.data(), report.size());
            char go;
            n = ::read(down[0], &go, 1);
            report = check(connections);
            n = ::write(up[1], report.data(), report.size());
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        _up.Reset(up[0]);
        _down.Reset(down[1]);
    }

    ~ClientsOfAnotherUser()
    {
        if (_child > 0)
        {
            ::kill(_child, SIGKILL);
            ::waitpid(_child, nullptr, 0);
        }
    }

    /// What Setup() reported, once the connections are open ("<timeout>"
    /// when that takes more than 20 s).
    std::string Ready()
    {
        std::string text;
        char c = 1;
        while (Readable() && ::read(_up.Get(), &c, 1) == 1 && c != '\0')
            text += c;
        return c == '\0' ? text : "<timeout>";
    }

    /// Lets the child check its connections; what Check() reported.
    std::string Finish()
    {
        [[maybe_unused]] ssize_t n = ::write(_down.Get(), "x", 1);
        std::string text;
        char chunk[256];
        while (Readable() && (n = ::read(_up.Get(), chunk, sizeof(chunk))) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

private:
    bool Readable() const
    {
        pollfd p{_up.Get(), POLLIN, 0};
        return ::poll(&p, 1, 20000) > 0;
    }

    pid_t _child = -1;
    UniqueFd _up, _down;
};

std::string CountOpen(std::vector<UniqueFd>& connections)
{
    const auto open = std::count_if(connections.begin(), connections.end(),
                                    [](const UniqueFd& fd) { return !ClosedByPeer(fd.Get()); });
    return std::to_string(open);
}

// CPU seconds the process has used so far.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    unsigned long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of the process in KiB.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key)
    {
        if (key == "VmRSS:" && status >> value)
            return value;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
}

template <typename F>
std::chrono::milliseconds Timed(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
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
    struct stat st = {};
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
    const pid_t first = HelperPid();
    ASSERT_TRUE(Bless());
    EXPECT_NE(HelperPid(), first);
    EXPECT_FALSE(ProcessRuns(first)); // the replaced helper was stopped
    EXPECT_EQ(Ask("GETVERSION"), "1.0.3");
    EXPECT_TRUE(StopHelper(Label));
    EXPECT_EQ(Ask("GETVERSION"), "<error>");
}

TEST_F(HelperTest, AnotherUserCannotHoldTheHelperForRoot)
{
    ASSERT_TRUE(Bless());
    // 100 connections of another user, in turn: many requests whose replies
    // are never read, a frame left half sent, nothing at all.
    ClientsOfAnotherUser hostile(
        65534,
        [](std::vector<UniqueFd>& connections) {
            std::string flood;
            for (int i = 0; i < 5000; ++i)
                flood += RequestFrame("GETVERSION", static_cast<std::uint64_t>(i + 1));
            std::string half = RequestFrame(std::string(Frame::MaxSize - 40, 'x'));
            half.resize(half.size() / 2);
            for (int i = 0; i < 100; ++i)
            {
                UniqueFd fd = ConnectUnixSocket(ServiceSocketPath(Label, true));
                if (!fd.Valid())
                    return std::string("<connect>");
                SetNonBlocking(fd.Get());
                std::string pending = i % 3 == 0 ? flood : i % 3 == 1 ? half : std::string();
                SendPending(fd.Get(), pending);
                connections.push_back(std::move(fd));
            }
            return std::string("ready");
        },
        CountOpen);
    ASSERT_EQ(hostile.Ready(), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the helper has seen them all

    std::string version;
    EXPECT_LT(Timed([&] { version = Ask("GETVERSION"); }), std::chrono::seconds(1));
    EXPECT_EQ(version, "1.0.3");
    EXPECT_LE(std::stoul(hostile.Finish()), MessageService::MaxConnectionsPerUser);
}

namespace
{

// The calling process's soft descriptor limit while the object lives (the
// hard one stays: raising it again would take a privilege root may lack).
class SoftDescriptorLimit
{
public:
    explicit SoftDescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &_before);
        const rlimit limit{std::min(soft, _before.rlim_max), _before.rlim_max};
        _set = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &_before); }
    bool Set() const { return _set; }
    rlim_t Hard() const { return _before.rlim_max; }

private:
    rlimit _before = {};
    bool _set = false;
};

// For 2 s, opens connections again as the helper closes them, so that
// MaxConnectionsPerUser stay open where the helper lets them; connects
// without waiting, since a helper out of descriptors leaves its listening
// queue full.
std::string KeepConnectionsOpen(std::vector<UniqueFd>& connections)
{
    const std::string path = ServiceSocketPath(Label, true);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(address.sun_path) - 1));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end)
    {
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const UniqueFd& fd) { return ClosedByPeer(fd.Get()); }),
                          connections.end());
        while (connections.size() < MessageService::MaxConnectionsPerUser)
        {
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
                break;
            connections.push_back(std::move(fd));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string("ready");
}

} // namespace

TEST_F(HelperTest, OtherUsersHoldingConnectionsLeaveDescriptorsForRoot)
{
    // The helper starts with a soft limit below the hard one, and raises it.
    rlim_t hard = 0;
    {
        SoftDescriptorLimit limit(64);
        ASSERT_TRUE(limit.Set());
        hard = limit.Hard();
        ASSERT_TRUE(Bless());
    }
    rlimit helperLimit = {};
    ASSERT_EQ(::prlimit(HelperPid(), RLIMIT_NOFILE, nullptr, &helperLimit), 0);
    EXPECT_EQ(helperLimit.rlim_cur, hard);

    // 8 users with 32 connections each would take every descriptor it has.
    const rlimit few{256, 256};
    ASSERT_EQ(::prlimit(HelperPid(), RLIMIT_NOFILE, &few, nullptr), 0);
    std::vector<std::unique_ptr<ClientsOfAnotherUser>> users;
    for (uid_t uid = 60001; uid <= 60008; ++uid)
        users.push_back(std::make_unique<ClientsOfAnotherUser>(uid, KeepConnectionsOpen, CountOpen));
    for (auto& user : users)
        ASSERT_EQ(user->Ready(), "ready");

    auto version = std::async(std::launch::async, [] { return Ask("GETVERSION"); });
    if (version.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
    {
        ADD_FAILURE() << "no reply within 1 s while other users hold connections";
        users.clear(); // gives the helper its descriptors back, so the test ends either way
    }
    EXPECT_EQ(version.get(), "1.0.3");
    std::size_t open = 0;
    for (auto& user : users)
        open += std::stoul(user->Finish());
    EXPECT_LE(open, MessageService::MaxOtherUsersConnections);
}

TEST_F(HelperTest, StopEndsTheHelperWhateverItsClientsDo)
{
    ASSERT_TRUE(Bless());
    const pid_t helper = HelperPid();
    // A client that sends and never reads.
    ClientsOfAnotherUser hostile(
        65534,
        [](std::vector<UniqueFd>& connections) {
            UniqueFd fd = ConnectUnixSocket(ServiceSocketPath(Label, true));
            SetNonBlocking(fd.Get());
            std::string flood;
            for (int i = 0; i < 20000; ++i)
                flood += RequestFrame("GETVERSION", static_cast<std::uint64_t>(i + 1));
            SendPending(fd.Get(), flood);
            connections.push_back(std::move(fd));
            return std::string("ready");
        },
        CountOpen);
    ASSERT_EQ(hostile.Ready(), "ready");

    // Root's command that outlasts the stop: the stop wins.
    const std::string pidOfCommand = sandbox / "command.pid";
    UniqueFd root = ConnectUnixSocket(ServiceSocketPath(Label, true));
    ASSERT_TRUE(SendAll(root.Get(), RequestFrame("run echo $$ > '" + pidOfCommand + "'; exec sleep 10")));
    for (int i = 0; i < 400 && TestSupport::ReadFile(pidOfCommand).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    bool stopped = false;
    // 2 s of grace; StopHelper itself gives up after 5 s.
    EXPECT_LT(Timed([&] { stopped = StopHelper(Label); }), std::chrono::seconds(4));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(ProcessRuns(helper));
    if (const int command = std::atoi(TestSupport::ReadFile(pidOfCommand).c_str()); command > 1)
        ::kill(command, SIGKILL);
}

TEST_F(HelperTest, OversizedFramesAreRefusedBeforeTheyAreKept)
{
    ASSERT_TRUE(Bless());
    // 60 connections each announcing a 15 MiB frame and sending it.
    ClientsOfAnotherUser hostile(
        65534,
        [](std::vector<UniqueFd>& connections) {
            const std::uint32_t length = 15u * 1024u * 1024u;
            std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
            frame += std::string(length, 'x');
            int refused = 0;
            for (int i = 0; i < 60; ++i)
            {
                UniqueFd fd = ConnectUnixSocket(ServiceSocketPath(Label, true));
                if (!SendAll(fd.Get(), frame))
                    ++refused;
                connections.push_back(std::move(fd));
            }
            return std::to_string(refused);
        },
        CountOpen);
    EXPECT_EQ(hostile.Ready(), "60");
    EXPECT_EQ(hostile.Finish(), "0");
    const long resident = ResidentKiB(HelperPid());
    EXPECT_GT(resident, 0);
    EXPECT_LT(resident, 64 * 1024) << "KiB resident";
    EXPECT_EQ(Ask("GETVERSION"), "1.0.3");
}

TEST_F(HelperTest, RunningOutOfDescriptorsDoesNotSpin)
{
    ASSERT_TRUE(Bless());
    const pid_t helper = HelperPid();
    const rlimit few{12, 12};
    ASSERT_EQ(::prlimit(helper, RLIMIT_NOFILE, &few, nullptr), 0);
    // More connections than it has descriptors for, fewer than the
    // listening queue holds (a connect beyond it would wait).
    std::vector<UniqueFd> connections;
    for (int i = 0; i < 12; ++i)
        connections.push_back(ConnectUnixSocket(ServiceSocketPath(Label, true)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const double before = CpuSeconds(helper);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(CpuSeconds(helper) - before, 0.2) << "CPU seconds in one second of waiting";

    connections.clear();
    EXPECT_EQ(Ask("GETVERSION"), "1.0.3"); // accepting again once descriptors are free
}

TEST_F(HelperTest, StalePidFileLeavesOtherProcessesAlone)
{
    const int unrelated = StartDetached({"/bin/sleep", "30"});
    ASSERT_GT(unrelated, 0);
    boost::filesystem::create_directories(sandbox.HelperDir());
    sandbox.Dir().Write("libexec/" + std::string(Label) + ".pid", std::to_string(unrelated) + "\n");

    EXPECT_TRUE(StopHelper(Label));
    EXPECT_TRUE(ProcessRuns(unrelated));
    EXPECT_FALSE(boost::filesystem::exists(PidFile()));

    sandbox.Dir().Write("libexec/" + std::string(Label) + ".pid", std::to_string(unrelated) + "\n");
    EXPECT_TRUE(Bless());
    EXPECT_TRUE(ProcessRuns(unrelated));
    EXPECT_EQ(Ask("GETVERSION"), "1.0.3");

    ::kill(unrelated, SIGKILL);
    ::waitpid(unrelated, nullptr, 0);
}

namespace
{

// Points the helper's install folder elsewhere and stops a helper blessed
// there before the folder is given back.
class InstallFolderAt
{
public:
    explicit InstallFolderAt(const std::string& folder) : _env("TOLMERA_HELPER_INSTALL_DIR", folder.c_str()) {}
    ~InstallFolderAt() { StopHelper(Label); }

private:
    TestSupport::ScopedEnv _env;
};

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(HelperTest, BlessingInstallsOnAnotherFilesystem)
{
    TestSupport::TmpfsMount other("16m");
    if (!other.Mounted())
        GTEST_SKIP() << other.Error();
    InstallFolderAt folder(other / "libexec");

    ASSERT_TRUE(Bless());
    const std::string resource = TestSupport::PlatformSandbox::ResourcesDir() + "/" + Label;
    EXPECT_EQ(TestSupport::ReadFile(other / ("libexec/" + std::string(Label))), TestSupport::ReadFile(resource));
    struct stat st = {};
    ASSERT_EQ(::stat((other / ("libexec/" + std::string(Label))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(Ask("GETVERSION"), "1.0.3");
    EXPECT_EQ(FolderEntries(other / "libexec"),
              (std::vector<std::string>{"InstallHelper-Info.plist", Label, std::string(Label) + ".pid"}));
}

TEST_F(HelperTest, FailedCopyLeavesTheOldFileWholeAndNothingElse)
{
    // Half the helper program's size, whatever the build made of it (with or
    // without debug information), and room for the old file.
    const auto helperBytes =
        boost::filesystem::file_size(TestSupport::PlatformSandbox::ResourcesDir() + "/" + std::string(Label));
    ASSERT_GT(helperBytes, 64u * 1024u);
    TestSupport::TmpfsMount small(std::to_string(helperBytes / 2 / 1024) + "k");
    if (!small.Mounted())
        GTEST_SKIP() << small.Error();
    InstallFolderAt folder(small / "libexec");
    const std::string installed = small / ("libexec/" + std::string(Label));
    boost::filesystem::create_directories(small / "libexec");
    std::ofstream(installed) << "the helper installed before";

    Authorization authorization;
    authorization.Create();
    ASSERT_EQ(authorization.CopyRights(BlessHelperRight, 19), Authorization::Success);
    std::string error;
    EXPECT_FALSE(BlessHelper(Label, authorization, &error));
    EXPECT_EQ(error.rfind("cannot install the helper: ", 0), 0u) << error;
    EXPECT_EQ(TestSupport::ReadFile(installed), "the helper installed before");
    EXPECT_EQ(FolderEntries(small / "libexec"), std::vector<std::string>{Label});
}
