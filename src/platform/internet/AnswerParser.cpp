#include "platform/internet/AnswerParser.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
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

// The head of an interim answer as text: the status line and the fields.
std::string HeadText(const http::response_header<>& head) {
    std::string text = "HTTP/1.1 " + std::to_string(head.result_int()) + " ";
    text.append(head.reason().data(), head.reason().size()).append("\r\n");
    for (const auto& field : head) {
        text.append(field.name_string().data(), field.name_string().size()).append(": ");
        text.append(field.value().data(), field.value().size()).append("\r\n");
    }
    return text;
}

bool IsInterim(unsigned status) {
    return status / 100 == 1 && status != 101;
}

struct CAnswerParser::Impl {
    // One receive into the free end of `received`.
    uint32_t ReceiveMore(const Receive& receive, std::size_t& count);
    // A new parser for the next answer head.
    void StartHead();

    beast::flat_buffer received{kReceiveBufferLimit};
    std::optional<http::response_parser<http::buffer_body>> parser;
    Interim interimHandler;
    int interimAnswers = 0;  // in this exchange
};

void CAnswerParser::Impl::StartHead() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    // No size limit: the body is never held whole. (Beast 1.74 compares a Content-Length
    // with an unset limit as if it were exceeded, so the limit is the largest value.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
}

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
    m_impl->interimAnswers = 0;
}

void CAnswerParser::SetInterimHandler(Interim handler) {
    m_impl->interimHandler = std::move(handler);
}

uint32_t CAnswerParser::TakeInterimAnswers(const Receive& receive, std::size_t& received) {
    Impl& impl = *m_impl;
    received = 0;
    if (const uint32_t error = impl.ReceiveMore(receive, received)) return error;
    for (;;) {
        // Parsed from the start each time: a head that is not whole yet stays where it is.
        http::response_parser<http::buffer_body> peek;
        peek.header_limit(kHeaderLimit);
        error_code ec;
        const std::size_t used = peek.put(impl.received.data(), ec);
        if (ec || !peek.is_header_done() || !IsInterim(peek.get().result_int())) return 0;
        // A server that sends interim answers without end never gives a final one; ReadHead
        // tells the caller so.
        if (++impl.interimAnswers > kMaxInterimAnswers) return 0;
        impl.received.consume(used);
        if (impl.interimHandler) impl.interimHandler(HeadText(peek.get().base()));
    }
}

uint32_t CAnswerParser::ReadHead(const Receive& receive, uint64_t& headBytes, bool bodiless) {
    auto& received = m_impl->received;
    auto& parser = m_impl->parser;
    // Bytes taken while the body was sent count as received for the head now.
    headBytes += received.size();
    for (;;) {
        // A server that sends interim answers without end never gives a final one.
        if (m_impl->interimAnswers > kMaxInterimAnswers) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        m_impl->StartHead();
        if (bodiless) parser->skip(true);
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
        if (!IsInterim(parser->get().result_int())) return 0;
        if (++m_impl->interimAnswers > kMaxInterimAnswers) continue;
        if (m_impl->interimHandler) m_impl->interimHandler(HeadText(parser->get().base()));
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

std::optional<std::string> CAnswerParser::Field(std::string_view name, unsigned index) const {
    for (const auto& field : m_impl->parser->get()) {
        const auto fieldName = field.name_string();
        if (!beast::iequals(beast::string_view(name.data(), name.size()), fieldName)) continue;
        if (index-- == 0) return std::string(field.value().data(), field.value().size());
    }
    return std::nullopt;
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
