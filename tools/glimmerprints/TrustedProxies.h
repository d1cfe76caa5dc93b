#pragma once
// The reverse proxies whose forwarding header lines are believed. Behind a proxy every
// connection comes from the proxy's address; only when the peer is one of these are
// X-Forwarded-For (the client) and X-Forwarded-Proto (https or not) taken from the request.
// From any other peer they are ignored, so that no client can pick the address it is logged,
// throttled and limited under.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmer {

// An IPv4 or IPv6 address with a prefix length: "192.0.2.7", "10.0.0.0/8", "::1",
// "2001:db8::/32". An IPv4 address is kept as its IPv4-mapped IPv6 form, so that
// "127.0.0.1" also matches a peer seen as "::ffff:127.0.0.1".
struct AddressRange {
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 128;

    bool Contains(std::string_view address) const;
};

// nullopt for anything but an address with an optional "/PREFIX" within its family's bits.
std::optional<AddressRange> ParseAddressRange(std::string_view text);

// The client a request came from: `peer` itself unless it is in `trusted`; then the
// X-Forwarded-For values (every field line, in order) read right to left, the first address
// that is not itself trusted. A value that is not an address ends the reading there, and the
// last trusted hop is taken, so that a garbled header cannot hide the proxy's own client.
std::string ForwardedClient(const std::vector<AddressRange>& trusted, std::string_view peer,
                            const std::vector<std::string_view>& forwarded_for);

// Whether a request came over TLS: only a trusted peer's X-Forwarded-Proto (the last value
// when a list) says so, as "https" in any letter case.
bool ForwardedOverTls(const std::vector<AddressRange>& trusted, std::string_view peer,
                      std::string_view forwarded_proto);

bool IsTrusted(const std::vector<AddressRange>& trusted, std::string_view address);

}  // namespace glimmer
