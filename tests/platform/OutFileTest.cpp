#include "platform/OutFile.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

// Writes `bytes` in pieces of the sizes of `pieces`, taken in turn, and returns the
// fingerprint after Close.
std::string FingerprintOf(const std::string& path, const std::string& bytes,
                          const std::vector<std::size_t>& pieces) {
    COutFile file;
    EXPECT_TRUE(file.Open(path.c_str()));
    std::size_t turn = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(pieces[turn++ % pieces.size()], bytes.size() - at);
        EXPECT_EQ(file.Write(bytes.data() + at, n), n);
        at += n;
    }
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

// The file and its fingerprint hold the bytes in their order, however they were handed
// over: small pieces gathered in the buffer, large ones written from where they lie, and
// large ones after gathered bytes (both go in one write), with the buffer full or not.
TEST(OutFileFingerprint, IsTheHashOfTheBytesWhateverTheirPieces) {
    CTempDir dir;
    std::string bytes;
    for (unsigned i = 0; i < 700 * 1024; ++i) bytes += static_cast<char>((i * 7919u) >> 3);
    const std::string expected = Xxh3Hex(bytes);
    const std::vector<std::vector<std::size_t>> cases = {
        {1000},
        {1460},
        {300 * 1024},
        {bytes.size()},
        {70, 100 * 1024, 7, 256 * 1024, 256 * 1024, 1, 32 * 1024 - 1, 32 * 1024},
        {31 * 1024, 1000, 40 * 1024},
    };
    for (const auto& pieces : cases) {
        EXPECT_EQ(FingerprintOf(dir / "body.txt", bytes, pieces), expected)
            << ::testing::PrintToString(pieces);
    }
}

TEST(OutFileFingerprint, OneByteChangedChangesItAndOpenStartsAfresh) {
    CTempDir dir;
    std::string bytes(5000, 'x');
    const std::string before = FingerprintOf(dir / "body.txt", bytes, {1000});
    bytes[4321] = 'y';
    const std::string after = FingerprintOf(dir / "body.txt", bytes, {1000});
    EXPECT_NE(before, after);
    EXPECT_EQ(after, Xxh3Hex(bytes));
    EXPECT_EQ(FingerprintOf(dir / "empty.txt", "", {1000}), Xxh3Hex(""));
}

}  // namespace
