#pragma once
// Compression of text answers for clients that ask for it (Content-Encoding: gzip). The tool
// announces "Accept-Encoding: gzip, deflate" and decodes what it gets.

#include <string>
#include <string_view>

namespace glimmer {

// True when an Accept-Encoding value admits gzip: a `gzip`, `x-gzip` or `*` element whose
// quality is not 0.
bool AcceptsGzip(std::string_view accept_encoding);

// `text` as one gzip member (zlib's deflate at its default level). Throws std::runtime_error
// when zlib fails (it can only run out of memory).
std::string Gzip(std::string_view text);

}  // namespace glimmer
