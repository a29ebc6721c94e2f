#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Poco::Tolmera
{

/// Number of lines of the built-in bundle of trusted CA certificates.
constexpr std::size_t CaBundleLineCount = 159;

/// The lines (without line ends) of the built-in PEM bundle of trusted CA
/// certificates. They are stored enciphered and deciphered on first use;
/// the list then lives until the process ends.
const std::vector<std::string>& GetCaBundleLines();

} // namespace Poco::Tolmera
