#include "platform/internet/Request.h"

#include <algorithm>
#include <chrono>

#include "platform/LastError.h"
#include "platform/internet/ContentDecoder.h"

namespace internet {
namespace {

using std::chrono::milliseconds;

// Body bytes are gathered up to this size before they go to the socket.
constexpr std::size_t kSendBufferSize = 64 * 1024;
// Larger writes go to the socket straight from the caller's memory, in slices of this size,
// so that each socket send has its own time-out.
constexpr std::size_t kDirectSendSlice = 1024 * 1024;
// How long a failed send of the body waits for a final answer the server may have sent before
// it stopped reading (a body too large, refused as soon as the head arrived).
constexpr milliseconds kEarlyAnswerWait(2000);
// The most a receive of interim answers between sends of the body waits.
constexpr milliseconds kInterimWait(50);

}  // namespace

Request::Request()
    : InternetHandle(kKind),
      m_receiveQuietly([this](char* data, std::size_t size, std::size_t& received) {
          return ReceiveBeforeDeadline(data, size, received);
      }),
      m_receiveReported([this](char* data, std::size_t size, std::size_t& received) {
          Notify(INTERNET_STATUS_RECEIVING_RESPONSE);
          const uint32_t error = ReceiveBeforeDeadline(data, size, received);
          NotifyCount(INTERNET_STATUS_RESPONSE_RECEIVED, received);
          return error;
      }) {
    m_sendBuffer.reserve(kSendBufferSize);
    m_answer.SetInterimHandler([this](const std::string& head) {
        NotifyText(INTERNET_STATUS_INTERMEDIATE_RESPONSE, head);
    });
}

Request::~Request() = default;

std::optional<unsigned> Request::StatusCode() const {
    if (!m_haveAnswerHead) return std::nullopt;
    return m_answer.Status();
}

std::optional<std::string> Request::ContentType() const {
    if (!m_haveAnswerHead) return std::nullopt;
    return m_answer.ContentType();
}

std::optional<std::string> Request::Field(std::string_view name, unsigned index) const {
    if (!m_haveAnswerHead) return std::nullopt;
    return m_answer.Field(name, index);
}

void Request::Reset() {
    m_transport.Close();
    m_sendBuffer.clear();
    m_answer.Reset();
    m_haveAnswerHead = false;
    m_earlyAnswer = false;
    m_answerDeadline.reset();
    m_decoder.reset();
    m_state = RequestState::Open;
}

bool Request::Failed(uint32_t code) {
    m_transport.Close();
    m_state = RequestState::Failed;
    SetLastError(code);
    return false;
}

bool Request::Connect(const std::string& host, uint16_t port) {
    const auto started = std::chrono::steady_clock::now();
    const milliseconds budget(timeouts.connectMs);
    const auto left = [&] {
        const auto spent =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        return milliseconds(std::max<milliseconds::rep>(1, (budget - spent).count()));
    };
    m_failureReason.clear();

    NotifyText(INTERNET_STATUS_RESOLVING_NAME, host);
    std::string firstAddress;
    std::string firstEndpoint;
    if (const uint32_t error = m_transport.Resolve(host, port, budget, firstAddress, firstEndpoint))
        return Failed(error);
    NotifyText(INTERNET_STATUS_NAME_RESOLVED, firstAddress);

    NotifyText(INTERNET_STATUS_CONNECTING_TO_SERVER, firstEndpoint);
    std::string connected;
    if (const uint32_t error = m_transport.Connect(left(), connected)) return Failed(error);
    if (secure) {
        if (const uint32_t error = m_transport.Handshake(host, left(), m_failureReason))
            return Failed(error);
    }
    NotifyText(INTERNET_STATUS_CONNECTED_TO_SERVER, connected);
    return true;
}

std::string Request::Head(const std::vector<std::string>& extraLines) const {
    std::string head = verb + " " + object + " " + version + "\r\n";
    for (const auto* lines : {&headerLines, &extraLines})
        for (const std::string& line : *lines) head.append(line).append("\r\n");
    head.append("\r\n");
    return head;
}

bool Request::SendAll(const char* data, std::size_t size) {
    return AfterSend(m_transport.Send(data, size, milliseconds(timeouts.sendMs)));
}

bool Request::AfterSend(uint32_t error) {
    if (error == 0) {
        if (m_state == RequestState::Sending) TakeInterimAnswers();
        return true;
    }
    if (m_state == RequestState::Sending && ReadEarlyAnswer()) {
        SetLastError(error);
        return false;
    }
    return Failed(error);
}

void Request::TakeInterimAnswers() {
    // What has arrived is there at once; over TLS a record may hold no data for us (a
    // session ticket), and the read waits briefly for nothing.
    const CAnswerParser::Receive receiveArrived = [this](char* data, std::size_t size,
                                                         std::size_t& received) {
        return m_transport.ReceiveSomeWithin(data, size, kInterimWait, received);
    };
    // A few receives at most: a server that keeps sending must not hold up the body.
    for (int i = 0; i < 4 && m_transport.CanReceiveAtOnce(); ++i) {
        std::size_t received = 0;
        // A failed receive shows again in the next send, or when the answer is read.
        if (m_answer.TakeInterimAnswers(receiveArrived, received) != 0 || received == 0) return;
    }
}

bool Request::ReadEarlyAnswer() {
    m_answerDeadline = std::chrono::steady_clock::now() +
                       std::min(milliseconds(timeouts.receiveMs), kEarlyAnswerWait);
    uint64_t headBytes = 0;
    if (m_answer.ReadHead(m_receiveQuietly, headBytes, verb == "HEAD") != 0) return false;
    m_sendBuffer.clear();
    m_earlyAnswer = true;
    TakeAnswerHead();
    return true;
}

void Request::TakeAnswerHead() {
    m_haveAnswerHead = true;
    const ContentCoding coding = CodingOf(m_answer.ContentEncoding());
    if (coding != ContentCoding::Identity)
        m_decoder = std::make_unique<CContentDecoder>(
            coding, [this](char* data, std::size_t size, std::size_t& pulled) {
                return m_answer.ReadBody(m_receiveReported, data, size, pulled);
            });
    m_state = RequestState::Receiving;
}

bool Request::SendHead(const std::string& head) {
    if (!SendAll(head.data(), head.size())) return false;
    m_state = RequestState::Sending;
    return true;
}

bool Request::Flush() {
    if (m_sendBuffer.empty()) return true;
    if (!SendAll(m_sendBuffer.data(), m_sendBuffer.size())) return false;
    m_sendBuffer.clear();
    return true;
}

bool Request::Write(const char* data, std::size_t count) {
    if (count >= kSendBufferSize) {
        // A large write goes to the socket from the caller's memory, after what was gathered
        // before it: copying it first would cost more than the extra send.
        if (!Flush()) return false;
        while (count > 0) {
            const std::size_t slice = std::min(count, kDirectSendSlice);
            if (!SendAll(data, slice)) return false;
            data += slice;
            count -= slice;
        }
        return true;
    }
    if (m_sendBuffer.size() + count < kSendBufferSize) {
        m_sendBuffer.insert(m_sendBuffer.end(), data, data + count);
        return true;
    }
    const std::size_t topUp = kSendBufferSize - m_sendBuffer.size();
    m_sendBuffer.insert(m_sendBuffer.end(), data, data + topUp);
    if (!Flush()) return false;
    m_sendBuffer.insert(m_sendBuffer.end(), data + topUp, data + count);
    return true;
}

bool Request::WriteFrom(int fd, uint64_t offset, std::size_t count) {
    if (!Flush()) return false;
    while (count > 0) {
        const std::size_t slice = std::min(count, kDirectSendSlice);
        bool fileFailed = false;
        const uint32_t error =
            m_transport.SendFile(fd, offset, slice, milliseconds(timeouts.sendMs), fileFailed);
        // The file's own failure ends the body here; the connection's goes as any send's.
        if (fileFailed) return Failed(error);
        if (!AfterSend(error)) return false;
        offset += slice;
        count -= slice;
    }
    return true;
}

uint32_t Request::ReceiveBeforeDeadline(char* data, std::size_t size, std::size_t& received) {
    received = 0;
    milliseconds wait(timeouts.receiveMs);
    if (m_answerDeadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(
            *m_answerDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ERROR_INTERNET_TIMEOUT;
        wait = std::min(wait, left);
    }
    return m_transport.ReceiveSome(data, size, wait, received);
}

void Request::StartAnswerDeadline() {
    m_answerDeadline = std::chrono::steady_clock::now() + milliseconds(timeouts.receiveMs);
}

bool Request::ReadHead(uint64_t& headBytes) {
    if (const uint32_t error = m_answer.ReadHead(m_receiveQuietly, headBytes, verb == "HEAD"))
        return Failed(error);
    TakeAnswerHead();
    return true;
}

bool Request::Read(char* out, std::size_t count, std::size_t& delivered) {
    delivered = 0;
    while (delivered < count) {
        std::size_t n = 0;
        const uint32_t error =
            m_decoder ? m_decoder->Read(out + delivered, count - delivered, n)
                      : m_answer.ReadBody(m_receiveReported, out + delivered, count - delivered, n);
        if (error != 0) return Failed(error);
        if (n == 0) break;
        delivered += n;
    }
    return true;
}

}  // namespace internet
