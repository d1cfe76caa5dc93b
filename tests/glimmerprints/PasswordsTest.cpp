/*
 * Tests the glimmer password code: order passwords derived from a secret key and an order id,
 * their tags, random alphanumeric and hex text, legacy salted hashes with their constant-time
 * check, and the secret key file. Order passwords are held to fixed values, to being distinct per
 * order and per key, and to an even spread over 62 characters. The key file tests each work in
 * their own TempDir and check the file's size, its 0600 mode, read-back without remaking, and the
 * exact refusal messages.
 */
#include "Passwords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "Harness.h"
#include "Hex.h"
#include "Random.h"
#include "SecretKey.h"
#include "Sha256.h"

namespace {

using namespace glimmer;
namespace fs = std::filesystem;

// True for the empty string too; only ASCII letters and digits pass, the 62 characters a password
// may hold.
bool Alphanumeric(const std::string& text) {
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Bytes 0, 1, 2 and so on up to the key's size less one: a fixed key, so expected passwords can be
// written down.
SecretKey CountingKey() {
    SecretKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// Worked out by hand from the definition (HMAC-SHA256 over "order-password\0" and the
// decimal id, bytes from 248 up skipped, the rest taken modulo 62), so that a change of the
// derivation, which would turn every issued link dead, shows here.
TEST(OrderPassword, FollowsTheDerivation) {
    // From the smallest id up to the largest a std::int64_t can hold.
    const struct {
        std::int64_t order;
        const char* password;
    } kCases[] = {
        {1, "bLeZQD2AFImBrx971Yva"},
        {2, "V8rjEjQfB4mBfoVSrSNh"},
        {42, "Xpp3TO5s5uSmkiG6XlkO"},
        {9223372036854775807, "KkvDxuHLqSHGzf3dvOVh"},
    };
    for (const auto& c : kCases) EXPECT_EQ(OrderPassword(CountingKey(), c.order), c.password);
}

TEST(OrderPassword, DiffersByOrderAndBySecret) {
    SecretKey other = CountingKey();
    // Flips the low bit of the last byte: a one-bit change of the key must change every one of the
    // 1000 passwords.
    other[31] ^= 1;
    std::set<std::string> seen;
    for (std::int64_t order = 1; order <= 1000; ++order) {
        const std::string password = OrderPassword(CountingKey(), order);
        ASSERT_EQ(password.size(), kPasswordLength);
        ASSERT_TRUE(Alphanumeric(password)) << password;
        EXPECT_EQ(OrderPassword(CountingKey(), order), password);  // the same every time
        EXPECT_NE(OrderPassword(other, order), password);
        seen.insert(password);
    }
    // 1000 orders give 1000 different passwords, so no two collide.
    EXPECT_EQ(seen.size(), 1000u);
}

// Every one of the 62 characters turns up about equally often.
TEST(OrderPassword, CharactersAreEvenlyDrawn) {
    std::map<char, int> counts;
    // 6200 passwords of 20 characters make 124000 characters, which is 2000 for each of 62.
    for (std::int64_t order = 1; order <= 62 * 100; ++order) {
        for (char c : OrderPassword(CountingKey(), order)) ++counts[c];
    }
    // Every one of the 62 characters must turn up at least once.
    ASSERT_EQ(counts.size(), 62u);
    for (const auto& [c, count] : counts) {
        // Expected 2000 each; the standard deviation is about 44.
        EXPECT_GT(count, 1700) << c;
        // 300 either side is close to seven standard deviations, so a fair draw fails here almost
        // never.
        EXPECT_LT(count, 2300) << c;
    }
}

TEST(OrderPassword, TagIsSha256OfThePassword) {
    EXPECT_EQ(Hex(TagOf("bLeZQD2AFImBrx971Yva")), Hex(Sha256::Of("bLeZQD2AFImBrx971Yva")));
    // Case counts: passwords differing only in case get different tags.
    EXPECT_NE(TagOf("a"), TagOf("A"));
}

TEST(Random, CharactersAreEvenlyDrawn) {
    std::map<char, int> counts;
    // Same numbers as for order passwords: 124000 characters, 2000 expected of each.
    const std::string text = RandomAlphanumeric(62 * 2000);
    for (char c : text) ++counts[c];
    ASSERT_EQ(counts.size(), 62u);
    for (const auto& [c, count] : counts) {
        EXPECT_GT(count, 1700) << c;
        EXPECT_LT(count, 2300) << c;
    }
}

TEST(LegacyPasswords, HashIsSha256OfSaltThenPassword) {
    Salt salt{};
    // With a 16-byte salt its bytes are the letters a to p, so the expected hash input can be
    // written as text.
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>('a' + i);
    PasswordHash hash = HashPassword(salt, "secret");
    EXPECT_EQ(Hex(hash), Hex(Sha256::Of("abcdefghijklmnopsecret")));
}

TEST(LegacyPasswords, CheckAcceptsOnlyTheExactPassword) {
    const std::string password = RandomAlphanumeric(20);
    StoredPassword stored{};
    RandomBytes(stored.salt.data(), stored.salt.size());
    stored.hash = HashPassword(stored.salt, password);
    EXPECT_TRUE(CheckPassword(stored, password));
    std::string flipped = password;
    // Changes the eighth character to a different letter, whatever it was.
    flipped[7] = flipped[7] == 'A' ? 'B' : 'A';
    // Empty, one short, one extra, a leading space, rotated by one, and one character changed.
    const std::string wrong[] = {"",
                                 password.substr(0, 19),
                                 password + "x",
                                 " " + password,
                                 password.substr(1) + password.substr(0, 1),
                                 flipped};
    for (const std::string& candidate : wrong) {
        EXPECT_FALSE(CheckPassword(stored, candidate)) << "'" << candidate << "'";
    }
    StoredPassword other_salt = stored;
    // The right password with a salt one bit off must fail, so the salt takes part in the check.
    other_salt.salt[0] ^= 1;
    EXPECT_FALSE(CheckPassword(other_salt, password));
}

TEST(LegacyPasswords, EqualConstantTimeComparesEveryByte) {
    std::uint8_t a[32] = {};
    std::uint8_t b[32] = {};
    EXPECT_TRUE(EqualConstantTime(a, b, sizeof a));
    // First, second, middle and last byte; 0x80 is a difference in the top bit only.
    for (std::size_t at : {0u, 1u, 15u, 31u}) {
        b[at] = 0x80;
        EXPECT_FALSE(EqualConstantTime(a, b, sizeof a)) << at;
        b[at] = 0;
    }
}

TEST(Random, HexHasTwoDigitsPerByte) {
    std::string hex = RandomHex(16);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two calls of 16 random bytes each should never match.
    EXPECT_NE(RandomHex(16), hex);
}

TEST(SecretKeyFile, MadeOnceThenReadBack) {
    gptest::TempDir temp;
    const fs::path file = temp.path() / "secret.key";
    // true lets it make the key when the file is missing.
    const SecretKey made = LoadSecretKey(file, true);
    EXPECT_EQ(fs::file_size(file), kSecretKeyLength);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Read and write for the owner only, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file.string() + ".new"));
    EXPECT_EQ(gptest::ReadFile(file), std::string(made.begin(), made.end()));
    // Read back, never made again, whether or not making one is allowed.
    EXPECT_EQ(LoadSecretKey(file, true), made);
    EXPECT_EQ(LoadSecretKey(file, false), made);
    gptest::TempDir other;
    // A key made in another folder differs, so keys come from random bytes and not from a fixed
    // value.
    EXPECT_NE(LoadSecretKey(other.path() / "secret.key", true), made);
}

TEST(SecretKeyFile, AnythingButThirtyTwoBytesIsRefusedAndKept) {
    // Empty, one byte, and sizes just under, just over and twice 32.
    for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
        gptest::TempDir temp;
        const fs::path file = temp.path() / "secret.key";
        const std::string content(size, 'k');
        std::ofstream(file, std::ios::binary) << content;
        try {
            LoadSecretKey(file, true);
            ADD_FAILURE() << size << " bytes taken";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), file.string() + " is not a secret key: it holds " +
                                                     std::to_string(size) + " bytes instead of 32");
        }
        // A refused file is left as it was, even though making a key was allowed.
        EXPECT_EQ(gptest::ReadFile(file), content) << "the file was changed";
    }
}

TEST(SecretKeyFile, MissingWhenItMayNotBeMade) {
    gptest::TempDir temp;
    const fs::path file = temp.path() / "secret.key";
    try {
        LoadSecretKey(file, false);
        ADD_FAILURE() << "a key was made";
    } catch (const std::runtime_error& error) {
        // rfind at position 0 checks that the message starts with this text.
        EXPECT_EQ(std::string(error.what()).rfind(file.string() + " is missing", 0), 0u)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(file));
    // A folder that cannot be written: the reason is named.
    fs::create_directories(temp.path() / "ro");
    fs::permissions(temp.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    // Root passes permission checks anyway, so the write failure is only expected for other users.
    if (::geteuid() != 0) {
        EXPECT_THROW(LoadSecretKey(temp.path() / "ro" / "secret.key", true), std::runtime_error);
    }
    // Gives the owner full rights back so TempDir can remove the folder.
    fs::permissions(temp.path() / "ro", fs::perms::owner_all);
}

}  // namespace
