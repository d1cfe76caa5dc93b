#pragma once
// Bytes as lowercase hexadecimal text, two digits a byte: the form of the order key and the
// body's fingerprint.

#include <cstddef>
#include <string>
#include <string_view>

std::string LowerHex(const void* data, std::size_t size);

// True when `text` is made of lowercase hexadecimal digits only (and is not empty).
bool IsLowerHex(std::string_view text);
