/*
 * Checks three functions that turn a print service's answer into something usable.
 * CheckPasswordAnswer sorts the bytes read into a password or a single reason for refusing them.
 * ShownFirstLine makes a one-line, escaped and bounded text for showing. RefusalReason returns
 * that line only when the body is a text. Each test is a table of named cases run under
 * SCOPED_TRACE, so a failing row reports its name.
 */
#include "submit/ServiceAnswer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// The rows fix the order of the checks. A NUL ends the answer before anything else is judged, so
// 499 bytes and then a NUL pass, while a NUL first gives Empty. 500 bytes is one too many. A byte
// below 0x20, or 0x7F, refuses the answer. Markup is chosen only when the first byte after leading
// blanks is '<', so "a<b>" stays a password. Every refused row expects an empty password.
TEST(ServiceAnswerTest, OnlyAnAnswerThatCanBeAPasswordIsOne) {
    const struct {
        const char* name;
        std::string answer;  // the bytes read: at most kPasswordMaxBytes + 1
        AnswerVerdict verdict;
        std::string password;
    } cases[] = {
        {"plain", "S3cret", AnswerVerdict::Password, "S3cret"},
        {"one byte", "x", AnswerVerdict::Password, "x"},
        {"499 bytes", std::string(499, 'q'), AnswerVerdict::Password, std::string(499, 'q')},
        {"blanks and signs", "a b&c#d%e+f", AnswerVerdict::Password, "a b&c#d%e+f"},
        {"UTF-8", "gr\xC3\xBC\xC3\x9F-\xE2\x82\xAC", AnswerVerdict::Password,
         "gr\xC3\xBC\xC3\x9F-\xE2\x82\xAC"},
        {"'<' later", "a<b>", AnswerVerdict::Password, "a<b>"},
        {"ends at NUL", "pw\0rest\x01"s, AnswerVerdict::Password, "pw"},
        {"ends at NUL after 499", std::string(499, 'n') + '\0', AnswerVerdict::Password,
         std::string(499, 'n')},
        {"empty", "", AnswerVerdict::Empty, ""},
        {"NUL first", "\0pw"s, AnswerVerdict::Empty, ""},
        {"500 bytes", std::string(500, 'p'), AnswerVerdict::TooLong, ""},
        {"line end", "pw\r\n", AnswerVerdict::ControlCharacter, ""},
        {"tab", "p\tw", AnswerVerdict::ControlCharacter, ""},
        {"escape", "\x1B[31mpw", AnswerVerdict::ControlCharacter, ""},
        {"DEL", "pw\x7F", AnswerVerdict::ControlCharacter, ""},
        {"byte 0x1F", "\x1Fpw", AnswerVerdict::ControlCharacter, ""},
        {"markup", "<html><body>Error</body></html>", AnswerVerdict::Markup, ""},
        {"markup after blanks", "   <?xml version=\"1.0\"?>", AnswerVerdict::Markup, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PasswordAnswer result = CheckPasswordAnswer(c.answer);
        EXPECT_EQ(result.verdict, c.verdict);
        EXPECT_EQ(result.password, c.password);
    }
}

// Escapes are a backslash, x and two uppercase hex digits, and each byte of an invalid or overlong
// UTF-8 sequence is escaped on its own. The bound counts characters, not bytes: 199 'r' plus two
// three-byte characters keeps one of them, 200 in all. An escape is kept whole or not at all: 198
// 'r' plus the four characters of \x01 would make 202, so the line stops after 198.
TEST(ServiceAnswerTest, TheShownFirstLineIsEscapedAndBounded) {
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        const char* name;
        std::string answer;
        std::string shown;
    } cases[] = {
        {"one line", "Order refused", "Order refused"},
        {"first line only", "Quota exceeded\r\nsecond line", "Quota exceeded"},
        {"line ends before it skipped", "\r\n\nreason\nmore", "reason"},
        {"lone CR ends it", "abc\rdef", "abc"},
        {"control bytes escaped", "a\tb\x01"s + "c\x7F\0d"s, "a\\x09b\\x01c\\x7F\\x00d"},
        {"bytes that are no UTF-8", "bad \xFF\xC3 end", "bad \\xFF\\xC3 end"},
        {"overlong form", "\xC0\xAF", "\\xC0\\xAF"},
        {"UTF-8 kept", "gr\xC3\xBC\xC3\x9F " + euro, "gr\xC3\xBC\xC3\x9F " + euro},
        {"200 characters", std::string(300, 'r'), std::string(200, 'r')},
        {"cut at a character", std::string(199, 'r') + euro + euro, std::string(199, 'r') + euro},
        {"an escape is not split", std::string(198, 'r') + "\x01zz", std::string(198, 'r')},
        {"empty", "", ""},
        {"only line ends", "\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShownFirstLine(c.answer), c.shown);
    }
}

// The content type is matched regardless of case, leading blanks and parameters. A missing header
// counts as text, but a header with an empty value does not. Markup is refused even without a
// type, after leading line ends and blanks, and an empty body gives no reason.
TEST(ServiceAnswerTest, ARefusalReasonIsTheFirstLineOfAText) {
    const std::optional<std::string> none;
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> contentType;
        std::string reason;
    } cases[] = {
        {"plain text", "Bad order: no pictures\nline 2", "text/plain", "Bad order: no pictures"},
        {"text with parameters", "Busy", " Text/Plain; charset=utf-8", "Busy"},
        {"no content type", "Busy", none, "Busy"},
        {"control bytes", "Busy\x07!", "text/plain", "Busy\\x07!"},
        {"HTML page", "<!DOCTYPE html>\n<html>oops</html>", "text/html", ""},
        {"markup without type", "\n <html>", none, ""},
        {"JSON", "{\"error\":\"busy\"}", "application/json", ""},
        {"image", "GIF89a", "image/gif", ""},
        {"empty type value", "Busy", "", ""},
        {"empty body", "", "text/plain", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RefusalReason(c.body, c.contentType), c.reason);
    }
}

}  // namespace
