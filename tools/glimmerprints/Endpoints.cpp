#include "Endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

Endpoints::Endpoints(const ServiceConfig& config, Store& store) : config_(config), store_(store) {}

std::optional<Reply> Endpoints::Route(const RequestHead& head) {
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    if (head.method == "POST" && path == "/pvp.php") {
        if (!IsMultipartFormData(head.content_type)) {
            return Refuse(400, "expected a multipart/form-data body with a boundary");
        }
        if (head.content_length) {
            if (*head.content_length > config_.max_body) return BodyTooLarge();
        } else if (!head.chunked) {
            return Refuse(411, "Content-Length required");
        }
        return std::nullopt;
    }
    if (head.method == "GET" || head.method == "HEAD") {
        if (path == "/glimmerprints.php") return AccountPage(head.target);
        if (path == "/picture") return Picture(head.target);
        if (path == "/thumbnail") return Thumbnail(head.target);
        if (path == "/") return SignIn();
        Reply unknown;
        unknown.status = 404;
        return unknown;
    }
    return Reply::Text(404, "not found\n");
}

Reply Endpoints::TakeOrder(const fs::path& staging_dir, const fs::path& body_file,
                           std::string_view content_type, std::string_view body_sha256) {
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

        StoredOrder stored = store_.AddOrder(*order, intake.pictures_dir(), body_sha256);
        Reply reply = Reply::Text(200, std::move(stored.password));
        if (stored.resent) reply.reason = "resent order " + std::to_string(stored.order_id);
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

std::optional<std::int64_t> Endpoints::Authenticate(std::string_view target) {
    std::optional<std::string> username = QueryValue(target, "username");
    std::optional<std::string> password = QueryValue(target, "password");
    if (!username || !password || username->empty() || password->empty()) return std::nullopt;
    return store_.Authenticate(*username, *password);
}

Reply Endpoints::AccountPage(std::string_view target) {
    std::optional<std::int64_t> account = Authenticate(target);
    if (!account) {
        Reply denied = Reply::Text(403, std::string(kDeniedText) + "\n");
        NoStore(denied);
        return denied;
    }
    AccountView view = store_.LoadAccount(*account);
    Reply reply;
    reply.content_type = "text/html; charset=utf-8";
    NoStore(reply);
    reply.headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                               "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    reply.text =
        RenderAccountPage(view, *QueryValue(target, "username"), *QueryValue(target, "password"));
    return reply;
}

std::optional<fs::path> Endpoints::OwnedPicture(std::string_view target, Reply& refusal) {
    std::optional<std::int64_t> account = Authenticate(target);
    if (!account) {
        refusal = Reply::Text(403, std::string(kDeniedText) + "\n");
        NoStore(refusal);
        return std::nullopt;
    }
    std::uint64_t id = 0;
    std::optional<std::string> id_text = QueryValue(target, "id");
    std::optional<fs::path> path;
    if (id_text && ParseDecimal(*id_text, id) && id <= INT64_MAX) {
        path = store_.PictureFile(*account, static_cast<std::int64_t>(id));
    }
    if (!path) {
        refusal = Reply::Text(404, "no such picture\n");
        NoStore(refusal);
    }
    return path;
}

Reply Endpoints::Picture(std::string_view target) {
    Reply refusal;
    std::optional<fs::path> path = OwnedPicture(target, refusal);
    if (!path) return refusal;
    FileDescriptor file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        Reply missing = Reply::Text(404, "no such picture\n");
        NoStore(missing);
        return missing;
    }
    char head[16];
    const ssize_t got = ::pread(file.get(), head, sizeof head, 0);
    Reply reply;
    reply.content_type =
        GuessPictureType(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0));
    NoStore(reply);
    reply.file = std::move(file);
    return reply;
}

Reply Endpoints::Thumbnail(std::string_view target) {
    Reply refusal;
    std::optional<fs::path> picture = OwnedPicture(target, refusal);
    if (!picture) return refusal;
    std::string why;
    std::optional<fs::path> kept = ThumbnailFile(*picture, store_.staging_root(), why);
    Reply reply;
    NoStore(reply);
    if (kept) {
        reply.file = FileDescriptor(::open(kept->c_str(), O_RDONLY | O_CLOEXEC));
        if (reply.file.valid()) {
            reply.content_type = "image/jpeg";
            return reply;
        }
        why = "cannot open " + kept->string() + ": " + std::strerror(errno);
    }
    // Whatever is wrong with the picture, the page shows the placeholder in its place; the
    // full picture stays behind its own link.
    std::fprintf(stderr, "glimmerprints: no thumbnail of %s: %s\n", picture->c_str(), why.c_str());
    reply.content_type = "image/svg+xml";
    reply.text = std::string(kPlaceholderSvg);
    return reply;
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
