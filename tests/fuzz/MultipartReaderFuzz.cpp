// The service's multipart reader fed arbitrary bodies. The first input byte picks the boundary
// (the tool's, or a one-letter one that the fuzzer meets often) and a piece size; the rest is
// the body. Read whole, in pieces of that size and one byte at a time, it must report the same
// parts, contents and outcome; the content it passes on is never more than the body holds; and
// a callback that says stop is never called again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "MultipartReader.h"

namespace {

struct Outcome {
    std::vector<std::string> parts;  // name, file name and content of each part, in turn
    glimmer::MultipartReader::State state = glimmer::MultipartReader::State::kReading;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome Read(std::string_view body, const std::string& boundary, std::size_t piece,
             int stop_at_part = -1) {
    Outcome outcome;
    int parts = 0;
    bool stopped = false;
    glimmer::MultipartCallbacks callbacks;
    callbacks.part = [&](std::string_view name, std::string_view file_name) {
        if (stopped) fuzz::Fail("a callback after stop");
        outcome.parts.emplace_back(name);
        outcome.parts.emplace_back(file_name);
        outcome.parts.emplace_back();
        stopped = parts++ == stop_at_part;
        return !stopped;
    };
    callbacks.data = [&](const char* data, std::size_t size) {
        if (stopped) fuzz::Fail("a callback after stop");
        if (size == 0 || outcome.parts.empty()) fuzz::Fail("content outside a part");
        outcome.parts.back().append(data, size);
        return true;
    };
    glimmer::MultipartReader reader(boundary, callbacks);
    for (std::size_t at = 0; at < body.size(); at += piece) reader.Feed(body.substr(at, piece));
    reader.Finish();
    outcome.state = reader.state();
    outcome.error = reader.error();
    if (stopped != (outcome.state == glimmer::MultipartReader::State::kStopped)) {
        fuzz::Fail("a stop not reported as such");
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string boundary =
        data[0] & 1 ? "---------------------------7d4128363704e6" : std::string("b");
    const std::size_t piece = 1 + (data[0] >> 1);
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = Read(body, boundary, body.size() + 1);
    if (Read(body, boundary, piece) != whole) fuzz::Fail("pieces read differently");
    if (body.size() <= 2048 && Read(body, boundary, 1) != whole) {
        fuzz::Fail("single bytes read differently");
    }
    std::size_t content = 0;
    for (std::size_t i = 2; i < whole.parts.size(); i += 3) content += whole.parts[i].size();
    if (content > body.size()) fuzz::Fail("more content than body");
    if (whole.state == glimmer::MultipartReader::State::kComplete &&
        body.find("--" + boundary + "--") == std::string_view::npos) {
        fuzz::Fail("complete without a close delimiter");
    }
    // Stopped at its first part, the reader reports that part and nothing more.
    if (!whole.parts.empty()) {
        const Outcome stopped = Read(body, boundary, piece, 0);
        if (stopped.state != glimmer::MultipartReader::State::kStopped ||
            stopped.parts.size() != 3 || stopped.parts[0] != whole.parts[0] ||
            stopped.parts[1] != whole.parts[1] || !stopped.parts[2].empty()) {
            fuzz::Fail("a stop at the first part reports more");
        }
    }
    return 0;
}
