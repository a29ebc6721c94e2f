#pragma once

#include <juce_core/juce_core.h>

#include <ostream>
#include <string>
#include <vector>

namespace Tolmera::Updater
{

/// The updater's command line:
///
///   --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG ...]
///
/// Options are matched whole and case-sensitively; any other argument where
/// an option is expected is ignored. The argument after an option is its
/// value, whatever it looks like, and an option given again replaces its
/// value. Everything after "--" is the relaunch command line, each argument
/// quoted (see QuoteRelaunchArgument).
///
/// The command line is accepted when the SKU is not empty and no option is
/// left without its value.
class CommandLine
{
public:
    /// Reads the arguments (without the program path), replacing whatever an
    /// earlier call read. Returns whether the command line is accepted.
    bool Parse(const std::vector<std::string>& arguments);

    /// The same for JUCE's argument array; the texts are taken as UTF-8.
    bool Parse(const juce::StringArray& arguments);

    const std::string& Sku() const;
    const std::string& Server() const;
    const std::string& Affinity() const;

    /// The quoted relaunch arguments, program path first.
    const std::vector<std::string>& RelaunchArguments() const;

    /// Writes the two usage lines, each ended by a newline and a flush.
    static void PrintUsage(std::ostream& out);

    /// The argument with a double quote put at its start unless it starts
    /// with one and at its end unless it ends with one (JUCE's
    /// String::quoted), as UTF-8.
    static std::string QuoteRelaunchArgument(const std::string& argument);

private:
    std::string _sku;
    std::string _server;
    std::string _affinity;
    std::vector<std::string> _relaunchArguments;
};

} // namespace Tolmera::Updater
