#pragma once
// The answer to one request, read through Beast's response parser: its head, then its body
// undone from its framing (Content-Length, chunked, or until the server closes). Private to
// the HTTP layer; Beast stays in the source.
//
// It holds at most 128 KiB of the answer: the head may take up to 64 KiB, and each receive
// from the network brings at most 64 KiB more.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace internet {

class CAnswerParser {
public:
    static constexpr int kMaxInterimAnswers = 8;

    // One receive from the network into `data` (at most `size` bytes, at least 1): sets
    // `received` and returns 0, with `received` 0 when the server has closed its side; or
    // returns the error number of the failure.
    using Receive = std::function<uint32_t(char* data, std::size_t size, std::size_t& received)>;

    CAnswerParser();
    ~CAnswerParser();
    CAnswerParser(const CAnswerParser&) = delete;
    CAnswerParser& operator=(const CAnswerParser&) = delete;

    // Called with each interim answer's head as text: its status line and fields, each
    // ended by CR LF.
    using Interim = std::function<void(const std::string& head)>;

    // Forgets the answer and every byte received, for a new exchange.
    void Reset();
    // Sets who hears of interim answers (none by default).
    void SetInterimHandler(Interim handler);

    // Reads the answer's head, skipping up to kMaxInterimAnswers interim (1xx) answers;
    // `headBytes` grows by the bytes received meanwhile. Returns 0, the receive's error,
    // ERROR_INTERNET_CONNECTION_ABORTED when the server closes first, or
    // ERROR_HTTP_INVALID_SERVER_RESPONSE for anything that is no answer head, exceeds the
    // limit or is one interim answer too many.
    // The interim answers count over the whole exchange, those taken while the body was
    // sent included. `bodiless`: the answer has no body whatever its fields say (the answer
    // to HEAD).
    uint32_t ReadHead(const Receive& receive, uint64_t& headBytes, bool bodiless = false);

    // While the body is still being sent: one receive of what has arrived (the caller knows
    // that it does not wait), then every interim answer that is whole at the front of what
    // was received is reported and dropped. Anything else (a final answer, part of an
    // answer) stays for ReadHead. Returns 0 or the receive's error; `received` the bytes.
    uint32_t TakeInterimAnswers(const Receive& receive, std::size_t& received);

    // After ReadHead: the status code, the Content-Encoding value ("" without one) and the
    // Content-Type value (none without the field).
    unsigned Status() const;
    std::string ContentEncoding() const;
    std::optional<std::string> ContentType() const;
    // The value of the `index`th field named `name` (any case), from 0; none when there are
    // fewer.
    std::optional<std::string> Field(std::string_view name, unsigned index) const;

    // Delivers body bytes, still content-encoded, into `out` (`capacity` at least 1) and sets
    // `produced`: at least one, or none at the end of the body. Returns 0, the receive's
    // error, ERROR_INTERNET_CONNECTION_ABORTED when the server closes before the framing
    // says the body ends, or ERROR_HTTP_INVALID_SERVER_RESPONSE for broken framing.
    uint32_t ReadBody(const Receive& receive, char* out, std::size_t capacity,
                      std::size_t& produced);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace internet
