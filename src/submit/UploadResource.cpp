/*
 * Reads the resumable-upload values a service sends back: the Location of a 104 interim head,
 * whether that location stays on the configured service as a plain path, and the offset and
 * boolean field values. Each function is pure and answers nullopt for anything it cannot read, so
 * a caller treats a malformed value like one that was never sent. UploadLocationOf only takes out
 * the raw value; UploadResourceOf must still vet it before it can serve as an object name.
 */
#include "submit/UploadResource.h"

#include <algorithm>
#include <cctype>

#include "submit/Upload.h"

namespace {

// Only spaces and tabs are stripped from either end; any other whitespace stays, and later fails
// IsPlainPath or the digit check.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as
               // negative values, which the standard leaves undefined.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsPlainPath(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() > kMaxUploadResource) return false;
    // "//" would name another host.
    if (path.size() > 1 && path[1] == '/') return false;
    // This excludes control characters, space and DEL, so a value with a blank or a line break is
    // refused.
    return std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::optional<std::string> UploadLocationOf(std::string_view interimHead) {
    const std::size_t lineEnd = interimHead.find("\r\n");
    const std::string_view statusLine = interimHead.substr(0, lineEnd);
    // "HTTP/1.1 104" is exactly 12 characters. When the status line has no space, find returns
    // npos and npos + 1 wraps to 0, so the compared text is "HTT" and the head is refused.
    if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" ||
        statusLine.substr(statusLine.find(' ') + 1, 3) != "104")
        return std::nullopt;
    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view() : interimHead.substr(lineEnd + 2);
    // Header lines are scanned in order and the first Location wins. The blank line that ends the
    // head has no colon and is passed over, and a last line without CRLF is still read.
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualNoCase(line.substr(0, colon), "Location"))
            return std::string(Trimmed(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> UploadResourceOf(std::string_view location,
                                            const ServiceAddress& service) {
    location = Trimmed(location);
    if (!location.empty() && location.front() == '/') {
        if (!IsPlainPath(location)) return std::nullopt;
        return std::string(location);
    }
    const std::string_view scheme = service.secure ? "https://" : "http://";
    if (location.size() <= scheme.size() || !EqualNoCase(location.substr(0, scheme.size()), scheme))
        return std::nullopt;
    location.remove_prefix(scheme.size());
    const std::size_t slash = location.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (!EqualNoCase(location.substr(0, slash), service.hostAndPort)) return std::nullopt;
    const std::string_view path = location.substr(slash);
    if (!IsPlainPath(path)) return std::nullopt;
    return std::string(path);
}

std::optional<std::uint64_t> SfOffsetOf(std::string_view value) {
    value = Trimmed(value);
    // Fifteen digits stay below 10^16, so number * 10 + digit can never overflow 64 bits.
    if (value.empty() || value.size() > 15) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

std::optional<bool> SfBooleanOf(std::string_view value) {
    value = Trimmed(value);
    // Only these exact tokens count; "1" or "?true" give none.
    if (value == "?1") return true;
    if (value == "?0") return false;
    return std::nullopt;
}
