#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/LineReader.h"
#include "support/TempDir.h"

namespace {

// Reads the whole file the way every pass does: test for the end before each read.
std::vector<std::string> ReadAll(const std::string& path) {
    CLineReader reader(path.c_str());
    EXPECT_TRUE(reader.IsOpen());
    std::vector<std::string> lines;
    CString line;
    while (!reader.AtEnd()) {
        if (!reader.ReadLine(line)) continue;
        lines.push_back(line.str());
    }
    EXPECT_FALSE(reader.Failed());
    return lines;
}

TEST(LineReader, ReadsLikeFgetsAfterCrLfTranslation) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"lf", "a\nb\n", {"a\n", "b\n"}},
        {"no final lf", "a\nb", {"a\n", "b"}},
        {"crlf", "a\r\nb\r\n", {"a\n", "b\n"}},
        {"lone cr stays", "a\rb\n", {"a\rb\n"}},
        {"cr at end", "a\r", {"a\r"}},
        {"crcrlf", "a\r\r\n", {"a\r\n"}},
        {"empty", "", {}},
        {"empty lines", "\n\n", {"\n", "\n"}},
        {"nul stops the text", std::string("ab\0cd\nx\n", 8), {"ab", "x\n"}},
    };
    CTempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir / "f", c.bytes);
        EXPECT_EQ(ReadAll(dir / "f"), c.lines) << c.name;
    }
}

TEST(LineReader, LongLinesAreReadWhole) {
    CTempDir dir;
    // A 259-byte buffer used to cut these into several lines, each a bogus record.
    const std::string accented = "/tmp/Été/" + std::string(150, 'x') + "|1|f|x|" +
                                 std::string(100, 'e') + "\xC3\xA9";  // ends in "é"
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"300 bytes", std::string(300, 'x') + "\n", {std::string(300, 'x') + "\n"}},
        {"utf-8 past 259 bytes", accented + "\nz", {accented + "\n", "z"}},
        // A CR LF pair where the old buffer ended still becomes one LF.
        {"crlf at 259", std::string(258, 'y') + "\r\nz", {std::string(258, 'y') + "\n", "z"}},
        {"100000 bytes", std::string(100000, 'w'), {std::string(100000, 'w')}},
    };
    for (const auto& c : cases) {
        WriteFile(dir / "f", c.bytes);
        EXPECT_EQ(ReadAll(dir / "f"), c.lines) << c.name;
    }
}

TEST(LineReader, ALineBeyondTheLimitIsAFailedRead) {
    CTempDir dir;
    WriteFile(dir / "f", std::string(CLineReader::kMaxLineLength + 1, 'x') + "\n");
    CLineReader reader((dir / "f").c_str());
    CString line;
    EXPECT_FALSE(reader.ReadLine(line));
    EXPECT_TRUE(reader.Failed());
    EXPECT_FALSE(reader.ReadLine(line));  // and stays failed: the pass ends, it never loops
}

TEST(LineReader, MissingFileAndFolderDoNotOpen) {
    CTempDir dir;
    EXPECT_FALSE(CLineReader((dir / "missing").c_str()).IsOpen());
    // A folder opens on Linux, but it is no text file to read.
    EXPECT_FALSE(CLineReader(dir.path().c_str()).IsOpen());
}

TEST(LineReader, AReadThatFailsIsReported) {
    // Opens, but every read fails (EIO at address 0): reported, not taken for the end.
    CLineReader reader("/proc/self/mem");
    ASSERT_TRUE(reader.IsOpen());
    CString line;
    EXPECT_FALSE(reader.ReadLine(line));
    EXPECT_TRUE(reader.Failed());
}

}  // namespace
