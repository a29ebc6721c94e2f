#include "tests/support/ResourcesServer.h"

#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

#include "tests/support/Md5.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TestSupport
{

namespace
{

// The archive is written to a temporary file and read back, because ZipBuilder only writes to a
// path. A failed write throws.
std::string ZipText(const ZipBuilder& zip)
{
    TempDir dir;
    const std::string path = dir / "installer.zip";
    if (!zip.Write(path))
        throw std::runtime_error("cannot write " + path);
    return TestSupport::ReadExistingFile(path);
}

std::string Entry(const std::string& sku, const std::string& version, const std::string& permalink,
                  const std::string& installer, bool describeSize)
{
    // The size is the byte count of the installer content: a 1000-byte installer gives "size":
    // 1000. When describeSize is false, the whole field is left out. The checksum is the MD5 of
    // the same content, so the description always matches what is served.
    const std::string size = describeSize ? "\"size\": " + std::to_string(installer.size()) + ", " : "";
    return "{\"product_sku\": \"" + sku + "\", \"name\": \"" + sku + "\", \"version\": \"" + version +
           "\", \"permalink\": \"" + permalink + "\", " + size + "\"checksum\": \"" + ResourcesServer::Md5(installer) +
           "\", \"links\": {\"product_page\": {\"href\": \"http://127.0.0.1/products/" + sku + "\"}}}";
}

} // namespace

ResourcesServer::ResourcesServer(const Options& options) : _options(options)
{
    // Example: sku "sample-product" and version "1.2.0" give "sample-product-1.2.0.zip". This must
    // be set before InstallerPath is used below.
    if (_options.installerName.empty())
        _options.installerName = _options.sku + "-" + _options.version + ".zip";

    switch (_options.answer)
    {
    case Answer::NotJson:
        _server.ServeBody(ResourcesPath(), "<html><body>Service temporarily unavailable</body></html>");
        break;
    case Answer::Product:
    case Answer::OtherProduct:
        _server.ServeBody(ResourcesPath(), AnswerText());
        break;
    case Answer::Scripted:
    {
        // The scripted status and headers are kept. Only an empty body is replaced by the
        // product's description.
        LoopbackServer::Reply answer = _options.scriptedAnswer;
        if (answer.body.empty())
            answer.body = AnswerText();
        _server.Serve(ResourcesPath(), answer);
        break;
    }
    }

    // Whatever body the reply carried, it is replaced by the installer, and a zip Content-Type
    // header is added.
    LoopbackServer::Reply installer = _options.installerReply;
    installer.body = _options.installer;
    installer.headers.push_back({"Content-Type", "application/zip"});
    // A set cutAfter replaces the reply's own cut and forces it to Abrupt. A value of 0 ends the
    // connection before any body byte.
    if (_options.cutAfter >= 0)
    {
        installer.cutAfter = _options.cutAfter;
        installer.cut = LoopbackServer::Cut::Abrupt;
    }
    if (_options.stallAfter >= 0)
        installer.stallAfter = _options.stallAfter;
    _server.Serve(InstallerPath(), installer);
}

std::string ResourcesServer::AnswerText() const
{
    // OtherProduct changes only the SKU in the entry, adding "-other". The resources path and the
    // installer address keep the original SKU.
    const std::string sku = _options.answer == Answer::OtherProduct ? _options.sku + "-other" : _options.sku;
    // The installer address includes the server's port. This works because _server is built before
    // the constructor body runs.
    return "{\"resources\": [" +
           Entry(sku, _options.version, _server.Url(InstallerPath()), _options.installer, _options.describeSize) + "]}";
}

std::string ResourcesServer::BaseUrl() const
{
    return _server.BaseUrl();
}

std::string ResourcesServer::ResourcesPath() const
{
    return "/api/resources/soft/" + _options.sku + "/mac/latest";
}

std::string ResourcesServer::InstallerPath() const
{
    return "/downloads/" + _options.installerName;
}

std::vector<LoopbackServer::Request> ResourcesServer::Requests() const
{
    return _server.Requests();
}

std::vector<LoopbackServer::Request> ResourcesServer::ResourcesRequests() const
{
    std::vector<LoopbackServer::Request> selected;
    // The prefix matches any resources request, not only requests for this product's path.
    for (const auto& request : _server.Requests())
        if (request.target.rfind("/api/resources/", 0) == 0)
            selected.push_back(request);
    return selected;
}

std::vector<LoopbackServer::Request> ResourcesServer::InstallerRequests() const
{
    std::vector<LoopbackServer::Request> selected;
    // Prefix matching also counts a request whose target adds a query string to the installer
    // path.
    for (const auto& request : _server.Requests())
        if (request.target.rfind(InstallerPath(), 0) == 0)
            selected.push_back(request);
    return selected;
}

void ResourcesServer::Stop()
{
    _server.Stop();
}

std::string ResourcesServer::SampleInstaller(const std::string& programPath, const std::string& folder,
                                             const std::string& name, std::size_t padding)
{
    ZipBuilder zip;
    zip.Folder(folder);
    zip.File(folder + "/" + name, TestSupport::ReadExistingFile(programPath), 0755);
    zip.File(folder + "/README.txt", "A sample program, installed by the updater.\n");
    if (padding > 0)
    {
        // Varied bytes, so the filler is not mistaken for a repeated block.
        std::string filler(padding, '\0');
        // The fixed seed makes the same padding produce the same bytes, and so the same checksum,
        // on every run.
        unsigned state = 12345;
        for (char& c : filler)
        {
            state = state * 1103515245u + 12345u;
            // Each byte is taken from the upper part of the state rather than its lowest bits.
            c = static_cast<char>(state >> 16);
        }
        zip.File(folder + "/filler.bin", filler);
    }
    return ZipText(zip);
}

std::string ResourcesServer::BrokenInstaller()
{
    ZipBuilder zip;
    // The entry name climbs one level above the folder the archive is extracted into.
    zip.File("../outside-the-destination.txt", "must never be written\n");
    return ZipText(zip);
}

std::string ResourcesServer::Md5(const std::string& data)
{
    return TestSupport::Md5(data);
}

} // namespace TestSupport
