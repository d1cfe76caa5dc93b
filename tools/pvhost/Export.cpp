/*
 * Builds an export folder for one pvhost order: an images subfolder with a copy of each picture,
 * and a control file with one formatted line per picture. ExportOrder checks every name and the
 * format first, then creates the folder, copies the pictures and writes the control file last. Any
 * failure after the folder exists goes through RemoveExport, so what was made is undone.
 * ExportedOrder carries the paths and whether the folder itself was created, which decides whether
 * cleanup removes the whole tree or only what was put into a folder the user gave. InspectExport,
 * DescribeState and RemoveEmptyExport read back what is left afterwards.
 */
#include "pvhost/Export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "order/ControlFile.h"

namespace pvhost {

namespace {

std::string FileNameOf(const std::string& path) {
    // Returns the text after the last '/'. A path ending in '/' gives an empty name, which
    // ExportOrder refuses.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Position of the extension's dot in `name`, npos when there is none.
size_t ExtensionDot(const std::string& name) {
    size_t dot = name.rfind('.');
    // A dot at position 0 is not an extension, so ".hidden" keeps its whole name as the stem.
    // "b.c.jpg" splits at the last dot into "b.c" and ".jpg".
    return dot == std::string::npos || dot == 0 ? std::string::npos : dot;
}

std::string SystemText(int error) {
    return std::strerror(error);
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        // An interrupted call is retried, and the loop goes on after a short write. A zero return
        // counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies `from` into the new file `to` (which must not exist yet).
bool CopyPicture(const std::string& from, const std::string& to, std::string& error) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = "cannot read picture " + from + ": " + SystemText(errno);
        return false;
    }
    struct stat st {};
    // Directories, devices and pipes are refused before anything is created.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        error = "not a picture file: " + from;
        return false;
    }
    // O_EXCL keeps an existing file from being overwritten, and each copy is readable by its user
    // only.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        error = "cannot create " + to + ": " + SystemText(errno);
        ::close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read picture " + from + ": " + SystemText(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
            error = "cannot write " + to + ": " + SystemText(errno);
            ok = false;
            break;
        }
    }
    ::close(in);
    // A write error may first show at close. It is reported only when nothing failed earlier,
    // which keeps the first message.
    if (::close(out) != 0 && ok) {
        error = "cannot write " + to + ": " + SystemText(errno);
        ok = false;
    }
    return ok;
}

std::string TempFolderBase() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is absolute. Trailing slashes go but a lone "/" stays, so
    // "/var/tmp//" becomes "/var/tmp".
    std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

// Creates the export folder: a new one under the temporary folder, or `given`, which
// must not exist yet or be an empty folder.
bool MakeExportFolder(const std::string& given, ExportedOrder& order, std::string& error) {
    if (given.empty()) {
        std::string pattern = TempFolderBase() + "/pvexport-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed and then kept
        // as the folder's path.
        if (!::mkdtemp(pattern.data())) {
            error =
                "cannot create an export folder in " + TempFolderBase() + ": " + SystemText(errno);
            return false;
        }
        order.folder = pattern;
        // Marking the folder as created makes RemoveExport delete the whole tree on failure.
        order.createdFolder = true;
        return true;
    }
    std::error_code ec;
    // The path is made absolute and normalised so that messages and the control-file path name one
    // full path. lexically_normal can leave a trailing slash, which is trimmed next.
    std::filesystem::path folder = std::filesystem::absolute(given, ec).lexically_normal();
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (std::filesystem::exists(folder, ec)) {
        if (!std::filesystem::is_directory(folder, ec)) {
            error = "the export folder is a file: " + text;
            return false;
        }
        // An error while listing counts as not empty, so an unreadable folder is refused too.
        if (!std::filesystem::is_empty(folder, ec) || ec) {
            error = "the export folder is not empty: " + text;
            return false;
        }
        // An existing empty folder is used but not marked as created, so cleanup leaves the folder
        // itself in place.
        order.folder = text;
        return true;
    }
    if (!std::filesystem::create_directories(folder, ec)) {
        error = "cannot create the export folder " + text + ": " + ec.message();
        return false;
    }
    order.folder = text;
    order.createdFolder = true;
    return true;
}

}  // namespace

std::string ImageNameOf(const std::string& picture) {
    std::string name = FileNameOf(picture);
    size_t dot = ExtensionDot(name);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string ExtensionOf(const std::string& picture) {
    std::string name = FileNameOf(picture);
    size_t dot = ExtensionDot(name);
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::vector<std::string> CopyFileNames(const std::vector<std::string>& pictures) {
    std::set<std::string> taken;
    std::vector<std::string> names;
    names.reserve(pictures.size());
    for (const std::string& picture : pictures) {
        std::string name = FileNameOf(picture);
        const std::string stem = ImageNameOf(picture);
        const std::string extension = ExtensionOf(picture);
        // A name already taken gets -2, -3 and so on before its extension. "x/a.jpg", "y/a.jpg"
        // and "z/a.jpg" give a.jpg, a-2.jpg and a-3.jpg. A later "w/a-2.jpg" then becomes
        // a-2-2.jpg, because its stem is "a-2".
        for (int number = 2; taken.count(name) != 0; ++number)
            name = stem + "-" + std::to_string(number) + extension;
        taken.insert(name);
        names.push_back(name);
    }
    return names;
}

bool FormatExportLine(const OrderRecord& record, std::string& line, std::string& error) {
    CString text;
    if (!FormatRecord(record, text, error)) return false;
    // The formatted line is checked against kMaxControlLine here, before any copy is made for it.
    if (text.str().size() > kMaxControlLine) {
        error = "the control-file line for " + record.strImageName.str() + " would have " +
                std::to_string(text.str().size()) + " bytes; the tool reads at most " +
                std::to_string(kMaxControlLine);
        return false;
    }
    line = text.str();
    return true;
}

bool ExportOrder(const ExportRequest& request, ExportedOrder& order, std::string& error) {
    order = ExportedOrder();
    if (request.pictures.empty()) {
        error = "no pictures to export";
        return false;
    }
    // Names and format first, so a picture that cannot be written leaves nothing behind.
    if (std::string why = CheckControlValue("the print format", request.format); !why.empty()) {
        error = why;
        return false;
    }
    for (const std::string& picture : request.pictures) {
        std::string name = FileNameOf(picture);
        // An empty name, "." or ".." would not give a file of its own in the images folder.
        if (name.empty() || name == "." || name == "..") {
            error = "not a picture file: " + picture;
            return false;
        }
        if (std::string why = CheckControlValue("the picture's name", name); !why.empty()) {
            error = "cannot export " + picture + ": " + why;
            return false;
        }
    }

    if (!MakeExportFolder(request.exportDir, order, error)) return false;
    // From here on every failure returns fail(). It removes what the export has made and clears
    // `order`, so the caller never gets a half-made export.
    auto fail = [&order]() {
        RemoveExport(order);
        order = ExportedOrder();
        return false;
    };
    order.imagesFolder = order.folder + "/" + kImagesFolderName;
    order.controlFile = order.folder + "/" + kControlFileName;
    // The tool takes its command line with every double quote removed.
    if (order.controlFile.find('"') != std::string::npos) {
        error = "the export folder's path cannot hold a double quote: " + order.folder;
        return fail();
    }
    if (::mkdir(order.imagesFolder.c_str(), 0700) != 0) {
        error = "cannot create " + order.imagesFolder + ": " + SystemText(errno);
        return fail();
    }

    std::string control;
    const std::vector<std::string> copyNames = CopyFileNames(request.pictures);
    for (size_t i = 0; i < request.pictures.size(); ++i) {
        const std::string& picture = request.pictures[i];
        // copyNames matches pictures index for index, so duplicates get distinct copies, while the
        // line's image name keeps the picture's own stem.
        const std::string tempFile = order.imagesFolder + "/" + copyNames[i];
        OrderRecord record;
        record.strTempFile = tempFile;
        record.nQuantity = request.quantity;
        record.strFormat = request.format;
        record.strReserved = kReservedValue;
        record.strImageName = ImageNameOf(picture);
        std::string line;
        // The line is formatted before the copy, so a line that is too long stops the export
        // before this picture is copied.
        if (!FormatExportLine(record, line, error)) {
            error = "cannot export " + picture + ": " + error;
            return fail();
        }
        if (!CopyPicture(picture, tempFile, error)) {
            // A partly written copy is removed with the folder.
            order.tempFiles.push_back(tempFile);
            return fail();
        }
        order.tempFiles.push_back(tempFile);
        control += line + "\n";
    }

    // The control file is written last, after every copy exists, so a control file in the folder
    // only lists copies that were made. O_EXCL refuses one that is already there.
    int fd = ::open(order.controlFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0 && WriteAll(fd, control.data(), control.size());
    // errno is saved before close can overwrite it. When open failed, it holds open's error.
    int saved = errno;
    if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        error = "cannot write " + order.controlFile + ": " + SystemText(saved);
        return fail();
    }
    return true;
}

void RemoveExport(const ExportedOrder& order) {
    if (order.folder.empty()) return;
    std::error_code ec;
    if (order.createdFolder) {
        // remove_all deletes the folder and everything in it, and `ec` swallows any error.
        std::filesystem::remove_all(order.folder, ec);
        return;
    }
    // A folder given by the user stays; only what the export put into it goes.
    for (const std::string& file : order.tempFiles) std::filesystem::remove(file, ec);
    if (!order.controlFile.empty()) std::filesystem::remove(order.controlFile, ec);
    // Removed after its files. std::filesystem::remove fails on a folder that still holds anything
    // else, which leaves that folder in place.
    if (!order.imagesFolder.empty()) std::filesystem::remove(order.imagesFolder, ec);
}

ExportState InspectExport(const ExportedOrder& order) {
    ExportState state;
    // Only existence is checked, so a copy the tool deleted counts as gone.
    state.controlFile = ::access(order.controlFile.c_str(), F_OK) == 0;
    for (const std::string& file : order.tempFiles)
        if (::access(file.c_str(), F_OK) == 0) ++state.pictures;
    return state;
}

std::string DescribeState(const ExportedOrder& order, const ExportState& state) {
    auto pictures = [](int n) { return std::to_string(n) + (n == 1 ? " picture" : " pictures"); };
    // Both gone means sent. A control file still present means kept, whatever the count. A missing
    // control file with copies left means incomplete. pictures(1) gives "1 picture".
    if (!state.controlFile && state.pictures == 0) return "order sent: files removed";
    if (state.controlFile)
        return "order kept: control file and " + pictures(state.pictures) + " still in " +
               order.folder;
    return "order incomplete: control file removed, " + pictures(state.pictures) + " still in " +
           order.folder;
}

bool RemoveEmptyExport(const ExportedOrder& order) {
    ::rmdir(order.imagesFolder.c_str());
    if (!order.createdFolder) return false;
    // True only when the created folder was empty and removed. A folder the user gave is always
    // kept.
    return ::rmdir(order.folder.c_str()) == 0;
}

}  // namespace pvhost
