/*
 * Checks glimmer::FormValue, which finds a key in an urlencoded body and decodes its value.
 */
#include "FormBody.h"

#include <gtest/gtest.h>

namespace {

using glimmer::FormValue;

// Expected: '+' becomes a space, %2B becomes a plus, the first of repeated keys wins, a key with
// no '=' gives "", a missing key gives no value, and a broken escape is kept as written.
TEST(FormBody, ValuesAsABrowserSendsThem) {
    struct Case {
        const char* body;
        const char* key;
        std::optional<std::string> value;
    } const kCases[] = {
        {"email=ann%40example.com", "email", "ann@example.com"},
        {"email=ann@example.com", "email", "ann@example.com"},
        {"email=ann%2Btag%40example.com", "email", "ann+tag@example.com"},
        {"email=ann+x%40example.com", "email", "ann x@example.com"},
        {"a=1&email=b%40c.d&email=e%40f.g", "email", "b@c.d"},
        {"email", "email", ""},
        {"email=", "email", ""},
        {"email=%0D%0ABcc%3A+x", "email", "\r\nBcc: x"},
        {"emails=x&e=y", "email", std::nullopt},
        {"", "email", std::nullopt},
        {"&&email=x&", "email", "x"},
        {"email=%4", "email", "%4"},
    };
    for (const Case& c : kCases) EXPECT_EQ(FormValue(c.body, c.key), c.value) << c.body;
}

}  // namespace
