#pragma once

#include <cctype>
#include <string>
#include <system_error>

namespace glimmer {

// The system's text for an error, starting in lower case so that it reads within a message:
// "cannot listen on 127.0.0.1:8080: address already in use".
inline std::string ErrorReason(const std::error_code& error) {
    std::string text = error.message();
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace glimmer
