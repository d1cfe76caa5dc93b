#pragma once
// The service's data folder and what lies in it:
//   DATA/glimmerprints.lock     held (flock) by the one service that runs on the folder
//   DATA/glimmerprints.db       the database (see SqliteOrderStore.h)
//   DATA/secret.key             the key the orders' passwords derive from (see SecretKey.h)
//   DATA/tmp/                   where requests stage their bodies and pictures
//   DATA/pictures/<folder>/     the pictures of one order, under a random folder name
//   DATA/partial/<id>           the raw body so far of a resumable upload (see Uploads.h)

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace glimmer {

inline constexpr std::string_view kDatabaseName = "glimmerprints.db";

// The database and the secret key of the data folder `dir`; for readers that take no lock.
std::filesystem::path DatabaseFile(const std::filesystem::path& dir);
std::filesystem::path SecretKeyFile(const std::filesystem::path& dir);

class DataFolder {
public:
    // Creates the folder as needed and takes its lock (one service per folder). Throws
    // std::runtime_error naming the cause and the file or folder concerned.
    explicit DataFolder(std::filesystem::path dir);
    ~DataFolder();
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path database_file() const { return DatabaseFile(dir_); }
    std::filesystem::path secret_key_file() const { return SecretKeyFile(dir_); }
    std::filesystem::path staging_root() const { return dir_ / "tmp"; }
    std::filesystem::path pictures_root() const { return dir_ / "pictures"; }
    std::filesystem::path picture_folder(std::string_view folder) const {
        return pictures_root() / folder;
    }

    // A new random name for an order's picture folder.
    static std::string NewPictureFolderName();

    // Removes what a run that ended abruptly left: the staging folder's contents, and the
    // picture folders not named in `orders` (their order never committed). Throws
    // std::runtime_error naming the folder on failure.
    void Sweep(const std::set<std::string>& orders) const;

private:
    std::filesystem::path dir_;
    int lock_fd_ = -1;
};

}  // namespace glimmer
