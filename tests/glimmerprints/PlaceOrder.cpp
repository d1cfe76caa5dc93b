// glimmerprints_place_order: places one order with a running glimmerprints, with a body built
// byte for byte as the tool writes it, and prints the order's password. For the tests and
// scripts that need a real order without the order dialog.
//
//   glimmerprints_place_order [--keep DIR] PORT EMAIL [FILE_NAME FORMAT QUANTITY PICTURE]...
//
// FILE_NAME is the name the tool sends (any text); PICTURE is a file to send, or
//   photo:WIDTHxHEIGHT.EXT  a picture made here (EXT jpg, png, gif, webp or tif)
//   plain:WIDTHxHEIGHT.EXT  a picture of one colour, small as a file whatever its size
//   cut:WIDTHxHEIGHT        the first half of such a JPEG
//   garbage:BYTES           bytes that start like a JPEG and are none
// --keep DIR writes the bytes sent as each picture to DIR/1, DIR/2, ...
// Exit status 0 with the password on stdout when the service took the order, 1 otherwise
// (the reason on stderr), 2 for a bad command line.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "Photos.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The bytes PICTURE names; throws std::runtime_error naming what is wrong.
std::string PictureBytes(const std::string& source) {
    int width = 0;
    int height = 0;
    char suffix[8] = {};
    if (StartsWith(source, "photo:") &&
        std::sscanf(source.c_str(), "photo:%dx%d.%7s", &width, &height, suffix) == 3) {
        return gptest::PhotoBytes(width, height, std::string(".") + suffix);
    }
    if (StartsWith(source, "plain:") &&
        std::sscanf(source.c_str(), "plain:%dx%d.%7s", &width, &height, suffix) == 3) {
        return gptest::PlainPicture(width, height, std::string(".") + suffix);
    }
    if (StartsWith(source, "cut:") &&
        std::sscanf(source.c_str(), "cut:%dx%d", &width, &height) == 2) {
        const std::string jpeg = gptest::PhotoBytes(width, height, ".jpg");
        return jpeg.substr(0, jpeg.size() / 2);
    }
    if (StartsWith(source, "garbage:")) {
        return gptest::JpegBytes(std::stoul(source.substr(8)), 11);
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + source);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string keep;
    if (args.size() >= 2 && args[0] == "--keep") {
        keep = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2 || (args.size() - 2) % 4 != 0) {
        std::fprintf(stderr,
                     "usage: glimmerprints_place_order [--keep DIR] PORT EMAIL "
                     "[FILE_NAME FORMAT QUANTITY PICTURE]...\n");
        return 2;
    }
    try {
        const int port = std::stoi(args[0]);
        std::vector<gptest::Picture> pictures;
        for (std::size_t i = 2; i + 3 < args.size(); i += 4) {
            pictures.push_back({args[i], args[i + 1], args[i + 2], PictureBytes(args[i + 3])});
            if (!keep.empty()) {
                const std::string file = keep + "/" + std::to_string(pictures.size());
                std::ofstream out(file, std::ios::binary);
                if (!(out << pictures.back().content))
                    throw std::runtime_error("cannot write " + file);
            }
        }
        const auto answer =
            gptest::PostOrder(port, gptest::BuildBody(gptest::OrderParts(args[1], pictures)));
        if (!answer) {
            std::fprintf(stderr, "glimmerprints_place_order: no answer from port %d\n", port);
            return 1;
        }
        if (answer->status != 200) {
            std::fprintf(stderr, "glimmerprints_place_order: %d %s", answer->status,
                         answer->body.c_str());
            return 1;
        }
        std::printf("%s\n", answer->body.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "glimmerprints_place_order: %s\n", error.what());
        return 1;
    }
}
