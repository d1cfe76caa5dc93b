/*
 * Checks that LowerHex writes two lowercase hex digits for each byte, and that IsLowerHex accepts
 * only non-empty text made wholly of the digits 0-9 and a-f.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Hex.h"

namespace {

TEST(Hex, LowerHexTwoDigitsAByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(LowerHex(bytes, sizeof bytes), "000fa5ff");
    // A length of zero gives the empty string, whatever the bytes are.
    EXPECT_EQ(LowerHex(bytes, 0), "");
}

TEST(Hex, IsLowerHex) {
    const struct {
        const char* text;
        bool hex;
    } cases[] = {
        {"0123456789abcdef", true},
        {"", false},
        {"0A", false},
        {"0g", false},
        {"0 1", false},
        {"00\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLowerHex(c.text), c.hex) << c.text;
}

}  // namespace
