// Thumbnails made with libvips: small JPEGs of every kind of photograph, nothing for what is
// not one, kept beside the picture once made.

#include "Thumbnail.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "Harness.h"
#include "Photos.h"

namespace {

using namespace gptest;

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The first `fraction` of `bytes`, as a transfer cut short leaves it.
std::string Cut(const std::string& bytes, double fraction) {
    return bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
}

TEST(Thumbnail, EveryKindOfPhotographBecomesASmallJpeg) {
    TempDir temp;
    struct Case {
        const char* what;
        int width, height;
        const char* suffix;
        bool alpha;
        int thumb_width, thumb_height;
    } const kCases[] = {
        {"12-megapixel JPEG", 4000, 3000, ".jpg", false, 320, 240},
        {"portrait PNG with transparency", 600, 900, ".png", true, 213, 320},
        {"WebP", 1000, 500, ".webp", false, 320, 160},
        {"TIFF", 700, 700, ".tif", false, 320, 320},
        {"GIF", 640, 480, ".gif", false, 320, 240},
        {"interlaced PNG", 1200, 800, ".png[interlace]", false, 320, 213},
        {"progressive JPEG", 2000, 1500, ".jpg[interlace,Q=85]", false, 320, 240},
        // Never enlarged.
        {"small JPEG", 100, 50, ".jpg", false, 100, 50},
    };
    for (const Case& c : kCases) {
        const fs::path picture = temp.path() / "000001";
        Write(picture, PhotoBytes(c.width, c.height, c.suffix, c.alpha));
        std::string why;
        std::optional<std::string> thumbnail = glimmer::MakeThumbnail(picture, why);
        ASSERT_TRUE(thumbnail) << c.what << ": " << why;
        std::optional<Decoded> decoded = Decode(*thumbnail);
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_EQ(decoded->loader, "jpegload_buffer") << c.what;
        EXPECT_EQ(decoded->width, c.thumb_width) << c.what;
        EXPECT_EQ(decoded->height, c.thumb_height) << c.what;
        EXPECT_EQ(decoded->bands, 3) << c.what << ": transparency flattened";
        EXPECT_LT(thumbnail->size(), 100u * 1024) << c.what;
    }
}

TEST(Thumbnail, WhatIsNotAPhotographHasNone) {
    TempDir temp;
    const std::string jpeg = PhotoBytes(1200, 900, ".jpg");
    const std::string interlaced_png = PhotoBytes(1500, 1000, ".png[interlace]");
    const std::string alpha_png = PhotoBytes(1500, 1000, ".png[interlace]", true);
    const std::string progressive = PhotoBytes(1500, 1000, ".jpg[interlace]");
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;  // part of the reason given
    } const kCases[] = {
        {"empty file", "", ""},
        {"bytes after a JPEG's magic number", JpegBytes(5000, 7), ""},
        {"bytes after a PNG's magic number", PngBytes(5000, 8), ""},
        {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2), ""},
        {"JPEG cut after its header", jpeg.substr(0, 700), ""},
        {"text", "just some words, not a picture\n", ""},
        // libvips reads SVG too, but not for the service: its loader stays blocked.
        {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>", ""},
        // 100 megapixels of one colour: a small file, but over the limit, so not decoded.
        {"100 megapixels", PlainPicture(10000, 10000, ".png"), "megapixels"},
        // Decoded whole, these would hold every pixel in memory: over 16 megapixels, none.
        {"20-megapixel interlaced PNG", PlainPicture(5000, 4000, ".png[interlace]"),
         "decoded whole"},
        {"20-megapixel progressive JPEG", PlainPicture(5000, 4000, ".jpg[interlace]"),
         "decoded whole"},
        {"20-megapixel GIF", PlainPicture(5000, 4000, ".gif"), "decoded whole"},
        // Cut short, of every kind: never a thumbnail with a grey or missing part.
        {"interlaced PNG cut", Cut(interlaced_png, 0.6), ""},
        {"interlaced PNG with transparency cut", Cut(alpha_png, 0.8), ""},
        {"progressive JPEG cut", Cut(progressive, 0.7), ""},
        {"PNG cut", Cut(PhotoBytes(1200, 900, ".png"), 0.5), ""},
        {"WebP cut", Cut(PhotoBytes(1200, 900, ".webp"), 0.6), ""},
        {"TIFF cut", Cut(PhotoBytes(1200, 900, ".tif"), 0.6), ""},
        {"GIF cut", Cut(PhotoBytes(1200, 900, ".gif"), 0.6), ""},
    };
    for (const Case& c : kCases) {
        const fs::path picture = temp.path() / "000001";
        Write(picture, c.bytes);
        std::string why;
        EXPECT_FALSE(glimmer::MakeThumbnail(picture, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    std::string why;
    EXPECT_FALSE(glimmer::MakeThumbnail(temp.path() / "missing", why));
    EXPECT_FALSE(why.empty());
}

TEST(Thumbnail, KeptBesideThePictureOnceMade) {
    TempDir temp;
    const fs::path order = temp.path() / "pictures" / "0123abcd";
    const fs::path scratch = temp.path() / "tmp";
    fs::create_directories(order);
    fs::create_directories(scratch);
    const fs::path picture = order / "000001";
    Write(picture, PhotoBytes(800, 600, ".jpg"));

    EXPECT_FALSE(glimmer::KeptThumbnail(picture)) << "nothing kept before the first request";
    glimmer::ThumbnailOutcome made = glimmer::ThumbnailFile(picture, scratch);
    ASSERT_TRUE(made.file) << made.why;
    EXPECT_EQ(*made.file, order / "000001.thumb.jpg");
    EXPECT_EQ(*made.file, glimmer::ThumbnailPath(picture));
    ASSERT_TRUE(Decode(ReadFile(*made.file)));
    EXPECT_EQ(Decode(ReadFile(*made.file))->width, 320);
    EXPECT_TRUE(fs::is_empty(scratch)) << "scratch file left behind";
    struct stat info {};
    ASSERT_EQ(::stat(made.file->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The next request takes the kept file, even when the picture has changed since.
    const ino_t inode = info.st_ino;
    Write(picture, "no longer a picture");
    made = glimmer::ThumbnailFile(picture, scratch);
    ASSERT_TRUE(made.file) << made.why;
    ASSERT_EQ(::stat(made.file->c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode);
    ASSERT_TRUE(glimmer::KeptThumbnail(picture));
    EXPECT_EQ(glimmer::KeptThumbnail(picture)->file, made.file);

    // Nowhere to write it: no thumbnail, the reason, and no marker (the next request tries
    // again).
    const fs::path other = order / "000003";
    Write(other, PhotoBytes(500, 400, ".jpg"));
    made = glimmer::ThumbnailFile(other, temp.path() / "no-such-folder");
    EXPECT_FALSE(made.file);
    EXPECT_NE(made.why.find("cannot keep"), std::string::npos) << made.why;
    EXPECT_FALSE(fs::exists(glimmer::ThumbnailPath(other)));
    EXPECT_FALSE(fs::exists(glimmer::FailedThumbnailPath(other)));
    EXPECT_TRUE(glimmer::ThumbnailFile(other, scratch).file);
}

TEST(Thumbnail, APictureWithoutOneIsDecodedOnce) {
    TempDir temp;
    const fs::path order = temp.path() / "pictures" / "0123abcd";
    const fs::path scratch = temp.path() / "tmp";
    fs::create_directories(order);
    fs::create_directories(scratch);
    const fs::path broken = order / "000002";
    Write(broken, JpegBytes(3000, 3));

    glimmer::ThumbnailOutcome first = glimmer::ThumbnailFile(broken, scratch);
    EXPECT_FALSE(first.file);
    EXPECT_FALSE(first.failed_before);
    EXPECT_FALSE(fs::exists(glimmer::ThumbnailPath(broken)));
    EXPECT_TRUE(fs::is_empty(scratch));
    ASSERT_TRUE(fs::exists(glimmer::FailedThumbnailPath(broken)));
    EXPECT_EQ(ReadFile(glimmer::FailedThumbnailPath(broken)), first.why + "\n");

    // The marker answers from now on: a picture that would decode now is not even read.
    Write(broken, PhotoBytes(500, 400, ".jpg"));
    glimmer::ThumbnailOutcome again = glimmer::ThumbnailFile(broken, scratch);
    EXPECT_FALSE(again.file);
    EXPECT_TRUE(again.failed_before);
    EXPECT_EQ(again.why, "failed before: " + first.why);

    // A picture that cannot be opened may be there later: no marker.
    const fs::path missing = order / "000009";
    glimmer::ThumbnailOutcome none = glimmer::ThumbnailFile(missing, scratch);
    EXPECT_FALSE(none.file);
    EXPECT_NE(none.why.find("cannot open the picture"), std::string::npos) << none.why;
    EXPECT_FALSE(fs::exists(glimmer::FailedThumbnailPath(missing)));
}

}  // namespace
