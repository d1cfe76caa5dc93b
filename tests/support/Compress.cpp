/*
 * Builds compressed test payloads with zlib: Compress deflates a whole buffer in one call at best
 * compression, Gzip picks the gzip window form, and MakeText produces compressible input text.
 */
#include "support/Compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

std::string Compress(std::string_view data, int windowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // The buffer is sized from deflateBound plus slack so one Z_FINISH call can finish the stream;
    // the resize below trims it to the bytes actually produced.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Gzip(std::string_view data) {
    return Compress(data, 15 + 16);
}

std::string MakeText(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i * 7919 % 100003) + " of the answer\r\n";
    text.resize(size);
    return text;
}
