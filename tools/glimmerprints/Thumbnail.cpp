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
#include <semaphore>
#include <stdexcept>
#include <thread>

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
    if (width * height > kMaxPicturePixels) {
        why = std::to_string(width) + " x " + std::to_string(height) + " pixels, more than " +
              std::to_string(kMaxPicturePixels / 1'000'000) + " megapixels";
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

std::optional<fs::path> ThumbnailFile(const fs::path& picture, const fs::path& scratch_dir,
                                      std::string& why) {
    const fs::path kept = ThumbnailPath(picture);
    if (::access(kept.c_str(), F_OK) == 0) return kept;
    std::optional<std::string> jpeg;
    {
        // Making a thumbnail is work for a processor: more at once than there are processors
        // only adds the few megabytes each one takes.
        static std::counting_semaphore<> slots(
            static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
        slots.acquire();
        struct Release {
            ~Release() { slots.release(); }
        } release;
        jpeg = MakeThumbnail(picture, why);
        // The memory it took was freed into the arena of this request's thread, where glibc
        // would keep it; over --threads threads that adds up.
        malloc_trim(0);
    }
    if (!jpeg) return std::nullopt;

    // Written whole under a scratch name, then renamed: a reader finds the whole thumbnail or
    // none, and two requests making the same one at once each rename a whole file.
    std::string scratch = (scratch_dir / "thumbnail-XXXXXX").string();
    const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0) {
        why = "cannot keep the thumbnail in " + scratch_dir.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    int error = 0;
    errno = 0;
    if (!WriteAll(fd, *jpeg) || ::fsync(fd) != 0) error = errno ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(scratch.c_str(), kept.c_str()) != 0) error = errno;
    if (error != 0) {
        why = "cannot keep the thumbnail " + kept.string() + ": " + std::strerror(error);
        ::unlink(scratch.c_str());
        return std::nullopt;
    }
    return kept;
}

}  // namespace glimmer
