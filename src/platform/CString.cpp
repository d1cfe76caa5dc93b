/*
 * ASCII-only string helpers over std::string. Every position and count is clamped, so out-of-range
 * arguments give empty or shortened results instead of exceptions. Positions are ints, and -1
 * means "not found" or "no more".
 */
#include "platform/CString.h"

#include <algorithm>
#include <cstring>

namespace {

// Only A–Z and a–z change; bytes of 0x80 and above pass through unchanged.
char ToLowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char ToUpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A negative value gives 0, and anything larger than limit gives limit.
size_t Clamp(int value, size_t limit) {
    if (value < 0) return 0;
    return std::min(static_cast<size_t>(value), limit);
}

}  // namespace

// The text stops at the first NUL within length, so ("ab\0cd", 5) gives "ab". A null text or a
// length of 0 or less gives an empty string.
CString::CString(const char* text, int length)
    : m_text(text && length > 0 ? std::string(text, ::strnlen(text, static_cast<size_t>(length)))
                                : std::string()) {}

// With separators "," on "a,,b", pos 0 returns "a" and sets pos to 2. The next call skips the
// empty run and returns "b" with pos 5. The call after that returns empty with pos -1.
CString CString::Tokenize(std::string_view separators, int& pos) const {
    if (pos < 0) return CString();
    size_t start = m_text.find_first_not_of(separators, static_cast<size_t>(pos));
    if (start == std::string::npos) {
        pos = -1;
        return CString();
    }
    size_t end = m_text.find_first_of(separators, start);
    if (end == std::string::npos) end = m_text.size();
    // The position moves just past the byte that ended the run.
    pos = static_cast<int>(std::min(end + 1, m_text.size() + 1));
    return CString(m_text.substr(start, end - start));
}

int CString::Find(char ch, int start) const {
    if (start < 0) start = 0;
    size_t at = m_text.find(ch, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(std::string_view sub, int start) const {
    if (start < 0) start = 0;
    if (static_cast<size_t>(start) > m_text.size()) return -1;
    size_t at = m_text.find(sub, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char ch) const {
    size_t at = m_text.rfind(ch);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Left(int count) const {
    return CString(m_text.substr(0, Clamp(count, m_text.size())));
}

CString CString::Mid(int first) const {
    size_t from = Clamp(first, m_text.size());
    return CString(m_text.substr(from));
}

CString CString::Mid(int first, int count) const {
    size_t from = Clamp(first, m_text.size());
    // The count is clamped to what remains after first, so "hello".Mid(3, 10) gives "lo".
    return CString(m_text.substr(from, Clamp(count, m_text.size() - from)));
}

CString CString::Right(int count) const {
    size_t n = Clamp(count, m_text.size());
    return CString(m_text.substr(m_text.size() - n));
}

CString& CString::MakeLower() {
    std::transform(m_text.begin(), m_text.end(), m_text.begin(), ToLowerAscii);
    return *this;
}

CString& CString::MakeUpper() {
    std::transform(m_text.begin(), m_text.end(), m_text.begin(), ToUpperAscii);
    return *this;
}

int CString::CompareNoCase(std::string_view other) const {
    return CompareNoCaseAscii(m_text, other);
}

// Returns how many bytes were removed, which is 0 when ch does not occur.
int CString::Remove(char ch) {
    size_t before = m_text.size();
    std::erase(m_text, ch);
    return static_cast<int>(before - m_text.size());
}

// It can only shorten the string, and a negative length empties it.
void CString::Truncate(int length) {
    m_text.resize(Clamp(length, m_text.size()));
}

// Bytes are compared as unsigned after lowering, so bytes of 0x80 and above sort after ASCII. When
// one string is a prefix of the other, the shorter one sorts first: "ab" against "AbC" gives -1.
int CompareNoCaseAscii(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(ToLowerAscii(a[i]));
        auto cb = static_cast<unsigned char>(ToLowerAscii(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Only spaces and tabs are trimmed. The result is a view into `text`, so it must not outlive it,
// and an all-blank input gives an empty view.
std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}
