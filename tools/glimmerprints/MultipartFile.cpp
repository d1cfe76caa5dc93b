#include "MultipartFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace glimmer {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

bool IsMultipartFormData(std::string_view content_type) {
    return FormDataBoundary(content_type).has_value();
}

bool ReadMultipartFile(const std::filesystem::path& body_file, std::string_view content_type,
                       const MultipartCallbacks& callbacks) {
    const std::optional<std::string> boundary = FormDataBoundary(content_type);
    if (!boundary) return false;
    const int fd = ::open(body_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    MultipartReader reader(*boundary, callbacks);
    std::vector<char> chunk(kChunk);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!reader.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) break;
    }
    ::close(fd);
    return reader.Finish() && ok;
}

}  // namespace glimmer
