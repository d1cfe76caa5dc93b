#include "OrderKey.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using glimmer::OrderKeys;
using glimmer::ParseOrderKey;

TEST(OrderKey, ParsedAsAStructuredFieldString) {
    const std::string longest = "\"" + std::string(255, 'k') + "\"";
    const std::string too_long = "\"" + std::string(256, 'k') + "\"";
    const struct {
        std::string field;
        std::optional<std::string> key;
    } kCases[] = {
        {"\"8e03978e-40d5-43e8-bc93-6894a57f9324\"", "8e03978e-40d5-43e8-bc93-6894a57f9324"},
        {"\"a\"", "a"},
        {"  \"a b\"\t", "a b"},  // blanks around the string go; inside they stay
        {R"("say \"hi\" \\ bye")", R"(say "hi" \ bye)"},
        {"\"~!#$%&'()*+,-./:;<=>?@[]^_`{|}\"", "~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},
        {longest, std::string(255, 'k')},
        {too_long, std::nullopt},
        {"\"\"", std::nullopt},  // empty
        {"", std::nullopt},
        {"abc", std::nullopt},  // a token, not a string
        {"\"abc", std::nullopt},
        {"abc\"", std::nullopt},
        {"\"", std::nullopt},
        {"\"a\"b\"", std::nullopt},         // a quote inside
        {"\"a\";p=1", std::nullopt},        // parameters
        {"\"a\", \"b\"", std::nullopt},     // a list
        {R"("a\n")", std::nullopt},         // no other escapes
        {R"("a\")", std::nullopt},          // an escaped closing quote
        {"\"caf\xC3\xA9\"", std::nullopt},  // not ASCII
        {"\"tab\there\"", std::nullopt},    // a control character
        {"\"a\x7f\"", std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(ParseOrderKey(c.field), c.key) << c.field;
}

TEST(OrderKey, AKeyIsHeldByOneClaimUntilItGoes) {
    OrderKeys keys;
    {
        OrderKeys::Claim first = keys.TryClaim("k");
        EXPECT_TRUE(first.held());
        EXPECT_FALSE(keys.TryClaim("k").held());
        EXPECT_TRUE(keys.TryClaim("other").held());  // released at once again
        EXPECT_FALSE(keys.InProgress("other"));
        // Moved, the claim still holds the key; the moved-from one releases nothing.
        OrderKeys::Claim moved = std::move(first);
        EXPECT_TRUE(moved.held());
        EXPECT_TRUE(keys.InProgress("k"));
        first = OrderKeys::Claim();
        EXPECT_TRUE(keys.InProgress("k"));
        moved.Release();
        EXPECT_FALSE(keys.InProgress("k"));
        OrderKeys::Claim again = keys.TryClaim("k");
        EXPECT_TRUE(again.held());
    }
    EXPECT_FALSE(keys.InProgress("k"));  // released when the claim went
}

}  // namespace
