#pragma once
// The decoder of a gzip or deflate answer body (zlib). Private to the HTTP layer.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace internet {

enum class ContentCoding { Identity, Gzip, Deflate };

// The coding a Content-Encoding value names: "gzip" and "x-gzip" or "deflate", in any case,
// with blanks around. Anything else, codings that were not asked for included, is Identity:
// those bytes go to the caller as they are.
ContentCoding CodingOf(std::string_view contentEncoding);

// Decodes a body as it streams, holding at most one 64 KiB block of compressed input. It
// pulls that input itself, through the callback it is given, whenever it needs more.
//
// Gzip takes one or more members; deflate takes a zlib stream or, when the first two bytes
// are no zlib header, raw deflate. Both must end exactly with the body: a stream cut short,
// corrupt data or bytes after the end fail with ERROR_HTTP_INVALID_SERVER_RESPONSE.
class CContentDecoder {
public:
    // Fills `data` with up to `size` (at least 1) compressed bytes and sets `pulled`: at least
    // one, or none at the end of the body. Returns 0, or the error number of a failure, which
    // the decoder then returns as it is.
    using Pull = std::function<uint32_t(char* data, std::size_t size, std::size_t& pulled)>;

    // `coding` is Gzip or Deflate.
    CContentDecoder(ContentCoding coding, Pull pull);
    ~CContentDecoder();
    CContentDecoder(const CContentDecoder&) = delete;
    CContentDecoder& operator=(const CContentDecoder&) = delete;

    // Delivers decoded bytes into `out` (`capacity` at least 1) and sets `produced`: at least
    // one, or none at the end of the body. Returns 0 or an error number; after an error the
    // decoder takes no more calls.
    uint32_t Read(char* out, std::size_t capacity, std::size_t& produced);

private:
    uint32_t Fill();
    uint32_t Start();

    const ContentCoding m_coding;
    const Pull m_pull;
    z_stream m_stream{};
    bool m_started = false;      // inflateInit2 done
    bool m_streamEnded = false;  // the compressed stream (or gzip member) is complete
    bool m_inputEnded = false;   // the body has ended
    std::unique_ptr<char[]> m_input;
    std::size_t m_begin = 0;  // unread compressed bytes: m_input[m_begin, m_end)
    std::size_t m_end = 0;
};

}  // namespace internet
