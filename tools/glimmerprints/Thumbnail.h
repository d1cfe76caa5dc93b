#pragma once
// Thumbnails of stored pictures, made with libvips: at most kThumbnailSide pixels on the long
// side, as JPEG without metadata. Made on first request and kept beside the picture
// (`<picture>.thumb.jpg`). A picture that libvips does not read as a photograph (not an
// image, cut short, too large to decode, or of another kind of file) has no thumbnail; the
// account page shows kPlaceholderSvg for it, and a marker beside the picture
// (`<picture>.thumb.failed`, holding the reason) keeps it from being decoded again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glimmer {

inline constexpr int kThumbnailSide = 320;
// Larger pictures are not decoded at all: a picture's pixels, not its file size, decide what
// making its thumbnail costs. 64 megapixels is more than any camera of today's customers takes.
inline constexpr std::uint64_t kMaxPicturePixels = 64'000'000;
// Pictures that libvips can only decode whole, all pixels in memory at once, have a lower
// limit: interlaced PNG, progressive JPEG (libjpeg keeps every coefficient) and GIF (a frame
// is a full bitmap). 16 megapixels take about 50 to 64 MB while they are decoded.
inline constexpr std::uint64_t kMaxWholeDecodePixels = 16'000'000;

// The neutral image shown where a picture has no thumbnail (an SVG of 320 x 240).
extern const std::string_view kPlaceholderSvg;

// Starts libvips for the process, once (later calls do nothing): no operation cache, one
// worker per thumbnail (the service makes several at once), and only the loaders of
// photographs (JPEG, PNG, WebP, TIFF, GIF) allowed. Throws std::runtime_error when libvips
// cannot start.
void StartImageLibrary();

// The thumbnail of the picture in `picture` as JPEG bytes, or nullopt with the reason in
// `why` when there is none (see above).
std::optional<std::string> MakeThumbnail(const std::filesystem::path& picture, std::string& why);

// Where the thumbnail of `picture` is kept.
std::filesystem::path ThumbnailPath(const std::filesystem::path& picture);
// Where the reason is kept why `picture` has no thumbnail.
std::filesystem::path FailedThumbnailPath(const std::filesystem::path& picture);

struct ThumbnailOutcome {
    std::optional<std::filesystem::path> file;  // the thumbnail; none: show the placeholder
    std::string why;                            // why there is none
    bool failed_before = false;  // the marker of an earlier failure said so: nothing decoded
};

// What is kept of the thumbnail of `picture` without decoding anything: the thumbnail file,
// or the marker of an earlier failure (with its reason); nullopt when neither exists yet.
std::optional<ThumbnailOutcome> KeptThumbnail(const std::filesystem::path& picture);

// The thumbnail of `picture`: what is kept, or one made now, written in `scratch_dir` (on the
// same file system) and renamed beside the picture. When libvips cannot make one, the marker
// is written the same way, so the picture is never decoded again. A picture that cannot be
// opened, or a thumbnail that cannot be written, leaves no marker: that may pass.
ThumbnailOutcome ThumbnailFile(const std::filesystem::path& picture,
                               const std::filesystem::path& scratch_dir);

}  // namespace glimmer
