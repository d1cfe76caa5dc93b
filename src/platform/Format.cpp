#include "platform/Format.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// A text cut after `length` bytes may end inside a UTF-8 character; the bytes of such a
// character go too, so the text ends with the last whole character that fits.
void DropCutCharacter(char* text, size_t length) {
    size_t start = length;
    int continuation = 0;
    while (start > 0 && continuation < 3 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start == 0) return;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    size_t size = 1;
    if ((lead & 0xE0) == 0xC0)
        size = 2;
    else if ((lead & 0xF0) == 0xE0)
        size = 3;
    else if ((lead & 0xF8) == 0xF0)
        size = 4;
    if (size > 1 && start - 1 + size > length) text[start - 1] = '\0';
}

}  // namespace

CString FormatBoundedV(int bufferSize, const char* format, ...) {
    if (bufferSize <= 0 || format == nullptr) return CString();
    std::vector<char> buffer(static_cast<size_t>(bufferSize), '\0');
    va_list args;
    va_start(args, format);
    // The formats are the catalogue's and the code's own texts, never user input; their
    // conversions are checked against the values by the catalogue's tests.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
    int written = std::vsnprintf(buffer.data(), buffer.size(), format, args);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    va_end(args);
    if (written < 0) return CString();
    if (written >= bufferSize) DropCutCharacter(buffer.data(), static_cast<size_t>(bufferSize - 1));
    return CString(buffer.data());
}
