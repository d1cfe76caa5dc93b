/*
 * Validates caller text before it reaches the wire: HTTP tokens, visible bytes, header text split
 * into checked lines, and a server name parsed into host and port. ParseServer relies on ParsePort
 * and IsVisible, and SplitHeaderLines relies on IsToken for header names.
 */
#include "platform/internet/TextChecks.h"

#include <algorithm>
#include <cstring>

namespace internet {
namespace {

bool IsTokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool ParsePort(std::string_view digits, uint16_t& port) {
    // At most five digits keeps value below 100000, so it cannot overflow; "65536" passes this
    // test and fails the range check below, while "00080" yields 80.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool IsToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        // std::strchr also matches the string's terminating NUL, so a zero byte would pass
        // IsTokenChar; it has to be refused here.
        return c != '\0' && IsTokenChar(static_cast<unsigned char>(c));
    });
}

bool IsVisible(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
    });
}

bool SplitHeaderLines(std::string_view text, std::vector<std::string>& lines) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line with no LF takes the rest of the text, and the loop then ends.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
        for (char c : line.substr(colon + 1)) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
        }
        lines.emplace_back(line);
    }
    return true;
}

bool ParseServer(std::string_view name, std::string& host, uint16_t& port) {
    std::string_view hostPart = name;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:8080", close is 4, hostPart is "::1" and rest is ":8080"; "[]" leaves an
        // empty host, which IsVisible rejects.
        hostPart = name.substr(1, close - 1);
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1), port)))
            return false;
    } else {
        const std::size_t colon = name.find(':');
        // Only a single colon splits off a port: "host:" fails in ParsePort, while "::1" stays
        // whole as the host and `port` is left as it was.
        if (colon != std::string_view::npos &&
            name.find(':', colon + 1) == std::string_view::npos) {
            hostPart = name.substr(0, colon);
            if (!ParsePort(name.substr(colon + 1), port)) return false;
        }
    }
    if (!IsVisible(hostPart)) return false;
    host.assign(hostPart);
    return true;
}

}  // namespace internet
