#include "Endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>

#include "AccountPage.h"
#include "MultipartFile.h"
#include "OrderIntake.h"
#include "PictureType.h"
#include "Query.h"
#include "Thumbnail.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDeniedText = "wrong user name or password";

// A refused order: the reason goes to the client and into the request log.
Reply Refuse(int status, std::string reason) {
    Reply reply = Reply::Text(status, reason + "\n");
    reply.reason = std::move(reason);
    return reply;
}

void NoStore(Reply& reply) {
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
}

bool ParseDecimal(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// The answer for the thumbnail of `picture`: the JPEG, or the placeholder.
Reply ThumbnailReply(const fs::path& picture, const ThumbnailOutcome& outcome) {
    Reply reply;
    NoStore(reply);
    if (outcome.file) {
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

Endpoints::Endpoints(const ServiceConfig& config, Store& store)
    : config_(config),
      store_(store),
      failed_logins_(config.login_failures, config.login_failure_window, config.login_clients),
      thumbnails_(store.staging_root(), ThumbnailQueue::DefaultWorkers(), kMaxThumbnailRequests) {}

std::optional<Reply> Endpoints::Route(const RequestHead& head, OrderStart& start) {
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    if (head.method == "POST" && path == "/pvp.php") return StartOrder(head, start);
    if (head.method == "GET" || head.method == "HEAD") {
        if (path == "/glimmerprints.php") return AccountPage(head);
        if (path == "/picture") return Picture(head);
        if (path == "/thumbnail") return Thumbnail(head);
        if (path == "/") return SignIn();
        Reply unknown;
        unknown.status = 404;
        return unknown;
    }
    return Reply::Text(404, "not found\n");
}

std::optional<Reply> Endpoints::StartOrder(const RequestHead& head, OrderStart& start) {
    if (!IsMultipartFormData(head.content_type)) {
        return Refuse(400, "expected a multipart/form-data body with a boundary");
    }
    if (head.content_length) {
        if (*head.content_length > config_.max_body) return BodyTooLarge();
    } else if (!head.chunked) {
        return Refuse(411, "Content-Length required");
    }
    if (head.order_keys.size() > 1) return Refuse(400, "Idempotency-Key sent more than once");
    if (head.order_keys.empty()) return std::nullopt;
    std::optional<std::string> key = ParseOrderKey(head.order_keys[0]);
    if (!key) {
        return Refuse(400, "Idempotency-Key must be a quoted string of 1 to " +
                               std::to_string(kMaxOrderKeyLength) + " printable characters");
    }
    // With recognition off, a key changes nothing: every order is a new one.
    if (config_.resend_window.count() == 0) return std::nullopt;
    start.claim = order_keys_.TryClaim(*key);
    if (!start.claim.held())
        return Refuse(409, "an order with this Idempotency-Key is in progress");
    start.key = std::move(*key);
    return std::nullopt;
}

Reply Endpoints::TakeOrder(const fs::path& staging_dir, const fs::path& body_file,
                           std::string_view content_type, std::string_view body_sha256,
                           std::string_view order_key) {
    try {
        OrderIntake intake(staging_dir / "pictures", config_.max_parts);
        MultipartCallbacks callbacks;
        callbacks.part = [&intake](std::string_view name, std::string_view file_name) {
            return intake.OnPartHeader(name, file_name);
        };
        callbacks.data = [&intake](const char* data, std::size_t size) {
            return intake.OnPartData(data, size);
        };
        const bool complete = ReadMultipartFile(body_file, content_type, callbacks);
        fs::remove(body_file);
        if (intake.failed()) return Refuse(intake.status(), intake.reason());
        if (!complete) return Refuse(400, "malformed multipart body (or no close delimiter)");
        std::optional<StagedOrder> order = intake.Finish();
        if (!order) return Refuse(intake.status(), intake.reason());

        StoredOrder stored = store_.AddOrder(*order, intake.pictures_dir(), body_sha256, order_key);
        if (stored.outcome == OrderOutcome::kKeyReused) {
            return Refuse(422, "Idempotency-Key already used for a different order");
        }
        Reply reply = Reply::Text(200, std::move(stored.password));
        if (stored.outcome == OrderOutcome::kResent) {
            reply.reason = "resent order " + std::to_string(stored.order_id);
        }
        return reply;
    } catch (const std::exception& error) {
        return OrderNotStored(error.what());
    }
}

Reply Endpoints::BodyTooLarge() const {
    return Refuse(413, "body larger than " + std::to_string(config_.max_body) + " bytes");
}

Reply Endpoints::IncompleteBody() {
    return Refuse(400, "incomplete body");
}

Reply Endpoints::OrderNotStored(const std::string& error) {
    std::fprintf(stderr, "glimmerprints: order not stored: %s\n", error.c_str());
    return Refuse(500, "the order could not be stored");
}

std::optional<Grant> Endpoints::Authenticate(const RequestHead& head, Reply& refusal) {
    const std::string client(head.client);
    if (!failed_logins_.Allow(client)) {
        refusal = Reply::Text(429, "too many wrong user names or passwords; try again later\n");
        refusal.headers.emplace_back("Retry-After",
                                     std::to_string(failed_logins_.RetryAfter(client).count()));
        NoStore(refusal);
        return std::nullopt;
    }
    std::optional<std::string> username = QueryValue(head.target, "username");
    std::optional<std::string> password = QueryValue(head.target, "password");
    std::optional<Grant> grant;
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

Reply Endpoints::AccountPage(const RequestHead& head) {
    Reply refusal;
    std::optional<Grant> grant = Authenticate(head, refusal);
    if (!grant) return refusal;
    AccountView view = store_.LoadAccount(*grant);
    Reply reply;
    reply.content_type = "text/html; charset=utf-8";
    NoStore(reply);
    reply.headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                               "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    reply.text = RenderAccountPage(view, *QueryValue(head.target, "username"),
                                   *QueryValue(head.target, "password"));
    return reply;
}

std::optional<fs::path> Endpoints::OwnedPicture(const RequestHead& head, Reply& refusal) {
    std::optional<Grant> grant = Authenticate(head, refusal);
    if (!grant) return std::nullopt;
    std::uint64_t id = 0;
    std::optional<std::string> id_text = QueryValue(head.target, "id");
    std::optional<fs::path> path;
    if (id_text && ParseDecimal(*id_text, id) && id <= INT64_MAX) {
        path = store_.PictureFile(*grant, static_cast<std::int64_t>(id));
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
    const ssize_t got = ::pread(file.get(), magic, sizeof magic, 0);
    Reply reply;
    reply.content_type =
        GuessPictureType(std::string_view(magic, got > 0 ? static_cast<std::size_t>(got) : 0));
    NoStore(reply);
    reply.file = std::move(file);
    return reply;
}

Reply Endpoints::Thumbnail(const RequestHead& head) {
    auto made = std::make_shared<std::promise<Reply>>();
    std::future<Reply> later = made->get_future();
    std::optional<Reply> now =
        ThumbnailLater(head, [made](Reply reply) { made->set_value(std::move(reply)); });
    if (now) return std::move(*now);
    // This thread only waits: the worker decodes. The service keeps threads beyond --threads
    // for waits like this one, so other requests are answered meanwhile.
    return later.get();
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
    Reply busy = Reply::Text(503, "too many thumbnails are being made; try again soon\n");
    busy.headers.emplace_back("Retry-After", "1");
    NoStore(busy);
    return busy;
}

Reply Endpoints::SignIn() {
    Reply reply;
    reply.content_type = "text/html; charset=utf-8";
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
    reply.headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                               "form-action 'self'; frame-ancestors 'none'");
    reply.text = RenderSignInPage();
    return reply;
}

}  // namespace glimmer
