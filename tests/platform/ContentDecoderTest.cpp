// The content decoder on its own: every coding and fault, with its compressed input pulled in
// pieces of every size and its output read in pieces of every size.

#include "platform/internet/ContentDecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Internet.h"
#include "support/Compress.h"

namespace {

using internet::CContentDecoder;
using internet::ContentCoding;

// Bytes that do not compress: every value in a fixed pseudo-random order.
std::string MakeBytes(std::size_t size) {
    std::string bytes(size, '\0');
    uint32_t seed = 3;
    for (auto& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// The body as the request hands it to the decoder: at most `step` bytes per pull, then the
// end, or `endError` in place of the end. Records what the decoder asked for.
struct BodySource {
    std::string body;
    std::size_t step;
    uint32_t endError = 0;
    std::size_t at = 0;
    std::size_t pulls = 0;
    std::size_t largestAsk = 0;
    bool askedForNothing = false;

    CContentDecoder::Pull Pull() {
        return [this](char* data, std::size_t size, std::size_t& pulled) -> uint32_t {
            ++pulls;
            largestAsk = std::max(largestAsk, size);
            askedForNothing = askedForNothing || size == 0;
            pulled = std::min({step, size, body.size() - at});
            std::copy_n(body.data() + at, pulled, data);
            at += pulled;
            return pulled == 0 ? endError : 0;
        };
    }
};

// Reads the decoder to its end in pieces of `piece`; the error of the read that failed, or 0.
uint32_t ReadAll(CContentDecoder& decoder, std::size_t piece, std::string& out) {
    std::string buffer(piece, '\0');
    for (;;) {
        std::size_t produced = 99;
        if (const uint32_t error = decoder.Read(buffer.data(), piece, produced)) return error;
        EXPECT_LE(produced, piece);
        if (produced == 0) return 0;
        out.append(buffer, 0, produced);
    }
}

struct DecoderCase {
    const char* name;
    ContentCoding coding;
    std::string input;
    std::string expected;  // decoded, when it decodes
    uint32_t error;        // else the error
};

void PrintTo(const DecoderCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<DecoderCase> DecoderCases() {
    const std::string text = MakeText(200000);
    const std::string bytes = MakeBytes(100000);
    const std::string gz = Gzip(text);
    std::string corrupt = gz;
    for (std::size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
    return {
        {"Gzip", ContentCoding::Gzip, gz, text, 0},
        // More compressed input than one 64 KiB block: the decoder pulls again as it goes.
        {"GzipLargerThanTheInputBlock", ContentCoding::Gzip, Gzip(bytes), bytes, 0},
        {"GzipTwoMembers", ContentCoding::Gzip, Gzip("first, ") + Gzip("second"), "first, second",
         0},
        {"ZlibStream", ContentCoding::Deflate, Compress(text, 15), text, 0},
        {"RawDeflate", ContentCoding::Deflate, Compress(bytes, -15), bytes, 0},
        {"EmptyGzipBody", ContentCoding::Gzip, "", "", 0},
        {"EmptyDeflateBody", ContentCoding::Deflate, "", "", 0},
        {"GzipOfNothing", ContentCoding::Gzip, Gzip(""), "", 0},
        {"NotGzipAtAll", ContentCoding::Gzip, "this was never compressed", "",
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"OneByteBody", ContentCoding::Deflate, "x", "", ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"GzipCutShort", ContentCoding::Gzip, gz.substr(0, gz.size() / 2), "",
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"GzipWithoutItsTrailer", ContentCoding::Gzip, gz.substr(0, gz.size() - 4), "",
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"GzipWithCorruptData", ContentCoding::Gzip, corrupt, "",
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        // Only gzip has members; bytes after a deflate stream are an error.
        {"DeflateWithTrailingBytes", ContentCoding::Deflate, Compress("short", 15) + "junk", "",
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"GzipWithTrailingJunk", ContentCoding::Gzip, Gzip("short") + "junk", "",
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
    };
}

class ContentDecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(ContentDecoderTest, SameResultForEveryPullAndReadSize) {
    const DecoderCase& c = GetParam();
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{65536}}) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{65536}}) {
            SCOPED_TRACE("pulls of " + std::to_string(step) + ", reads of " +
                         std::to_string(piece));
            BodySource source{c.input, step};
            CContentDecoder decoder(c.coding, source.Pull());
            std::string out;
            EXPECT_EQ(ReadAll(decoder, piece, out), c.error);
            if (c.error == 0) {
                EXPECT_TRUE(out == c.expected)
                    << "got " << out.size() << " bytes, expected " << c.expected.size();
                // After the end every read gives 0 again, without asking for more input.
                const std::size_t pulls = source.pulls;
                char byte;
                std::size_t produced = 1;
                EXPECT_EQ(decoder.Read(&byte, 1, produced), 0u);
                EXPECT_EQ(produced, 0u);
                EXPECT_EQ(source.pulls, pulls);
            }
            EXPECT_LE(source.largestAsk, 64u * 1024);
            EXPECT_FALSE(source.askedForNothing);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, ContentDecoderTest, ::testing::ValuesIn(DecoderCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ContentDecoderPullTest, PullFailureIsReturnedAsItIs) {
    const std::string gz = Gzip(MakeText(50000));
    // The failure comes at the start, in the middle and where the end would be.
    for (std::size_t available : {std::size_t{0}, std::size_t{1}, gz.size() / 2, gz.size() - 1}) {
        SCOPED_TRACE(available);
        BodySource source{gz.substr(0, available), 100, ERROR_INTERNET_CONNECTION_RESET};
        CContentDecoder decoder(ContentCoding::Gzip, source.Pull());
        std::string out;
        EXPECT_EQ(ReadAll(decoder, 4096, out), ERROR_INTERNET_CONNECTION_RESET);
    }
}

TEST(ContentDecoderPullTest, InputIsPulledOnlyAsTheOutputNeedsIt) {
    // 1 MB of text compresses to a few KB; reading 10 bytes must not pull the whole body.
    const std::string gz = Gzip(MakeText(1000000));
    BodySource source{gz, 16};
    CContentDecoder decoder(ContentCoding::Gzip, source.Pull());
    char out[10];
    std::size_t produced = 0;
    ASSERT_EQ(decoder.Read(out, sizeof out, produced), 0u);
    ASSERT_GE(produced, 1u);
    EXPECT_EQ(std::string(out, produced), MakeText(produced));
    EXPECT_LT(source.at, gz.size());
}

TEST(ContentCodingTest, NamesAreFoundInAnyCaseWithBlanksAround) {
    struct Case {
        const char* value;
        ContentCoding coding;
    };
    for (const Case& c :
         {Case{"gzip", ContentCoding::Gzip}, Case{" GZip\t", ContentCoding::Gzip},
          Case{"x-gzip", ContentCoding::Gzip}, Case{"X-GZIP", ContentCoding::Gzip},
          Case{"deflate", ContentCoding::Deflate}, Case{"\tDeflate ", ContentCoding::Deflate},
          Case{"", ContentCoding::Identity}, Case{"identity", ContentCoding::Identity},
          Case{"br", ContentCoding::Identity},
          // Several codings were not asked for: passed through as they are.
          Case{"gzip, deflate", ContentCoding::Identity}, Case{"gzipx", ContentCoding::Identity}}) {
        EXPECT_EQ(internet::CodingOf(c.value), c.coding) << '"' << c.value << '"';
    }
}

}  // namespace
