/*
 * Judges the print service's answer with pure functions of its bytes, sharing no state.
 * CheckPasswordAnswer cuts the answer at its first NUL byte and gives the first verdict that
 * applies, testing in order for emptiness, length, control bytes and markup. ShownFirstLine makes
 * the first line printable, keeping well-formed UTF-8 and escaping every other byte. RefusalReason
 * uses the Content-Type test and the markup test to decide whether ShownFirstLine's text is worth
 * showing.
 */
#include "submit/ServiceAnswer.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

namespace {

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// The first character that is no blank or line end is '<'.
bool LooksLikeMarkup(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '<';
}

// The length of the well-formed UTF-8 sequence at the start of `text` (at least two bytes),
// or 0 when it starts with none.
std::size_t Utf8SequenceLength(std::string_view text) {
    // Callers pass a non-empty view, so the lead byte is read without a check.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut short by the end of the answer counts as none, so its lead byte is escaped.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        // Only the second byte has the narrowed range; later bytes are 0x80 to 0xBF. Example: E0
        // 9F 80 fails, since 0x9F is below 0xA0.
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

}  // namespace

PasswordAnswer CheckPasswordAnswer(std::string_view answer) {
    // With no NUL, find gives npos and substr keeps the whole view.
    const std::string_view text = answer.substr(0, answer.find('\0'));
    PasswordAnswer result;
    if (text.empty()) {
        result.verdict = AnswerVerdict::Empty;
    } else if (text.size() > kPasswordMaxBytes) {
        result.verdict = AnswerVerdict::TooLong;
    } else if (std::any_of(text.begin(), text.end(),
                           [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
        result.verdict = AnswerVerdict::ControlCharacter;
    } else if (LooksLikeMarkup(text)) {
        result.verdict = AnswerVerdict::Markup;
    } else {
        result.verdict = AnswerVerdict::Password;
        result.password = std::string(text);
    }
    return result;
}

std::string ShownFirstLine(std::string_view answer) {
    std::size_t at = 0;
    while (at < answer.size() && IsLineEnd(answer[at])) ++at;
    std::string shown;
    std::size_t characters = 0;
    while (at < answer.size() && !IsLineEnd(answer[at])) {
        const auto byte = static_cast<unsigned char>(answer[at]);
        std::size_t take = 1;   // bytes of the answer this character stands for
        std::size_t width = 1;  // characters it takes in the box
        std::string piece;
        if (byte < 0x80 && !IsControl(byte)) {
            piece.assign(1, static_cast<char>(byte));
        } else if (const std::size_t length =
                       byte >= 0x80 ? Utf8SequenceLength(answer.substr(at)) : 0;
                   length != 0) {
            take = length;
            piece.assign(answer.substr(at, length));
        } else {
            char escape[5];
            // Five bytes hold the backslash, 'x', two hex digits and the NUL; the escape takes
            // four characters in the box.
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            piece = escape;
            width = piece.size();
        }
        // The limit counts characters, not bytes: a UTF-8 sequence counts 1 and an escape 4.
        // Example: after 198 characters an escape would make 202, so the line stops at 198.
        if (characters + width > kShownAnswerChars) break;
        characters += width;
        shown += piece;
        at += take;
    }
    return shown;
}

bool IsTextContentType(const std::optional<std::string>& contentType) {
    if (!contentType) return true;
    const std::size_t start = contentType->find_first_not_of(" \t");
    // A value that is empty or only blanks, or has fewer than 5 characters after them, is not
    // text, although a missing field counts as text.
    if (start == std::string::npos || contentType->size() - start < 5) return false;
    return strncasecmp(contentType->c_str() + start, "text/", 5) == 0;
}

std::string RefusalReason(std::string_view body, const std::optional<std::string>& contentType) {
    if (!IsTextContentType(contentType) || LooksLikeMarkup(body)) return "";
    return ShownFirstLine(body);
}
