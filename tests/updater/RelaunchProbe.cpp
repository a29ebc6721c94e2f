// Stand-in for the relaunched product: writes the argument vector it
// received, one argument a line, to the file named by RELAUNCH_PROBE_OUT.
#include <cstdlib>
#include <fstream>

int main(int argc, char* argv[])
{
    const char* out = std::getenv("RELAUNCH_PROBE_OUT");
    if (!out)
        return 2;
    std::ofstream file(out);
    for (int i = 0; i < argc; ++i)
        file << argv[i] << '\n';
    return file ? 0 : 3;
}
