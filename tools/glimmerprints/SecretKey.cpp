/*
 * Loads the 32-byte secret key from its file, or creates one when allowed. LoadSecretKey reads the
 * file and insists on exactly 32 bytes. Only on ENOENT with may_create does it hand over to
 * CreateSecretKey, which draws random bytes, writes them to a scratch file and renames that into
 * place. Fail and WriteAll turn each failed system call into a std::runtime_error naming the path
 * and the errno reason.
 */
#include "SecretKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ErrorReason.h"
#include "FileDescriptor.h"
#include "Random.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what, const fs::path& path) {
    // errno is saved first, since building the message could change it.
    const int error = errno;
    throw std::runtime_error(what + " " + path.string() + ": " +
                             ErrorReason(std::error_code(error, std::generic_category())));
}

void WriteAll(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            Fail("cannot write the secret key", path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

SecretKey CreateSecretKey(const fs::path& file) {
    SecretKey key{};
    RandomBytes(key.data(), key.size());
    // The folder is locked for this process, so the scratch name cannot collide; one left by
    // a crash is simply overwritten.
    const fs::path scratch = file.string() + ".new";
    {
        // O_NOFOLLOW refuses a scratch name that is a symbolic link rather than writing through
        // it.
        FileDescriptor out(
            ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out.valid()) Fail("cannot write the secret key", scratch);
        // The mode given to open applies only when the file is created, and the umask reduces it;
        // fchmod sets 0600 also on a scratch file left from before.
        if (::fchmod(out.get(), 0600) != 0) Fail("cannot write the secret key", scratch);
        WriteAll(out.get(), key.data(), key.size(), scratch);
        // The contents reach the disk before the rename puts the file in place.
        if (::fsync(out.get()) != 0) Fail("cannot write the secret key", scratch);
        if (!out.Close()) Fail("cannot write the secret key", scratch);
    }
    if (::rename(scratch.c_str(), file.c_str()) != 0) Fail("cannot write the secret key", file);
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the rename itself durable.
    if (!dir.valid() || ::fsync(dir.get()) != 0) Fail("cannot write the secret key", folder);
    return key;
}

}  // namespace

SecretKey LoadSecretKey(const fs::path& file, bool may_create) {
    FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        // Only a missing file may lead to a new key; any other open error is reported.
        if (errno != ENOENT) Fail("cannot read the secret key", file);
        if (!may_create) {
            throw std::runtime_error(
                file.string() +
                " is missing, and the database holds orders whose passwords derive from it; "
                "restore it from the backup of the data folder");
        }
        return CreateSecretKey(file);
    }
    SecretKey key{};
    std::size_t got = 0;
    std::uint8_t extra = 0;
    for (;;) {
        // One byte past the key tells a longer file from one of the right size.
        const bool full = got == key.size();
        // Until 32 bytes are in, reads go into the key; after that a single byte is read into
        // `extra` to test for end of file.
        const ssize_t n = full ? ::read(in.get(), &extra, 1)
                               : ::read(in.get(), key.data() + got, key.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("cannot read the secret key", file);
        }
        if (n == 0) break;
        if (full) {
            struct stat info {};
            // The size is reported from fstat, or as -1 when fstat fails.
            const long long size = ::fstat(in.get(), &info) == 0 ? info.st_size : -1;
            throw std::runtime_error(file.string() + " is not a secret key: it holds " +
                                     std::to_string(size) + " bytes instead of " +
                                     std::to_string(key.size()));
        }
        got += static_cast<std::size_t>(n);
    }
    // A file shorter than 32 bytes ends the loop with got below 32, for example 20, and is refused
    // with that count.
    if (got != key.size()) {
        throw std::runtime_error(file.string() + " is not a secret key: it holds " +
                                 std::to_string(got) + " bytes instead of " +
                                 std::to_string(key.size()));
    }
    return key;
}

}  // namespace glimmer
