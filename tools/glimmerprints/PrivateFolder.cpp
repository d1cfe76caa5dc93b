/*
 * Takes group and other access away from the data folder and, when the folder itself was open to
 * them, from every entry beneath it. MakePrivate reads the folder's mode and walks the tree only
 * in that case, then sets the folder to owner-only through Tighten, which throws on any failed
 * change.
 */
#include "PrivateFolder.h"

#include <stdexcept>
#include <system_error>

#include "ErrorReason.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

void Tighten(const fs::path& path, fs::perms mode) {
    std::error_code error;
    fs::permissions(path, mode, fs::perm_options::replace, error);
    if (error) {
        throw std::runtime_error("cannot make the data folder private: " + path.string() + ": " +
                                 ErrorReason(error));
    }
}

}  // namespace

void MakePrivate(const fs::path& dir) {
    constexpr fs::perms kOpen = fs::perms::group_all | fs::perms::others_all;
    std::error_code error;
    const fs::perms mode = fs::status(dir, error).permissions();
    if (error) {
        throw std::runtime_error("cannot make the data folder private: " + dir.string() + ": " +
                                 ErrorReason(error));
    }
    // A folder already closed to group and others is not walked, so its contents keep their modes.
    if ((mode & kOpen) != fs::perms::none) {
        fs::recursive_directory_iterator entry(dir, error);
        for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            const fs::file_status status = entry->symlink_status(error);
            if (error) break;
            // Links are left alone: their own mode means nothing, and they are not followed.
            if (fs::is_symlink(status)) continue;
            const fs::perms own = status.permissions();
            // Only the group and other bits go: a file of mode 0644 becomes 0600, while its owner
            // bits stay as they were.
            if ((own & kOpen) != fs::perms::none) Tighten(entry->path(), own & ~kOpen);
        }
        // An error from opening, advancing or reading an entry ends the walk and is thrown here.
        if (error) {
            throw std::runtime_error("cannot make the data folder private: " + dir.string() + ": " +
                                     ErrorReason(error));
        }
    }
    Tighten(dir, fs::perms::owner_all);
}

}  // namespace glimmer
