// The sample product that the demo's installer holds: prints the argument
// vector it was started with, one argument a line. With SAMPLE_PROGRAM_OUT
// set it also writes them, one a line, to that file.
#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char* argv[])
{
    std::cout << "Sample product started with " << argc << " argument(s):" << std::endl;
    for (int i = 0; i < argc; ++i)
        std::cout << "  argv[" << i << "] = " << argv[i] << std::endl;

    if (const char* out = std::getenv("SAMPLE_PROGRAM_OUT"))
    {
        std::ofstream file(out);
        for (int i = 0; i < argc; ++i)
            file << argv[i] << '\n';
        if (!file)
            return 3;
    }
    return 0;
}
