/*
 * Turns each byte into two lower-case hex digits by indexing a 16-character table with its high
 * and low nibble.
 */
#include "Hex.h"

namespace glimmer {

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

}  // namespace glimmer
