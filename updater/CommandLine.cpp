/*
 * Parses the updater's arguments. A pointer to the member awaiting a value and a flag for "--"
 * decide each argument's role in one pass. Results stay in the members until the next Parse, and
 * the JUCE overload only converts the arguments and forwards them.
 */
#include "updater/CommandLine.h"

namespace Tolmera::Updater
{

bool CommandLine::Parse(const std::vector<std::string>& arguments)
{
    // Clears the fields so values from an earlier call cannot survive into this one.
    _sku.clear();
    _server.clear();
    _affinity.clear();
    _relaunchArguments.clear();

    std::string* pendingValue = nullptr; // the member that the next argument fills
    // After "--" every argument is relaunch text, even one that looks like an option.
    bool relaunchArguments = false;
    for (const std::string& argument : arguments)
    {
        if (relaunchArguments)
            _relaunchArguments.push_back(QuoteRelaunchArgument(argument));
        else if (pendingValue)
        {
            *pendingValue = argument;
            pendingValue = nullptr;
        }
        else if (argument == "--product-sku")
            pendingValue = &_sku;
        else if (argument == "--server")
            pendingValue = &_server;
        else if (argument == "--affinity")
            pendingValue = &_affinity;
        else if (argument == "--")
            relaunchArguments = true;
    }
    // For example, ["--server"] leaves a value pending and gives false. ["--product-sku", "--"]
    // takes "--" as the SKU and gives true, with no relaunch arguments.
    return !pendingValue && !_sku.empty();
}

bool CommandLine::Parse(const juce::StringArray& arguments)
{
    // Each argument is converted to std::string so the vector overload does all the parsing.
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(arguments.size()));
    for (const juce::String& argument : arguments)
        texts.push_back(argument.toStdString());
    return Parse(texts);
}

const std::string& CommandLine::Sku() const
{
    return _sku;
}

const std::string& CommandLine::Server() const
{
    return _server;
}

const std::string& CommandLine::Affinity() const
{
    return _affinity;
}

const std::vector<std::string>& CommandLine::RelaunchArguments() const
{
    return _relaunchArguments;
}

void CommandLine::PrintUsage(std::ostream& out)
{
    out << "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]"
        << std::endl;
    out << "Example: updater --product-sku myproduct --affinity staging -- "
           "\"/Application/Tolmera/My Product.app\" myarg1 myarg2"
        << std::endl;
}

std::string CommandLine::QuoteRelaunchArgument(const std::string& argument)
{
    // The explicit length means the whole byte range is read. For example, My App becomes "My
    // App", while "x" stays "x".
    return juce::String::fromUTF8(argument.data(), static_cast<int>(argument.size())).quoted('"').toStdString();
}

} // namespace Tolmera::Updater
