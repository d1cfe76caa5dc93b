#include "platform/OutFile.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

// Writes `bytes` in pieces of `piece` bytes and returns the fingerprint after Close.
std::string FingerprintOf(const std::string& path, const std::string& bytes, std::size_t piece) {
    COutFile file;
    EXPECT_TRUE(file.Open(path.c_str()));
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        EXPECT_EQ(file.Write(bytes.data() + at, std::min(piece, bytes.size() - at)),
                  std::min(piece, bytes.size() - at));
    EXPECT_TRUE(file.Close());
    EXPECT_TRUE(ReadFile(path) == bytes) << "the file does not hold the bytes written";
    return file.Fingerprint();
}

std::string Xxh3Hex(const std::string& bytes) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
    std::string hex;
    for (const unsigned char b : canonical.digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

// The fingerprint is that of the file's bytes, however they were handed over: small pieces
// gathered in the buffer, pieces larger than it written straight through, or both.
TEST(OutFileFingerprint, IsTheHashOfTheBytesWhateverTheirPieces) {
    CTempDir dir;
    std::string bytes;
    for (unsigned i = 0; i < 700 * 1024; ++i) bytes += static_cast<char>((i * 7919u) >> 3);
    const std::string expected = Xxh3Hex(bytes);
    for (const std::size_t piece :
         {std::size_t{1000}, std::size_t{1460}, std::size_t{300 * 1024}, bytes.size()}) {
        EXPECT_EQ(FingerprintOf(dir / "body.txt", bytes, piece), expected) << piece;
    }
}

TEST(OutFileFingerprint, OneByteChangedChangesItAndOpenStartsAfresh) {
    CTempDir dir;
    std::string bytes(5000, 'x');
    const std::string before = FingerprintOf(dir / "body.txt", bytes, 1000);
    bytes[4321] = 'y';
    const std::string after = FingerprintOf(dir / "body.txt", bytes, 1000);
    EXPECT_NE(before, after);
    EXPECT_EQ(after, Xxh3Hex(bytes));
    EXPECT_EQ(FingerprintOf(dir / "empty.txt", "", 1000), Xxh3Hex(""));
}

}  // namespace
