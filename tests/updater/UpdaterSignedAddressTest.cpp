// The real updater against a local server that publishes its installer at a
// signed address: escapes in its path and a long query, as storage services
// sign their links.
#include "tests/support/LoopbackServer.h"
#include "tests/support/ResourcesServer.h"
#include "tests/support/SampleProduct.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::LoopbackServer;
using TestSupport::ResourcesServer;
using UpdaterTest::ProcessResult;

namespace
{

constexpr int TimeLimitMs = 20000;
const std::string& Sku = UpdaterTest::SampleSku;
const std::string& InstallFolder = UpdaterTest::SampleInstallFolder;
const std::string& Program = UpdaterTest::SampleProgram;

// An installer path as published, and the forms a client that decodes or
// re-encodes it would ask for instead.
struct PublishedAddress
{
    const char* name;
    std::string path;
    std::vector<std::string> altered;
};

void PrintTo(const PublishedAddress& address, std::ostream* out)
{
    *out << address.name;
}

// "%2F" and "%2B" are part of the names, not a "/" and a "+".
const PublishedAddress Escaped = {"escapesInThePath",
                                  "/downloads/release%2F1.2%2Bbuild/" + Sku + "%2B1.2.0.zip",
                                  {
                                      "/downloads/release/1.2+build/" + Sku + "+1.2.0.zip",
                                      "/downloads/release/1.2%2Bbuild/" + Sku + "%2B1.2.0.zip",
                                      "/downloads/release%2F1.2+build/" + Sku + "+1.2.0.zip",
                                      "/downloads/release%2f1.2%2bbuild/" + Sku + "%2b1.2.0.zip",
                                      "/downloads/release%252F1.2%252Bbuild/" + Sku + "%252B1.2.0.zip",
                                  }};
const PublishedAddress Plain = {"plainPath", "/downloads/" + Sku + "-1.2.0.zip", {}};

// A signature of 1,500 characters: key-value pairs joined by "&".
std::string SignedQuery()
{
    std::string query;
    for (int i = 0; query.size() < 1500; ++i)
        query += (i > 0 ? "&k" : "k") + std::to_string(1000 + i).substr(1) + "=Sig0123456789abcdefXYZ";
    query.resize(1500);
    return query;
}

class UpdaterSignedAddress : public ::testing::TestWithParam<PublishedAddress>
{
protected:
    UpdaterTest::DownloadFolderGuard folder;
    TestSupport::TempDir dir;
    const std::string relaunchOut = dir / "relaunched-argv.txt";
};

} // namespace

// The installer is asked for at its address byte for byte (the altered
// forms are answered 403), downloaded under a file name that fits with its
// confirm file, verified, installed, and the product relaunched.
TEST_P(UpdaterSignedAddress, IsDownloadedAsPublishedInstalledAndRelaunched)
{
    const std::string& published = GetParam().path;
    const std::string installer = ResourcesServer::SampleInstaller(SAMPLE_PROGRAM_PATH, Sku, "sample");
    LoopbackServer files;
    LoopbackServer::Reply reply;
    reply.body = installer;
    reply.headers.push_back({"Content-Type", "application/zip"});
    files.Serve(published, reply);
    for (const std::string& altered : GetParam().altered)
        files.ServeBody(altered, "not the published address", 403);
    const std::string query = SignedQuery();
    const std::string permalink = files.Url(published) + "?" + query;

    ResourcesServer::Options options = UpdaterTest::SampleProduct(SAMPLE_PROGRAM_PATH);
    options.answer = ResourcesServer::Answer::Scripted;
    options.scriptedAnswer.body = "{\"resources\": [{\"product_sku\": \"" + Sku + "\", \"name\": \"" + Sku +
                                  "\", \"version\": \"1.2.0\", \"permalink\": \"" + permalink +
                                  "\", \"size\": " + std::to_string(installer.size()) + ", \"checksum\": \"" +
                                  ResourcesServer::Md5(installer) +
                                  "\", \"links\": {\"product_page\": {\"href\": \"http://127.0.0.1/products\"}}}]}";
    ResourcesServer resources(options);

    const ProcessResult r =
        UpdaterTest::RunUnderXvfb({UPDATER_PATH, "--product-sku", Sku, "--server", resources.BaseUrl(), "--", Program},
                                  TimeLimitMs, {{"SAMPLE_PROGRAM_OUT", relaunchOut}});

    const std::vector<LoopbackServer::Request> requests = files.Requests();
    ASSERT_FALSE(requests.empty()) << UpdaterTest::Describe(r);
    for (const auto& request : requests)
        EXPECT_TRUE(request.target == published + "?" + query) << request.target;
    EXPECT_EQ(r.status, 0) << UpdaterTest::Describe(r);
    EXPECT_TRUE(fs::is_regular_file(Program));
    EXPECT_TRUE(fs::is_regular_file(InstallFolder + "/README.txt"));
    EXPECT_TRUE(fs::exists(relaunchOut)) << UpdaterTest::Describe(r);
    // The installer and its confirm file went once installed: only the
    // product's folder is left.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(TestSupport::DownloadFolderPath))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{Sku});
}

INSTANTIATE_TEST_SUITE_P(Addresses, UpdaterSignedAddress, ::testing::Values(Plain, Escaped),
                         [](const ::testing::TestParamInfo<PublishedAddress>& info) {
                             return std::string(info.param.name);
                         });
