#pragma once

#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/transfer/BackgroundDownloader.h"
#include "updatemanager/src/transfer/Installer.h"

#include <memory>

namespace Tolmera::UpdateManager
{

/// The update manager's record of one catalogue product.
///
/// The entry lives in the manager's catalogue for the manager's whole life
/// and never moves there, so the install thread may hold a pointer to its
/// `installer` while an install runs.
struct ProductEntry
{
    /// The product's descriptor followed by what the resources server said.
    ProductInfo info;

    /// The installation record, which also holds the product's state. Not
    /// initialised (state "error", progress -1) until the first local
    /// computation.
    Installer installer;

    /// The product's downloader. The entry holds the only reference; the
    /// running download task works on it without owning it, and its
    /// destructor stops and awaits that task.
    std::shared_ptr<BackgroundDownloader> downloader = std::make_shared<BackgroundDownloader>();
};

} // namespace Tolmera::UpdateManager
