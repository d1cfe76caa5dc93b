#pragma once
// What the print service's answer to an order says: a password, or why there is none.
// Pure functions of the answer's bytes, shared by the upload and its tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The longest password: the upload reads one byte more to know an answer is longer.
inline constexpr std::size_t kPasswordMaxBytes = 499;
// The most characters of an answer a box shows.
inline constexpr std::size_t kShownAnswerChars = 200;

enum class AnswerVerdict {
    Password,          // the answer is the password
    Empty,             // nothing before the first NUL byte
    TooLong,           // more than kPasswordMaxBytes bytes
    ControlCharacter,  // a byte below 0x20 or 0x7F
    Markup,            // a page: the first non-blank character is '<'
};

struct PasswordAnswer {
    AnswerVerdict verdict = AnswerVerdict::Empty;
    std::string password;  // the answer up to its first NUL byte; only for Password
};

// Judges the start of a 2xx answer (its first kPasswordMaxBytes + 1 decoded bytes or fewer).
// The answer is a text that ends at its first NUL byte; bytes of 0x80 and above (UTF-8)
// are allowed in a password.
PasswordAnswer CheckPasswordAnswer(std::string_view answer);

// The answer's first line as a box shows it: line ends before it are skipped, the line
// ends at the next CR or LF, control bytes and bytes that are no UTF-8 are written as \xNN,
// and it stops before the character (or escape) that would make it longer than
// kShownAnswerChars characters. "" when the answer holds no line.
std::string ShownFirstLine(std::string_view answer);

// Whether a Content-Type value (none: no field) names text: text/*, in any letter case.
bool IsTextContentType(const std::optional<std::string>& contentType);

// The reason a refused order's answer gives: the shown first line of a text answer that is
// not a markup page; "" when there is no such reason.
std::string RefusalReason(std::string_view body, const std::optional<std::string>& contentType);
