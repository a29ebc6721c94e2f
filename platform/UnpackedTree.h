#pragma once

#include <string>

namespace Tolmera::Platform
{

/// Removes the folder at `path` (a mount point of the stand-in disk-image
/// tool) and everything below it, whatever modes its image gave them: a
/// folder that its owner may not enter or write to is opened up (to the
/// owner) first. Everything is done through descriptors opened without
/// following a link, so a link is removed, never what it leads to, and
/// nothing outside `path` is touched: every folder is reached from `path`
/// downwards, by name, never through "..". However deep the tree nests, it
/// is removed with a bounded number of descriptors and bounded memory. A
/// missing `path` is no error. False, with the reason in `error`, when
/// something is left.
bool RemoveUnpackedTree(const std::string& path, std::string& error);

/// The same for `name` inside the folder open as `dirFd`; `path` names it
/// in `error`. Whatever can be removed is, even when something is left.
bool RemoveTreeAt(int dirFd, const std::string& name, const std::string& path, std::string& error);

} // namespace Tolmera::Platform
