#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace TestSupport
{

/// Called for each folder made by MakeNestedFolders, with its descriptor and
/// its depth (0 for the top folder), once the folder below it (if any) is
/// made and open: it may fill the folder or narrow its mode.
using NestedFolderVisit = std::function<void(int fd, std::size_t depth)>;

/// Makes `depth` folders named `name`, each inside the one before, below
/// `top` (made when missing). Works through descriptors, so the tree may be
/// deeper than any path the system accepts. True on success.
bool MakeNestedFolders(const std::string& top, std::size_t depth, const std::string& name = "d",
                       const NestedFolderVisit& visit = {});

/// How many folders named `name` nest below `top`, following the first of
/// that name at each level (0 when `top` holds none).
std::size_t NestedDepth(const std::string& top, const std::string& name = "d");

} // namespace TestSupport
