#pragma once
// Reads a text file line by line the way a text-mode stream and fgets do: every CR LF pair
// becomes one LF (a lone CR stays), and a read takes one whole line, up to and including
// its LF. Lines are read whole whatever their length (a name in UTF-8 soon passes the
// 259 bytes a fixed buffer would hold); only a line beyond kMaxLineLength, which no order
// line reaches, is refused as a failed read rather than held in memory.

#include <cstdio>
#include <memory>

#include "platform/CString.h"

class CLineReader {
public:
    static constexpr std::size_t kMaxLineLength = 1024 * 1024;

    // Opens `path` for reading; IsOpen() tells whether that worked. A folder is no file
    // that can be read, so it does not open.
    explicit CLineReader(const char* path);

    bool IsOpen() const { return m_file != nullptr; }
    // End of file reached by an earlier read (feof).
    bool AtEnd() const;
    // A read failed for another reason than the end of the file (ferror, or a line longer
    // than kMaxLineLength).
    bool Failed() const;
    // One fgets-style read of a whole line. False when it yielded nothing (end of file or
    // an error). The text stops at the first NUL byte, as a C string read from the buffer
    // does.
    bool ReadLine(CString& line);

private:
    int GetChar();

    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> m_file;
    bool m_tooLong = false;
};
