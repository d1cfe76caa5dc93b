#include "platform/internet/ContentDecoder.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <utility>

#include "platform/Internet.h"

namespace internet {
namespace {

constexpr std::size_t kInputSize = 64 * 1024;

// A zlib stream starts with a CMF/FLG pair: deflate method, window up to 32 KiB, and the
// pair divisible by 31. Anything else in a "deflate" answer is taken as raw deflate.
bool IsZlibHeader(unsigned char cmf, unsigned char flg) {
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

ContentCoding CodingOf(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    auto is = [value](std::string_view name) {
        return value.size() == name.size() &&
               std::equal(value.begin(), value.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    };
    if (is("gzip") || is("x-gzip")) return ContentCoding::Gzip;
    if (is("deflate")) return ContentCoding::Deflate;
    return ContentCoding::Identity;
}

CContentDecoder::CContentDecoder(ContentCoding coding, Pull pull)
    : m_coding(coding), m_pull(std::move(pull)), m_input(new char[kInputSize]) {}

CContentDecoder::~CContentDecoder() {
    if (m_started) inflateEnd(&m_stream);
}

// Pulls more compressed input behind what is unread; called with room left only.
uint32_t CContentDecoder::Fill() {
    if (m_begin == m_end) m_begin = m_end = 0;
    std::size_t count = 0;
    if (const uint32_t error = m_pull(m_input.get() + m_end, kInputSize - m_end, count))
        return error;
    if (count == 0) m_inputEnded = true;
    m_end += count;
    return 0;
}

uint32_t CContentDecoder::Start() {
    // 15 + 32: a 32 KiB window, with a gzip or zlib wrapper told apart by its header.
    int windowBits = 15 + 32;
    if (m_coding == ContentCoding::Deflate &&
        !IsZlibHeader(static_cast<unsigned char>(m_input[m_begin]),
                      static_cast<unsigned char>(m_input[m_begin + 1])))
        windowBits = -15;
    const int rc = inflateInit2(&m_stream, windowBits);
    if (rc != Z_OK)
        return rc == Z_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INTERNET_INTERNAL_ERROR;
    m_started = true;
    return 0;
}

uint32_t CContentDecoder::Read(char* out, std::size_t capacity, std::size_t& produced) {
    produced = 0;
    for (;;) {
        if (m_begin == m_end && !m_inputEnded)
            if (const uint32_t error = Fill()) return error;
        if (!m_started) {
            // Two bytes tell a zlib stream from raw deflate.
            while (m_end - m_begin < 2 && !m_inputEnded)
                if (const uint32_t error = Fill()) return error;
            if (m_begin == m_end) return 0;  // an empty body stays empty
            if (m_end - m_begin < 2) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
            if (const uint32_t error = Start()) return error;
        }
        if (m_streamEnded) {
            if (m_begin == m_end) {
                if (m_inputEnded) return 0;
                continue;
            }
            // More bytes after the end: the next member of a gzip file, else an error.
            if (m_coding != ContentCoding::Gzip || inflateReset(&m_stream) != Z_OK)
                return ERROR_HTTP_INVALID_SERVER_RESPONSE;
            m_streamEnded = false;
        }
        m_stream.next_in = reinterpret_cast<Bytef*>(m_input.get() + m_begin);
        m_stream.avail_in = static_cast<uInt>(m_end - m_begin);
        m_stream.next_out = reinterpret_cast<Bytef*>(out);
        m_stream.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, UINT_MAX));
        const uInt room = m_stream.avail_out;
        const int rc = inflate(&m_stream, Z_NO_FLUSH);
        m_begin = m_end - m_stream.avail_in;
        produced = room - m_stream.avail_out;
        if (rc == Z_STREAM_END)
            m_streamEnded = true;
        else if (rc == Z_MEM_ERROR)
            return ERROR_NOT_ENOUGH_MEMORY;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        if (produced > 0) return 0;
        if (m_begin == m_end && m_inputEnded && !m_streamEnded)
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;  // cut short
    }
}

}  // namespace internet
