#pragma once
// Bodies of HTML forms sent with POST (application/x-www-form-urlencoded).

#include <optional>
#include <string>
#include <string_view>

namespace glimmer {

// The decoded value of the first `key=value` pair named `key` in `body` ("a=1&b=2"); nullopt
// when there is none. Unlike a query of the tool's addresses, a form body is a browser's: a
// '+' stands for a blank and a plus sign arrives as %2B. A pair without '=' has an empty
// value.
std::optional<std::string> FormValue(std::string_view body, std::string_view key);

}  // namespace glimmer
