#include "order/OrderKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>

#include "platform/ErrorText.h"
#include "support/TempDir.h"

namespace {

const std::string kFingerprintA(32, 'a');
const std::string kFingerprintB(32, 'b');

bool IsKey(const std::string& key) {
    return std::regex_match(key, std::regex("[0-9a-f]{32}"));
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(OrderKey, NewKeysAreRandom128BitHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string key = NewOrderKey().str();
        EXPECT_TRUE(IsKey(key)) << key;
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(OrderKey, TheKeyFileLiesBesideTheBodyFileUnderItsOwnName) {
    EXPECT_EQ(OrderKeyFilePath("/tmp/Export/order.txt"), "/tmp/Export/order.txt.key");
    // A control file named like a key file keeps its name apart from the body's key file.
    EXPECT_EQ(OrderKeyFilePath("/tmp/Export/order.txt.txt"), "/tmp/Export/order.txt.txt.key");
}

TEST(OrderKey, OneBodyKeepsItsKeyAndAnotherBodyGetsANewOne) {
    CTempDir dir;
    const std::string file = dir / "order.txt.key";

    const std::string first = OrderKeyFor(file.c_str(), kFingerprintA.c_str()).str();
    ASSERT_TRUE(IsKey(first));
    EXPECT_EQ(ReadFile(file), first + "\n" + kFingerprintA + "\n");
    EXPECT_EQ(ModeOf(file), 0600u);

    // The same body sent again: the same key, the file as it was.
    EXPECT_EQ(OrderKeyFor(file.c_str(), kFingerprintA.c_str()).str(), first);
    EXPECT_EQ(ReadFile(file), first + "\n" + kFingerprintA + "\n");

    // Another body: a new key, kept for that body.
    const std::string second = OrderKeyFor(file.c_str(), kFingerprintB.c_str()).str();
    EXPECT_TRUE(IsKey(second));
    EXPECT_NE(second, first);
    EXPECT_EQ(ReadFile(file), second + "\n" + kFingerprintB + "\n");
}

// A key file that is not what the tool writes never lends its text as a key.
TEST(OrderKey, ADamagedKeyFileGivesANewKey) {
    const std::string key(32, '1');
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no fingerprint", key + "\n"},
        {"upper-case key", std::string(32, 'A') + "\n" + kFingerprintA + "\n"},
        {"short key", std::string(31, '1') + "\n" + kFingerprintA + "\n"},
        {"trailing bytes", key + "\n" + kFingerprintA + "\nmore"},
        {"header injection",
         std::string(16, '1') + "\"\r\nX: y" + std::string(9, '1') + "\n" + kFingerprintA + "\n"},
    };
    for (const auto& c : cases) {
        CTempDir dir;
        const std::string file = dir / "order.txt.key";
        WriteFile(file, c.bytes);
        const std::string got = OrderKeyFor(file.c_str(), kFingerprintA.c_str()).str();
        EXPECT_TRUE(IsKey(got)) << c.name;
        EXPECT_NE(got, key) << c.name;
        EXPECT_EQ(ReadFile(file), got + "\n" + kFingerprintA + "\n") << c.name;
    }
}

TEST(OrderKey, TheUploadResourceIsKeptOnItsOwnLineAndOnlyWhenItIsAPath) {
    const std::string key(32, '1');
    const std::string twoLines = key + "\n" + kFingerprintA + "\n";
    const struct {
        const char* name;
        std::string resource;  // kept with the key
        std::string kept;      // what a reader finds
    } cases[] = {
        {"path", "/uploads/0f0f", "/uploads/0f0f"},
        {"none", "", ""},
        {"blank inside", "/uploads/a b", ""},
        {"line end inside", "/uploads/a\nX: y", ""},
        {"not a path", "uploads/a", ""},
        {"too long", "/" + std::string(512, 'a'), ""},
    };
    for (const auto& c : cases) {
        CTempDir dir;
        const std::string file = dir / "order.txt.key";
        KeepOrderKey(file.c_str(), key.c_str(), kFingerprintA.c_str(), c.resource);
        EXPECT_EQ(ReadFile(file), c.kept.empty() ? twoLines : twoLines + c.kept + "\n") << c.name;
        const CKeptOrderKey kept = KeptOrderKey(file.c_str());
        EXPECT_EQ(kept.key.str(), key) << c.name;
        EXPECT_EQ(kept.resource, c.kept) << c.name;
        // The same body keeps its key, and with it the resource.
        EXPECT_EQ(OrderKeyFor(file.c_str(), kFingerprintA.c_str()).str(), key) << c.name;
        EXPECT_EQ(KeptOrderKey(file.c_str()).resource, c.kept) << c.name;
    }
    // A resource line that a reader cannot take leaves the key and its body as they are.
    CTempDir dir;
    const std::string file = dir / "order.txt.key";
    WriteFile(file, twoLines + "/uploads/a b\n");
    EXPECT_EQ(KeptOrderKey(file.c_str()).key.str(), key);
    EXPECT_EQ(KeptOrderKey(file.c_str()).resource, "");
    // Another body gets a new key and no resource.
    WriteFile(file, twoLines + "/uploads/0f0f\n");
    const std::string other = OrderKeyFor(file.c_str(), kFingerprintB.c_str()).str();
    EXPECT_NE(other, key);
    EXPECT_EQ(ReadFile(file), other + "\n" + kFingerprintB + "\n");
}

TEST(OrderKey, AKeyThatCannotBeKeptIsAFailureNamingTheFile) {
    CTempDir dir;
    const std::string file = dir / "gone/order.txt.key";
    try {
        OrderKeyFor(file.c_str(), kFingerprintA.c_str());
        FAIL() << "no failure";
    } catch (const CErrorText& e) {
        EXPECT_EQ(e.Text().str().rfind("Unable to write the order key file:\n\n'" + file + "'", 0),
                  0u)
            << e.Text().str();
    }
    EXPECT_FALSE(Exists(file));
}

}  // namespace
