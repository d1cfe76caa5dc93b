/*
 * Makes test pictures with libvips and reads pictures back for checks. Each libvips call writes
 * its result into the pointer out, and Check either throws std::runtime_error carrying the libvips
 * error text or hands the result to an Image that unreferences it when it goes out of scope.
 * PhotoBytes, PlainPicture and Decode call StartImageLibrary before touching libvips. Save encodes
 * a picture into bytes in the format its suffix names, and TaggedJpeg changes a JPEG's bytes
 * without changing its pixels.
 */
#include "Photos.h"

#include <vips/vips.h>

#include <memory>
#include <stdexcept>

#include "Thumbnail.h"

namespace gptest {
namespace {

struct Unref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// `image` by reference: it is read once the call that sets it has run.
Image Check(int result, VipsImage*& image) {
    if (result != 0) throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
    return Image(image);
}

std::string Save(VipsImage* picture, const std::string& suffix) {
    void* buffer = nullptr;
    std::size_t length = 0;
    // The suffix picks the format and may carry options, as ".jpg[Q=85]"; libvips allocates the
    // buffer, which is copied and then freed with g_free.
    if (vips_image_write_to_buffer(picture, suffix.c_str(), &buffer, &length, nullptr) != 0) {
        throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
    }
    std::string data(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return data;
}

}  // namespace

std::string PhotoBytes(int width, int height, const std::string& suffix, bool alpha) {
    glimmer::StartImageLibrary();
    VipsImage* out = nullptr;
    // Two bands holding each pixel's x and y coordinate.
    Image xy = Check(vips_xyz(&out, width, height, nullptr), out);
    Image x = Check(vips_extract_band(xy.get(), &out, 0, nullptr), out);
    Image y = Check(vips_extract_band(xy.get(), &out, 1, nullptr), out);
    Image sum = Check(vips_add(x.get(), y.get(), &out, nullptr), out);
    // Scales each band to run from 0 up to about 255: for a width of 400, x = 200 gives 127.5;
    // blue does the same for x + y over width + height.
    Image red = Check(vips_linear1(x.get(), &out, 255.0 / width, 0, nullptr), out);
    Image green = Check(vips_linear1(y.get(), &out, 255.0 / height, 0, nullptr), out);
    Image blue = Check(vips_linear1(sum.get(), &out, 255.0 / (width + height), 0, nullptr), out);
    VipsImage* bands[] = {red.get(), green.get(), blue.get()};
    Image rgb = Check(vips_bandjoin(bands, &out, 3, nullptr), out);
    // Noise with standard deviation 12 around zero.
    Image noise =
        Check(vips_gaussnoise(&out, width, height, "sigma", 12.0, "mean", 0.0, nullptr), out);
    Image noisy = Check(vips_add(rgb.get(), noise.get(), &out, nullptr), out);
    Image bytes = Check(vips_cast(noisy.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out);
    Image picture = Check(
        vips_copy(bytes.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
    // Adds a fourth band of constant 160 as alpha.
    if (alpha) picture = Check(vips_bandjoin_const1(picture.get(), &out, 160.0, nullptr), out);
    // Photographs are saved at a camera's quality, not libvips's default 75.
    return Save(picture.get(), suffix == ".jpg" ? ".jpg[Q=85]" : suffix);
}

std::string PlainPicture(int width, int height, const std::string& suffix) {
    glimmer::StartImageLibrary();
    VipsImage* out = nullptr;
    Image black = Check(vips_black(&out, width, height, "bands", 3, nullptr), out);
    // 0 × 1 + 90: every band is 90, a mid grey.
    Image grey = Check(vips_linear1(black.get(), &out, 1.0, 90.0, nullptr), out);
    Image bytes = Check(vips_cast(grey.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out);
    Image picture = Check(
        vips_copy(bytes.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
    return Save(picture.get(), suffix);
}

// Inserts a comment segment (marker FF FE) right after the first two bytes. Its big-endian length
// counts itself plus the text: "copy 3" is 6 bytes, so the length is 8, written as 00 08.
std::string TaggedJpeg(const std::string& jpeg, unsigned n) {
    const std::string text = "copy " + std::to_string(n);
    const std::size_t length = text.size() + 2;
    std::string segment = "\xFF\xFE";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += text;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::optional<Decoded> Decode(const std::string& bytes) {
    glimmer::StartImageLibrary();
    // Fails on damaged data instead of reading what it can.
    Image image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                           VIPS_FAIL_ON_ERROR, nullptr));
    if (!image) {
        // Clears the libvips error buffer so the failure does not show up in later error messages.
        vips_error_clear();
        return std::nullopt;
    }
    // Every pixel, so that a cut picture is found out.
    double average = 0;
    if (vips_avg(image.get(), &average, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    Decoded decoded;
    decoded.width = vips_image_get_width(image.get());
    decoded.height = vips_image_get_height(image.get());
    decoded.bands = vips_image_get_bands(image.get());
    const char* loader = nullptr;
    // The loader name is set only when the image carries that field.
    if (vips_image_get_string(image.get(), "vips-loader", &loader) == 0 && loader) {
        decoded.loader = loader;
    }
    return decoded;
}

}  // namespace gptest
