#include "order/PictureReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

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

// Pictures of one piece are read in place, larger ones ahead on the reader's thread, past
// its slots more than once: the caller gets the file's bytes, in order, and its end.
TEST(PictureReader, HandsOutTheFileInOrderWhateverItsSize) {
    CTempDir dir;
    CPictureReader reader;  // one reader for every picture, as for an order
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1,
                                   3 * CPictureReader::kSlots * kPiece + 7}) {
        for (const auto hold : {std::chrono::microseconds(0), std::chrono::microseconds(500)}) {
            const std::string path = dir / ("p" + std::to_string(size) + ".jpg");
            const std::string bytes = Pattern(size);
            WriteFile(path, bytes);
            ASSERT_TRUE(reader.Open(path.c_str())) << size;
            EXPECT_TRUE(ReadAll(reader, bytes, hold) == bytes) << size;
            EXPECT_TRUE(reader.AtEnd()) << size;
            EXPECT_TRUE(reader.ReadAsOpened()) << size;
            EXPECT_TRUE(reader.Next().empty()) << "after the end, " << size;
            reader.Close();
        }
    }
}

// A picture closed part-way (the order stopped) stops its reading at once, and the next one
// reads whole; a reader ended in the middle of a picture ends.
TEST(PictureReader, ClosedPartWayThenTheNextPictureReadsWhole) {
    CTempDir dir;
    const std::string big = dir / "big.jpg";
    const std::string next = dir / "next.jpg";
    const std::string bigBytes = Pattern(40 * kPiece);
    const std::string nextBytes = Pattern(5 * kPiece + 3);
    WriteFile(big, bigBytes);
    WriteFile(next, nextBytes);
    {
        CPictureReader reader;
        ASSERT_TRUE(reader.Open(big.c_str()));
        EXPECT_EQ(std::string(reader.Next()), bigBytes.substr(0, kPiece));
        reader.Close();
        ASSERT_TRUE(reader.Open(next.c_str()));
        EXPECT_TRUE(ReadAll(reader, nextBytes, {}) == nextBytes);
        EXPECT_TRUE(reader.ReadAsOpened());

        ASSERT_TRUE(reader.Open(big.c_str()));
        EXPECT_FALSE(reader.Next().empty());
    }  // ends with the picture open and its thread reading
}

// A picture cut or extended behind the pieces already read ahead is not the file as opened.
TEST(PictureReader, APictureChangedWhileReadIsNotAsOpened) {
    CTempDir dir;
    const std::string path = dir / "p.jpg";
    const std::size_t size = 12 * kPiece;
    for (const std::size_t changedTo : {size / 2, size + 10}) {
        WriteFile(path, Pattern(size));
        CPictureReader reader;
        ASSERT_TRUE(reader.Open(path.c_str()));
        ASSERT_FALSE(reader.Next().empty());
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(changedTo)), 0);
        while (!reader.Next().empty()) {
        }
        EXPECT_TRUE(reader.AtEnd());
        EXPECT_FALSE(reader.ReadAsOpened()) << changedTo;
    }
}

}  // namespace
