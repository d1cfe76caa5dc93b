#pragma once
// A request handle and its exchange with the server: the request's head as the caller framed
// it, the body gathered into large socket writes, and the answer read through the answer
// parser and, when it is compressed, the content decoder. Private to the HTTP layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internet/AnswerParser.h"
#include "platform/internet/InternetHandle.h"
#include "platform/internet/Transport.h"

namespace internet {

class CContentDecoder;

enum class RequestState { Open, Sending, Receiving, Failed };

// Every operation that fails returns false with the reason as the thread's last error. A
// failure of the exchange itself (the network, the answer or its decoding) also ends it
// (Failed): the connection is closed and the request takes no more transfer calls until it
// is sent again.
class Request final : public InternetHandle {
public:
    static constexpr HandleKind kKind = HandleKind::Request;

    Request();
    ~Request() override;

    // Set by HttpOpenRequestA and HttpAddRequestHeadersA, checked there.
    std::string verb;
    std::string object;
    std::string version;
    std::vector<std::string> headerLines;  // the caller's lines, in its order, no line ends
    bool secure = false;                   // over TLS (INTERNET_FLAG_SECURE)

    RequestState State() const { return m_state; }
    // The answer's status code, once its head has been read.
    std::optional<unsigned> StatusCode() const;
    // The answer's Content-Type value, once its head has been read; none without one.
    std::optional<std::string> ContentType() const;
    // The value of the answer's `index`th field named `name`, once its head has been read.
    std::optional<std::string> Field(std::string_view name, unsigned index) const;

    // Closes the connection and forgets the exchange, for sending again.
    void Reset();
    // Resolves `host` and connects within the connect time-out, reporting 10, 11, 20, 21; a
    // secure request also makes its TLS handshake within what is left of that time-out.
    bool Connect(const std::string& host, uint16_t port);
    // OpenSSL's reason for the last failed handshake; empty after any other outcome.
    const std::string& FailureReason() const { return m_failureReason; }
    // The head: "<verb> <object> <version>", the caller's header lines and then `extraLines`,
    // each ended by CR LF, and an empty line.
    std::string Head(const std::vector<std::string>& extraLines) const;
    // Sends the head; the request then takes body bytes (Sending).
    bool SendHead(const std::string& head);
    // Takes body bytes: smaller writes are gathered into 64 KiB socket writes; a write of
    // 64 KiB or more goes to the socket straight from `data`, after what was gathered.
    bool Write(const char* data, std::size_t count);
    // Takes `count` body bytes of the file `fd` from `offset`: sent after what is gathered,
    // from the file to the socket without TLS, through memory with it.
    bool WriteFrom(int fd, uint64_t offset, std::size_t count);
    // Sends what is gathered.
    bool Flush();
    // True when a send of the body failed but the server had answered before it: Write and
    // Flush then return false with the send's error, and the request delivers that answer
    // (Receiving) as if ReadHead had read it.
    bool HasEarlyAnswer() const { return m_earlyAnswer; }
    // From now on the whole answer (interim answers, head and body) must arrive within the
    // receive time-out: each receive waits at most what is left of it.
    void StartAnswerDeadline();
    // Reads the answer's head; the request then delivers the body (Receiving). `headBytes`:
    // the bytes received for the head.
    bool ReadHead(uint64_t& headBytes);
    // Delivers up to `count` decoded body bytes into `out`, fewer only at the end of the body;
    // every receive from the network is reported with 40 and 41.
    bool Read(char* out, std::size_t count, std::size_t& delivered);
    // Ends the exchange with the error `code` (see above); returns false.
    bool Failed(uint32_t code);

private:
    bool SendAll(const char* data, std::size_t size);
    // What follows a send of the body, by its result: interim answers taken after success,
    // an early answer looked for after a failure of the network.
    bool AfterSend(uint32_t error);
    // Between sends of the body: takes interim answers that have arrived (reported with
    // INTERNET_STATUS_INTERMEDIATE_RESPONSE), without waiting.
    void TakeInterimAnswers();
    // After a failed send of the body: reads a final answer's head that the server sent
    // before it stopped taking the body, from what was already received and what arrives
    // within kEarlyAnswerWait. True when there is one.
    bool ReadEarlyAnswer();
    // Takes the head just read: the body's decoder, and the state Receiving.
    void TakeAnswerHead();
    // One receive, bounded by the receive time-out and by the answer's deadline once set.
    uint32_t ReceiveBeforeDeadline(char* data, std::size_t size, std::size_t& received);

    RequestState m_state = RequestState::Open;
    CTransport m_transport;
    std::vector<char> m_sendBuffer;
    CAnswerParser m_answer;
    bool m_haveAnswerHead = false;
    bool m_earlyAnswer = false;
    std::optional<std::chrono::steady_clock::time_point> m_answerDeadline;
    const CAnswerParser::Receive m_receiveQuietly;
    const CAnswerParser::Receive m_receiveReported;
    std::unique_ptr<CContentDecoder> m_decoder;  // null for an answer that is not compressed
    std::string m_failureReason;
};

}  // namespace internet
