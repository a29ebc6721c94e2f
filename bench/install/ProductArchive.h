#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bench
{

/// What an installer of the benchmark holds.
struct ProductShape
{
    const char* name;   ///< how the report names it
    double archiveMB;   ///< the archive's size to aim at
    bool smallOnly;     ///< only small files (else: mostly small, some large)
    int smallFileCount; ///< with smallOnly: the number of files
};

/// The installers the benchmarks measure: mixed ones of about 20 MB, 200 MB
/// and 1 GB, and one of 10,000 small files.
const std::vector<ProductShape>& BenchShapes();

/// A product's tree and its ".zip", made once in a folder.
struct ProductArchive
{
    std::string archive; ///< path of the ".zip"
    std::int64_t archiveSize = 0;
    int files = 0;
    std::string tree;      ///< the folder holding SKU/, as the archive holds it
    std::string lastEntry; ///< the archive's last entry, relative to the folder
    std::int64_t lastSize = 0;
    double unpacked = 0, incompressible = 0, compressible = 0, ratio = 0;
};

/// Makes in `folder` the product SKU/ of `shape` and its archive (by the
/// archive tool, at its default level, in the order of the entries). Its
/// first entry is SKU/sample, a copy of `program` with mode 0755; the rest
/// are text (which deflates like source code or documentation) and random
/// bytes (which does not), in folders three deep. A mixed product holds
/// mostly files of a few kilobytes, some of a few hundred, and a few of
/// several megabytes, as installers of applications do.
ProductArchive MakeProductArchive(const std::string& folder, const std::string& sku, const std::string& program,
                                  const ProductShape& shape);

/// Writes `content` to `path`, creating its folders; throws
/// std::runtime_error when it cannot.
void WriteFile(const std::string& path, const std::string& content);

} // namespace Bench
