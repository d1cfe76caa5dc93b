#pragma once
// One client connection of the service. It serves one request, then closes:
//   - the request line and header lines must arrive within --read-timeout in total and may hold
//     kMaxHeadBytes together; a head cut off by the time-out or by the client closes the
//     connection without an answer, one too long or malformed gets 400;
//     A folded header line gets 400, a Transfer-Encoding other than `chunked` alone 501;
//   - only the body of an order or of a form is read (Endpoints decides): an order's fed
//     piece by piece to its OrderReception, which writes its pictures into the request's own
//     staging folder and may refuse it before its end, each read waiting at most
//     --read-timeout, with --max-body counted by the parser for a Content-Length and for
//     chunks alike; a body that passes it gets 413, one that ends or stalls before it is
//     whole gets 400; one that averages less than --min-body-rate over the last
//     --body-rate-window, once it is that old, gets 408 (a slow upload keeps its connection;
//     a trickle that would hold it for hours does not). A form's (at most kMaxFormBytes, its
//     length known from the head) is read into memory within --read-timeout, or gets 400;
//   - a resumable upload's body (an order's with Upload-Complete, or a PATCH of
//     /uploads/<id>; see Uploads.h) is kept in the upload's file, with the same limits. A
//     PATCH's (and an order's with Upload-Complete: ?0) is appended raw as it arrives. An
//     order's taken apart by its reception is not: only when it breaks off is the file
//     written, from the staged pictures and the other bytes the reception keeps, up to
//     the last byte taken. An order's first gets the interim answer 104 naming the upload.
//     When the body breaks off (the client, the time-outs, the rate, or another request for
//     the upload cutting this one), the file is flushed and its offset recorded before the
//     connection goes; a PATCH that brings the last byte has the file taken as an order, a
//     slice at a time with the connection's other work (and others') between the slices;
//   - each write of the answer waits at most --write-timeout;
//   - after the answer, what the client still sends is read and dropped for a second (at most
//     16 MiB) before the socket closes: closing with unread data makes the kernel send a reset,
//     which can destroy an answer (an early 413, say) before the client has read it.
// All of it runs on the connection's strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beast.h"
#include "BodyRate.h"
#include "Config.h"
#include "Endpoints.h"
#include "FileDescriptor.h"
#include "Reply.h"
#include "Sha256.h"

namespace glimmer {

// The most the request line and header lines may hold together. The tool's head is about
// 500 bytes; browsers send a few kilobytes.
constexpr std::size_t kMaxHeadBytes = 32 * 1024;

class StagingFolder;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `socket` must have a strand as its executor. Staging folders go under `staging_root`.
    Connection(tcp::socket socket, const ServiceConfig& config, Endpoints& endpoints,
               std::filesystem::path staging_root);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start();
    // Another request wants the upload this one holds: a body being read stops, the upload
    // is kept at what arrived, and the connection closes without an answer. Call on the
    // connection's executor.
    void Cut();
    // The service stops: a connection still waiting for its request head closes now; one with
    // a request goes on to its end. Call on the connection's executor.
    void Stop();
    beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }

private:
    // kWaiting: the head is in, and the answer is being made on another thread.
    enum class Phase { kHead, kBody, kWaiting, kAnswer, kLinger, kClosed };

    void ReadHead();
    void OnHead(beast::error_code error, std::size_t head_bytes);
    // Routes the head in `route_head_`; again when the upload it names is busy.
    void Route();
    void RouteLater();
    void StartBody();
    void EnterBody();
    void StartAppend();
    void FinishAppend();
    // The completing PATCH's intake, a slice of the upload's file at a time, then its answer.
    void TakeUploadedBody();
    void EndUploadIntake(Reply reply);
    // Opens the upload's file for appending at `start_.upload->offset`, bytes after it cut.
    void OpenRaw();
    // Appends to the upload's file up to its limit; false when a write fails.
    bool AppendRaw(const char* data, std::size_t size);
    // Writes the body taken so far (raw_offset_ bytes) to the upload's file from what the
    // reception holds; false, logged, when that fails.
    bool WriteRawFromReception();
    // Writes the upload's file if the reception holds it, flushes it and records its offset,
    // then lets the upload go; true when the offset is recorded. Nothing (false) when no
    // upload is held.
    bool KeepPartial();
    // What the order's answer means for its upload: complete (its file goes after the
    // answer), kept for another try (503, 507), or removed (a refusal).
    void SettleUpload(const Reply& reply, std::int64_t order_id);
    void ReadBody();
    void WatchBody(std::uint64_t read_number);
    void OnBody(beast::error_code error);
    Reply BodyTooSlow() const;
    void FinishOrder();
    void StartForm();
    void ReadForm();
    void OnForm(beast::error_code error);
    // Answers 100 Continue (and the interim answer `interim_` before it, if any), then calls
    // `next`.
    void ContinueThen(void (Connection::*next)(), bool expects_continue = true);
    // Cancels the current read of a body when it takes longer than --read-timeout.
    void ArmReadTimer();
    void Send(Reply reply);
    void SendText(Reply reply);
    void SendFile(Reply reply);
    template <class Body>
    void Write(http::response<Body>&& message);
    template <class Outgoing>
    void WriteSome(std::shared_ptr<Outgoing> outgoing);
    void Linger();
    void Drain();
    void Close();

    const ServiceConfig& config_;
    Endpoints& endpoints_;
    const std::filesystem::path staging_root_;
    beast::tcp_stream stream_;
    net::steady_timer body_timer_;
    beast::flat_buffer buffer_;
    Phase phase_ = Phase::kHead;
    std::string peer_;     // the address the connection comes from
    std::string client_;   // the client: the peer, or whom a trusted proxy forwards
    bool secure_ = false;  // came over TLS to a trusted proxy
    std::string accept_language_;

    std::string raw_head_;  // the head as read, and what came after it in the same reads
    std::optional<http::request_parser<http::empty_body>> head_;
    std::string method_;
    std::string target_;
    bool head_only_ = false;
    bool accepts_gzip_ = false;

    // The order's body, taken apart into its pictures as it arrives. The reception goes
    // before the staging folder that holds its files.
    std::optional<http::request_parser<http::buffer_body>> body_;
    std::unique_ptr<StagingFolder> staging_;
    std::unique_ptr<OrderReception> reception_;
    // A completing PATCH's intake of the upload's whole file (TakeUploadedBody).
    std::filesystem::path upload_path_;
    FileDescriptor upload_file_;
    Sha256 upload_digest_;
    Sha256 body_digest_;  // of the body as it arrives: a key sent again must come with it
    BodyStart start_;     // the order's key, claimed from its head until its answer
    std::vector<char> piece_;
    std::uint64_t read_number_ = 0;  // tells the time-out of the current read from earlier ones
    bool body_watched_ = false;      // the body's time-out and rate watch runs
    BodyRate::Clock::time_point read_deadline_;
    std::optional<BodyRate> rate_;  // from the first read of the body
    bool too_slow_ = false;         // the read was cancelled for the body's rate

    // The head as routed, with the upload fields it refers to.
    RequestHead route_head_;
    std::optional<std::string> upload_complete_;
    std::optional<std::string> upload_offset_;
    std::optional<std::string> upload_length_;
    std::chrono::steady_clock::time_point route_deadline_{};  // of a busy upload's wait
    // A resumable upload's file (start_.upload), holding `raw_offset_` bytes from its start
    // (once written back from the reception, when `from_reception_`).
    FileDescriptor raw_;
    std::uint64_t raw_offset_ = 0;
    bool from_reception_ = false;         // the body is in the reception, not yet in the file
    std::uint64_t raw_written_back_ = 0;  // write-back started up to here
    std::uint64_t raw_dropped_ = 0;       // written and out of the page cache up to here
    std::string interim_;                 // the 104 answer
    std::string remove_after_;            // the upload whose file goes once the answer is sent
    bool cut_ = false;

    // A form's body, read whole into memory.
    std::optional<http::request_parser<http::string_body>> form_;

    std::vector<char> drain_;
    std::size_t drained_ = 0;
};

}  // namespace glimmer
