#pragma once
// Real pictures for the thumbnail tests, made and read with libvips.

#include <optional>
#include <string>

namespace gptest {

// A picture of `width` x `height` pixels: colour gradients with a little noise, so that it
// compresses like a photograph (a 12-megapixel JPEG takes about 3.7 MB). Saved in the format
// of `suffix` (".jpg", ".png", ".gif", ".webp", ".tif"), with an alpha channel when `alpha`.
std::string PhotoBytes(int width, int height, const std::string& suffix, bool alpha = false);

// A picture of one colour: small as a file whatever its size in pixels.
std::string PlainPicture(int width, int height, const std::string& suffix);

// `jpeg` with a comment segment holding `n` after its start marker: the same picture in other
// bytes, so that every copy of an order can be told apart by its hash.
std::string TaggedJpeg(const std::string& jpeg, unsigned n);

struct Decoded {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::string loader;  // libvips's name for the format, e.g. "jpegload_buffer"
};

// What libvips reads in `bytes`; nullopt when it reads no image there.
std::optional<Decoded> Decode(const std::string& bytes);

}  // namespace gptest
