/*
 * Scans the body pair by pair and answers for the first pair whose raw name equals `key`, turning
 * each '+' into a blank before percent-decoding its value.
 */
#include "FormBody.h"

#include "Query.h"

namespace glimmer {

std::optional<std::string> FormValue(std::string_view body, std::string_view key) {
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        const std::size_t eq = pair.find('=');
        // Names are compared undecoded, so "e%6Dail" does not match "email".
        if (pair.substr(0, eq) != key) continue;
        if (eq == std::string_view::npos) return std::string();
        std::string value(pair.substr(eq + 1));
        for (char& c : value) {
            // Blanks are restored before decoding, so a %2B yields a plus sign that stays one.
            if (c == '+') c = ' ';
        }
        return PercentDecode(value);
    }
    return std::nullopt;
}

}  // namespace glimmer
