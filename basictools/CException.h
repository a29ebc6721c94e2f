#pragma once

#include <exception>
#include <string>

namespace Tolmera
{

/// The system's own exception: its message is the text followed by
/// "(" file "::Line " line ")".
class CException : public std::exception
{
public:
    CException(const std::string& text, const char* file, int line);
    ~CException() override = default;

    const char* what() const noexcept override;

private:
    std::string _message;
};

} // namespace Tolmera
