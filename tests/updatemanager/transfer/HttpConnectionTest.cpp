#include "updatemanager/src/transfer/HttpConnection.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using Tolmera::UpdateManager::ThrowConnectError;

namespace
{

// A system error of a failed connect and what the exception it becomes
// shows: the text of the failed request's log line.
struct ConnectErrorCase
{
    const char* name;
    int code;
    std::string what;
    bool netException; // a Poco::Net::NetException (else another Poco::Exception)
};

void PrintTo(const ConnectErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class ConnectErrorTable : public ::testing::TestWithParam<ConnectErrorCase>
{};

TEST_P(ConnectErrorTable, NamesTheSystemsReason)
{
    const ConnectErrorCase& c = GetParam();
    try
    {
        ThrowConnectError(c.code, Poco::Net::SocketAddress("127.0.0.1", 9));
        FAIL() << "nothing thrown";
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ(std::string(e.what()), c.what);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(dynamic_cast<const Poco::Net::NetException*>(&e) != nullptr, c.netException);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectErrorTable,
                         ::testing::Values(
                             // What the networking library's own connect throws.
                             ConnectErrorCase{"refused", ECONNREFUSED, "Connection refused", true},
                             ConnectErrorCase{"reset", ECONNRESET, "Connection reset by peer", true},
                             // The library names these only in its message; what() says them too.
                             ConnectErrorCase{"networkUnreachable", ENETUNREACH, "Network is unreachable", true},
                             ConnectErrorCase{"noRouteToHost", EHOSTUNREACH, "No route to host", true},
                             ConnectErrorCase{"networkDown", ENETDOWN, "Network is down", true},
                             ConnectErrorCase{"anotherError", EACCES, "Permission denied", true}),
                         [](const auto& info) { return std::string(info.param.name); });
