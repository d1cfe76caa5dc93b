/*
 * Parses the boundary out of a Content-Type value and runs a state machine over a multipart body
 * fed in pieces of any size. Feed dispatches on step_ to one handler per position in the grammar:
 * the first delimiter, the two bytes after a delimiter, header lines, and content. Each handler
 * takes bytes from the front of the piece and may change step_. held_ carries a partial delimiter
 * or header line across piece borders, so a piece may end at any byte. A false return from a
 * callback, or a Fail, ends the reading for good.
 */
#include "MultipartReader.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "HeaderText.h"

namespace glimmer {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    return text;
}

// RFC 2046: 1 to 70 of DIGIT ALPHA ' ( ) + _ , - . / : = ? and blank, not ending in a blank.
// None of them is CR, so a delimiter's only CR is its first byte.
bool ValidBoundary(std::string_view boundary) {
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
    return std::all_of(boundary.begin(), boundary.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    });
}

// A quote in a Content-Disposition value ends it when only blanks stand between it and the
// next parameter or the end of the line. Any other quote belongs to the value: the tool sends a
// quote in a file name as %22, but other senders send it as it is.
bool ClosesQuote(std::string_view after) {
    after = TrimLeft(after);
    return after.empty() || after.front() == ';';
}

}  // namespace

std::optional<std::string> FormDataBoundary(std::string_view content_type) {
    const std::size_t semicolon = content_type.find(';');
    // The media type before the first ';' is compared without regard to case and with blanks
    // trimmed; with no ';', substr(0, npos) takes the whole value.
    if (!EqualNoCase(TrimBlanks(content_type.substr(0, semicolon)), "multipart/form-data")) {
        return std::nullopt;
    }
    // rest starts at the semicolon itself, so each pass of the loop expects a ';' first.
    std::string_view rest =
        semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon);
    std::optional<std::string> boundary;
    while (!(rest = TrimLeft(rest)).empty()) {
        // Anything other than ';' between parameters, such as text after a quoted value, rejects
        // the whole type.
        if (rest.front() != ';') return std::nullopt;
        rest = TrimLeft(rest.substr(1));
        // A trailing ';' with nothing after it is accepted.
        if (rest.empty()) break;
        const std::size_t equals = rest.find_first_of("=;");
        if (equals == std::string_view::npos || rest[equals] != '=') return std::nullopt;
        const std::string_view name = TrimBlanks(rest.substr(0, equals));
        rest.remove_prefix(equals + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            // A quoted string of the HTTP header, with its backslash escapes.
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash makes the next byte literal: "a\"b" yields a"b. A backslash as the
                // last byte is kept, and the loop then ends without a closing quote.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value.push_back(rest[i]);
            }
            if (i == rest.size()) return std::nullopt;
            rest.remove_prefix(i + 1);
        } else {
            const std::size_t end = std::min(rest.find(';'), rest.size());
            value = TrimBlanks(rest.substr(0, end));
            // An unquoted value with an inner blank, such as boundary=a b, is rejected.
            if (value.find_first_of(" \t") != std::string::npos) return std::nullopt;
            rest.remove_prefix(end);
        }
        // Only boundary is kept; other parameters are checked for syntax and dropped. A second
        // boundary rejects the type.
        if (EqualNoCase(name, "boundary")) {
            if (boundary) return std::nullopt;
            boundary = std::move(value);
        }
    }
    // Validity is checked after unquoting, so quotes do not count toward the 70 bytes.
    if (!boundary || !ValidBoundary(*boundary)) return std::nullopt;
    return boundary;
}

// delimiter_ includes the CR LF that comes before every delimiter except the first, so the content
// search looks for CR LF "--" boundary as one string.
MultipartReader::MultipartReader(std::string_view boundary, MultipartCallbacks callbacks)
    : delimiter_("\r\n--" + std::string(boundary)), callbacks_(std::move(callbacks)) {}

bool MultipartReader::Fail(std::string error) {
    state_ = State::kMalformed;
    error_ = std::move(error);
    return false;
}

bool MultipartReader::Feed(std::string_view data) {
    // Every handler takes at least one byte or switches step_, so the loop ends. It stops early
    // once the state leaves kReading.
    while (!data.empty() && state_ == State::kReading) {
        bool ok = true;
        const std::size_t before = data.size();
        switch (step_) {
            case Step::kFirstDelimiter:
                ok = FeedFirstDelimiter(data);
                break;
            case Step::kAfterDelimiter:
                ok = FeedAfterDelimiter(data);
                break;
            case Step::kHeaderLine:
                ok = FeedHeaderLine(data);
                break;
            case Step::kContent:
                ok = FeedContent(data);
                break;
            case Step::kEpilogue:
                data = {};
                break;
        }
        // consumed_ counts the bytes taken by finished steps; FeedHeaderLine adds its own take on
        // top of it to find where content starts.
        consumed_ += before - data.size();
        if (!ok) return false;
    }
    // Bytes after the close delimiter are left unread, and Feed still returns true.
    return state_ == State::kReading || state_ == State::kComplete;
}

bool MultipartReader::Finish() {
    // A body still reading at its end, an empty body included, becomes malformed.
    if (state_ == State::kReading) Fail("the body ends before its close delimiter");
    return state_ == State::kComplete;
}

bool MultipartReader::FeedFirstDelimiter(std::string_view& data) {
    const std::string_view first = std::string_view(delimiter_).substr(2);
    // Only the still-missing part is compared. With boundary "ab", the first delimiter is "--ab";
    // pieces "-" and "-ab" match 1 and then 3 bytes.
    const std::size_t take = std::min(first.size() - held_.size(), data.size());
    if (data.substr(0, take) != first.substr(held_.size(), take)) {
        return Fail("the body does not start with its delimiter line");
    }
    held_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (held_.size() == first.size()) {
        held_.clear();
        step_ = Step::kAfterDelimiter;
    }
    return true;
}

bool MultipartReader::FeedAfterDelimiter(std::string_view& data) {
    // Exactly two bytes decide: "--" closes the body and CR LF starts a part. Blanks after a
    // delimiter therefore fail.
    const std::size_t take = std::min(2 - held_.size(), data.size());
    held_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (held_.size() < 2) return true;
    const std::string after = std::exchange(held_, {});
    if (after == "--") {
        step_ = Step::kEpilogue;
        state_ = State::kComplete;
        return true;
    }
    if (after != "\r\n") return Fail("a delimiter is followed by neither CR LF nor --");
    step_ = Step::kHeaderLine;
    // Per-part header state is reset, so nothing carries over from the previous part.
    head_bytes_ = 0;
    has_disposition_ = false;
    name_.clear();
    file_name_.clear();
    return true;
}

bool MultipartReader::FeedHeaderLine(std::string_view& data) {
    const std::size_t lf = data.find('\n');
    // The take runs up to and including the first LF, so a line split across pieces builds up in
    // held_.
    const std::size_t take = lf == std::string_view::npos ? data.size() : lf + 1;
    // The limit is checked before appending, so held_ never grows past kMaxPartHeadBytes. It
    // counts all of the part's header lines, the blank line included.
    if (head_bytes_ + take > kMaxPartHeadBytes) {
        return Fail("a part's header lines are longer than " + std::to_string(kMaxPartHeadBytes) +
                    " bytes");
    }
    head_bytes_ += take;
    held_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (lf == std::string_view::npos) return true;

    const std::string line = std::exchange(held_, {});
    // The byte before LF must be CR; a line ending in a bare LF fails.
    if (line.size() < 2 || line[line.size() - 2] != '\r') {
        return Fail("a part header line does not end in CR LF");
    }
    const std::string_view text(line.data(), line.size() - 2);
    if (text.find('\r') != std::string_view::npos) return Fail("a CR inside a part header line");
    if (!text.empty()) return HeaderLine(text);

    // The blank line: the content follows.
    if (!has_disposition_) return Fail("a part without Content-Disposition: form-data; name=...");
    step_ = Step::kContent;
    // Feed adds this step's bytes to consumed_ only after it returns, hence + take. With 100 bytes
    // consumed before and a 2-byte blank line, content starts at 102.
    content_start_ = consumed_ + take;
    // The part callback runs after content_start_ is set, so it can read content_start().
    if (!callbacks_.part(name_, file_name_)) {
        state_ = State::kStopped;
        return false;
    }
    return true;
}

bool MultipartReader::HeaderLine(std::string_view line) {
    // The line is not empty here; a leading blank would make it a folded continuation.
    if (IsBlank(line.front())) return Fail("a folded part header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
        return Fail("a part header line without a name");
    }
    // Other headers, such as Content-Type, are checked only for a well-formed name and are
    // otherwise ignored.
    if (!EqualNoCase(line.substr(0, colon), "Content-Disposition")) return true;
    if (has_disposition_) return Fail("a part with two Content-Disposition lines");
    has_disposition_ = true;

    std::string_view rest = line.substr(colon + 1);
    const std::size_t semicolon = std::min(rest.find(';'), rest.size());
    if (!EqualNoCase(TrimBlanks(rest.substr(0, semicolon)), "form-data")) {
        return Fail("a part whose Content-Disposition is not form-data");
    }
    rest.remove_prefix(semicolon);
    bool has_name = false;
    bool has_file_name = false;
    while (!(rest = TrimLeft(rest)).empty()) {
        if (rest.front() != ';') return Fail("a malformed Content-Disposition");
        rest = TrimLeft(rest.substr(1));
        if (rest.empty()) break;
        const std::size_t equals = rest.find_first_of("=;");
        if (equals == std::string_view::npos || rest[equals] != '=') {
            return Fail("a Content-Disposition parameter without a value");
        }
        const std::string_view key = TrimBlanks(rest.substr(0, equals));
        rest = TrimLeft(rest.substr(equals + 1));
        std::string_view value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t close = 0;
            // The search runs from the opening quote to a quote followed only by blanks and then
            // ';' or the end. For filename="a"b.txt" the value is a"b.txt.
            do {
                close = rest.find('"', close + 1);
                if (close == std::string_view::npos) return Fail("an unterminated quoted value");
            } while (!ClosesQuote(rest.substr(close + 1)));
            value = rest.substr(1, close - 1);
            rest.remove_prefix(close + 1);
        } else {
            // An unquoted value ends at ';' or a blank; the loop's TrimLeft then requires ';'. So
            // name=a b fails on the b.
            const std::size_t end = std::min(rest.find_first_of("; \t"), rest.size());
            value = rest.substr(0, end);
            rest.remove_prefix(end);
        }
        if (EqualNoCase(key, "name")) {
            if (has_name) return Fail("a part with two names");
            has_name = true;
            // The value is copied into a string because line is destroyed once this header line
            // has been handled.
            name_ = value;
        } else if (EqualNoCase(key, "filename")) {
            if (has_file_name) return Fail("a part with two file names");
            has_file_name = true;
            file_name_ = value;
        }
    }
    // The name is required; filename is optional and stays empty when absent.
    if (!has_name) return Fail("a Content-Disposition without a name");
    return true;
}

bool MultipartReader::FeedContent(std::string_view& data) {
    const std::string_view delimiter = delimiter_;
    if (!held_.empty()) {
        // The previous piece ended in a proper prefix of the delimiter.
        const std::size_t need = delimiter.size() - held_.size();
        const std::size_t take = std::min(need, data.size());
        // The new piece either continues the held prefix or does not. If it is too short to finish
        // the delimiter, its matching bytes join held_ and wait for the next piece.
        if (data.substr(0, take) == delimiter.substr(held_.size(), take)) {
            held_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (take == need) {
                held_.clear();
                step_ = Step::kAfterDelimiter;
            }
            return true;
        }
        // Content after all. No delimiter starts later inside the held bytes: its only CR is
        // its first byte.
        const std::string content = std::exchange(held_, {});
        if (!Emit(content)) return false;
    }
    // A whole delimiter inside this piece: the content before it goes out and the delimiter is
    // skipped.
    const std::size_t at = data.find(delimiter);
    if (at != std::string_view::npos) {
        if (!Emit(data.substr(0, at))) return false;
        data.remove_prefix(at + delimiter.size());
        step_ = Step::kAfterDelimiter;
        return true;
    }
    // The end of the piece may be the start of a delimiter: it waits for the next piece.
    std::size_t keep = data.size();
    // Only the last delimiter.size() - 1 bytes can start an unfinished delimiter, since a whole
    // one would already have been found. With the 6-byte "\r\n--ab" and a 10-byte piece ending
    // "\r\n-", the search starts at 5 and finds a CR at 7. The tail "\r\n-" matches, so 7 bytes go
    // out and 3 are held.
    const std::size_t from =
        data.size() >= delimiter.size() ? data.size() - delimiter.size() + 1 : 0;
    for (std::size_t cr = data.find('\r', from); cr != std::string_view::npos;
         cr = data.find('\r', cr + 1)) {
        // The first CR whose tail is a prefix of the delimiter wins, so everything that could
        // still be a delimiter is held.
        if (delimiter.substr(0, data.size() - cr) == data.substr(cr)) {
            keep = cr;
            break;
        }
    }
    if (!Emit(data.substr(0, keep))) return false;
    held_.assign(data.substr(keep));
    data = {};
    return true;
}

bool MultipartReader::Emit(std::string_view content) {
    // An empty stretch of content triggers no data callback, so the callback never sees size 0.
    if (content.empty()) return true;
    if (!callbacks_.data(content.data(), content.size())) {
        state_ = State::kStopped;
        return false;
    }
    return true;
}

}  // namespace glimmer
