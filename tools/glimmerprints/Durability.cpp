#include "Durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "FileDescriptor.h"

namespace glimmer {
namespace {

std::function<void(const std::filesystem::path&)>& Observer() {
    static std::function<void(const std::filesystem::path&)> observer;
    return observer;
}

void Flushed(const std::filesystem::path& path) {
    if (Observer()) Observer()(path);
}

}  // namespace

void FlushFile(int fd, const std::filesystem::path& path) {
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot flush " + path.string());
    }
    Flushed(path);
}

void FlushFolder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        throw std::system_error(errno, std::generic_category(), "cannot flush " + folder.string());
    }
    int result;
    do {
        result = ::fsync(fd.get());
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot flush " + folder.string());
    }
    Flushed(folder);
}

void SetFlushObserver(std::function<void(const std::filesystem::path&)> observer) {
    Observer() = std::move(observer);
}

}  // namespace glimmer
