#pragma once
// The service's request log: one line per answered request on stderr, e.g.
//   2024-05-01T10:00:00.123Z 127.0.0.1 POST /pvp.php 400 missing field email
// with the time in UTC, the client's address, the method, the path, the status and, for a
// refused order, the reason the client was told. The query is never written: it holds
// passwords; nor is more than the first 8 digits of an upload's id (/uploads/<id>), which
// opens the upload as a password would.

#include <chrono>
#include <string>
#include <string_view>

namespace glimmer {

// The line for one request, newline included. The path is `target` up to its '?'; a method or
// path that could not be read is written as "-". Bytes outside printable ASCII in the method,
// path and reason are written as '?', and each is cut at 200 bytes, so that a client cannot
// forge or flood lines.
std::string RequestLogLine(std::chrono::system_clock::time_point when, std::string_view client,
                           std::string_view method, std::string_view target, int status,
                           std::string_view reason);

// An upload's id as the log names it: its first 8 digits, enough to follow one upload.
std::string LoggedUploadId(std::string_view id);

// Writes a line to stderr in one write, so that lines of concurrent requests do not mix.
void WriteLogLine(const std::string& line);

}  // namespace glimmer
