// The updater's entry point: the JUCE application runs to its end, and only
// then, with the window, the install thread and every download gone, is the
// updated product started in place of this process.
#include "updater/JUCEUpdaterApplication.h"
#include "updater/Relaunch.h"

#include "basictools/CLog.h"
#include "basictools/CSingleton.h"

#include <cstdlib>

int main(int argc, char* argv[])
{
    using namespace Tolmera::Updater;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (RelaunchOnExit && !RelaunchArguments.empty())
    {
        const RelaunchCommand command(RelaunchArguments);
        command.Exec();
        std::exit(1);
    }

    CSingleton<CLog>::Destroy();
    return 0;
}
