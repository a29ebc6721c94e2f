#include "updater/CommandLine.h"

namespace Tolmera::Updater
{

namespace
{

enum class ParseState
{
    ExpectingOption,
    ExpectingSku,
    ExpectingServer,
    ExpectingAffinity,
    RelaunchArguments
};

} // namespace

bool CommandLine::Parse(const std::vector<std::string>& arguments)
{
    _sku.clear();
    _server.clear();
    _affinity.clear();
    _relaunchArguments.clear();

    ParseState state = ParseState::ExpectingOption;
    for (const std::string& argument : arguments)
    {
        switch (state)
        {
        case ParseState::ExpectingOption:
            if (argument == "--product-sku")
                state = ParseState::ExpectingSku;
            else if (argument == "--server")
                state = ParseState::ExpectingServer;
            else if (argument == "--affinity")
                state = ParseState::ExpectingAffinity;
            else if (argument == "--")
                state = ParseState::RelaunchArguments;
            break;
        case ParseState::ExpectingSku:
            _sku = argument;
            state = ParseState::ExpectingOption;
            break;
        case ParseState::ExpectingServer:
            _server = argument;
            state = ParseState::ExpectingOption;
            break;
        case ParseState::ExpectingAffinity:
            _affinity = argument;
            state = ParseState::ExpectingOption;
            break;
        case ParseState::RelaunchArguments:
            _relaunchArguments.push_back(QuoteRelaunchArgument(argument));
            break;
        }
    }

    const bool complete = state == ParseState::ExpectingOption || state == ParseState::RelaunchArguments;
    return complete && !_sku.empty();
}

bool CommandLine::Parse(const juce::StringArray& arguments)
{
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
    return juce::String::fromUTF8(argument.data(), static_cast<int>(argument.size())).quoted('"').toStdString();
}

} // namespace Tolmera::Updater
