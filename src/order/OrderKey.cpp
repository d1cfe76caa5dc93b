#include "order/OrderKey.h"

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

}  // namespace

CString OrderKeyFilePath(const CString& bodyFile) {
    return bodyFile + ".key";
}

CString NewOrderKey() {
    unsigned char bytes[kKeyBytes];
    if (!RandomBytes(bytes, sizeof bytes)) return CString();
    return CString(LowerHex(bytes, sizeof bytes));
}

CKeptOrderKey KeptOrderKey(const CString& keyFile) {
    // "KEY\nFINGERPRINT\n", each 32 lowercase hex digits.
    std::FILE* file = std::fopen(keyFile, "rb");
    if (!file) return {};
    char buffer[256];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const std::string_view text(buffer, got);
    constexpr std::size_t kDigits = 2 * kKeyBytes;
    if (text.size() != 2 * (kDigits + 1) || text[kDigits] != '\n' || text.back() != '\n') return {};
    const std::string_view key = text.substr(0, kDigits);
    const std::string_view fingerprint = text.substr(kDigits + 1, kDigits);
    if (!IsLowerHex(key) || !IsLowerHex(fingerprint)) return {};
    return {CString(std::string(key)), CString(std::string(fingerprint))};
}

void KeepOrderKey(const CString& keyFile, const CString& key, const CString& fingerprint) {
    if (!ReplaceFileContents(keyFile, key.str() + "\n" + fingerprint.str() + "\n", kKeyFileMode))
        throw CErrorText(FormatText(kKeepFailed, keyFile, std::strerror(errno)));
}

CString OrderKeyToSend(const CKeptOrderKey& kept, const CString& keyFile) {
    if (!kept.key.IsEmpty()) return kept.key;
    const CString key = NewOrderKey();
    if (key.IsEmpty()) throw CErrorText(FormatText(kKeepFailed, keyFile, std::strerror(errno)));
    return key;
}

CString OrderKeyFor(const CString& keyFile, const CString& fingerprint) {
    const CKeptOrderKey kept = KeptOrderKey(keyFile);
    if (!kept.key.IsEmpty() && kept.fingerprint == fingerprint) return kept.key;
    const CString key = OrderKeyToSend(CKeptOrderKey(), keyFile);
    KeepOrderKey(keyFile, key, fingerprint);
    return key;
}
