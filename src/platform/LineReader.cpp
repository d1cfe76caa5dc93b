/*
 * Reads lines from a stdio stream: the constructor rejects a folder or a stream it cannot stat,
 * GetChar folds CR LF into LF, and ReadLine gathers characters through the LF.
 */
#include "platform/LineReader.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

CLineReader::CLineReader(const char* path) : m_file(std::fopen(path, "r")) {
    struct stat st {};
    if (m_file && (::fstat(::fileno(m_file.get()), &st) != 0 || S_ISDIR(st.st_mode)))
        m_file.reset();
}

bool CLineReader::AtEnd() const {
    return !m_file || std::feof(m_file.get()) != 0;
}

bool CLineReader::Failed() const {
    return !m_file || m_tooLong || std::ferror(m_file.get()) != 0;
}

int CLineReader::GetChar() {
    int c = std::getc(m_file.get());
    if (c != '\r') return c;
    int next = std::getc(m_file.get());
    if (next == '\n') return '\n';
    // A lone CR is pushed back, so in "a\r\rb" the second CR is read on its own.
    if (next != EOF) std::ungetc(next, m_file.get());
    return '\r';
}

bool CLineReader::ReadLine(CString& line) {
    if (!m_file || m_tooLong) return false;
    std::string text;
    for (;;) {
        int c = GetChar();
        if (c == EOF) break;
        // Checked before appending, so a line of exactly kMaxLineLength characters, LF included,
        // still passes; once set, m_tooLong stops every later read.
        if (text.size() == kMaxLineLength) {
            m_tooLong = true;
            return false;
        }
        text += static_cast<char>(c);
        if (c == '\n') break;
    }
    if (text.empty() || std::ferror(m_file.get())) return false;
    line = CString(text.c_str());
    return true;
}
