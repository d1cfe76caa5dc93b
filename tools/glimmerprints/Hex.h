#pragma once
// Bytes as lower-case hex: digests in the database and in answers, random names and tokens.

#include <cstdint>
#include <span>
#include <string>

namespace glimmer {

// Two characters a byte, high nibble first.
std::string Hex(std::span<const std::uint8_t> bytes);

}  // namespace glimmer
