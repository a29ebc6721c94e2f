/*
 * Builds the message once at construction, so what() only returns its buffer; a null file name
 * adds nothing.
 */
#include "basictools/CException.h"

namespace Tolmera
{

CException::CException(const std::string& text, const char* file, int line)
    : _message(text + "(" + (file ? file : "") + "::Line " + std::to_string(line) + ")")
{
}

const char* CException::what() const noexcept
{
    return _message.c_str();
}

} // namespace Tolmera
