#pragma once
// Compressed answers for tests of the HTTP client's decoder (zlib).

#include <cstddef>
#include <string>
#include <string_view>

// `data` compressed in one go; `windowBits` as for deflateInit2: 15 + 16 gzip, 15 zlib
// (deflate with its header), -15 raw deflate.
std::string Compress(std::string_view data, int windowBits);

// `data` as one gzip member.
std::string Gzip(std::string_view data);

// `size` bytes of text lines that compress well, but not to nothing.
std::string MakeText(std::size_t size);
