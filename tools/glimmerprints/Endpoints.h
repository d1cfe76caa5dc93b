#pragma once
// What the service answers, apart from the HTTP plumbing:
//   POST /pvp.php                                     takes an order, answers its password
//   GET  /glimmerprints.php?username=..&password=..   the account page
//   GET  /picture?username=..&password=..&id=..       one picture of that account
//   GET  /thumbnail?username=..&password=..&id=..     its thumbnail, or a placeholder
//   GET  /                                            the sign-in page
//   POST /orders-link                                 mails a one-time link to all orders
//   GET  /orders?token=..                             the page that link opens
//   GET  /favicon.svg, /favicon.ico                   the service's icon
//   HEAD, PATCH, DELETE /uploads/<id>                 a resumable upload (see Uploads.h)
// The pages set a session cookie that opens their pictures and thumbnails by id alone (see
// Sessions.h); old addresses with credentials keep working.
// HEAD is answered as GET, except that a HEAD of /orders leaves the token unused. The two
// routes of the mailed link exist only with a Mailer. Any other request gets 404, and its
// body is never read. Safe to call from several threads at once.
//
// A client address with too many wrong credentials (403) or unknown links (410) in a while
// gets 429 with Retry-After for every request with credentials or a link until they age out.
// An unknown or malformed upload id (404) counts as a wrong credential, and a client with
// too many gets 429 for /uploads/ too.
// Requests for a link are limited per client address and per e-mail address.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Config.h"
#include "Mailer.h"
#include "MultipartReader.h"
#include "OrderIntake.h"
#include "OrderKey.h"
#include "OrderStore.h"
#include "RateLimiter.h"
#include "Reply.h"
#include "Sessions.h"
#include "Sha256.h"
#include "ThumbnailQueue.h"
#include "Uploads.h"

namespace glimmer {

// Thumbnail requests that may wait for a worker at once (see ThumbnailQueue); more get 503.
// Each holds one of the service's threads while it waits, so the service runs this many
// threads beyond --threads (see Service::Run).
inline constexpr std::size_t kMaxThumbnailRequests = 64;

// What routing needs of a request: its head.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::string_view content_type;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    std::string_view client;                   // the client's address
    bool secure = false;                       // came over TLS (to a trusted proxy)
    std::string_view accept_language;          // the Accept-Language value
    std::string_view cookie;                   // the Cookie value
    std::vector<std::string_view> order_keys;  // the values of every Idempotency-Key field
    // Upload-Complete, Upload-Offset and Upload-Length (repeated lines joined by ", ").
    std::optional<std::string_view> upload_complete;
    std::optional<std::string_view> upload_offset;
    std::optional<std::string_view> upload_length;
};

// The Retry-After of a resumable upload refused for the budget or the number of uploads.
inline constexpr std::chrono::seconds kUploadRetryAfter{60};

// The largest form body (POST /orders-link) read into memory.
inline constexpr std::uint64_t kMaxFormBytes = 1024;

// What Route decided for a request whose body is to be read. An order carries its key (empty:
// none) and the claim that marks the key in progress until the answer from its head to its
// body; a form's body is small and read into memory.
struct BodyStart {
    enum class Kind {
        kOrder,   // through an OrderReception (see ReceiveOrder)
        kForm,    // into memory (at most kMaxFormBytes), then TakeForm
        kLater,   // no body: the answer is made on another thread and comes through `answer`
        kAppend,  // a PATCH: appended to the upload's file, then taken as an order if complete
        kRetry,   // the upload is held by another request, told to let go: route again soon
    };
    Kind kind = Kind::kOrder;
    std::string key;
    OrderKeys::Claim claim;
    // Set by the connection before routing: takes an answer made on another thread (a new
    // thumbnail) and sends it from the connection's own executor.
    std::function<void(Reply)> answer;
    // Set by the connection before routing: cuts its request when another request wants the
    // upload it holds. Runs on any thread.
    std::function<void()> cut;
    // A resumable upload: made by the order's POST (the interim answer names it), or
    // appended to by a PATCH. Its body goes to its file from `offset` up to `limit`.
    struct Upload {
        Uploads::Attachment attachment;
        std::uint64_t offset = 0;
        std::uint64_t limit = 0;
        std::optional<std::uint64_t> length;
        bool complete = false;  // Upload-Complete: ?1
        std::string content_type;
        std::string key;
        std::chrono::seconds expires{0};  // lifetime left
    };
    std::optional<Upload> upload;
};

class Endpoints;

// One order's body taken apart while it arrives, in pieces of any size, from a socket or from
// a file: each part is checked and each picture written to its own file as its bytes come,
// so the body is neither staged whole nor read twice. A body found wrong (400 malformed, 413
// too many parts, 500 a picture that cannot be written or flushed) is refused as soon as that
// is known. Made by Endpoints::ReceiveOrder; used by one thread at a time.
class OrderReception {
public:
    OrderReception(const OrderReception&) = delete;
    OrderReception& operator=(const OrderReception&) = delete;

    // The next piece of the body: nullopt while the body is taken, or its refusal. After a
    // refusal, or Finish, every call answers a refusal.
    std::optional<Reply> Feed(std::string_view piece);
    // The whole body from the file `body_file`, fed in pieces, as Feed; 500 when the file
    // cannot be read.
    // `digest`, when given, takes the same bytes.
    std::optional<Reply> FeedFile(const std::filesystem::path& body_file, Sha256* digest = nullptr);
    // The same from the open file `fd` (named `name`), from where it stands, up to `most`
    // bytes or its end (`ended`): a large body is taken a slice at a time.
    std::optional<Reply> FeedFromFile(int fd, const std::filesystem::path& name, std::uint64_t most,
                                      Sha256* digest, bool& ended);

    // After the last piece: the order stored, answered with its password. `body_sha256` is
    // the hex digest of the whole body, `order_key` its Idempotency-Key (empty: none). The
    // same key with the same body within the resend window gets that order's password, and
    // nothing is added; the same key with another body gets 422.
    Reply Finish(std::string_view body_sha256, std::string_view order_key = {});
    // The order that Finish stored or found again; 0 when it refused.
    std::int64_t order_id() const { return order_id_; }

    // From the next piece on, the body can be written back raw (WriteBody) from what the
    // reception has anyway: the pictures' contents from their staged files, and every other
    // byte (delimiters, part headers, fields, bytes the reader holds), kept in memory. Call
    // before the first piece.
    void KeepRawBody() { keep_raw_ = true; }
    // The bytes kept in memory; past a bound the caller takes the body raw itself.
    std::uint64_t kept_bytes() const { return kept_bytes_; }
    // Keeps nothing more in memory; WriteBody can no longer be called.
    void StopKeeping();
    // Writes the first `length` bytes of the body as they arrived to `fd` from its current
    // position, while the staging folder still holds the pictures. Throws std::runtime_error
    // naming `name` (the file written) on a failure.
    void WriteBody(int fd, std::uint64_t length, const std::string& name);

private:
    // The refusal of a body whose file cannot be read (`error`: the errno).
    static Reply CannotRead(const std::filesystem::path& file, int error);
    // Where a picture's content lies in the body, and the file that holds it.
    struct ContentRange {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        std::filesystem::path file;
    };
    // Raw bytes that are no picture's content, from body position `start`.
    struct KeptBytes {
        std::uint64_t start = 0;
        std::string bytes;
    };
    // After a piece at body position `at` was taken: keeps its bytes outside the pictures.
    void KeepPiece(std::uint64_t at, std::string_view piece);

    friend class Endpoints;
    OrderReception(Endpoints& endpoints, std::filesystem::path pictures_dir,
                   std::string_view content_type);
    std::optional<Reply> Refused(Reply refusal);
    // The refusal of a body that the reader or the intake stopped.
    Reply StopReason() const;

    Endpoints& endpoints_;
    OrderIntake intake_;
    std::optional<MultipartReader> reader_;  // none: the content type names no boundary
    bool done_ = false;                      // refused, or finished
    std::int64_t order_id_ = 0;

    bool keep_raw_ = false;
    std::uint64_t fed_ = 0;  // body bytes fed
    std::vector<ContentRange> contents_;
    std::vector<KeptBytes> kept_;  // in body order, apart from contents_
    std::uint64_t kept_bytes_ = 0;
};

class Endpoints {
public:
    // `mailer` sends the one-time links; null: none are offered. `uploads` keeps resumable
    // uploads; null: Upload-Complete is not looked at and /uploads/ is unknown.
    Endpoints(const ServiceConfig& config, OrderStore& store, Mailer* mailer = nullptr,
              Uploads* uploads = nullptr);

    // The answer to a request whose head has arrived, or nullopt for a request whose body is
    // to be read first, as `start.kind` says: an order's through its reception (see
    // ReceiveOrder), with its key and the claim on it in `start`, which the caller keeps until
    // the answer is sent; a form's into memory (see TakeForm). Refuses before the body is read
    // an order that announces a body over --max-body, one with a malformed or repeated
    // Idempotency-Key (400) and one whose key another request holds (409); a form that is not
    // application/x-www-form-urlencoded (415), has no Content-Length (411) or a larger one
    // than kMaxFormBytes (413). An order with Upload-Complete makes its upload first
    // (`start.upload`; 503 past the uploads' budget). Of /uploads/<id>, HEAD and DELETE are
    // answered here, a PATCH is checked (400, 409, 413, 415) and its body is to be appended
    // (kAppend); an upload that another request holds is to be routed again soon (kRetry).
    std::optional<Reply> Route(const RequestHead& head, BodyStart& start);

    // The form whose body has arrived whole: a request for a one-time link to every order of
    // the address in its field `email`.
    Reply TakeForm(const RequestHead& head, std::string_view body);

    // The reception of an order whose body is about to arrive (see OrderReception): its
    // pictures are staged under `staging_dir` and moved into the store when the order is
    // valid; `content_type` is that of the request.
    std::unique_ptr<OrderReception> ReceiveOrder(const std::filesystem::path& staging_dir,
                                                 std::string_view content_type);

    // The answer to GET or HEAD /thumbnail without waiting for a worker: the answer now (the
    // kept thumbnail or the placeholder of a known failure, a refusal, or 503 when too many
    // wait), or nullopt when a worker makes the thumbnail; `later` then runs once, on the
    // worker's thread, with the answer. Route hands its connection's `BodyStart::answer` here,
    // so no thread that serves connections waits for a thumbnail.
    std::optional<Reply> ThumbnailLater(const RequestHead& head, std::function<void(Reply)> later);

    Uploads* uploads() const { return uploads_; }

    // 413 for a body that passes --max-body while it arrives.
    Reply BodyTooLarge() const;
    // 400 for an order body that ended or stalled before it was whole.
    static Reply IncompleteBody();
    // 500 for an order that could not be stored; `error` goes to stderr.
    static Reply OrderNotStored(const std::string& error);

private:
    friend class OrderReception;

    std::optional<Reply> StartOrder(const RequestHead& head, BodyStart& start);
    std::optional<Reply> StartForm(const RequestHead& head, BodyStart& start);
    // The resumable upload of an order whose head carries Upload-Complete.
    std::optional<Reply> StartUpload(const RequestHead& head, BodyStart& start,
                                     std::optional<std::uint64_t> length, bool complete,
                                     std::string key);
    std::optional<Reply> UploadRequest(const RequestHead& head, BodyStart& start);
    // The order's answer again for a completed upload.
    Reply OrderAnswerAgain(std::int64_t order_id);
    std::optional<Reply> StartAppend(const RequestHead& head, BodyStart& start, UploadState state,
                                     Uploads::Attachment attachment);
    Reply AccountPage(const RequestHead& head);
    Reply Picture(const RequestHead& head);
    // The thumbnail now, or nullopt with `start.kind` kLater when a worker makes it and hands
    // the answer to `start.answer`.
    std::optional<Reply> Thumbnail(const RequestHead& head, BodyStart& start);
    Reply SignIn(const RequestHead& head) const;
    static Reply Favicon();
    // A refusal of a page (403 or 429) as a page in the request's language: for 403 the
    // sign-in form again.
    Reply PageRefusal(const RequestHead& head, const Reply& refusal) const;
    // Opens a session for `grant` (or adds it to the request's) and sets its cookie.
    void SetSession(const RequestHead& head, const Grant& grant, Reply& reply);
    // What opens a picture: the query's credentials when it has any, else the session of the
    // cookie; empty with the refusal (403, or 429 after too many) in `refusal`.
    std::vector<Grant> PictureGrants(const RequestHead& head, Reply& refusal);
    Reply AllOrders(const RequestHead& head);
    // 429 for a client with too many wrong credentials or unknown links.
    Reply TooManyFailures(const std::string& client);
    // The file of the picture that the query's id names when the query's credentials open
    // its order; otherwise nullopt with the refusal in `refusal`.
    std::optional<std::filesystem::path> OwnedPicture(const RequestHead& head, Reply& refusal);
    // What the query's credentials open; otherwise nullopt with the refusal (403, or 429 for
    // a client with too many wrong ones) in `refusal`.
    std::optional<Grant> Authenticate(const RequestHead& head, Reply& refusal);

    const ServiceConfig& config_;
    OrderStore& store_;
    Mailer* mailer_;
    Uploads* uploads_;
    OrderKeys order_keys_;
    RateLimiter failed_logins_;
    RateLimiter link_clients_;    // requests for a link, by client address
    RateLimiter link_addresses_;  // requests for a link, by e-mail address in lower case
    Sessions sessions_;
    ThumbnailQueue thumbnails_;  // last: its workers stop before the rest goes
};

}  // namespace glimmer
