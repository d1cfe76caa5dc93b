/*
 * Decides from an Accept-Encoding value whether a gzip body is welcome, and compresses text into
 * one gzip stream in memory. AcceptsGzip splits the value at commas, keeps each coding's name
 * before its parameters, and lets RefusedByQuality veto a matching coding whose q parameter is
 * zero.
 */
#include "Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "HeaderText.h"

namespace glimmer {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// "q=0", "q=0.0", "q=0.00", "q=0.000" refuse an encoding.
bool RefusedByQuality(std::string_view parameters) {
    while (!parameters.empty()) {
        // With no ';' left, find gives npos; clamping to the size makes substr take the rest and
        // remove_prefix empty the view, ending the loop.
        const std::size_t semicolon = std::min(parameters.find(';'), parameters.size());
        const std::string parameter = Lower(TrimBlanks(parameters.substr(0, semicolon)));
        parameters.remove_prefix(std::min(semicolon + 1, parameters.size()));
        if (parameter.rfind("q=", 0) != 0) continue;
        const std::string_view value = std::string_view(parameter).substr(2);
        // Traced: "0.000" starts with "0.", has 5 characters and only zeros after index 2, so it
        // refuses; "0.001" and "0.0000" (6 characters) do not.
        if (value == "0" || (value.rfind("0.", 0) == 0 && value.size() <= 5 &&
                             value.find_first_not_of('0', 2) == std::string_view::npos)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
    while (!accept_encoding.empty()) {
        const std::size_t comma = std::min(accept_encoding.find(','), accept_encoding.size());
        const std::string_view element = accept_encoding.substr(0, comma);
        accept_encoding.remove_prefix(std::min(comma + 1, accept_encoding.size()));
        // The parameters handed on begin with the ';' itself, which yields an empty first piece
        // that RefusedByQuality skips.
        const std::size_t semicolon = std::min(element.find(';'), element.size());
        const std::string coding = Lower(TrimBlanks(element.substr(0, semicolon)));
        if ((coding == "gzip" || coding == "x-gzip" || coding == "*") &&
            !RefusedByQuality(element.substr(semicolon))) {
            return true;
        }
    }
    return false;
}

std::string Gzip(std::string_view text) {
    z_stream stream{};
    // Window bits 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("zlib cannot compress: out of memory");
    }
    // deflateBound is the worst-case size for this input, so a single output buffer is enough.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The bound leaves room for the whole output, so one call finishes the stream.
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // The stream is released before the throw, so a failed compression frees zlib's state too.
    if (result != Z_STREAM_END) throw std::runtime_error("zlib cannot compress");
    return out;
}

}  // namespace glimmer
