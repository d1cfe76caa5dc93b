#include <gtest/gtest.h>

#include <string>

#include "platform/Format.h"

namespace {

TEST(Format, FillsValues) {
    EXPECT_EQ(FormatText("Format_%03d", 7), "Format_007");
    EXPECT_EQ(FormatText("Format_%03d", 1000), "Format_1000");
    EXPECT_EQ(FormatText("%s and %s", CString("a"), "b"), "a and b");
    EXPECT_EQ(FormatText("LastError: %lu ", 2147954407UL), "LastError: 2147954407 ");
    EXPECT_EQ(FormatText("%d", -5), "-5");
}

TEST(Format, CutsAfter259Bytes) {
    std::string longText(400, 'x');
    CString out = FormatText("<%s>", CString(longText));
    EXPECT_EQ(out.GetLength(), 259);
    EXPECT_EQ(out.Left(2), "<x");
    EXPECT_EQ(FormatBounded(80, "%s", CString(longText)).GetLength(), 79);
}

// A cut that falls inside a UTF-8 character drops the whole character, never half of it.
TEST(Format, CutsAtTheLastWholeCharacter) {
    const struct {
        const char* name;
        std::string text;
        std::string kept;
    } cases[] = {
        {"2-byte cut", std::string(258, 'x') + "\xC3\xA9", std::string(258, 'x')},
        {"2-byte fits", std::string(257, 'x') + "\xC3\xA9z", std::string(257, 'x') + "\xC3\xA9"},
        {"3-byte cut after 1", std::string(258, 'x') + "\xE2\x82\xAC", std::string(258, 'x')},
        {"3-byte cut after 2", std::string(257, 'x') + "\xE2\x82\xAC", std::string(257, 'x')},
        {"4-byte cut after 3", std::string(256, 'x') + "\xF0\x9F\x98\x80", std::string(256, 'x')},
        {"4-byte fits", std::string(255, 'x') + "\xF0\x9F\x98\x80z",
         std::string(255, 'x') + "\xF0\x9F\x98\x80"},
        {"ascii", std::string(300, 'x'), std::string(259, 'x')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatText("%s", CString(c.text)).str(), c.kept) << c.name;
    // Only a cut text loses bytes: a whole text keeps even a stray continuation byte.
    EXPECT_EQ(FormatText("%s", CString("a\xA9")).str(), "a\xA9");
}

TEST(Format, ValuesAreNeverFormats) {
    // A value that looks like a format is copied, not interpreted.
    EXPECT_EQ(FormatText("[%s]", CString("%s%n%d")), "[%s%n%d]");
}

}  // namespace
