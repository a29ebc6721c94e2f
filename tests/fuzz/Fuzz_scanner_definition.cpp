// Feeds arbitrary bytes, as a scanner definition file, through the loader
// with and without a variant. Scans are left out: rule paths could name
// any file of the machine (a device that never ends, for one).
#include "basictools/CException.h"
#include "tests/fuzz/FuzzSupport.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <cstddef>
#include <cstdint>
#include <fstream>

using namespace Tolmera::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = FuzzSupport::Scratch().path + "/definition.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const char* variant : {"mac", ""})
    {
        try
        {
            Scanner scanner(path, variant);
            scanner.HasProduct(scanner.GetSelfKey());
            scanner.Load(path);
        }
        catch (const Tolmera::CException&)
        {
            // An undefined macro ends the load by design.
        }
    }
    return 0;
}
