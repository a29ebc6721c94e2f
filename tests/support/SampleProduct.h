#pragma once

#include "tests/support/DownloadFolderGuard.h"
#include "tests/support/ResourcesServer.h"

#include <cstddef>
#include <string>

namespace UpdaterTest
{

/// The product the updater's suites update, at the version the resources
/// server describes by default (1.2.0).
const std::string SampleSku = "sample-product";

/// Where the product's ".zip" installer lands: the engine's download folder.
const std::string SampleInstallerPath = std::string(TestSupport::DownloadFolderPath) + "/" + SampleSku + "-1.2.0.zip";

/// Where its installer puts the product's folder and program: the folder
/// the ".zip" lies in (the download folder), as "sample-product/sample".
const std::string SampleInstallFolder = std::string(TestSupport::DownloadFolderPath) + "/" + SampleSku;
const std::string SampleProgram = SampleInstallFolder + "/sample";

/// The resources server's description of the product: its installer holds
/// the program at `programPath` as "sample-product/sample", with `padding`
/// bytes of filler to make the download longer.
inline TestSupport::ResourcesServer::Options SampleProduct(const std::string& programPath, std::size_t padding = 0)
{
    TestSupport::ResourcesServer::Options options;
    options.sku = SampleSku;
    options.installer = TestSupport::ResourcesServer::SampleInstaller(programPath, SampleSku, "sample", padding);
    return options;
}

} // namespace UpdaterTest
