// Compressed answers: which Accept-Encoding values admit gzip, and that what is sent inflates
// back to the text.

#include "Gzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace {

// AcceptsGzip is expected to ignore case and surrounding spaces and to accept x-gzip and a
// wildcard. It must refuse any coding whose q is zero, however that zero is written, and must not
// accept a prefix match such as gzipx.
TEST(Gzip, AcceptEncodingValues) {
    struct Case {
        const char* value;
        bool gzip;
    } const kCases[] = {
        {"gzip, deflate", true},  // the tool's
        {"gzip", true},
        {"deflate, gzip;q=0.5", true},
        {"GZIP", true},
        {" x-gzip ", true},
        {"*", true},
        {"br, *;q=0.1", true},
        {"gzip;q=1.0", true},
        {"gzip;q=0.001", true},
        {"", false},
        {"deflate", false},
        {"br", false},
        {"identity", false},
        {"gzipx", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"*;q=0", false},
    };
    for (const Case& c : kCases) EXPECT_EQ(glimmer::AcceptsGzip(c.value), c.gzip) << c.value;
}

// Inflates only a gzip wrapper (15 window bits plus 16) in one Z_FINISH call into a 1 MiB buffer,
// so every text tested must inflate to less than that.
std::string Gunzip(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out(1 << 20, '\0');
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST(Gzip, InflatesBackToTheText) {
    std::string page;
    for (int i = 0; i < 5000; ++i) page += "<tr><td>picture " + std::to_string(i) + "</td></tr>\n";
    for (const std::string& text : {std::string(), std::string("Ab3dEf6hIj9kLm2nOp5q"), page}) {
        const std::string packed = glimmer::Gzip(text);
        // 18 bytes is the smallest gzip member, a 10-byte header plus an 8-byte trailer, and even
        // the empty text must carry both.
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");  // a gzip member, deflate
        EXPECT_EQ(Gunzip(packed), text);
    }
    // The page repeats the same markup 5000 times, so it must shrink to under a quarter of its
    // size.
    EXPECT_LT(glimmer::Gzip(page).size(), page.size() / 4);
}

}  // namespace
