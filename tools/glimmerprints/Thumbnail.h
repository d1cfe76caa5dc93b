#pragma once
// Thumbnails of stored pictures, made with libvips: at most kThumbnailSide pixels on the long
// side, as JPEG without metadata. Made on first request and kept beside the picture
// (`<picture>.thumb.jpg`). A picture that libvips does not read as a photograph (not an
// image, cut short, larger than kMaxPicturePixels, or of another kind of file) has no
// thumbnail; the account page shows kPlaceholderSvg for it.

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

// The file of the thumbnail of `picture`: the kept one, or one made now, written in
// `scratch_dir` (on the same file system) and renamed beside the picture. nullopt with the
// reason in `why` when the picture has none or it could not be written.
std::optional<std::filesystem::path> ThumbnailFile(const std::filesystem::path& picture,
                                                   const std::filesystem::path& scratch_dir,
                                                   std::string& why);

}  // namespace glimmer
