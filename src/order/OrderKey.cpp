/*
 * Stores an order key in a small file beside the upload body: 16 random bytes written as 32
 * lowercase hex digits, the fingerprint the key was made for, and, when one is given, the resource
 * the service holds. KeptOrderKey reads the file back and returns an empty result for any file not
 * in exactly that shape. OrderKeyFor reuses a kept key only while its fingerprint matches;
 * otherwise it makes a new key and writes it to the file.
 */
#include "order/OrderKey.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Hex.h"
#include "platform/Random.h"

namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr unsigned kKeyFileMode = 0600;
constexpr const char* kKeepFailed = "Unable to write the order key file:\n\n'%s'\n\n%s";
// The longest upload resource a key file keeps.
constexpr std::size_t kMaxKeptResource = 512;

// A resource as a key file keeps it: a path of printable ASCII without blanks.
bool IsKeptResource(std::string_view resource) {
    return !resource.empty() && resource.size() <= kMaxKeptResource && resource.front() == '/' &&
           std::all_of(resource.begin(), resource.end(),
                       [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

CString OrderKeyFilePath(const CString& bodyFile) {
    return bodyFile + ".key";
}

CString NewOrderKey() {
    unsigned char bytes[kKeyBytes];
    // An empty key means the random source failed; OrderKeyToSend raises that as a failure.
    if (!RandomBytes(bytes, sizeof bytes)) return CString();
    return CString(LowerHex(bytes, sizeof bytes));
}

CKeptOrderKey KeptOrderKey(const CString& keyFile) {
    // "KEY\nFINGERPRINT\n", each 32 lowercase hex digits, and "RESOURCE\n" when the service
    // holds part of the body.
    std::FILE* file = std::fopen(keyFile, "rb");
    if (!file) return {};
    // The buffer holds two 33-byte lines, the longest resource, its line feed and one more byte. A
    // longer file fills all 580 bytes, which leaves a 513-byte resource that IsKeptResource
    // refuses, so no resource is kept.
    char buffer[2 * (2 * kKeyBytes + 1) + kMaxKeptResource + 2];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const std::string_view text(buffer, got);
    constexpr std::size_t kDigits = 2 * kKeyBytes;
    constexpr std::size_t kTwoLines = 2 * (kDigits + 1);
    // The key takes bytes 0 to 31 with a line feed at 32, and the fingerprint bytes 33 to 64 with
    // a line feed at 65; the file must also end with a line feed.
    if (text.size() < kTwoLines || text[kDigits] != '\n' || text[kTwoLines - 1] != '\n' ||
        text.back() != '\n')
        return {};
    const std::string_view key = text.substr(0, kDigits);
    const std::string_view fingerprint = text.substr(kDigits + 1, kDigits);
    if (!IsLowerHex(key) || !IsLowerHex(fingerprint)) return {};
    CKeptOrderKey kept{CString(std::string(key)), CString(std::string(fingerprint)), {}};
    if (text.size() > kTwoLines) {
        // The resource runs from byte 66 up to, but not including, the final line feed; one that
        // fails IsKeptResource is dropped while the key is still kept.
        const std::string_view resource = text.substr(kTwoLines, text.size() - kTwoLines - 1);
        if (IsKeptResource(resource)) kept.resource = std::string(resource);
    }
    return kept;
}

void KeepOrderKey(const CString& keyFile, const CString& key, const CString& fingerprint,
                  const std::string& resource) {
    std::string text = key.str() + "\n" + fingerprint.str() + "\n";
    if (IsKeptResource(resource)) text += resource + "\n";
    if (!ReplaceFileContents(keyFile, text, kKeyFileMode))
        throw CErrorText(FormatText(kKeepFailed, keyFile, std::strerror(errno)));
}

CString OrderKeyToSend(const CKeptOrderKey& kept, const CString& keyFile) {
    if (!kept.key.IsEmpty()) return kept.key;
    const CString key = NewOrderKey();
    // The error text is built from errno as the random source left it.
    if (key.IsEmpty()) throw CErrorText(FormatText(kKeepFailed, keyFile, std::strerror(errno)));
    return key;
}

CString OrderKeyFor(const CString& keyFile, const CString& fingerprint) {
    const CKeptOrderKey kept = KeptOrderKey(keyFile);
    // A new key is made and written whenever no key is kept, or the kept key belongs to a
    // different fingerprint.
    if (!kept.key.IsEmpty() && kept.fingerprint == fingerprint) return kept.key;
    const CString key = OrderKeyToSend(CKeptOrderKey(), keyFile);
    KeepOrderKey(keyFile, key, fingerprint);
    return key;
}
