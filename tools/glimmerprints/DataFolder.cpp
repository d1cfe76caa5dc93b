/*
 * Sets up the data folder at start-up. The constructor creates the folder and takes an exclusive,
 * non-blocking flock on its lock file, so a second service on the same folder fails at once; the
 * lock holds until the destructor closes the descriptor. Sweep empties the staging folder and
 * removes every picture folder that no committed order names. Each filesystem error in these steps
 * becomes a runtime_error naming the step and the path.
 */
#include "DataFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Durability.h"
#include "ErrorReason.h"
#include "Random.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

// Runs a start-up step; a filesystem error becomes "<what> <path>: <reason>".
template <class Step>
void StartupStep(const std::string& what, const fs::path& path, Step step) {
    // Only filesystem_error is reworded; any other exception from the step passes through
    // unchanged.
    try {
        step();
    } catch (const fs::filesystem_error& error) {
        throw std::runtime_error(what + " " + path.string() + ": " + ErrorReason(error.code()));
    }
}

}  // namespace

fs::path DatabaseFile(const fs::path& dir) {
    return dir / kDatabaseName;
}

fs::path SecretKeyFile(const fs::path& dir) {
    return dir / "secret.key";
}

DataFolder::DataFolder(fs::path dir) : dir_(std::move(dir)) {
    StartupStep("cannot create the data folder", dir_, [&] { fs::create_directories(dir_); });
    const fs::path lock = dir_ / "glimmerprints.lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        throw std::runtime_error("cannot open " + lock.string() + ": " +
                                 ErrorReason(std::error_code(errno, std::generic_category())));
    }
    // The descriptor is closed before throwing because a constructor that throws never runs the
    // destructor.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd_);
        throw std::runtime_error(dir_.string() + " is in use by another glimmerprints");
    }
}

DataFolder::~DataFolder() {
    ::close(lock_fd_);
}

std::string DataFolder::NewPictureFolderName() {
    return RandomHex(16);
}

void DataFolder::Sweep(const std::set<std::string>& orders) const {
    StartupStep("cannot empty the staging folder", staging_root(), [&] {
        fs::remove_all(staging_root());
        fs::create_directories(staging_root());
    });
    StartupStep("cannot sweep the picture folder", pictures_root(), [&] {
        fs::create_directories(pictures_root());
        for (const auto& entry : fs::directory_iterator(pictures_root())) {
            // Names are compared as plain filename strings; any entry not in `orders`, file or
            // folder, is removed with all its contents.
            if (!orders.count(entry.path().filename().string())) fs::remove_all(entry.path());
        }
        // The folders made on a first start, and the database's file, stay after a power cut.
        FlushFolder(dir_);
    });
}

}  // namespace glimmer
