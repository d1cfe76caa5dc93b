#include "Connection.h"

#include <algorithm>
#include <boost/asio/read_until.hpp>
#include <boost/beast/http/file_body.hpp>
#include <cctype>
#include <cstdio>
#include <limits>
#include <utility>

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
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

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
    RequestHead head;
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
    // An answer made on another thread is sent from this connection's executor.
    start_.answer = [self = shared_from_this()](Reply made) {
        auto shared = std::make_shared<Reply>(std::move(made));
        net::post(self->stream_.get_executor(), [self, shared] { self->Send(std::move(*shared)); });
    };
    std::optional<Reply> reply;
    try {
        reply = endpoints_.Route(head, start_);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "glimmerprints: internal error: %s\n", failure.what());
        reply = Reply::Text(500, "internal error\n");
    }
    start_.answer = nullptr;  // the worker holds its own copy; the connection holds none of itself
    if (reply) return Send(std::move(*reply));
    if (start_.kind == BodyStart::Kind::kLater) {
        phase_ = Phase::kWaiting;
        return;
    }
    if (start_.kind == BodyStart::Kind::kForm) return StartForm();
    StartBody();
}

void Connection::StartBody() {
    const bool expects_continue =
        EqualNoCase(View(head_->get()[http::field::expect]), "100-continue");
    try {
        staging_ = std::make_unique<StagingFolder>(staging_root_);
        reception_ = endpoints_.ReceiveOrder(staging_->path(),
                                             View(head_->get()[http::field::content_type]));
        body_.emplace(std::move(*head_));
    } catch (const std::exception& failure) {
        return Send(Endpoints::OrderNotStored(failure.what()));
    }
    head_.reset();
    body_->body_limit(config_.max_body);
    // Beast reads no more than the buffer's free capacity (at least 512 bytes) at a time, and
    // the head left it small: without room, a body would come in 512-byte reads.
    buffer_.max_size(kBodyPiece);
    buffer_.reserve(kBodyPiece);
    piece_.resize(kBodyPiece);
    phase_ = Phase::kBody;
    stream_.expires_never();
    if (body_->is_done()) return FinishOrder();  // Content-Length: 0
    if (!expects_continue) return ReadBody();
    ContinueThen(&Connection::ReadBody);
}

void Connection::ContinueThen(void (Connection::*next)()) {
    // A client that waits for leave to send its body (curl does for large ones) gets it.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(config_.write_timeout);
    net::async_write(stream_, net::buffer(kContinue),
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
    // own time-out would), so that the client still gets its answer.
    read_deadline_ = now + config_.read_timeout;
    WatchBody(++read_number_);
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
    ++read_number_;
    body_timer_.cancel();
    const std::size_t got = piece_.size() - body_->get().body().size;
    body_digest_.Update(piece_.data(), got);
    if (got > 0) {
        if (auto refusal = reception_->Feed(std::string_view(piece_.data(), got))) {
            return Send(std::move(*refusal));
        }
    }
    const auto now = BodyRate::Clock::now();
    rate_->Add(now, got);
    if (too_slow_) return Send(BodyTooSlow());
    if (error == http::error::need_buffer) error = {};
    if (error == http::error::body_limit) return Send(endpoints_.BodyTooLarge());
    if (error) return Send(Endpoints::IncompleteBody());
    if (body_->is_done()) return FinishOrder();
    if (rate_->TooSlow(now)) return Send(BodyTooSlow());
    ReadBody();
}

Reply Connection::BodyTooSlow() const {
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(config_.body_rate_window);
    return Refusal(408, "body too slow: under " + std::to_string(config_.min_body_rate) +
                            " bytes/s over the last " + std::to_string(window.count()) + " s");
}

void Connection::FinishOrder() {
    Reply reply = reception_->Finish(Hex(body_digest_.Finish()), start_.key);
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
    start_.claim.Release();
    body_timer_.cancel();
    stream_.close();
}

}  // namespace glimmer
