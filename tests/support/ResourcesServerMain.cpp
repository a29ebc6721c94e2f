// "resources_server": a local resources server describing one sample
// product whose ".zip" installer holds the given program, for the demo.
//
//   resources_server --program FILE [--sku SKU] [--version VERSION]
//                    [--cut-after BYTES] [--stall-after BYTES] [--broken-installer]
//                    [--answer product|other|not-json]
//
// --cut-after breaks every installer transfer off after that many bytes,
// --stall-after lets it hang there, --broken-installer serves an archive
// that no install accepts.
//
// Prints its base address ("http://127.0.0.1:PORT") as the first line of
// standard output, then serves until SIGINT or SIGTERM and ends with 0.
#include "tests/support/ResourcesServer.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <pthread.h>
#include <string>

namespace
{

int Usage()
{
    std::cerr << "Usage: resources_server --program FILE [--sku SKU] [--version VERSION] [--cut-after BYTES] "
                 "[--stall-after BYTES] [--broken-installer] [--answer product|other|not-json]"
              << std::endl;
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    using TestSupport::ResourcesServer;

    ResourcesServer::Options options;
    std::string program;
    bool broken = false;
    try
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string option = argv[i];
            if (option == "--broken-installer")
            {
                broken = true;
                continue;
            }
            if (i + 1 >= argc)
                return Usage();
            const std::string value = argv[++i];
            if (option == "--program")
                program = value;
            else if (option == "--sku")
                options.sku = value;
            else if (option == "--version")
                options.version = value;
            else if (option == "--cut-after")
                options.cutAfter = std::stoll(value);
            else if (option == "--stall-after")
                options.stallAfter = std::stoll(value);
            else if (option == "--answer" && value == "product")
                options.answer = ResourcesServer::Answer::Product;
            else if (option == "--answer" && value == "other")
                options.answer = ResourcesServer::Answer::OtherProduct;
            else if (option == "--answer" && value == "not-json")
                options.answer = ResourcesServer::Answer::NotJson;
            else
                return Usage();
        }
    }
    catch (const std::exception&)
    {
        return Usage(); // a number that does not read as one
    }
    if (program.empty())
        return Usage();

    // Blocked before the server's threads start, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try
    {
        options.installer = broken ? ResourcesServer::BrokenInstaller()
                                   : ResourcesServer::SampleInstaller(program, options.sku, "sample");
        ResourcesServer server(options);
        std::cout << server.BaseUrl() << std::endl;
        std::cerr << "resources_server: " << options.sku << " " << options.version << " at " << server.BaseUrl()
                  << server.ResourcesPath() << ", installer " << server.InstallerPath() << " ("
                  << options.installer.size() << " bytes)" << std::endl;

        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.Stop();
        std::cerr << "resources_server: served " << server.Requests().size() << " requests" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "resources_server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
