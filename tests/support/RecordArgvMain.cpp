// "record-argv OUT ARG...": writes each ARG to OUT followed by a zero byte,
// so tests can see exactly which arguments a command line produced.
#include <fstream>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    for (int i = 2; i < argc; ++i)
        out << argv[i] << '\0';
    return out ? 0 : 1;
}
