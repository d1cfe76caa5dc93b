#include "Thumbnail.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "FileDescriptor.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

// A grey frame with a pictogram of a landscape: neutral, and plainly not the customer's photo.
constexpr char kPlaceholder[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"320\" height=\"240\" "
    "viewBox=\"0 0 320 240\">"
    "<rect width=\"320\" height=\"240\" fill=\"#ececec\"/>"
    "<rect x=\"110\" y=\"75\" width=\"100\" height=\"90\" rx=\"6\" fill=\"none\" "
    "stroke=\"#a8a8a8\" stroke-width=\"6\"/>"
    "<path d=\"M122 153l26-34 18 22 12-14 20 26z\" fill=\"#a8a8a8\"/>"
    "<circle cx=\"188\" cy=\"98\" r=\"9\" fill=\"#a8a8a8\"/>"
    "</svg>\n";

// The loaders a customer's photograph needs. Every other one stays blocked: libvips also reads
// PDF, SVG, ImageMagick's formats and its own raw formats, which have no business here and
// are not all made for files from strangers.
constexpr const char* kAllowedLoaders[] = {
    "VipsForeignLoadJpeg", "VipsForeignLoadPng",   "VipsForeignLoadWebp",
    "VipsForeignLoadTiff", "VipsForeignLoadNsgif",
};

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, ObjectUnref>;
using Source = std::unique_ptr<VipsSource, ObjectUnref>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};

// libvips's error text (its first line), which libvips then forgets; `otherwise` when it
// gave none (its PNG loader, for one, fails on some damage with a warning only).
std::string TakeError(const char* otherwise) {
    std::unique_ptr<char, GFree> text(vips_error_buffer_copy());
    std::string message = text ? text.get() : "";
    message = message.substr(0, message.find('\n'));
    return message.empty() ? otherwise : message;
}

void DropMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

Source OpenSource(const fs::path& picture) {
    // A source, not vips_image_new_from_file: that would read "[...]" at the end of a
    // name as load options.
    return Source(vips_source_new_from_file(picture.c_str()));
}

// Whether libvips must hold all of the picture's pixels at once to decode it: the loaders
// of PNG and JPEG mark interlaced and progressive pictures "interlaced"; GIF frames are
// whole bitmaps.
bool DecodedWhole(VipsImage* header) {
    int interlaced = 0;
    if (vips_image_get_typeof(header, "interlaced") != 0 &&
        vips_image_get_int(header, "interlaced", &interlaced) == 0 && interlaced != 0) {
        return true;
    }
    const char* loader = nullptr;
    return vips_image_get_typeof(header, "vips-loader") != 0 &&
           vips_image_get_string(header, "vips-loader", &loader) == 0 && loader &&
           std::string_view(loader).starts_with("gifload");
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Writes `bytes` whole under a scratch name in `scratch_dir`, then renames it to `target`: a
// reader finds the whole file or none, and two requests writing the same one at once each
// rename a whole file.
bool KeepFile(const std::string& bytes, const fs::path& scratch_dir, const fs::path& target,
              std::string& why) {
    std::string scratch = (scratch_dir / "thumbnail-XXXXXX").string();
    const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0) {
        why = "cannot keep " + target.string() + " in " + scratch_dir.string() + ": " +
              std::strerror(errno);
        return false;
    }
    int error = 0;
    errno = 0;
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) error = errno ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(scratch.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        why = "cannot keep " + target.string() + ": " + std::strerror(error);
        ::unlink(scratch.c_str());
        return false;
    }
    return true;
}

}  // namespace

const std::string_view kPlaceholderSvg(kPlaceholder, sizeof kPlaceholder - 1);

void StartImageLibrary() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        if (VIPS_INIT("glimmerprints") != 0) {
            failure = "cannot start libvips: " + TakeError("no reason given");
            return;
        }
        // Each thumbnail is made once and then kept on disk: a cache of operations would only
        // hold memory and open files.
        vips_cache_set_max(0);
        // Its warnings about damaged pictures would go to stderr on every request; the reason
        // a picture has no thumbnail is logged by the caller instead.
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, DropMessage, nullptr);
        vips_concurrency_set(1);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* loader : kAllowedLoaders) vips_operation_block_set(loader, FALSE);
    });
    if (!failure.empty()) throw std::runtime_error(failure);
}

std::optional<std::string> MakeThumbnail(const fs::path& picture, std::string& why) {
    StartImageLibrary();
    Source header_source = OpenSource(picture);
    if (!header_source) {
        why = TakeError("cannot open the picture");
        return std::nullopt;
    }
    // The header alone: the pixels are not read yet.
    Image header(vips_image_new_from_source(header_source.get(), "", "access",
                                            VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!header) {
        why = TakeError("not an image libvips reads");
        return std::nullopt;
    }
    const std::uint64_t width = static_cast<std::uint64_t>(vips_image_get_width(header.get()));
    const std::uint64_t height = static_cast<std::uint64_t>(vips_image_get_height(header.get()));
    const bool whole = DecodedWhole(header.get());
    const std::uint64_t limit = whole ? kMaxWholeDecodePixels : kMaxPicturePixels;
    if (width * height > limit) {
        why = std::to_string(width) + " x " + std::to_string(height) + " pixels, more than " +
              std::to_string(limit / 1'000'000) + " megapixels" +
              (whole ? " for a picture decoded whole" : "");
        return std::nullopt;
    }
    header.reset();
    header_source.reset();

    Source source = OpenSource(picture);
    VipsImage* made = nullptr;
    // fail_on=error: a picture cut short fails here or while it is saved below, instead of
    // coming out grey at the bottom. (libvips 8.14 does not hand the thumbnail's own fail_on
    // to a source's loader; the loader's options do reach it.)
    if (!source ||
        vips_thumbnail_source(source.get(), &made, kThumbnailSide, "height", kThumbnailSide, "size",
                              VIPS_SIZE_DOWN, "option_string", "fail_on=error", nullptr) != 0) {
        why = TakeError("libvips cannot read the picture");
        return std::nullopt;
    }
    Image thumbnail(made);
    if (vips_image_hasalpha(thumbnail.get())) {
        // JPEG has no transparency: show it on white, as a page would.
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        VipsImage* flat = nullptr;
        const int result = vips_flatten(thumbnail.get(), &flat, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (result != 0) {
            why = TakeError("libvips cannot flatten the picture");
            return std::nullopt;
        }
        thumbnail.reset(flat);
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    // strip: no camera data, and above all no location, in what the page shows.
    if (vips_jpegsave_buffer(thumbnail.get(), &buffer, &length, "Q", 80, "strip", TRUE,
                             "optimize_coding", TRUE, nullptr) != 0) {
        why = TakeError("libvips cannot read the picture");
        return std::nullopt;
    }
    std::unique_ptr<void, GFree> owned(buffer);
    return std::string(static_cast<const char*>(buffer), length);
}

fs::path ThumbnailPath(const fs::path& picture) {
    fs::path path = picture;
    path += ".thumb.jpg";
    return path;
}

fs::path FailedThumbnailPath(const fs::path& picture) {
    fs::path path = picture;
    path += ".thumb.failed";
    return path;
}

std::optional<ThumbnailOutcome> KeptThumbnail(const fs::path& picture) {
    ThumbnailOutcome outcome;
    const fs::path kept = ThumbnailPath(picture);
    if (::access(kept.c_str(), F_OK) == 0) {
        outcome.file = kept;
        return outcome;
    }
    const fs::path failed = FailedThumbnailPath(picture);
    FileDescriptor marker(::open(failed.c_str(), O_RDONLY | O_CLOEXEC));
    if (!marker.valid()) return std::nullopt;
    char reason[512];
    const ssize_t got = ::read(marker.get(), reason, sizeof reason);
    outcome.why = got > 0 ? std::string(reason, static_cast<std::size_t>(got)) : "";
    while (!outcome.why.empty() && outcome.why.back() == '\n') outcome.why.pop_back();
    outcome.why = "failed before: " + (outcome.why.empty() ? "no reason kept" : outcome.why);
    outcome.failed_before = true;
    return outcome;
}

ThumbnailOutcome ThumbnailFile(const fs::path& picture, const fs::path& scratch_dir) {
    if (std::optional<ThumbnailOutcome> kept = KeptThumbnail(picture)) return std::move(*kept);
    ThumbnailOutcome outcome;
    if (::access(picture.c_str(), R_OK) != 0) {
        outcome.why = "cannot open the picture: " + std::string(std::strerror(errno));
        return outcome;
    }
    std::optional<std::string> jpeg = MakeThumbnail(picture, outcome.why);
    // The memory it took was freed into the arena of this thread, where glibc would keep it.
    malloc_trim(0);
    if (!jpeg) {
        // The picture will not change: the reason is kept, and it is not decoded again.
        std::string ignored;
        KeepFile(outcome.why + "\n", scratch_dir, FailedThumbnailPath(picture), ignored);
        return outcome;
    }
    const fs::path kept = ThumbnailPath(picture);
    if (KeepFile(*jpeg, scratch_dir, kept, outcome.why)) outcome.file = kept;
    return outcome;
}

}  // namespace glimmer
