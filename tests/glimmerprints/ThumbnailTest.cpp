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

    std::string why;
    std::optional<fs::path> kept = glimmer::ThumbnailFile(picture, scratch, why);
    ASSERT_TRUE(kept) << why;
    EXPECT_EQ(*kept, order / "000001.thumb.jpg");
    EXPECT_EQ(*kept, glimmer::ThumbnailPath(picture));
    ASSERT_TRUE(Decode(ReadFile(*kept)));
    EXPECT_EQ(Decode(ReadFile(*kept))->width, 320);
    EXPECT_TRUE(fs::is_empty(scratch)) << "scratch file left behind";
    struct stat info {};
    ASSERT_EQ(::stat(kept->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The next request takes the kept file, even when the picture has changed since.
    const ino_t inode = info.st_ino;
    Write(picture, "no longer a picture");
    kept = glimmer::ThumbnailFile(picture, scratch, why);
    ASSERT_TRUE(kept) << why;
    ASSERT_EQ(::stat(kept->c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode);

    // A picture without a thumbnail leaves nothing behind.
    const fs::path broken = order / "000002";
    Write(broken, JpegBytes(3000, 3));
    EXPECT_FALSE(glimmer::ThumbnailFile(broken, scratch, why));
    EXPECT_FALSE(fs::exists(glimmer::ThumbnailPath(broken)));
    EXPECT_TRUE(fs::is_empty(scratch));

    // Nowhere to write it: no thumbnail, and the reason.
    const fs::path other = order / "000003";
    Write(other, PhotoBytes(500, 400, ".jpg"));
    why.clear();
    EXPECT_FALSE(glimmer::ThumbnailFile(other, temp.path() / "no-such-folder", why));
    EXPECT_NE(why.find("cannot keep the thumbnail"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(glimmer::ThumbnailPath(other)));
}

}  // namespace
