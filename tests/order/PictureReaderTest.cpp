#include "order/PictureReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace {

constexpr std::size_t kPiece = CPictureReader::kPieceSize;

// Bytes that differ from piece to piece and within each, so a piece read twice, skipped or
// overwritten while in hand shows.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i / kPiece) * 31 + (i * 7919u >> 5));
    return bytes;
}

// Every piece until the end; each is compared with the file's bytes as it comes and again
// after `hold`, while the reader may read on into its other slots.
std::string ReadAll(CPictureReader& reader, const std::string& expected,
                    std::chrono::microseconds hold) {
    std::string got;
    for (;;) {
        const std::string_view piece = reader.Next();
        if (piece.empty()) break;
        EXPECT_LE(piece.size(), kPiece);
        const std::string copy(piece);
        EXPECT_EQ(copy, expected.substr(got.size(), copy.size())) << "piece at " << got.size();
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
        EXPECT_TRUE(piece == copy) << "the piece in hand changed, at " << got.size();
        got += copy;
    }
    return got;
}

// Pictures of every size, one after another through one reader, each read past the slots
// more than once when it is large, its pieces held a while or not: the caller gets each file's
// bytes, in order, and its end.
TEST(PictureReader, HandsOutEachFileInOrderWhateverItsSize) {
    CTempDir dir;
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    std::vector<std::chrono::microseconds> holds;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1,
                                   3 * CPictureReader::kSlots * kPiece + 7, std::size_t{100000}}) {
        for (const auto hold : {std::chrono::microseconds(0), std::chrono::microseconds(500)}) {
            paths.push_back(dir / ("p" + std::to_string(paths.size()) + ".jpg"));
            contents.push_back(Pattern(size));
            holds.push_back(hold);
            WriteFile(paths.back(), contents.back());
        }
    }
    CPictureReader reader(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(reader.OpenNext()) << i;
        EXPECT_TRUE(ReadAll(reader, contents[i], holds[i]) == contents[i]) << i;
        EXPECT_TRUE(reader.AtEnd()) << i;
        EXPECT_TRUE(reader.ReadAsOpened()) << i;
        EXPECT_TRUE(reader.Next().empty()) << "after the end, " << i;
    }
    EXPECT_FALSE(reader.OpenNext()) << "past the last picture";
}

// A picture that cannot be opened is told at its turn, after every piece of the one before;
// the reading goes no further.
TEST(PictureReader, APictureThatCannotBeOpenedEndsTheReadingAtItsTurn) {
    CTempDir dir;
    const std::string first = dir / "first.jpg";
    const std::string last = dir / "last.jpg";
    const std::string firstBytes = Pattern(3 * kPiece);
    WriteFile(first, firstBytes);
    WriteFile(last, Pattern(10));
    for (const std::string& missing : {dir / "gone.jpg", dir.path()}) {
        CPictureReader reader({first, missing, last});
        ASSERT_TRUE(reader.OpenNext());
        EXPECT_TRUE(ReadAll(reader, firstBytes, {}) == firstBytes);
        EXPECT_TRUE(reader.ReadAsOpened());
        EXPECT_FALSE(reader.OpenNext()) << missing;
        EXPECT_TRUE(reader.Next().empty());
        EXPECT_FALSE(reader.OpenNext()) << "after " << missing;
    }
}

// A named pipe with no writer opens without waiting and reads as an empty picture: it
// cannot hold the order for ever.
TEST(PictureReader, ANamedPipeWithNoWriterReadsEmpty) {
    CTempDir dir;
    const std::string pipe = dir / "pipe.jpg";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    CPictureReader reader({pipe});
    ASSERT_TRUE(reader.OpenNext());
    EXPECT_TRUE(reader.Next().empty());
    EXPECT_TRUE(reader.AtEnd());
}

// A pipe whose writer is there but sends nothing: the picture before it comes whole, and an
// order that stops at it ends. What the writer then sends is read as the picture.
TEST(PictureReader, APipeWhoseWriterWaitsHoldsNothingUp) {
    CTempDir dir;
    const std::string first = dir / "first.jpg";
    const std::string pipe = dir / "pipe.jpg";
    WriteFile(first, "first");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);  // there, and silent
    ASSERT_GE(writer, 0);
    {
        CPictureReader reader({first, pipe});
        ASSERT_TRUE(reader.OpenNext());
        EXPECT_EQ(ReadAll(reader, "first", {}), "first");
        ASSERT_TRUE(reader.OpenNext());
    }
    {
        CPictureReader reader({first, pipe, first});
        ASSERT_TRUE(reader.OpenNext());
        EXPECT_EQ(ReadAll(reader, "first", {}), "first");
        ASSERT_TRUE(reader.OpenNext());
        ASSERT_EQ(::write(writer, "abc", 3), 3);
        EXPECT_EQ(std::string(reader.Next()), "abc");
        ::close(writer);
        EXPECT_TRUE(reader.Next().empty());
        EXPECT_TRUE(reader.AtEnd());
        ASSERT_TRUE(reader.OpenNext());
        EXPECT_EQ(ReadAll(reader, "first", {}), "first");
    }
}

// A picture left part-way (its order stopped): the next one opens, and a reader ended in
// the middle of a large picture ends.
TEST(PictureReader, APictureLeftPartWayIsPassedOver) {
    CTempDir dir;
    const std::string big = dir / "big.jpg";
    const std::string next = dir / "next.jpg";
    const std::string bigBytes = Pattern(40 * kPiece);
    const std::string nextBytes = Pattern(5 * kPiece + 3);
    WriteFile(big, bigBytes);
    WriteFile(next, nextBytes);
    CPictureReader reader({big, next, big});
    ASSERT_TRUE(reader.OpenNext());
    EXPECT_EQ(std::string(reader.Next()), bigBytes.substr(0, kPiece));
    ASSERT_TRUE(reader.OpenNext());
    EXPECT_TRUE(ReadAll(reader, nextBytes, {}) == nextBytes);
    EXPECT_TRUE(reader.ReadAsOpened());
    ASSERT_TRUE(reader.OpenNext());
    EXPECT_FALSE(reader.Next().empty());
}  // ends with the last picture open and being read

// A picture cut or extended behind the pieces already read ahead is not the file as opened.
TEST(PictureReader, APictureChangedWhileReadIsNotAsOpened) {
    CTempDir dir;
    const std::string path = dir / "p.jpg";
    const std::size_t size = 12 * kPiece;
    for (const std::size_t changedTo : {size / 2, size + 10}) {
        WriteFile(path, Pattern(size));
        CPictureReader reader({path});
        ASSERT_TRUE(reader.OpenNext());
        ASSERT_FALSE(reader.Next().empty());
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(changedTo)), 0);
        while (!reader.Next().empty()) {
        }
        EXPECT_TRUE(reader.AtEnd());
        EXPECT_FALSE(reader.ReadAsOpened()) << changedTo;
    }
}

}  // namespace
