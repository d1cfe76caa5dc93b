/*
 * Builds and writes the lines of the request log. Printable makes each field a single token of
 * printable ASCII, LoggedUploadId shortens an upload's id, and RequestLogLine joins the time,
 * client, method, path, status and optional reason. WriteLogLine then sends the finished line to
 * stderr.
 */
#include "RequestLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "Uploads.h"

namespace glimmer {
namespace {

constexpr std::size_t kMaxFieldBytes = 200;

std::string Printable(std::string_view text) {
    if (text.empty()) return "-";
    std::string out;
    // Blanks become '?' as well (the test is above 0x20), so a field never splits into two.
    for (char c : text.substr(0, kMaxFieldBytes)) out.push_back(c > 0x20 && c < 0x7f ? c : '?');
    if (text.size() > kMaxFieldBytes) out += "...";
    return out;
}

}  // namespace

std::string LoggedUploadId(std::string_view id) {
    if (id.empty()) return {};
    // An id "1234567890" is logged as "12345678..."; an id of 8 bytes or fewer is logged whole.
    return Printable(id.substr(0, 8)) + (id.size() > 8 ? "..." : "");
}

std::string RequestLogLine(std::chrono::system_clock::time_point when, std::string_view client,
                           std::string_view method, std::string_view target, int status,
                           std::string_view reason) {
    const auto since_epoch = when.time_since_epoch();
    const std::time_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A time 5.123 s past a whole second keeps 123 ms here, printed as ".123Z".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char time[32];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S", &tm);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    std::string line = time;
    line += fraction;
    line += ' ';
    line += Printable(client);
    line += ' ';
    line += Printable(method);
    line += ' ';
    const std::string_view path = target.substr(0, target.find('?'));
    // A path under the uploads prefix is logged as the prefix and the shortened id, so the full id
    // never reaches the log.
    if (path.substr(0, kUploadsPath.size()) == kUploadsPath) {
        line += Printable(kUploadsPath) + LoggedUploadId(path.substr(kUploadsPath.size()));
    } else {
        line += Printable(path);
    }
    line += ' ';
    line += std::to_string(status);
    if (!reason.empty()) {
        // Blanks stay in the reason: it is the last field.
        std::string text;
        for (char c : reason.substr(0, kMaxFieldBytes))
            text.push_back(c >= 0x20 && c < 0x7f ? c : '?');
        line += ' ' + text;
    }
    line += '\n';
    return line;
}

void WriteLogLine(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        // A partial write leaves the rest for the next pass, and an interrupted one is retried.
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere to report it
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace glimmer
