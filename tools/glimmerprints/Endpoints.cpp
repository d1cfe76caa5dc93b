/*
 * Answers the service's HTTP requests: orders posted as multipart bodies (whole or as resumable
 * uploads), the account and all-orders pages, pictures and their thumbnails, the form that mails
 * an orders link, and the favicon. Route sees only the request head. It either answers at once or
 * fills BodyStart (kind, key claim, upload) and returns nothing, so that a body is read next. An
 * order's body goes through an OrderReception made by ReceiveOrder: Feed passes it through a
 * multipart reader into an OrderIntake, and Finish stores the order. failed_logins_ is shared by
 * every check of a secret, so wrong passwords, wrong upload ids and wrong link tokens all count
 * against the same client.
 */
#include "Endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "AccountPage.h"
#include "FileDescriptor.h"
#include "FormBody.h"
#include "HeaderText.h"
#include "Hex.h"
#include "LinkTokens.h"
#include "MultipartFile.h"
#include "OrderIntake.h"
#include "PictureType.h"
#include "Query.h"
#include "Sessions.h"
#include "Texts.h"
#include "Thumbnail.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

// One text serves a missing user, a wrong password and an empty field alike, so a refusal never
// tells which of them was wrong.
constexpr const char* kDeniedText = "wrong user name or password";

// How long a page's session opens its pictures, and how many are kept at once.
constexpr std::chrono::seconds kSessionLifetime{3600};
constexpr std::size_t kMaxSessions = 100000;

// The icon browsers ask every page for: a small print, the service's own.
constexpr const char* kFaviconSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
    "<rect x=\"3\" y=\"6\" width=\"26\" height=\"20\" rx=\"2\" fill=\"#fff\" "
    "stroke=\"#57606a\" stroke-width=\"2\"/>"
    "<path d=\"M6 23l7-8 5 6 3-3 5 5z\" fill=\"#0969da\"/>"
    "<circle cx=\"22\" cy=\"12\" r=\"2.5\" fill=\"#d4a72c\"/></svg>\n";

// The pages that show orders load their thumbnails and nothing else.
constexpr const char* kOrdersPagePolicy =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";
// The pages with forms post them to the service itself.
constexpr const char* kFormPagePolicy =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// A refused order: the reason goes to the client and into the request log.
Reply Refuse(int status, std::string reason) {
    // The body gets a newline and the logged reason does not: Refuse(429, "busy") sends "busy\n"
    // and logs "busy".
    Reply reply = Reply::Text(status, reason + "\n");
    reply.reason = std::move(reason);
    return reply;
}

// 507 when the stored pictures, what requests have staged and `coming` more bytes would
// pass --max-disk. Staged files are counted as they are found; one that goes meanwhile is
// skipped.
std::optional<Reply> OverDiskBudget(const ServiceConfig& config, const OrderStore& store,
                                    std::uint64_t coming) {
    // A budget of zero means no budget, so nothing is counted.
    if (config.max_disk == 0) return std::nullopt;
    std::uint64_t used = 0;
    // When the store cannot count its bytes, the order is refused with a 503 and a short
    // Retry-After rather than taken unchecked.
    try {
        used = store.StoredBytes();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "glimmerprints: cannot count the stored bytes: %s\n", error.what());
        Reply refusal = Refuse(503, "the disk budget cannot be checked; try again later");
        refusal.headers.emplace_back("Retry-After", "5");
        return refusal;
    }
    // The error_code form never throws. A missing or unreadable staging root ends the walk, and
    // only the bytes counted up to then add to `used`.
    std::error_code error;
    for (fs::recursive_directory_iterator it(store.staging_root(), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code size_error;
        if (!it->is_regular_file(size_error)) continue;
        const std::uintmax_t size = it->file_size(size_error);
        if (!size_error) used += size;
    }
    // The second test catches wraparound: with used = 2^64 - 10 and coming = 20, the sum wraps to
    // 10, which passes the budget but is below `used`, so the order is refused.
    if (used + coming <= config.max_disk && used + coming >= used) return std::nullopt;
    return Refuse(507, "no room for the order: the service's disk budget of " +
                           std::to_string(config.max_disk) + " bytes is used up (" +
                           std::to_string(used) + " in use); try again later");
}

// Used on replies that carry passwords, pictures or refusals about them; Favicon and SignIn set
// their own headers instead.
void NoStore(Reply& reply) {
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// Html sets only the page policy; each caller adds NoStore itself where the page must not be
// cached.
Reply Html(int status, std::string html, const char* policy) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/html; charset=utf-8";
    reply.headers.emplace_back("Content-Security-Policy", policy);
    reply.text = std::move(html);
    return reply;
}

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The media type of a Content-Type value, without its parameters and blanks, in lower case.
std::string MediaType(std::string_view content_type) {
    // With no ';' the whole value is kept: " Multipart/Form-Data ; boundary=x" gives
    // "multipart/form-data".
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return AsciiLower(type);
}

// Only the digits 0-9, with no sign or blanks; empty text fails. At most 19 digits cannot
// overflow: 9999999999999999999 is below 2^64. On failure `value` may hold a partial number.
bool ParseDecimal(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// A Structured Field boolean: ?1 or ?0, with blanks around at most.
std::optional<bool> ParseSfBoolean(std::string_view text) {
    // Only the two exact tokens pass; "?true", "1" or "?10" give nullopt.
    text = TrimBlanks(text);
    if (text == "?1") return true;
    if (text == "?0") return false;
    return std::nullopt;
}

// A Structured Field integer that is not negative (at most 15 digits).
std::optional<std::uint64_t> ParseSfInteger(std::string_view text) {
    text = TrimBlanks(text);
    std::uint64_t value = 0;
    // The 15-digit cap is checked before parsing; leading zeros are accepted, so "007" gives 7.
    if (text.size() > 15 || !ParseDecimal(text, value)) return std::nullopt;
    return value;
}

// A refusal about an upload, with a problem+json body of `type` (a problem type of IANA's
// registry) and `title`, and `members` added to its object as they are.
Reply UploadProblem(int status, std::string_view type, std::string_view title,
                    const std::string& members = {}) {
    // `members` is appended inside the object as it stands, so it must begin with a comma, as in
    // ",\"expected-offset\":5"; `type` and `title` are also placed as they are, and callers pass
    // fixed text.
    Reply reply;
    reply.status = status;
    reply.content_type = "application/problem+json";
    reply.text = "{\"type\":\"https://iana.org/assignments/http-problem-types#" +
                 std::string(type) + "\",\"title\":\"" + std::string(title) + "\"" + members + "}";
    reply.reason = std::string(title);
    NoStore(reply);
    return reply;
}

// A plain-text refusal like Refuse, plus the no-store headers that every upload answer carries.
Reply UploadRefusal(int status, std::string reason) {
    Reply reply = Refuse(status, std::move(reason));
    NoStore(reply);
    return reply;
}

// The Upload-Limit value: max_body 1000000 and 3600 s left give "max-size=1000000, expires=3600".
std::string UploadLimit(std::uint64_t max_body, std::chrono::seconds expires) {
    return "max-size=" + std::to_string(max_body) + ", expires=" + std::to_string(expires.count());
}

// The answer for the thumbnail of `picture`: the JPEG, or the placeholder.
Reply ThumbnailReply(const fs::path& picture, const ThumbnailOutcome& outcome) {
    Reply reply;
    // Added first, so the JPEG and the placeholder both carry it.
    NoStore(reply);
    if (outcome.file) {
        // The file is opened here and sent by descriptor; if it has gone since the worker reported
        // it, the placeholder is sent instead, after a log line.
        reply.file = FileDescriptor(::open(outcome.file->c_str(), O_RDONLY | O_CLOEXEC));
        if (reply.file.valid()) {
            reply.content_type = "image/jpeg";
            return reply;
        }
        std::fprintf(stderr, "glimmerprints: no thumbnail of %s: cannot open %s: %s\n",
                     picture.c_str(), outcome.file->c_str(), std::strerror(errno));
    }
    // Whatever is wrong with the picture, the page shows the placeholder in its place; the
    // full picture stays behind its own link. The worker logged why, once.
    reply.content_type = "image/svg+xml";
    reply.text = std::string(kPlaceholderSvg);
    return reply;
}

}  // namespace

// Each limiter and the session table are bounded: the three limiters track at most
// config.login_clients keys each, and sessions_ at most kMaxSessions. Thumbnails are made under
// the store's staging root.
Endpoints::Endpoints(const ServiceConfig& config, OrderStore& store, Mailer* mailer,
                     Uploads* uploads)
    : config_(config),
      store_(store),
      mailer_(mailer),
      uploads_(uploads),
      failed_logins_(config.login_failures, config.login_failure_window, config.login_clients),
      link_clients_(config.link_requests_per_client, config.link_request_window,
                    config.login_clients),
      link_addresses_(config.link_requests_per_address, config.link_request_window,
                      config.login_clients),
      sessions_(kMaxSessions, kSessionLifetime),
      thumbnails_(store.staging_root(), ThumbnailQueue::DefaultWorkers(), kMaxThumbnailRequests) {}

// The path ignores the query. POST /pvp.php is always an order. The upload paths are served only
// when uploads_ is set and only for HEAD, PATCH and DELETE; /orders-link and /orders only when a
// mailer is set, and otherwise they fall through to the 404s. A nullopt result means a body
// follows, as described by `start`. Every other method on any path gets a plain-text 404.
std::optional<Reply> Endpoints::Route(const RequestHead& head, BodyStart& start) {
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    if (head.method == "POST" && path == "/pvp.php") return StartOrder(head, start);
    if (uploads_ && path.substr(0, kUploadsPath.size()) == kUploadsPath &&
        (head.method == "HEAD" || head.method == "PATCH" || head.method == "DELETE")) {
        return UploadRequest(head, start);
    }
    if (head.method == "POST" && path == "/orders-link" && mailer_) return StartForm(head, start);
    if (head.method == "GET" || head.method == "HEAD") {
        if (path == "/glimmerprints.php") return AccountPage(head);
        if (path == "/picture") return Picture(head);
        if (path == "/thumbnail") return Thumbnail(head, start);
        if (path == "/") return SignIn(head);
        if (path == "/orders" && mailer_) return AllOrders(head);
        if (path == "/favicon.svg" || path == "/favicon.ico") return Favicon();
        Reply unknown = Html(404,
                             RenderErrorPage(PickLanguage(head.accept_language),
                                             Text::kNotFoundTitle, Text::kNotFoundText),
                             kFormPagePolicy);
        NoStore(unknown);
        return unknown;
    }
    return Reply::Text(404, "not found\n");
}

std::optional<Reply> Endpoints::StartForm(const RequestHead& head, BodyStart& start) {
    // The media type is compared without parameters, so "application/x-www-form-urlencoded;
    // charset=utf-8" passes.
    if (MediaType(head.content_type) != "application/x-www-form-urlencoded") {
        return Refuse(415, "expected an application/x-www-form-urlencoded body");
    }
    // Only a length known before the body lets the body be refused unread.
    if (head.chunked || !head.content_length) return Refuse(411, "Content-Length required");
    // Both the length check and the 411 run before any body byte is read, so an oversized form is
    // refused unread.
    if (*head.content_length > kMaxFormBytes) {
        return Refuse(413, "form larger than " + std::to_string(kMaxFormBytes) + " bytes");
    }
    // kForm asks for the form body to be read; TakeForm takes such a body.
    start.kind = BodyStart::Kind::kForm;
    return std::nullopt;
}

Reply Endpoints::TakeForm(const RequestHead& head, std::string_view body) {
    // A missing field becomes an empty string and meets the same address check.
    const std::string email = FormValue(body, "email").value_or(std::string());
    if (!IsMailableAddress(email)) return Refuse(400, "expected an e-mail address");

    // Both limits are decided before the address is looked up, so a 429 tells nothing about
    // whether it has orders. Per address, a stranger cannot flood a customer's mailbox; per
    // client, one cannot try many addresses.
    const std::string client(head.client);
    // Lower-cased so that "Ann@x" and "ann@x" share one per-address count; the mail itself goes to
    // the address as typed.
    const std::string address = AsciiLower(email);
    // Both limits are checked before either is recorded, so a refused request does not lengthen
    // either window. When either refuses, Retry-After is the longer of the two waits.
    if (!link_clients_.Allow(client) || !link_addresses_.Allow(address)) {
        Reply refusal = Refuse(429, "too many requests for a link; try again later");
        const auto wait =
            std::max(link_clients_.RetryAfter(client), link_addresses_.RetryAfter(address));
        refusal.headers.emplace_back("Retry-After", std::to_string(wait.count()));
        NoStore(refusal);
        return refusal;
    }
    link_clients_.Record(client);
    link_addresses_.Record(address);

    // The look-up, the link and the mail happen on the mail thread after the answer: the page
    // and its timing are the same whether or not the address has orders. The link's base is
    // the configured one, never the request's Host.
    mailer_->Send([&store = store_, email, from = config_.mail_from,
                   base = config_.public_url]() -> std::optional<std::string> {
        const std::optional<AccountRef> account = store.FindAccount(email);
        if (!account) return std::nullopt;
        const std::string token = NewLinkToken();
        const auto now = std::chrono::system_clock::now();
        std::optional<std::string> message =
            ComposeOrdersLinkMail(account->email, from, OrdersLink(base, token), now);
        // The link is recorded only when a message was made, and only the token's hash is stored;
        // the token itself exists only in the mail.
        if (message) store.CreateOrdersLink(account->id, LinkTokenHash(token), now);
        return message;
    });
    Reply reply =
        Html(200, RenderLinkSentPage(PickLanguage(head.accept_language)), kFormPagePolicy);
    NoStore(reply);
    return reply;
}

std::optional<Reply> Endpoints::StartOrder(const RequestHead& head, BodyStart& start) {
    // An order body must be multipart/form-data with a boundary; ReceiveOrder later reads that
    // boundary from the same header.
    if (!IsMultipartFormData(head.content_type)) {
        return Refuse(400, "expected a multipart/form-data body with a boundary");
    }
    // A resumable upload when the head says whether the body is the whole upload.
    std::optional<bool> upload_complete;
    std::optional<std::uint64_t> upload_length;
    // Resumable-upload headers count only when uploads are on and Upload-Complete is present;
    // otherwise they are ignored and the body is a plain order.
    if (uploads_ && head.upload_complete) {
        upload_complete = ParseSfBoolean(*head.upload_complete);
        if (!upload_complete) return Refuse(400, "Upload-Complete must be ?1 or ?0");
        if (head.upload_length) {
            upload_length = ParseSfInteger(*head.upload_length);
            if (!upload_length) return Refuse(400, "Upload-Length must be a whole number");
            if (*upload_length > config_.max_body) return BodyTooLarge();
        }
        // A complete body must be exactly the whole upload, and a partial one may not exceed it:
        // Upload-Complete ?0 with Upload-Length 1000 accepts a Content-Length of 400 but refuses
        // 1200.
        if (head.content_length && upload_length &&
            (*upload_complete ? *upload_length != *head.content_length
                              : *upload_length < *head.content_length)) {
            return Refuse(400, "Upload-Length does not match Content-Length");
        }
    }
    // A known length is checked against --max-body and the disk budget before the body is read. A
    // chunked body is checked against the budget only in Finish.
    if (head.content_length) {
        if (*head.content_length > config_.max_body) return BodyTooLarge();
        if (auto refusal = OverDiskBudget(config_, store_, *head.content_length)) return refusal;
    } else if (!head.chunked) {
        return Refuse(411, "Content-Length required");
    }
    // Repeated Idempotency-Key fields are refused rather than one being picked.
    if (head.order_keys.size() > 1) return Refuse(400, "Idempotency-Key sent more than once");
    if (!head.order_keys.empty()) {
        std::optional<std::string> key = ParseOrderKey(head.order_keys[0]);
        if (!key) {
            return Refuse(400, "Idempotency-Key must be a quoted string of 1 to " +
                                   std::to_string(kMaxOrderKeyLength) + " printable characters");
        }
        // With recognition off, a key changes nothing: every order is a new one.
        if (config_.resend_window.count() != 0) {
            // The claim stays in `start` while the body is received, so a second request with the
            // same key, sent meanwhile, gets a 409 instead of making a second order.
            start.claim = order_keys_.TryClaim(*key);
            if (!start.claim.held())
                return Refuse(409, "an order with this Idempotency-Key is in progress");
            // With recognition off, start.key stays empty, and StartUpload below is given an empty
            // key.
            start.key = std::move(*key);
        }
    }
    // Without Upload-Complete the request is a plain order and its body follows.
    if (!upload_complete) return std::nullopt;
    std::optional<std::uint64_t> length = upload_length;
    // A complete upload without Upload-Length takes its length from Content-Length; a chunked one
    // keeps an unknown length.
    if (*upload_complete && !length) length = head.content_length;
    return StartUpload(head, start, length, *upload_complete, start.key);
}

std::optional<Reply> Endpoints::StartUpload(const RequestHead& head, BodyStart& start,
                                            std::optional<std::uint64_t> length, bool complete,
                                            std::string key) {
    UploadState state;
    Uploads::Attachment attachment;
    Uploads::Refusal refusal = Uploads::Refusal::kNone;
    try {
        // Create registers the upload and fills `state` and `attachment`; a thrown error means
        // nothing was stored, so the answer is a 500.
        refusal = uploads_->Create(std::string(head.client), std::string(head.content_type), key,
                                   length, start.cut, state, attachment);
    } catch (const std::exception& error) {
        return OrderNotStored(error.what());
    }
    if (refusal != Uploads::Refusal::kNone) {
        // Both refusals are temporary, so they are 503s with Retry-After; kBudget says the disk
        // room is missing and any other refusal says there are too many uploads.
        Reply busy =
            UploadRefusal(503, refusal == Uploads::Refusal::kBudget
                                   ? "no room for another resumable upload now; try again later"
                                   : "too many resumable uploads in progress; try again later");
        busy.headers.emplace_back("Retry-After", std::to_string(kUploadRetryAfter.count()));
        return busy;
    }
    BodyStart::Upload upload;
    upload.attachment = std::move(attachment);
    // The body may not pass the announced length or --max-body: length 500 with max_body 1000
    // gives a limit of 500; an unknown length gives 1000.
    upload.limit = std::min(length.value_or(config_.max_body), config_.max_body);
    upload.length = length;
    upload.complete = complete;
    upload.content_type = state.content_type;
    upload.key = std::move(key);
    // The time left is taken from `state` as Create left it.
    upload.expires = uploads_->LifetimeLeft(state);
    start.upload = std::move(upload);
    return std::nullopt;
}

std::optional<Reply> Endpoints::UploadRequest(const RequestHead& head, BodyStart& start) {
    const std::string client(head.client);
    // A client locked out for wrong secrets is refused before its upload id is even looked at.
    if (!failed_logins_.Allow(client)) return TooManyFailures(client);
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    const std::string_view id = path.substr(kUploadsPath.size());
    UploadState state;
    Uploads::Attachment attachment;
    // The id's shape is checked first; a malformed id is answered like an unknown one, with the
    // same 404 and the same count.
    const Uploads::Found found = IsUploadId(id)
                                     ? uploads_->Acquire(id, start.cut, state, attachment)
                                     : Uploads::Found::kUnknown;
    if (found == Uploads::Found::kUnknown) {
        // The id is the upload's only secret: a wrong one counts as wrong credentials.
        failed_logins_.Record(client);
        return UploadRefusal(404, "no such upload");
    }
    // The upload is in use by another request: no reply is made yet, and the head is marked kRetry
    // for the caller to handle.
    if (found == Uploads::Found::kBusy) {
        start.kind = BodyStart::Kind::kRetry;
        return std::nullopt;
    }
    // DELETE needs nothing but the upload's id, which serves as its secret.
    if (head.method == "DELETE") {
        uploads_->Remove(attachment);
        Reply gone;
        gone.status = 204;
        NoStore(gone);
        return gone;
    }
    if (head.method == "HEAD") {
        Reply reply;
        reply.status = 204;
        // The HEAD answer tells a client where to resume: the bytes stored so far, whether the
        // upload is complete, its length when known, and the limits.
        reply.headers.emplace_back("Upload-Offset", std::to_string(state.offset));
        reply.headers.emplace_back("Upload-Complete", state.complete ? "?1" : "?0");
        if (state.length) {
            reply.headers.emplace_back("Upload-Length", std::to_string(*state.length));
        }
        reply.headers.emplace_back("Upload-Limit",
                                   UploadLimit(config_.max_body, uploads_->LifetimeLeft(state)));
        NoStore(reply);
        return reply;
    }
    return StartAppend(head, start, std::move(state), std::move(attachment));
}

std::optional<Reply> Endpoints::StartAppend(const RequestHead& head, BodyStart& start,
                                            UploadState state, Uploads::Attachment attachment) {
    // A missing field parses as an empty one: as no value.
    const std::optional<bool> complete = ParseSfBoolean(head.upload_complete.value_or(""));
    const std::optional<std::uint64_t> offset = ParseSfInteger(head.upload_offset.value_or(""));
    const std::uint64_t body_length = head.content_length.value_or(0);
    if (state.complete) {
        // The client whose answer was lost asks for it again, without the body.
        if (complete == true && offset && state.length && *offset == *state.length &&
            !head.chunked && body_length == 0) {
            return OrderAnswerAgain(state.order_id);
        }
        return UploadProblem(400, "completed-upload", "upload is already completed");
    }
    // The media type is checked only after the completed case, so a bodyless repeat need not carry
    // it.
    if (MediaType(head.content_type) != "application/partial-upload") {
        return UploadRefusal(415, "expected an application/partial-upload body");
    }
    if (!offset) return UploadRefusal(400, "Upload-Offset must be a whole number");
    if (!complete) return UploadRefusal(400, "Upload-Complete must be ?1 or ?0");
    std::optional<std::uint64_t> length = state.length;
    // A new Upload-Length must agree with the one already known, fit --max-body and not fall below
    // the bytes already stored.
    if (head.upload_length) {
        const std::optional<std::uint64_t> given = ParseSfInteger(*head.upload_length);
        if (!given) return UploadRefusal(400, "Upload-Length must be a whole number");
        if (length && *length != *given) {
            return UploadRefusal(400, "Upload-Length differs from the upload's length");
        }
        if (*given > config_.max_body) return BodyTooLarge();
        if (*given < state.offset) {
            return UploadRefusal(400, "Upload-Length below the upload's offset");
        }
        length = given;
    }
    // The 409 states the expected offset both in the JSON body and in the Upload-Offset header, so
    // the client can resume from there.
    if (*offset != state.offset) {
        Reply mismatch = UploadProblem(409, "mismatching-upload-offset",
                                       "offset from request does not match offset of resource",
                                       ",\"expected-offset\":" + std::to_string(state.offset) +
                                           ",\"provided-offset\":" + std::to_string(*offset));
        mismatch.headers.emplace_back("Upload-Offset", std::to_string(state.offset));
        return mismatch;
    }
    // For example, with an unknown length, max_body 1000 and offset 600, at most 400 more bytes
    // are taken.
    const std::uint64_t limit = std::min(length.value_or(config_.max_body), config_.max_body);
    // An upload begun under a larger --max-body cannot go on.
    if (*offset > limit) return BodyTooLarge();
    // The checks on a body's size need Content-Length; a chunked body skips them here.
    if (!head.chunked) {
        // With limit 1000, offset 600 and Content-Length 500, 500 > 400: a known upload length
        // gives 413 "past the upload's length", an unknown one the --max-body refusal.
        if (body_length > limit - *offset) {
            if (length) return UploadRefusal(413, "body past the upload's length");
            return BodyTooLarge();
        }
        // A final piece must end exactly at the length: offset 600 plus a 300-byte body is 900,
        // not 1000, so it is refused.
        if (*complete && length && *offset + body_length != *length) {
            return UploadRefusal(400,
                                 "Upload-Complete: ?1 with a body that ends before the "
                                 "upload's length");
        }
    }
    BodyStart::Upload upload;
    upload.attachment = std::move(attachment);
    upload.offset = *offset;
    upload.limit = limit;
    upload.length = length;
    upload.complete = *complete;
    upload.content_type = std::move(state.content_type);
    // The key comes from the upload's own state as recorded when it was created, not from this
    // request.
    upload.key = std::move(state.order_key);
    upload.expires = uploads_->LifetimeLeft(state);
    start.upload = std::move(upload);
    start.kind = BodyStart::Kind::kAppend;
    return std::nullopt;
}

Reply Endpoints::OrderAnswerAgain(std::int64_t order_id) {
    try {
        // The stored order's password is sent again; if it cannot be read, the answer is a 500.
        Reply reply = Reply::Text(200, store_.PasswordOf(order_id));
        reply.reason = "answer again of order " + std::to_string(order_id);
        return reply;
    } catch (const std::exception& error) {
        return OrderNotStored(error.what());
    }
}

std::unique_ptr<OrderReception> Endpoints::ReceiveOrder(const fs::path& staging_dir,
                                                        std::string_view content_type) {
    // The order's pictures are staged under "pictures" in the request's staging folder.
    return std::unique_ptr<OrderReception>(
        new OrderReception(*this, staging_dir / "pictures", content_type));
}

OrderReception::OrderReception(Endpoints& endpoints, fs::path pictures_dir,
                               std::string_view content_type)
    : endpoints_(endpoints), intake_(std::move(pictures_dir), endpoints.config_.max_parts) {
    // Without a boundary reader_ stays empty, and every Feed and Finish is refused with
    // StopReason.
    if (const std::optional<std::string> boundary = FormDataBoundary(content_type)) {
        MultipartCallbacks callbacks;
        callbacks.part = [this](std::string_view name, std::string_view file_name) {
            if (!intake_.OnPartHeader(name, file_name)) return false;
            if (keep_raw_ && intake_.in_picture()) {
                // When the raw body is being kept, each picture part opens a range that starts at
                // the reader's content offset with size 0, naming the picture's file; the data
                // callback below grows it. These ranges say where each picture's bytes lie in the
                // body.
                contents_.push_back({reader_->content_start(), 0, intake_.picture_file()});
            }
            return true;
        };
        callbacks.data = [this](const char* data, std::size_t size) {
            if (!intake_.OnPartData(data, size)) return false;
            if (keep_raw_ && intake_.in_picture()) contents_.back().size += size;
            return true;
        };
        reader_.emplace(*boundary, std::move(callbacks));
    }
}

std::optional<Reply> OrderReception::Refused(Reply refusal) {
    // Marks the reception done, so any later Feed or Finish gets StopReason.
    done_ = true;
    return refusal;
}

Reply OrderReception::StopReason() const {
    // The intake's own status and reason come first; otherwise the multipart syntax is blamed.
    if (intake_.failed()) return Refuse(intake_.status(), intake_.reason());
    return Refuse(400, "malformed multipart body (or no close delimiter)");
}

std::optional<Reply> OrderReception::Feed(std::string_view piece) {
    if (done_ || !reader_) return Refused(StopReason());
    try {
        // fed_ counts the body bytes seen so far, so `at` is this piece's offset in the whole
        // body.
        const std::uint64_t at = fed_;
        fed_ += piece.size();
        if (reader_->Feed(piece)) {
            // Bytes are kept only after the reader has taken them, so the content ranges the
            // callbacks opened or grew for this piece are already in contents_.
            if (keep_raw_) KeepPiece(at, piece);
            return std::nullopt;
        }
    } catch (const std::exception& error) {
        return Refused(Endpoints::OrderNotStored(error.what()));
    }
    return Refused(StopReason());
}

void OrderReception::KeepPiece(std::uint64_t at, std::string_view piece) {
    // The raw body is kept as two sorted lists: contents_ says which body bytes sit in picture
    // files, and kept_ holds every other byte in memory. Together they let WriteBody rebuild the
    // body without keeping the pictures in memory.
    const auto end_of = [](const ContentRange& range) { return range.start + range.size; };
    // The bytes the reader held at the end of the last piece, kept then, may have turned out
    // to be content of the picture open then: they go from the kept bytes, which hold nothing
    // from `at` on yet.
    auto open = std::find_if(contents_.rbegin(), contents_.rend(),
                             [at](const ContentRange& range) { return range.start < at; });
    // Example: the last piece ended at 1000 and its bytes 990-999 were kept; the picture range
    // that opened at 800 now reaches 1005, so everything kept from 800 on is dropped, here bytes
    // 990-999, and kept_bytes_ falls by 10.
    if (open != contents_.rend() && end_of(*open) >= at) {
        while (!kept_.empty() && kept_.back().start + kept_.back().bytes.size() > open->start) {
            KeptBytes& last = kept_.back();
            const std::uint64_t stays = last.start >= open->start ? 0 : open->start - last.start;
            kept_bytes_ -= last.bytes.size() - stays;
            if (stays == 0) {
                kept_.pop_back();
            } else {
                last.bytes.resize(stays);
            }
        }
    }
    const std::uint64_t end = at + piece.size();
    // Kept bytes that continue the last block are appended to it, so a body outside its pictures
    // stays one block.
    const auto keep = [&](std::uint64_t from, std::uint64_t to) {
        const std::string_view bytes = piece.substr(from - at, to - from);
        if (!kept_.empty() && kept_.back().start + kept_.back().bytes.size() == from) {
            kept_.back().bytes.append(bytes);
        } else {
            kept_.push_back({from, std::string(bytes)});
        }
        kept_bytes_ += bytes.size();
    };
    // The piece's bytes outside the contents that reach into it.
    std::size_t first = contents_.size();
    while (first > 0 && end_of(contents_[first - 1]) > at) --first;
    std::uint64_t position = at;
    // Only the gaps between ranges are kept: for piece 1000-1999 and a range 1200-1499, bytes
    // 1000-1199 and 1500-1999 are kept.
    for (std::size_t i = first; i < contents_.size() && position < end; ++i) {
        const ContentRange& range = contents_[i];
        if (range.start > position) keep(position, std::min(range.start, end));
        position = std::max(position, std::min(end_of(range), end));
    }
    if (position < end) keep(position, end);
}

void OrderReception::StopKeeping() {
    // Frees the kept body; after this WriteBody has neither ranges nor bytes, and throws at byte 0
    // for any nonzero length.
    keep_raw_ = false;
    contents_ = {};
    kept_ = {};
    kept_bytes_ = 0;
}

namespace {

void WriteAll(int fd, const char* data, std::size_t size, const std::string& name) {
    // Loops over partial writes and retries EINTR; any other failure, or a zero write, throws with
    // the file's name.
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

// Copies `size` bytes of the file `from`, from `offset`, to `fd` at its position: in the
// kernel where it can, else through a buffer.
void CopyRange(const fs::path& from, std::uint64_t offset, std::uint64_t size, int fd,
               const std::string& name) {
    // Each call copies at most 1 GiB. copy_file_range advances `at` itself and moves `fd`'s own
    // position; after EXDEV, ENOSYS, EINVAL or EOPNOTSUPP the copy falls back to pread/write in 1
    // MiB steps for the rest of the call.
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throw std::runtime_error("cannot read " + from.string());
    loff_t at = static_cast<loff_t>(offset);
    bool in_kernel = true;
    std::vector<char> buffer;
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 30));
        ssize_t got = -1;
        if (in_kernel) {
            got = ::copy_file_range(in.get(), &at, fd, nullptr, want, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                in_kernel = false;
                continue;
            }
            if (got < 0)
                throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
        } else {
            buffer.resize(1 << 20);
            got = ::pread(in.get(), buffer.data(), std::min(want, buffer.size()), at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                throw std::runtime_error("cannot read " + from.string() + ": " +
                                         std::strerror(errno));
            }
            WriteAll(fd, buffer.data(), static_cast<std::size_t>(got), name);
            at += got;
        }
        // A zero read means the file ends before the range does, which would leave a hole in the
        // output, so it throws.
        if (got == 0) throw std::runtime_error(from.string() + " is shorter than its content");
        size -= static_cast<std::uint64_t>(got);
    }
}

}  // namespace

void OrderReception::WriteBody(int fd, std::uint64_t length, const std::string& name) {
    // The open picture is flushed first, so its file holds every content byte before it is copied.
    if (!intake_.FlushPicture()) throw std::runtime_error("cannot flush the staged picture");
    std::size_t content = 0;
    std::size_t kept = 0;
    std::uint64_t position = 0;
    // Both cursors only move forward, so each position is served by a content range covering it,
    // else by kept bytes. Example: contents 1200-1499 and kept 0-1199 and 1500-1999 with length
    // 2000 give 1200 kept bytes, 300 bytes from the picture file's offset 0, then 500 kept bytes.
    while (position < length) {
        while (content < contents_.size() &&
               contents_[content].start + contents_[content].size <= position) {
            ++content;
        }
        while (kept < kept_.size() && kept_[kept].start + kept_[kept].bytes.size() <= position) {
            ++kept;
        }
        if (content < contents_.size() && contents_[content].start <= position) {
            const ContentRange& range = contents_[content];
            const std::uint64_t to = std::min(range.start + range.size, length);
            // `position - range.start` is the offset in the picture file, since a range starts
            // where the picture's content starts.
            CopyRange(range.file, position - range.start, to - position, fd, name);
            position = to;
        } else if (kept < kept_.size() && kept_[kept].start <= position) {
            const KeptBytes& bytes = kept_[kept];
            const std::uint64_t to = std::min(bytes.start + bytes.bytes.size(), length);
            WriteAll(fd, bytes.bytes.data() + (position - bytes.start),
                     static_cast<std::size_t>(to - position), name);
            position = to;
        } else {
            // A byte in neither list cannot be rebuilt, so writing stops with an error rather than
            // leaving a gap.
            throw std::runtime_error("byte " + std::to_string(position) +
                                     " of the body was not kept");
        }
    }
}

Reply OrderReception::CannotRead(const fs::path& file, int error) {
    // Turns the saved errno into its message; the answer is the same 500 as any order that is not
    // stored.
    return Endpoints::OrderNotStored("cannot read " + file.string() + ": " +
                                     std::generic_category().message(error));
}

std::optional<Reply> OrderReception::FeedFile(const fs::path& body_file, Sha256* digest) {
    // The whole file is fed, with no limit; the descriptor is closed when this returns.
    const FileDescriptor fd(::open(body_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Refused(CannotRead(body_file, errno));
    bool ended = false;
    return FeedFromFile(fd.get(), body_file, std::numeric_limits<std::uint64_t>::max(), digest,
                        ended);
}

std::optional<Reply> OrderReception::FeedFromFile(int fd, const fs::path& name, std::uint64_t most,
                                                  Sha256* digest, bool& ended) {
    // Pieces of 256 KiB: few system calls, and the reader's copy stays in the cache.
    ended = false;
    std::vector<char> chunk(256 * 1024);
    // `ended` is set only when a read returns end of file. The digest is updated before Feed, so
    // it covers a piece even if Feed then refuses it.
    for (std::uint64_t taken = 0; taken < most;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Refused(CannotRead(name, errno));
        if (got == 0) {
            ended = true;
            break;
        }
        const std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
        if (digest) digest->Update(piece.data(), piece.size());
        if (auto refusal = Feed(piece)) return refusal;
        taken += piece.size();
    }
    return std::nullopt;
}

Reply OrderReception::Finish(std::string_view body_sha256, std::string_view order_key) {
    // A second Finish, or one after a refusal, answers with StopReason again, so a reception
    // stores at most one order.
    if (done_) return StopReason();
    done_ = true;  // a reception takes one order
    try {
        // The reader must have seen the close delimiter before the intake is asked for its staged
        // order.
        if (!reader_ || !reader_->Finish()) return StopReason();
        std::optional<StagedOrder> order = intake_.Finish();
        if (!order) return Refuse(intake_.status(), intake_.reason());

        // Again with what arrived: a chunked body, and orders that came meanwhile.
        const ServiceConfig& config = endpoints_.config_;
        OrderStore& store = endpoints_.store_;
        // `coming` is 0 because the staged pictures are already counted from the staging folder.
        if (auto refusal = OverDiskBudget(config, store, 0)) return std::move(*refusal);
        StoredOrder stored = store.AddOrder(*order, intake_.pictures_dir(), body_sha256, order_key);
        // The same key with a different body is a 422, not a new order.
        if (stored.outcome == OrderOutcome::kKeyReused) {
            return Refuse(422, "Idempotency-Key already used for a different order");
        }
        // Kept on the reception after a stored or resent order.
        order_id_ = stored.order_id;
        Reply reply = Reply::Text(200, std::move(stored.password));
        // A recognized resend is answered like a new order, and only its logged reason marks it.
        if (stored.outcome == OrderOutcome::kResent) {
            reply.reason = "resent order " + std::to_string(stored.order_id);
        }
        return reply;
    } catch (const std::exception& error) {
        return Endpoints::OrderNotStored(error.what());
    }
}

Reply Endpoints::BodyTooLarge() const {
    return Refuse(413, "body larger than " + std::to_string(config_.max_body) + " bytes");
}

Reply Endpoints::IncompleteBody() {
    return Refuse(400, "incomplete body");
}

Reply Endpoints::OrderNotStored(const std::string& error) {
    // The cause goes only to stderr; the client sees a general 500.
    std::fprintf(stderr, "glimmerprints: order not stored: %s\n", error.c_str());
    return Refuse(500, "the order could not be stored");
}

Reply Endpoints::TooManyFailures(const std::string& client) {
    Reply refusal = Reply::Text(429, "too many wrong user names or passwords; try again later\n");
    // Retry-After is the wait the failure limiter gives for this client.
    refusal.headers.emplace_back("Retry-After",
                                 std::to_string(failed_logins_.RetryAfter(client).count()));
    NoStore(refusal);
    return refusal;
}

std::optional<Grant> Endpoints::Authenticate(const RequestHead& head, Reply& refusal) {
    const std::string client(head.client);
    // The lockout is checked before the credentials, so a locked-out client learns nothing about
    // them.
    if (!failed_logins_.Allow(client)) {
        refusal = TooManyFailures(client);
        return std::nullopt;
    }
    std::optional<std::string> username = QueryValue(head.target, "username");
    std::optional<std::string> password = QueryValue(head.target, "password");
    std::optional<Grant> grant;
    // Empty or missing fields never reach the store; they count as a failure like wrong ones.
    if (username && password && !username->empty() && !password->empty()) {
        grant = store_.Authenticate(*username, *password);
    }
    if (!grant) {
        failed_logins_.Record(client);
        refusal = Reply::Text(403, std::string(kDeniedText) + "\n");
        NoStore(refusal);
    }
    return grant;
}

std::vector<Grant> Endpoints::PictureGrants(const RequestHead& head, Reply& refusal) {
    // An address with credentials is an old link, or one typed in: it is checked as before.
    if (QueryValue(head.target, "username") || QueryValue(head.target, "password")) {
        std::optional<Grant> grant = Authenticate(head, refusal);
        if (!grant) return {};
        return {*grant};
    }
    const std::string_view session = CookieValue(head.cookie, kSessionCookie);
    if (!session.empty()) {
        std::vector<Grant> grants = sessions_.Grants(session);
        if (!grants.empty()) return grants;
        // 128 random bits are not guessed: an ended session is not counted as a wrong try,
        // so that a page left open past its session does not lock its client out.
        refusal = Reply::Text(403, std::string(kDeniedText) + "\n");
        NoStore(refusal);
        return {};
    }
    // Without a cookie and without credentials this still goes through Authenticate, which fails
    // and counts one failure for the client.
    std::optional<Grant> grant = Authenticate(head, refusal);
    if (!grant) return {};
    return {*grant};
}

Reply Endpoints::PageRefusal(const RequestHead& head, const Reply& refusal) const {
    const Language language = PickLanguage(head.accept_language);
    Reply page;
    // Only 403 and the failure limiter's 429 reach this; any status other than 403 gets the "too
    // many" page with the same status.
    if (refusal.status == 403) {
        // The sign-in form again, with a word about the password.
        page = Html(403, RenderSignInPage(mailer_ != nullptr, language, true), kFormPagePolicy);
    } else {
        page =
            Html(refusal.status, RenderErrorPage(language, Text::kTooManyTitle, Text::kTooManyText),
                 kFormPagePolicy);
    }
    // Retry-After is carried over, so the HTML page tells the browser the same wait as the plain
    // refusal.
    for (const auto& header : refusal.headers) {
        if (header.first == "Retry-After") page.headers.push_back(header);
    }
    NoStore(page);
    return page;
}

void Endpoints::SetSession(const RequestHead& head, const Grant& grant, Reply& reply) {
    // The cookie's current value is passed to Open along with the grant; the returned id goes into
    // Set-Cookie with the sessions' lifetime, marked according to head.secure.
    const std::string id = sessions_.Open(CookieValue(head.cookie, kSessionCookie), grant);
    reply.headers.emplace_back("Set-Cookie", SessionCookie(id, sessions_.lifetime(), head.secure));
}

Reply Endpoints::AccountPage(const RequestHead& head) {
    Reply refusal;
    // This page takes only credentials, never a session cookie; it is the page that opens a
    // session.
    std::optional<Grant> grant = Authenticate(head, refusal);
    if (!grant) return PageRefusal(head, refusal);
    AccountView view = store_.LoadAccount(*grant);
    Reply reply =
        Html(200, RenderAccountPage(view, PickLanguage(head.accept_language)), kOrdersPagePolicy);
    // A HEAD opens no session: it loads no pictures.
    if (head.method != "HEAD") SetSession(head, *grant, reply);
    NoStore(reply);
    return reply;
}

Reply Endpoints::AllOrders(const RequestHead& head) {
    // Mail scanners and link previews may send HEAD: it must not spend the one-time link.
    if (head.method == "HEAD") {
        Reply reply = Html(200, {}, kOrdersPagePolicy);
        NoStore(reply);
        return reply;
    }
    const std::string client(head.client);
    const Language language = PickLanguage(head.accept_language);
    if (!failed_logins_.Allow(client)) return PageRefusal(head, TooManyFailures(client));
    std::optional<std::int64_t> account;
    if (const std::optional<std::string> token =
            ParseLinkToken(QueryValue(head.target, "token").value_or(std::string()))) {
        // Only the token's hash goes to the store. A malformed token skips the look-up and ends,
        // like an unknown, used or expired one, in the 410 below.
        account = store_.UseOrdersLink(LinkTokenHash(*token), std::chrono::system_clock::now());
    }
    if (!account) {
        // Counted as a wrong guess, so that tokens cannot be tried fast.
        failed_logins_.Record(client);
        Reply expired = Html(410, RenderLinkExpiredPage(language), kFormPagePolicy);
        NoStore(expired);
        return expired;
    }
    const AccountView view = store_.LoadAccount(Grant::All(*account));
    // The passwords are read per order while the page is rendered, through the callback.
    Reply reply = Html(200,
                       RenderAllOrdersPage(
                           view,
                           [this](const OrderView& order) {
                               return OrderCredentials{order.email, store_.PasswordOf(order.id)};
                           },
                           language),
                       kOrdersPagePolicy);
    // The session holds Grant::All, so the thumbnails and pictures of every order on the page load
    // through the cookie.
    SetSession(head, Grant::All(*account), reply);
    NoStore(reply);
    return reply;
}

std::optional<fs::path> Endpoints::OwnedPicture(const RequestHead& head, Reply& refusal) {
    const std::vector<Grant> grants = PictureGrants(head, refusal);
    if (grants.empty()) return std::nullopt;
    std::uint64_t id = 0;
    std::optional<std::string> id_text = QueryValue(head.target, "id");
    std::optional<fs::path> path;
    // The id must be a decimal number no larger than INT64_MAX; any other id gets the same 404 as
    // a picture not owned.
    if (id_text && ParseDecimal(*id_text, id) && id <= INT64_MAX) {
        // The first grant that owns the picture wins; a session may hold several grants.
        for (const Grant& grant : grants) {
            path = store_.PictureFile(grant, static_cast<std::int64_t>(id));
            if (path) break;
        }
    }
    if (!path) {
        refusal = Reply::Text(404, "no such picture\n");
        NoStore(refusal);
    }
    return path;
}

Reply Endpoints::Picture(const RequestHead& head) {
    Reply refusal;
    std::optional<fs::path> path = OwnedPicture(head, refusal);
    if (!path) return refusal;
    FileDescriptor file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        Reply missing = Reply::Text(404, "no such picture\n");
        NoStore(missing);
        return missing;
    }
    char magic[16];
    // Up to 16 bytes are sniffed; a failed or empty read gives an empty view rather than a
    // negative size.
    const ssize_t got = ::pread(file.get(), magic, sizeof magic, 0);
    Reply reply;
    reply.content_type =
        GuessPictureType(std::string_view(magic, got > 0 ? static_cast<std::size_t>(got) : 0));
    NoStore(reply);
    // The picture is sent from the open descriptor.
    reply.file = std::move(file);
    return reply;
}

std::optional<Reply> Endpoints::Thumbnail(const RequestHead& head, BodyStart& start) {
    // No network thread waits for libvips: the worker hands the answer to the connection.
    std::optional<Reply> now = ThumbnailLater(head, start.answer);
    // With no immediate answer the request is marked kLater, and the reply comes later through
    // start.answer.
    if (!now) start.kind = BodyStart::Kind::kLater;
    return now;
}

std::optional<Reply> Endpoints::ThumbnailLater(const RequestHead& head,
                                               std::function<void(Reply)> later) {
    Reply refusal;
    std::optional<fs::path> picture = OwnedPicture(head, refusal);
    if (!picture) return refusal;
    // A thumbnail made before, or a picture known to have none, needs no worker.
    if (std::optional<ThumbnailOutcome> kept = KeptThumbnail(*picture)) {
        return ThumbnailReply(*picture, *kept);
    }
    const bool queued = thumbnails_.Submit(
        *picture, [picture = *picture, later = std::move(later)](const ThumbnailOutcome& made) {
            later(ThumbnailReply(picture, made));
        });
    if (queued) return std::nullopt;
    // A full queue gives a short Retry-After rather than a wait.
    Reply busy = Reply::Text(503, "too many thumbnails are being made; try again soon\n");
    busy.headers.emplace_back("Retry-After", "1");
    NoStore(busy);
    return busy;
}

Reply Endpoints::Favicon() {
    Reply reply;
    reply.content_type = "image/svg+xml";
    reply.text = kFaviconSvg;
    // Unlike the other replies the icon may be cached for a day; it carries no account data.
    reply.headers.emplace_back("Cache-Control", "max-age=86400");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
}

Reply Endpoints::SignIn(const RequestHead& head) const {
    // The sign-in page offers the link form only when a mailer is set.
    Reply reply =
        Html(200, RenderSignInPage(mailer_ != nullptr, PickLanguage(head.accept_language)),
             kFormPagePolicy);
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
    return reply;
}

}  // namespace glimmer
