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

// The key kept in `keyFile` for `fingerprint`: "KEY\nFINGERPRINT\n"; empty when the file is
// missing, unreadable, of another body or not in that form.
CString KeptKey(const CString& keyFile, const CString& fingerprint) {
    std::FILE* file = std::fopen(keyFile, "rb");
    if (!file) return CString();
    char buffer[256];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const std::string expectedTail = "\n" + fingerprint.str() + "\n";
    const std::string_view text(buffer, got);
    if (text.size() != 2 * kKeyBytes + expectedTail.size()) return CString();
    const std::string_view key = text.substr(0, 2 * kKeyBytes);
    if (!IsLowerHex(key) || text.substr(key.size()) != expectedTail) return CString();
    return CString(std::string(key));
}

}  // namespace

CString OrderKeyFilePath(const CString& bodyFile) {
    return bodyFile + ".key";
}

CString NewOrderKey() {
    unsigned char bytes[kKeyBytes];
    if (!RandomBytes(bytes, sizeof bytes)) return CString();
    return CString(LowerHex(bytes, sizeof bytes));
}

CString OrderKeyFor(const CString& keyFile, const CString& fingerprint) {
    if (CString kept = KeptKey(keyFile, fingerprint); !kept.IsEmpty()) return kept;
    const CString key = NewOrderKey();
    if (key.IsEmpty()) throw CErrorText(FormatText(kKeepFailed, keyFile, std::strerror(errno)));
    if (!ReplaceFileContents(keyFile, key.str() + "\n" + fingerprint.str() + "\n", kKeyFileMode))
        throw CErrorText(FormatText(kKeepFailed, keyFile, std::strerror(errno)));
    return key;
}
