/*
 * Parses IP addresses and ranges into one 16-byte IPv6 form, and from the peer address and the
 * X-Forwarded-* values decides the client address and whether TLS was used. Bytes is the only
 * parser. ParseAddressRange uses it for configured ranges, Contains for each address it compares,
 * and ForwardedClient to stop at the first hop that is not an address. IPv4 prefixes are shifted
 * by 96 bits, so ranges of both families compare bit by bit in the same mapped space.
 */
#include "TrustedProxies.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "HeaderText.h"

namespace glimmer {
namespace {

// The 16 bytes of an address, an IPv4 one mapped (::ffff:a.b.c.d); `v4` says which it was.
std::optional<std::array<unsigned char, 16>> Bytes(std::string_view text, bool& v4) {
    // 45 characters is INET6_ADDRSTRLEN (46) minus its terminating null, the longest IPv6 text
    // with an IPv4 tail. Longer text is refused before any copy is made.
    if (text.empty() || text.size() > 45) return std::nullopt;
    // A bracketed IPv6 address, as some proxies write it.
    if (text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // inet_pton needs a null-terminated string, and a string_view slice need not end in one.
    const std::string copy(text);
    std::array<unsigned char, 16> bytes{};
    unsigned char v4bytes[4];
    if (::inet_pton(AF_INET, copy.c_str(), v4bytes) == 1) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, v4bytes, 4);
        v4 = true;
        return bytes;
    }
    if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) {
        v4 = false;
        return bytes;
    }
    return std::nullopt;
}

}  // namespace

bool AddressRange::Contains(std::string_view address) const {
    bool v4 = false;
    const auto other = Bytes(TrimBlanks(address), v4);
    if (!other) return false;
    // Prefix bits are compared a byte at a time. Prefix 20 compares two whole bytes and then the
    // top 4 bits of the third: 0xff << 4 is 0xff0, cut to unsigned char 0xf0. Prefix 0 matches any
    // address that parses.
    unsigned left = prefix;
    for (std::size_t i = 0; i < 16 && left > 0; ++i) {
        const unsigned bits = left >= 8 ? 8 : left;
        const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
        if ((bytes[i] & mask) != ((*other)[i] & mask)) return false;
        left -= bits;
    }
    return true;
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
    const std::size_t slash = text.find('/');
    bool v4 = false;
    // With no slash, substr(0, npos) takes the whole text, and the range is the single address
    // (prefix 128).
    const auto bytes = Bytes(text.substr(0, slash), v4);
    if (!bytes) return std::nullopt;
    AddressRange range;
    range.bytes = *bytes;
    range.prefix = 128;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // At most three digits, so the value stays below 1000 before the family limit below
        // rejects it.
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        unsigned prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        }
        if (prefix > (v4 ? 32u : 128u)) return std::nullopt;
        // IPv4 /8 is stored as 104, because the 96 bits of the ::ffff: prefix must match too, so
        // an IPv4 range never matches a native IPv6 address.
        range.prefix = v4 ? prefix + 96 : prefix;
    }
    return range;
}

bool IsTrusted(const std::vector<AddressRange>& trusted, std::string_view address) {
    for (const AddressRange& range : trusted) {
        if (range.Contains(address)) return true;
    }
    return false;
}

std::string ForwardedClient(const std::vector<AddressRange>& trusted, std::string_view peer,
                            const std::vector<std::string_view>& forwarded_for) {
    if (!IsTrusted(trusted, peer)) return std::string(peer);
    std::string client(peer);
    for (auto line = forwarded_for.rbegin(); line != forwarded_for.rend(); ++line) {
        std::string_view rest = *line;
        while (true) {
            const std::size_t comma = rest.rfind(',');
            const std::string_view hop =
                TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            bool v4 = false;
            if (!Bytes(hop, v4)) return client;
            client = std::string(hop);
            if (!IsTrusted(trusted, hop)) return client;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
    }
    // Every hop was trusted: the leftmost address read is the client.
    return client;
}

bool ForwardedOverTls(const std::vector<AddressRange>& trusted, std::string_view peer,
                      std::string_view forwarded_proto) {
    if (!IsTrusted(trusted, peer)) return false;
    const std::size_t comma = forwarded_proto.rfind(',');
    const std::string_view proto = TrimBlanks(
        comma == std::string_view::npos ? forwarded_proto : forwarded_proto.substr(comma + 1));
    // Only the last value counts: "http, https" is TLS, "https, http" is not.
    if (proto.size() != 5) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        // A byte-wise comparison against the literal, folded to lower case; the unsigned char cast
        // keeps tolower defined for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(proto[i])) != "https"[i]) return false;
    }
    return true;
}

}  // namespace glimmer
