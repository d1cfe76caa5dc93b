#pragma once
// A streaming reader of multipart/form-data bodies (RFC 7578) as the tool and browsers write
// them. It is fed the body in pieces of any size and reports each part's name and file name,
// then its content in pieces. It holds at most one part's header block and a delimiter's
// length of content, never a whole part or the body.
//
// The body starts with its first delimiter line "--BOUNDARY" CRLF. Each part has header lines
// ending in CRLF, among them exactly one `Content-Disposition: form-data; name="..."` (an
// optional `filename="..."`; other header lines and parameters are ignored), a blank line,
// then its content up to the next CRLF "--BOUNDARY". The close delimiter "--BOUNDARY--" ends
// the body; whatever follows it (the epilogue) is ignored.
//
// Not taken, since the tool writes none of them: a preamble before the first delimiter, blanks
// after a delimiter, folded header lines, a bare CR or LF in a header line. A quoted parameter
// value has no escapes (the tool sends Windows paths with their backslashes as they are) and
// runs to the quote that is followed by the next parameter or the end of the line, so that a
// quote inside a file name, which the tool sends as %22 but other senders as it is, stays part
// of the name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace glimmer {

struct MultipartCallbacks {
    // The start of a part: its name and (for file parts) file name, as written between the
    // quotes. False stops the reading.
    std::function<bool(std::string_view name, std::string_view file_name)> part;
    // A piece of the current part's content. False stops the reading.
    std::function<bool(const char* data, std::size_t size)> data;
};

// The most one part's header lines may hold together. A file name may have 4096 bytes.
constexpr std::size_t kMaxPartHeadBytes = 16 * 1024;

// The boundary of a `multipart/form-data; boundary=...` media type (token or quoted), or
// nullopt when the type is another one or its boundary is missing or not a valid boundary
// (1 to 70 of the characters RFC 2046 allows, not ending in a blank).
std::optional<std::string> FormDataBoundary(std::string_view content_type);

class MultipartReader {
public:
    enum class State { kReading, kComplete, kMalformed, kStopped };

    // `boundary` must be valid in the sense of FormDataBoundary.
    MultipartReader(std::string_view boundary, MultipartCallbacks callbacks);

    // Takes the next piece of the body. False once the body is malformed or a callback said
    // stop; later pieces are then ignored.
    bool Feed(std::string_view data);

    // After the last piece: true when the close delimiter was read and nothing went wrong.
    bool Finish();

    State state() const { return state_; }
    // What was wrong with a malformed body.
    const std::string& error() const { return error_; }
    // Where the current part's content starts in the body, counted in bytes from its start;
    // set when the part callback runs.
    std::uint64_t content_start() const { return content_start_; }

private:
    enum class Step { kFirstDelimiter, kAfterDelimiter, kHeaderLine, kContent, kEpilogue };

    bool Fail(std::string error);
    bool FeedFirstDelimiter(std::string_view& data);
    bool FeedAfterDelimiter(std::string_view& data);
    bool FeedHeaderLine(std::string_view& data);
    bool FeedContent(std::string_view& data);
    bool HeaderLine(std::string_view line);
    bool Emit(std::string_view content);

    const std::string delimiter_;  // CR LF "--" boundary
    MultipartCallbacks callbacks_;
    State state_ = State::kReading;
    Step step_ = Step::kFirstDelimiter;
    std::string error_;
    std::uint64_t consumed_ = 0;  // body bytes taken by earlier steps, those held included
    std::uint64_t content_start_ = 0;

    // Bytes held between pieces: a start of the delimiter at the end of a piece of content,
    // the part of a delimiter or of a header line read so far.
    std::string held_;
    std::size_t head_bytes_ = 0;  // of the current part's header lines
    bool has_disposition_ = false;
    std::string name_;
    std::string file_name_;
};

}  // namespace glimmer
