#include "platform/internet/AnswerParser.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/Internet.h"

namespace internet {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// The largest single receive, the head's size limit, and so the most that is ever held.
constexpr std::size_t kReceiveChunk = 64 * 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReceiveBufferLimit = kHeaderLimit + kReceiveChunk;

}  // namespace

struct CAnswerParser::Impl {
    // One receive into the free end of `received`.
    uint32_t ReceiveMore(const Receive& receive, std::size_t& count);

    beast::flat_buffer received{kReceiveBufferLimit};
    std::optional<http::response_parser<http::buffer_body>> parser;
};

uint32_t CAnswerParser::Impl::ReceiveMore(const Receive& receive, std::size_t& count) {
    count = 0;
    const std::size_t room = std::min(kReceiveChunk, received.max_size() - received.size());
    if (room == 0) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    const auto space = received.prepare(room);
    const uint32_t error = receive(static_cast<char*>(space.data()), space.size(), count);
    received.commit(count);
    return error;
}

CAnswerParser::CAnswerParser() : m_impl(std::make_unique<Impl>()) {}

CAnswerParser::~CAnswerParser() = default;

void CAnswerParser::Reset() {
    m_impl->received.consume(m_impl->received.size());
    m_impl->parser.reset();
}

uint32_t CAnswerParser::ReadHead(const Receive& receive, uint64_t& headBytes) {
    auto& received = m_impl->received;
    auto& parser = m_impl->parser;
    for (int interim = 0;; ++interim) {
        // A server that sends interim answers without end never gives a final one.
        if (interim > kMaxInterimAnswers) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        // No size limit: the body is never held whole. (Beast 1.74 compares a Content-Length
        // with an unset limit as if it were exceeded, so the limit is the largest value.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        while (!parser->is_header_done()) {
            if (received.size() > 0) {
                error_code ec;
                received.consume(parser->put(received.data(), ec));
                if (ec && ec != http::error::need_more) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
                if (parser->is_header_done()) break;
            }
            std::size_t count = 0;
            const uint32_t error = m_impl->ReceiveMore(receive, count);
            headBytes += count;
            if (error != 0) return error;
            if (count == 0) return ERROR_INTERNET_CONNECTION_ABORTED;
        }
        const unsigned status = parser->get().result_int();
        if (status / 100 != 1 || status == 101) return 0;
    }
}

unsigned CAnswerParser::Status() const {
    return m_impl->parser->get().result_int();
}

std::string CAnswerParser::ContentEncoding() const {
    const auto value = m_impl->parser->get()[http::field::content_encoding];
    return std::string(value.data(), value.size());
}

std::optional<std::string> CAnswerParser::ContentType() const {
    const auto& head = m_impl->parser->get();
    const auto field = head.find(http::field::content_type);
    if (field == head.end()) return std::nullopt;
    return std::string(field->value().data(), field->value().size());
}

uint32_t CAnswerParser::ReadBody(const Receive& receive, char* out, std::size_t capacity,
                                 std::size_t& produced) {
    produced = 0;
    auto& received = m_impl->received;
    auto& p = *m_impl->parser;
    auto& body = p.get().body();
    while (!p.is_done()) {
        bool needData = received.size() == 0;
        if (!needData) {
            body.data = out;
            body.size = capacity;
            error_code ec;
            const std::size_t used = p.put(received.data(), ec);
            received.consume(used);
            produced = capacity - body.size;
            body.data = nullptr;
            body.size = 0;
            if (ec == http::error::need_buffer) {
                ec = {};  // `out` is full
            } else if (ec == http::error::need_more) {
                ec = {};
                needData = true;
            }
            if (ec) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
            if (produced > 0) return 0;
            if (used == 0) needData = true;
        }
        if (needData) {
            std::size_t count = 0;
            if (const uint32_t error = m_impl->ReceiveMore(receive, count)) return error;
            if (count == 0) {
                // Only an answer without length or chunks ends with the connection.
                error_code eofEc;
                p.put_eof(eofEc);
                if (eofEc) return ERROR_INTERNET_CONNECTION_ABORTED;
            }
        }
    }
    return 0;
}

}  // namespace internet
