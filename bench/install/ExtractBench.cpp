// The extraction of one installer alone, for measuring it from outside
// (strace -c -f, /usr/bin/time -v) without the download and the window:
//     bench_extract make SHAPE FOLDER     makes FOLDER/product.zip (SHAPE as
//                                         bench_install names them)
//     bench_extract extract ARCHIVE DEST  extracts ARCHIVE into DEST as the
//                                         updater does; prints the seconds

#include "bench/install/ProductArchive.h"
#include "bench/support/Timing.h"
#include "updatemanager/src/ProductState.h"
#include "updatemanager/src/transfer/ZipExtraction.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    try
    {
        const std::string verb = argc == 4 ? argv[1] : "";
        if (verb == "make")
        {
            for (const auto& shape : Bench::BenchShapes())
            {
                if (shape.name != std::string(argv[2]))
                    continue;
                const Bench::ProductArchive p = Bench::MakeProductArchive(argv[3], "bench-product", "/bin/true", shape);
                std::printf("%s: %d files, %.1f MB\n", p.archive.c_str(), p.files, p.archiveSize / 1e6);
                return 0;
            }
            throw std::invalid_argument(std::string("no installer shape ") + argv[2]);
        }
        if (verb == "extract")
        {
            Tolmera::UpdateManager::ProductState state{};
            const double seconds =
                Bench::Seconds([&] { state = Tolmera::UpdateManager::ExtractZip(argv[2], argv[3]); });
            std::printf("state %d, %.3f s\n", static_cast<int>(state), seconds);
            return state == Tolmera::UpdateManager::ProductState::InstallComplete ? 0 : 1;
        }
        std::cerr << "usage: bench_extract make SHAPE FOLDER | bench_extract extract ARCHIVE DEST" << std::endl;
        return 2;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_extract: " << e.what() << std::endl;
        return 1;
    }
}
