#pragma once

#include "updatemanager/src/ProductKey.h"

namespace Tolmera::UpdateManager
{

/// The local data of the products was computed.
struct ProductListChangedEvent
{};

/// A product's state or record changed.
struct ProductChangedEvent
{
    ProductKey key;
};

/// A download's progress: the downloader's fraction from 0 to 1 while it
/// runs and when it is interrupted or stopped; 100 once it completed and was
/// verified (the window shows the downloader's own fraction, not this).
struct DownloadProgressEvent
{
    ProductKey key;
    double progress = 0.0;
    bool finished = false;    ///< completed and verified
    bool interrupted = false; ///< interrupted
};

/// The install thread finished a job.
struct InstallFinishedEvent
{
    ProductKey key;
    bool success = false;   ///< the product reached the state the job should bring
    bool uninstall = false; ///< the job was an uninstall
};

} // namespace Tolmera::UpdateManager
