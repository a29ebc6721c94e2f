// Stand-in opener: "open [-W] FILE" runs the file's handler and, with -W,
// waits until it has quit. The handler of an executable file is the file
// itself; other files have none here, which is reported with status 1.

#include "platform/Process.h"

#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int i = 1;
    bool wait = false;
    if (i < argc && std::string(argv[i]) == "-W")
    {
        wait = true;
        ++i;
    }
    if (i + 1 != argc)
    {
        std::cerr << "usage: open [-W] FILE\n";
        return 2;
    }
    const std::string file = argv[i];
    struct stat st = {};
    if (::stat(file.c_str(), &st) != 0)
    {
        std::cerr << "The file " << file << " does not exist.\n";
        return 1;
    }
    if (!S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0)
    {
        std::cerr << "No application knows how to open " << file << ".\n";
        return 1;
    }
    if (!wait)
        return Tolmera::Platform::StartDetached({file}) < 0 ? 1 : 0;
    return Tolmera::Platform::RunProgram({file}) == 0 ? 0 : 1;
}
