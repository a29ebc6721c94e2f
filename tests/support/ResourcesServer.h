#pragma once

#include "tests/support/LoopbackServer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport
{

/// A local resources server describing one product, on 127.0.0.1 with an
/// ephemeral port, for the updater's end-to-end tests and the demo.
///
/// It answers the updater's one request, "/api/resources/soft/SKU/mac/latest",
/// with a JSON description of the product (version, installer address, size
/// unless left out, and MD5 checksum) and serves the installer at
/// "/downloads/NAME". Every request is recorded.
///
///     ResourcesServer::Options options;
///     options.installer = ResourcesServer::SampleInstaller(programPath);
///     ResourcesServer server(options);
///     run("updater --product-sku " + options.sku + " --server " + server.BaseUrl());
class ResourcesServer
{
public:
    /// What the resources request is answered with.
    enum class Answer
    {
        Product,      ///< the product's description
        OtherProduct, ///< a valid answer that describes another product only
        NotJson,      ///< a 200 answer whose body is not JSON
        Scripted      ///< `scriptedAnswer` as it stands (a hostile server)
    };

    struct Options
    {
        std::string sku = "sample-product";
        std::string version = "1.2.0";
        /// The installer's file name; "" gives SKU-VERSION.zip.
        std::string installerName;
        /// The installer's content.
        std::string installer;
        /// Each installer answer ends the connection after this many body
        /// bytes (a broken transfer); -1 sends the whole file.
        std::int64_t cutAfter = -1;
        /// Each installer answer sends this many body bytes, then nothing
        /// more until the server stops (a download that hangs); -1: none.
        std::int64_t stallAfter = -1;
        Answer answer = Answer::Product;
        /// False: the description gives no "size" for the installer.
        bool describeSize = true;
        /// The resources answer for Answer::Scripted; an empty body is the
        /// product's description (AnswerText()), sent as scripted.
        LoopbackServer::Reply scriptedAnswer;
        /// How the installer's answer travels beyond its content: an
        /// orderly cut, an endless or trickling body, a lying
        /// "Content-Length" (see LoopbackServer::Reply). Its body is always
        /// the installer; `cutAfter` and `stallAfter` above, when set, take
        /// the place of its own (an abrupt cut).
        LoopbackServer::Reply installerReply;
    };

    explicit ResourcesServer(const Options& options);

    ResourcesServer(const ResourcesServer&) = delete;
    ResourcesServer& operator=(const ResourcesServer&) = delete;

    /// "http://127.0.0.1:PORT", the value for "--server".
    std::string BaseUrl() const;
    /// The path of the product's resources request.
    std::string ResourcesPath() const;
    /// The path the installer is served at.
    std::string InstallerPath() const;
    const Options& GetOptions() const { return _options; }

    /// The requests received so far, in order.
    std::vector<LoopbackServer::Request> Requests() const;
    /// Only those for the resources request, or only those for the installer.
    std::vector<LoopbackServer::Request> ResourcesRequests() const;
    std::vector<LoopbackServer::Request> InstallerRequests() const;

    /// The JSON text served for the resources request.
    std::string AnswerText() const;

    void Stop();

    /// A ".zip" installer holding "FOLDER/NAME" (the file at `programPath`,
    /// executable) and "FOLDER/README.txt"; `padding` extra bytes of filler
    /// ("FOLDER/filler.bin") make it large enough to break off mid-way.
    static std::string SampleInstaller(const std::string& programPath, const std::string& folder = "sample-product",
                                       const std::string& name = "sample", std::size_t padding = 0);

    /// A ".zip" installer that no install accepts: its one entry would be
    /// written outside the destination folder.
    static std::string BrokenInstaller();

    /// MD5 of a text, lowercase hexadecimal.
    static std::string Md5(const std::string& data);

private:
    Options _options;
    LoopbackServer _server;
};

} // namespace TestSupport
