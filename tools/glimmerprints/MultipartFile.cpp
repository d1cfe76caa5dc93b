/*
 * Streams a multipart/form-data body stored in a file through MultipartReader. The boundary comes
 * from the Content-Type value, the file is read 64 KiB at a time, and each chunk goes to Feed
 * until the reader says stop or the file ends; Finish then gives the verdict.
 */
#include "MultipartFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "FileDescriptor.h"

namespace glimmer {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

bool IsMultipartFormData(std::string_view content_type) {
    return FormDataBoundary(content_type).has_value();
}

std::error_code ReadFileInPieces(const std::filesystem::path& path,
                                 const std::function<bool(std::string_view piece)>& take) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {errno, std::generic_category()};
    std::vector<char> chunk(kChunk);
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {errno, std::generic_category()};
        if (got == 0 || !take(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
            return {};
        }
    }
}

bool ReadMultipartFile(const std::filesystem::path& body_file, std::string_view content_type,
                       const MultipartCallbacks& callbacks) {
    const std::optional<std::string> boundary = FormDataBoundary(content_type);
    if (!boundary) return false;
    MultipartReader reader(*boundary, callbacks);
    const std::error_code error = ReadFileInPieces(
        body_file, [&reader](std::string_view piece) { return reader.Feed(piece); });
    // Finish runs even after a read error, so a body cut short still counts as incomplete; either
    // a read error or an incomplete body gives false.
    return reader.Finish() && !error;
}

}  // namespace glimmer
