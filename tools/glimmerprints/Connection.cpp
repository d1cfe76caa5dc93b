#include "Connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read_until.hpp>
#include <boost/beast/http/file_body.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Durability.h"
#include "Gzip.h"
#include "HeaderText.h"
#include "Hex.h"
#include "Random.h"
#include "RequestLog.h"

namespace glimmer {

namespace fs = std::filesystem;

// A request's own folder under the staging root, removed with whatever is left in it.
class StagingFolder {
public:
    explicit StagingFolder(const fs::path& root) : path_(root / RandomHex(16)) {
        fs::create_directory(path_);
    }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

namespace {

constexpr std::size_t kBodyPiece = 64 * 1024;
// A resumable upload's raw bytes, when appended as they arrive, start their write-back in
// steps of this size.
constexpr std::uint64_t kRawStep = 8 * 1024 * 1024;
// The most an order's reception keeps in memory of a resumable body's bytes outside its
// pictures (part headers and fields take a few kilobytes); past it the body is written raw.
constexpr std::uint64_t kMaxKeptBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
// How long a request waits for another to let go of its upload, and how often it looks.
constexpr auto kUploadWait = std::chrono::seconds(3);
constexpr auto kUploadRetry = std::chrono::milliseconds(20);

// An answer on its way out; the serializer refers to the message, so neither moves.
template <class Message>
struct Outgoing {
    explicit Outgoing(Message&& m) : message(std::move(m)), serializer(message) {}
    Message message;
    http::serializer<false, typename Message::body_type> serializer;
};

// Beast 1.74 speaks boost::string_view.
std::string_view View(beast::string_view text) {
    return {text.data(), text.size()};
}

Reply Refusal(int status, std::string reason) {
    Reply reply = Reply::Text(status, reason + "\n");
    reply.reason = std::move(reason);
    return reply;
}

// A line of the head that starts with a blank continues the one before (obs-fold). Two
// parsers may read such a head differently, so it is refused rather than joined.
bool HasFoldedLine(std::string_view head) {
    for (std::size_t i = 0; i + 1 < head.size(); ++i) {
        if (head[i] == '\n' && (head[i + 1] == ' ' || head[i + 1] == '\t')) return true;
    }
    return false;
}

// The Transfer-Encoding lines name exactly one coding, chunked. Any other coding, before
// chunked or instead of it, would leave the body encoded or its end unknown.
bool OnlyChunked(const http::request<http::empty_body>& request) {
    int codings = 0;
    bool chunked = false;
    const auto lines = request.equal_range(http::field::transfer_encoding);
    for (auto line = lines.first; line != lines.second; ++line) {
        const http::opt_token_list list(line->value());
        if (!http::validate_list(list)) return false;
        for (const auto coding : list) {
            ++codings;
            chunked = EqualNoCase(View(coding), "chunked");
        }
    }
    return codings == 1 && chunked;
}

// Where a head ends for Asio's read_until: after the first empty line, CRLF or a bare LF, so
// that a head with bare LF line endings reaches the parser (and its 400) at once instead of
// waiting for a CRLF that never comes.
struct EndOfHead {
    using result_type = void;  // marks a match condition for Asio

    template <class Iterator>
    std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
        for (Iterator at = begin; at != end; ++at) {
            if (*at != '\n') continue;
            Iterator next = at;
            if (++next == end) return {at, false};
            if (*next == '\n') return {++next, true};
            if (*next != '\r') continue;
            if (++next == end) return {at, false};
            if (*next == '\n') return {++next, true};
        }
        return {end, false};
    }
};

}  // namespace

Connection::Connection(tcp::socket socket, const ServiceConfig& config, Endpoints& endpoints,
                       fs::path staging_root)
    : config_(config),
      endpoints_(endpoints),
      staging_root_(std::move(staging_root)),
      stream_(std::move(socket)),
      body_timer_(stream_.get_executor()) {}

Connection::~Connection() = default;

void Connection::Start() {
    beast::error_code error;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(error);
    if (!error) peer_ = client_ = peer.address().to_string();
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Connection::ReadHead, shared_from_this()));
}

void Connection::Stop() {
    if (phase_ == Phase::kHead) Close();
}

void Connection::ReadHead() {
    if (phase_ != Phase::kHead) return;
    head_.emplace();
    // The head is read up to its blank line first and only then handed to the parser, so
    // that its raw bytes can be checked for folded lines, which the parser would join.
    // At most kMaxHeadBytes are held, so a head takes little memory while it arrives.
    head_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // Asio keeps a copy of a dynamic buffer it is given, so the head goes into a string
    // it refers to; what follows the head is moved to buffer_ for the body's parser.
    raw_head_.clear();
    // No body is read with this parser. (Beast 1.74 compares a Content-Length with an unset
    // limit as if it were exceeded, so the limit is the largest value.)
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(config_.read_timeout);
    net::async_read_until(
        stream_, net::dynamic_buffer(raw_head_, kMaxHeadBytes), EndOfHead(),
        [self = shared_from_this()](beast::error_code error, std::size_t head_bytes) {
            self->OnHead(error, head_bytes);
        });
}

void Connection::OnHead(beast::error_code error, std::size_t head_bytes) {
    if (phase_ != Phase::kHead) return;
    // A head cut off by the time-out, the client or the service's stop gets no answer.
    if (error && error != net::error::not_found) return Close();
    if (error) return Send(Refusal(400, "request head too long"));
    const std::string_view raw = std::string_view(raw_head_).substr(0, head_bytes);
    const bool folded = HasFoldedLine(raw);
    const std::size_t parsed = head_->put(net::buffer(raw.data(), raw.size()), error);
    if (!error && (!head_->is_header_done() || parsed != head_bytes)) {
        error = http::error::need_more;
    }
    const std::string_view rest = std::string_view(raw_head_).substr(head_bytes);
    buffer_.commit(
        net::buffer_copy(buffer_.prepare(rest.size()), net::buffer(rest.data(), rest.size())));
    raw_head_ = std::string();
    const auto& request = head_->get();
    method_ = std::string(View(request.method_string()));
    target_ = std::string(View(request.target()));
    // Before any answer, so that a refused head is logged under the forwarded client too.
    if (!config_.trusted_proxies.empty()) {
        std::vector<std::string_view> forwarded;
        const auto lines = request.equal_range("X-Forwarded-For");
        for (auto field = lines.first; field != lines.second; ++field) {
            forwarded.push_back(View(field->value()));
        }
        client_ = ForwardedClient(config_.trusted_proxies, peer_, forwarded);
        secure_ =
            ForwardedOverTls(config_.trusted_proxies, peer_, View(request["X-Forwarded-Proto"]));
    }
    if (folded) return Send(Refusal(400, "folded header line"));
    if (error) {
        if (error == http::error::bad_content_length)
            return Send(Reply::Text(400, "bad Content-Length\n"));
        Reply bad;
        bad.status = 400;
        return Send(std::move(bad));
    }
    if (request.count(http::field::transfer_encoding) > 0 && !OnlyChunked(request)) {
        return Send(Refusal(501, "unsupported transfer coding: only chunked alone is taken"));
    }
    accept_language_ = std::string(View(request[http::field::accept_language]));
    head_only_ = request.method() == http::verb::head;
    accepts_gzip_ = AcceptsGzip(View(request[http::field::accept_encoding]));
    RequestHead& head = route_head_;
    head.method = method_;
    head.target = target_;
    head.content_type = View(request[http::field::content_type]);
    if (const auto length = head_->content_length()) head.content_length = *length;
    head.chunked = head_->chunked();
    head.client = client_;
    head.secure = secure_;
    head.accept_language = accept_language_;
    head.cookie = View(request[http::field::cookie]);
    const auto keys = request.equal_range("Idempotency-Key");
    for (auto field = keys.first; field != keys.second; ++field) {
        head.order_keys.push_back(View(field->value()));
    }
    // A repeated field is joined as a list, which no single value parses as.
    const auto joined = [&request](const char* name, std::optional<std::string>& value) {
        const auto lines = request.equal_range(name);
        for (auto field = lines.first; field != lines.second; ++field) {
            value = value ? *value + ", " + std::string(View(field->value()))
                          : std::string(View(field->value()));
        }
    };
    joined("Upload-Complete", upload_complete_);
    joined("Upload-Offset", upload_offset_);
    joined("Upload-Length", upload_length_);
    if (upload_complete_) head.upload_complete = *upload_complete_;
    if (upload_offset_) head.upload_offset = *upload_offset_;
    if (upload_length_) head.upload_length = *upload_length_;
    Route();
}

void Connection::Route() {
    // An answer made on another thread is sent from this connection's executor.
    start_.answer = [self = shared_from_this()](Reply made) {
        auto shared = std::make_shared<Reply>(std::move(made));
        net::post(self->stream_.get_executor(), [self, shared] { self->Send(std::move(*shared)); });
    };
    // The upload's record holds this while the request holds the upload; it does not keep
    // the connection alive.
    start_.cut = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            net::post(self->stream_.get_executor(), [self] { self->Cut(); });
        }
    };
    std::optional<Reply> reply;
    try {
        reply = endpoints_.Route(route_head_, start_);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "glimmerprints: internal error: %s\n", failure.what());
        reply = Reply::Text(500, "internal error\n");
    }
    start_.answer = nullptr;  // the worker holds its own copy; the connection holds none of itself
    start_.cut = nullptr;
    if (reply) return Send(std::move(*reply));
    switch (start_.kind) {
        case BodyStart::Kind::kLater:
            phase_ = Phase::kWaiting;
            return;
        case BodyStart::Kind::kRetry:
            return RouteLater();
        case BodyStart::Kind::kForm:
            return StartForm();
        case BodyStart::Kind::kAppend:
            return StartAppend();
        case BodyStart::Kind::kOrder:
            return StartBody();
    }
}

void Connection::RouteLater() {
    // The request that holds the upload was told to let go; it does so from its own strand
    // once its current step ends. This one waits on a timer, never on a thread.
    const auto now = std::chrono::steady_clock::now();
    if (route_deadline_ == std::chrono::steady_clock::time_point{}) {
        route_deadline_ = now + kUploadWait;
    }
    if (now >= route_deadline_) {
        Reply busy = Refusal(503, "the upload is busy with another request");
        busy.headers.emplace_back("Retry-After", "1");
        return Send(std::move(busy));
    }
    start_.kind = BodyStart::Kind::kOrder;
    phase_ = Phase::kWaiting;
    body_timer_.expires_after(kUploadRetry);
    body_timer_.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error || self->phase_ != Phase::kWaiting) return;
        self->Route();
    });
}

void Connection::Cut() {
    if (phase_ != Phase::kBody || !start_.upload || !start_.upload->attachment.held()) return;
    cut_ = true;
    stream_.cancel();
}

void Connection::OpenRaw() {
    auto& upload = *start_.upload;
    const fs::path file = endpoints_.uploads()->FileOf(upload.attachment.id());
    raw_ = FileDescriptor(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    // Bytes past the recorded offset were never reported: a request that ended without
    // recording them may have left some.
    if (!raw_.valid() || ::ftruncate(raw_.get(), static_cast<off_t>(upload.offset)) != 0 ||
        ::lseek(raw_.get(), static_cast<off_t>(upload.offset), SEEK_SET) < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    }
    raw_offset_ = raw_written_back_ = raw_dropped_ = upload.offset;
}

bool Connection::AppendRaw(const char* data, std::size_t size) {
    const std::uint64_t room = start_.upload->limit - std::min(raw_offset_, start_.upload->limit);
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    while (size > 0) {
        const ssize_t wrote = ::write(raw_.get(), data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            std::fprintf(stderr, "glimmerprints: cannot append to upload %s: %s\n",
                         LoggedUploadId(start_.upload->attachment.id()).c_str(),
                         std::strerror(errno));
            return false;
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
        raw_offset_ += static_cast<std::uint64_t>(wrote);
    }
    if (raw_offset_ - raw_written_back_ >= kRawStep) {
        // The raw bytes go to disk as they come, and those on disk leave the page cache: a
        // long upload holds no more than two steps of it in memory, and a break has little
        // left to flush before its offset is recorded.
        const fs::path file = endpoints_.uploads()->FileOf(start_.upload->attachment.id());
        try {
            if (raw_written_back_ > raw_dropped_) {
                WaitForWriteBack(raw_.get(), raw_dropped_, raw_written_back_ - raw_dropped_, file);
                ::posix_fadvise(raw_.get(), static_cast<off_t>(raw_dropped_),
                                static_cast<off_t>(raw_written_back_ - raw_dropped_),
                                POSIX_FADV_DONTNEED);
                raw_dropped_ = raw_written_back_;
            }
            StartWriteBack(raw_.get(), raw_written_back_, raw_offset_ - raw_written_back_, file);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "glimmerprints: cannot write upload %s: %s\n",
                         LoggedUploadId(start_.upload->attachment.id()).c_str(), failure.what());
            return false;
        }
        raw_written_back_ = raw_offset_;
    }
    return true;
}

namespace {

// Writes the body so far (`length` bytes) back raw into the upload's file `raw` from what
// `reception` staged; false, said, when it cannot.
bool WriteBodyBack(OrderReception* reception, int raw, std::uint64_t length, const fs::path& file,
                   const std::string& id) {
    try {
        if (!reception || raw < 0) throw std::runtime_error("the body is no longer held");
        reception->WriteBody(raw, length, file.string());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "glimmerprints: cannot write upload %s: %s\n",
                     LoggedUploadId(id).c_str(), failure.what());
        return false;
    }
    return true;
}

// Flushes the upload's file and records `offset` (the offset is reported only once the bytes
// up to it are on disk), then lets the upload go; false, said, when it cannot.
bool RecordKept(Uploads& uploads, Uploads::Attachment& attachment, FileDescriptor& raw,
                std::uint64_t offset, std::optional<std::uint64_t> length) {
    bool recorded = true;
    try {
        if (raw.valid()) FlushFile(raw.get(), uploads.FileOf(attachment.id()));
        FlushFolder(uploads.folder());
        uploads.Record(attachment, offset, length);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "glimmerprints: upload %s stays at its last recorded offset: %s\n",
                     LoggedUploadId(attachment.id()).c_str(), failure.what());
        recorded = false;
    }
    raw = FileDescriptor();
    attachment.Release();
    return recorded;
}

}  // namespace

bool Connection::WriteRawFromReception() {
    const std::string& id = start_.upload->attachment.id();
    return WriteBodyBack(reception_.get(), raw_.get(), raw_offset_,
                         endpoints_.uploads()->FileOf(id), id);
}

bool Connection::KeepPartial() {
    if (!start_.upload || !start_.upload->attachment.held()) return false;
    auto& upload = *start_.upload;
    Uploads& uploads = *endpoints_.uploads();
    if (std::exchange(from_reception_, false)) {
        // The body so far is written back from its staged pictures and flushed on the
        // uploads' own thread: for a large body that takes seconds, and this thread serves
        // other connections. The upload stays held until its offset is recorded, so a
        // request for it waits meanwhile. The reception goes before its staging folder.
        struct Kept {
            std::unique_ptr<StagingFolder> staging;
            std::unique_ptr<OrderReception> reception;
            FileDescriptor raw;
            Uploads::Attachment attachment;
            std::uint64_t offset = 0;
            std::optional<std::uint64_t> length;
        };
        auto kept =
            std::make_shared<Kept>(Kept{std::move(staging_), std::move(reception_), std::move(raw_),
                                        std::move(upload.attachment), raw_offset_, upload.length});
        const auto keep = [kept, &uploads] {
            const std::string id = kept->attachment.id();
            if (!WriteBodyBack(kept->reception.get(), kept->raw.get(), kept->offset,
                               uploads.FileOf(id), id)) {
                std::fprintf(stderr, "glimmerprints: upload %s stays at its last recorded offset\n",
                             LoggedUploadId(id).c_str());
                kept->raw = FileDescriptor();
                kept->attachment.Release();
                return false;
            }
            return RecordKept(uploads, kept->attachment, kept->raw, kept->offset, kept->length);
        };
        // With too many waiting already, this thread keeps it: what broken bodies hold stays
        // bounded by the connections, as before.
        return uploads.Later([keep] { keep(); }) || keep();
    }
    return RecordKept(uploads, upload.attachment, raw_, raw_offset_, upload.length);
}

void Connection::SettleUpload(const Reply& reply, std::int64_t order_id) {
    if (!start_.upload || !start_.upload->attachment.held()) return;
    auto& upload = *start_.upload;
    Uploads& uploads = *endpoints_.uploads();
    if (reply.status == 200) {
        try {
            uploads.Complete(upload.attachment, order_id, raw_offset_);
            // Nothing of a body written back only on a break was written: its empty file
            // goes now. A raw one goes once the answer is on its way.
            if (std::exchange(from_reception_, false)) {
                uploads.RemoveFile(upload.attachment.id());
            } else {
                remove_after_ = upload.attachment.id();
            }
        } catch (const std::exception& failure) {
            // The order is stored; only its answer cannot be asked again.
            std::fprintf(stderr, "glimmerprints: upload %s not marked complete: %s\n",
                         LoggedUploadId(upload.attachment.id()).c_str(), failure.what());
        }
        raw_ = FileDescriptor();
        upload.attachment.Release();
    } else if (reply.status == 503 || reply.status == 507) {
        KeepPartial();
    } else {
        raw_ = FileDescriptor();
        uploads.Remove(upload.attachment);
    }
}

void Connection::StartBody() {
    const bool expects_continue =
        EqualNoCase(View(head_->get()[http::field::expect]), "100-continue");
    // A body that is not the whole upload is kept raw only; the PATCH that completes the
    // upload takes the order from its file.
    const bool take_order = !start_.upload || start_.upload->complete;
    try {
        if (take_order) {
            staging_ = std::make_unique<StagingFolder>(staging_root_);
            reception_ = endpoints_.ReceiveOrder(staging_->path(),
                                                 View(head_->get()[http::field::content_type]));
            // Its pictures are written once, to the staging folder; the raw body is written
            // back from there only when it breaks off.
            if (start_.upload) {
                reception_->KeepRawBody();
                from_reception_ = true;
            }
        }
        if (start_.upload) OpenRaw();
        body_.emplace(std::move(*head_));
    } catch (const std::exception& failure) {
        return Send(Endpoints::OrderNotStored(failure.what()));
    }
    head_.reset();
    body_->body_limit(config_.max_body);
    EnterBody();
    auto next = body_->is_done() ? &Connection::FinishOrder : &Connection::ReadBody;
    if (start_.upload) {
        // Before any byte of the body: where to resume, should the connection break.
        const auto& upload = *start_.upload;
        interim_ =
            "HTTP/1.1 104 Upload Resumption Supported\r\nLocation: " + std::string(kUploadsPath) +
            upload.attachment.id() +
            "\r\nUpload-Limit: max-size=" + std::to_string(config_.max_body) +
            ", expires=" + std::to_string(upload.expires.count()) + "\r\n\r\n";
        return ContinueThen(next, expects_continue);
    }
    if (body_->is_done()) return FinishOrder();  // Content-Length: 0
    if (!expects_continue) return ReadBody();
    ContinueThen(&Connection::ReadBody);
}

void Connection::EnterBody() {
    // Beast reads no more than the buffer's free capacity (at least 512 bytes) at a time, and
    // the head left it small: without room, a body would come in 512-byte reads.
    buffer_.max_size(kBodyPiece);
    buffer_.reserve(kBodyPiece);
    piece_.resize(kBodyPiece);
    phase_ = Phase::kBody;
    body_watched_ = false;
    stream_.expires_never();
}

void Connection::StartAppend() {
    const bool expects_continue =
        EqualNoCase(View(head_->get()[http::field::expect]), "100-continue");
    try {
        OpenRaw();
        body_.emplace(std::move(*head_));
    } catch (const std::exception& failure) {
        return Send(Endpoints::OrderNotStored(failure.what()));
    }
    head_.reset();
    // Past the upload's length, or --max-body, the parser stops: 413.
    body_->body_limit(start_.upload->limit - start_.upload->offset);
    EnterBody();
    if (body_->is_done()) return FinishAppend();
    if (!expects_continue) return ReadBody();
    ContinueThen(&Connection::ReadBody);
}

void Connection::FinishAppend() {
    auto& upload = *start_.upload;
    if (!upload.complete) {
        // An offset not on disk is never reported: the client asks again (HEAD) later.
        if (!KeepPartial())
            return Send(Endpoints::OrderNotStored("the upload's offset was not kept"));
        Reply reply;
        reply.status = 204;
        reply.headers.emplace_back("Upload-Offset", std::to_string(raw_offset_));
        reply.headers.emplace_back("Cache-Control", "no-store");
        return Send(std::move(reply));
    }
    if (upload.length && raw_offset_ != *upload.length) {
        return Send(Refusal(400,
                            "Upload-Complete: ?1 with a body that ends before the "
                            "upload's length"));
    }
    upload.length = raw_offset_;
    // The whole body from the file, through the same intake as an order's POST. The raw file
    // stays open: should the order not be taken now, the part is kept, and flushed before
    // its offset is recorded.
    upload_path_ = endpoints_.uploads()->FileOf(upload.attachment.id());
    try {
        staging_ = std::make_unique<StagingFolder>(staging_root_);
        reception_ = endpoints_.ReceiveOrder(staging_->path(), upload.content_type);
        upload_file_ = FileDescriptor(::open(upload_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!upload_file_.valid()) {
            const int error = errno;
            throw std::system_error(error, std::generic_category(),
                                    "cannot read " + upload_path_.string());
        }
    } catch (const std::exception& failure) {
        return EndUploadIntake(Endpoints::OrderNotStored(failure.what()));
    }
    phase_ = Phase::kWaiting;
    TakeUploadedBody();
}

void Connection::TakeUploadedBody() {
    // A slice at a time, the next posted behind whatever else waits for this thread: the
    // intake of a large upload does not hold an io thread, and every connection it would
    // serve meanwhile, for seconds.
    constexpr std::uint64_t kSlice = 1024 * 1024;
    std::optional<Reply> reply;
    try {
        bool ended = false;
        reply = reception_->FeedFromFile(upload_file_.get(), upload_path_, kSlice, &upload_digest_,
                                         ended);
        if (!reply && ended) {
            reply = reception_->Finish(Hex(upload_digest_.Finish()), start_.upload->key);
        }
    } catch (const std::exception& failure) {
        reply = Endpoints::OrderNotStored(failure.what());
    }
    if (!reply) {
        return net::post(stream_.get_executor(),
                         [self = shared_from_this()] { self->TakeUploadedBody(); });
    }
    EndUploadIntake(std::move(*reply));
}

void Connection::EndUploadIntake(Reply reply) {
    const std::int64_t order_id = reception_ ? reception_->order_id() : 0;
    upload_file_ = FileDescriptor();
    reception_.reset();
    staging_.reset();
    SettleUpload(reply, order_id);
    Send(std::move(reply));
}

void Connection::ContinueThen(void (Connection::*next)(), bool expects_continue) {
    // A client that waits for leave to send its body (curl does for large ones) gets it.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (expects_continue) interim_ += kContinue;
    stream_.expires_after(config_.write_timeout);
    net::async_write(stream_, net::buffer(interim_),
                     [self = shared_from_this(), next](beast::error_code error, std::size_t) {
                         if (error) return self->Close();
                         self->stream_.expires_never();
                         ((*self).*next)();
                     });
}

void Connection::ArmReadTimer() {
    // The time-out cancels the read rather than closing the socket (as the stream's own
    // time-out would), so that the client still gets its 400.
    const std::uint64_t number = ++read_number_;
    body_timer_.expires_after(config_.read_timeout);
    body_timer_.async_wait([self = shared_from_this(), number](beast::error_code error) {
        if (!error && number == self->read_number_ && self->phase_ == Phase::kBody) {
            self->stream_.cancel();
        }
    });
}

void Connection::ReadBody() {
    auto& body = body_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    const auto now = BodyRate::Clock::now();
    if (!rate_) rate_.emplace(config_.min_body_rate, config_.body_rate_window, now);
    // Each read waits at most --read-timeout, and the body as a whole must keep up the
    // minimum rate. Either cancels the read rather than closing the socket (as the stream's
    // own time-out would), so that the client still gets its answer. One watch runs through
    // the whole body and reads the deadline as each read moves it: a timer set and cancelled
    // for every read cost the io threads more than the read itself.
    read_deadline_ = now + config_.read_timeout;
    if (!body_watched_) {
        body_watched_ = true;
        WatchBody(++read_number_);
    }
    http::async_read_some(
        stream_, buffer_, *body_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnBody(error); });
}

void Connection::WatchBody(std::uint64_t number) {
    // A trickle completes a read now and then, so the rate is checked between reads as well.
    const auto tick = std::clamp<std::chrono::milliseconds>(
        config_.body_rate_window / 8, std::chrono::milliseconds(100), std::chrono::seconds(1));
    body_timer_.expires_at(std::min(read_deadline_, BodyRate::Clock::now() + tick));
    body_timer_.async_wait([self = shared_from_this(), number](beast::error_code error) {
        if (error || number != self->read_number_ || self->phase_ != Phase::kBody) return;
        const auto now = BodyRate::Clock::now();
        if (now < self->read_deadline_ && !self->rate_->TooSlow(now)) {
            return self->WatchBody(number);
        }
        self->too_slow_ = now < self->read_deadline_;
        self->stream_.cancel();
    });
}

void Connection::OnBody(beast::error_code error) {
    const std::size_t got = piece_.size() - body_->get().body().size;
    body_digest_.Update(piece_.data(), got);
    if (got > 0) {
        if (start_.upload && !from_reception_ && !AppendRaw(piece_.data(), got)) {
            return Send(Refusal(500, "the upload could not be stored"));
        }
        if (reception_) {
            if (auto refusal = reception_->Feed(std::string_view(piece_.data(), got))) {
                // The order can never be taken: its upload goes with it.
                SettleUpload(*refusal, 0);
                return Send(std::move(*refusal));
            }
        }
        if (from_reception_) {
            const std::uint64_t limit = start_.upload->limit;
            raw_offset_ += std::min<std::uint64_t>(got, limit - std::min(raw_offset_, limit));
            if (reception_->kept_bytes() > kMaxKeptBytes) {
                // A body with more than parts in it (an epilogue, say): from here on raw.
                from_reception_ = false;
                if (!WriteRawFromReception()) {
                    return Send(Refusal(500, "the upload could not be stored"));
                }
                reception_->StopKeeping();
            }
        }
    }
    // Cut for another request on the upload: kept as it is, no answer.
    if (cut_) {
        if (config_.log) {
            std::fprintf(stderr, "glimmerprints: upload %s cut for a newer request at byte %llu\n",
                         LoggedUploadId(start_.upload->attachment.id()).c_str(),
                         static_cast<unsigned long long>(raw_offset_));
        }
        return Close();
    }
    const auto now = BodyRate::Clock::now();
    rate_->Add(now, got);
    if (too_slow_) return Send(BodyTooSlow());
    if (error == http::error::need_buffer) error = {};
    if (error == http::error::body_limit) {
        Reply too_large = endpoints_.BodyTooLarge();
        if (start_.upload && start_.upload->length) {
            too_large = Refusal(413, "body past the upload's length");
        }
        // An order's body past --max-body can never be taken; a PATCH's bytes up to the
        // limit stay.
        if (reception_) SettleUpload(too_large, 0);
        return Send(std::move(too_large));
    }
    if (error) return Send(Endpoints::IncompleteBody());
    if (body_->is_done()) {
        if (start_.kind == BodyStart::Kind::kAppend) return FinishAppend();
        return FinishOrder();
    }
    if (rate_->TooSlow(now)) return Send(BodyTooSlow());
    ReadBody();
}

Reply Connection::BodyTooSlow() const {
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(config_.body_rate_window);
    return Refusal(408, "body too slow: under " + std::to_string(config_.min_body_rate) +
                            " bytes/s over the last " + std::to_string(window.count()) + " s");
}

void Connection::FinishOrder() {
    if (!reception_) {
        // Upload-Complete: ?0: the body so far is kept for the PATCHes that follow.
        KeepPartial();
        Reply reply;
        reply.status = 201;
        reply.headers.emplace_back("Location",
                                   std::string(kUploadsPath) + start_.upload->attachment.id());
        reply.headers.emplace_back("Upload-Offset", std::to_string(raw_offset_));
        reply.headers.emplace_back("Cache-Control", "no-store");
        return Send(std::move(reply));
    }
    Reply reply = reception_->Finish(Hex(body_digest_.Finish()), start_.key);
    // Before the staging folder goes: a body kept for another try is written from it.
    SettleUpload(reply, reception_->order_id());
    reception_.reset();
    staging_.reset();
    Send(std::move(reply));
}

void Connection::StartForm() {
    const bool expects_continue =
        EqualNoCase(View(head_->get()[http::field::expect]), "100-continue");
    form_.emplace(std::move(*head_));
    head_.reset();
    form_->body_limit(kMaxFormBytes);
    phase_ = Phase::kBody;
    stream_.expires_never();
    if (form_->is_done()) return OnForm({});  // Content-Length: 0
    if (!expects_continue) return ReadForm();
    ContinueThen(&Connection::ReadForm);
}

void Connection::ReadForm() {
    // The whole form within one --read-timeout: it is small.
    ArmReadTimer();
    http::async_read(
        stream_, buffer_, *form_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnForm(error); });
}

void Connection::OnForm(beast::error_code error) {
    ++read_number_;
    body_timer_.cancel();
    if (error) return Send(Endpoints::IncompleteBody());
    RequestHead head;
    head.method = method_;
    head.target = target_;
    head.client = client_;
    head.secure = secure_;
    head.accept_language = accept_language_;
    Reply reply;
    try {
        reply = endpoints_.TakeForm(head, form_->get().body());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "glimmerprints: internal error: %s\n", failure.what());
        reply = Reply::Text(500, "internal error\n");
    }
    Send(std::move(reply));
}

void Connection::Send(Reply reply) {
    phase_ = Phase::kAnswer;
    body_timer_.cancel();
    // A body that ended before it was whole, or refused past what arrived: kept to resume,
    // from the staging folder for an order's body.
    KeepPartial();
    reception_.reset();
    staging_.reset();
    // The order is stored or refused: another request with its key finds it in the store.
    start_.claim.Release();
    if (config_.log) {
        WriteLogLine(RequestLogLine(std::chrono::system_clock::now(), client_, method_, target_,
                                    reply.status, reply.reason));
    }
    if (reply.file.valid()) return SendFile(std::move(reply));
    SendText(std::move(reply));
    if (!remove_after_.empty()) {
        // The file of a completed upload goes after its answer is on its way: a large one
        // takes a while to remove.
        net::post(stream_.get_executor(),
                  [self = shared_from_this(), id = std::move(remove_after_)] {
                      self->endpoints_.uploads()->RemoveFile(id);
                  });
    }
}

void Connection::SendText(Reply reply) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    if (!reply.content_type.empty()) {
        response.set(http::field::content_type, reply.content_type);
        if (accepts_gzip_ && reply.content_type.rfind("text/", 0) == 0) {
            try {
                reply.text = Gzip(reply.text);
                response.set(http::field::content_encoding, "gzip");
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "glimmerprints: answer sent uncompressed: %s\n",
                             failure.what());
            }
        }
    }
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.text);
    response.keep_alive(false);
    response.prepare_payload();
    if (head_only_) return Write(http::response<http::empty_body>(std::move(response.base())));
    Write(std::move(response));
}

void Connection::SendFile(Reply reply) {
    http::response<http::file_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    beast::file file;
    file.native_handle(reply.file.release());
    beast::error_code error;
    response.body().reset(std::move(file), error);
    if (error) {
        std::fprintf(stderr, "glimmerprints: cannot send a picture: %s\n", error.message().c_str());
        return SendText(Reply::Text(500, "internal error\n"));
    }
    response.keep_alive(false);
    response.prepare_payload();
    if (head_only_) return Write(http::response<http::empty_body>(std::move(response.base())));
    Write(std::move(response));
}

template <class Body>
void Connection::Write(http::response<Body>&& message) {
    WriteSome(std::make_shared<Outgoing<http::response<Body>>>(std::move(message)));
}

template <class Out>
void Connection::WriteSome(std::shared_ptr<Out> outgoing) {
    stream_.expires_after(config_.write_timeout);
    http::async_write_some(
        stream_, outgoing->serializer,
        [self = shared_from_this(), outgoing](beast::error_code error, std::size_t) {
            if (error) return self->Close();
            if (outgoing->serializer.is_done()) return self->Linger();
            self->WriteSome(outgoing);
        });
}

void Connection::Linger() {
    phase_ = Phase::kLinger;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain_.resize(4096);
    Drain();
}

void Connection::Drain() {
    stream_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this()](beast::error_code error, std::size_t got) {
                                self->drained_ += got;
                                if (error || self->drained_ >= kLingerBytes) return self->Close();
                                self->Drain();
                            });
}

void Connection::Close() {
    phase_ = Phase::kClosed;
    KeepPartial();
    start_.claim.Release();
    body_timer_.cancel();
    stream_.close();
}

}  // namespace glimmer
