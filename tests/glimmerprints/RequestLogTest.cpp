// The request log's line: its fields, the query left out, and nothing a client sends can
// forge a line.

#include "RequestLog.h"

#include <gtest/gtest.h>

namespace {

using glimmer::RequestLogLine;

// 2024-05-01T10:00:00.123Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714557600123));

// Each case gives RequestLogLine its inputs and the whole expected line, newline included. Fields
// are joined by single spaces: time, client, method, target, status, and the reason only when it
// is not empty. An empty method or target prints as "-" and the query is dropped. Control
// characters such as \n, \r and \x01 become '?', so a reason cannot start a second line. An upload
// path keeps only the first 8 characters of its id and then "...". A longer path keeps 200
// characters, for example "/" plus 199 of the 300 'p's, and then "...".
TEST(RequestLog, OneLineWithTheRequestsFields) {
    struct Case {
        const char* what;
        std::string client, method, target;
        int status;
        std::string reason, line;
    } const kCases[] = {
        {"an order", "127.0.0.1", "POST", "/pvp.php", 200, "",
         "2024-05-01T10:00:00.123Z 127.0.0.1 POST /pvp.php 200\n"},
        {"a refused order", "::1", "POST", "/pvp.php", 400, "missing field email",
         "2024-05-01T10:00:00.123Z ::1 POST /pvp.php 400 missing field email\n"},
        {"the query holds passwords", "127.0.0.1", "GET",
         "/glimmerprints.php?username=a%40b.c&password=Secret123", 200, "",
         "2024-05-01T10:00:00.123Z 127.0.0.1 GET /glimmerprints.php 200\n"},
        {"a head that could not be read", "10.0.0.7", "", "", 400, "",
         "2024-05-01T10:00:00.123Z 10.0.0.7 - - 400\n"},
        {"line breaks and controls", "127.0.0.1", "GET", "/a\nb\x01", 404,
         "unknown field \"x\r\n2024-01-01T00:00:00.000Z 1.2.3.4 POST /pvp.php 200\"",
         "2024-05-01T10:00:00.123Z 127.0.0.1 GET /a?b? 404 unknown field \"x??2024-01-01T00:00:00."
         "000Z 1.2.3.4 POST /pvp.php 200\"\n"},
        // An upload's id opens it: only its start is written.
        {"an upload", "127.0.0.1", "PATCH", "/uploads/0123456789abcdef0123456789abcdef", 204, "",
         "2024-05-01T10:00:00.123Z 127.0.0.1 PATCH /uploads/01234567... 204\n"},
        {"an upload's short id", "127.0.0.1", "HEAD", "/uploads/0a?x=1", 404, "",
         "2024-05-01T10:00:00.123Z 127.0.0.1 HEAD /uploads/0a 404\n"},
        {"a long path", "127.0.0.1", "GET", "/" + std::string(300, 'p'), 404, "",
         "2024-05-01T10:00:00.123Z 127.0.0.1 GET /" + std::string(199, 'p') + "... 404\n"},
    };
    // Streaming `what` after the check names the failing case in the test output.
    for (const Case& c : kCases) {
        EXPECT_EQ(RequestLogLine(kWhen, c.client, c.method, c.target, c.status, c.reason), c.line)
            << c.what;
    }
}

}  // namespace
