// Orders that the service takes: stored once, whole, and shown on the account page.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "AccountPage.h"
#include "Harness.h"
#include "Photos.h"
#include "Thumbnail.h"

namespace {

using namespace gptest;

bool IsPassword(const std::string& text) {
    // regex_match must cover the whole text, so a password is exactly 20 ASCII letters or digits;
    // a trailing newline or any other character fails.
    return std::regex_match(text, std::regex("[A-Za-z0-9]{20}"));
}

// The addresses in the attribute `attribute` (src or href) that start with `path` on a page,
// with &amp; turned back into &.
std::vector<std::string> Addresses(const std::string& html, const std::string& attribute,
                                   const std::string& path) {
    std::vector<std::string> targets;
    // attribute and path go into the pattern without escaping, so they must hold no regex special
    // characters. Only quoted values that start with path followed by '?' are captured, up to the
    // closing quote.
    std::regex address(attribute + "=\"(" + path + "\\?[^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), address);
         it != std::sregex_iterator(); ++it) {
        std::string target = (*it)[1];
        // Only the &amp; escape is undone, so the captured target can be sent as a request.
        // Searching again from the start after each replacement handles repeats: "a&amp;b&amp;c"
        // becomes "a&b&c" in two rounds.
        for (std::size_t at; (at = target.find("&amp;")) != std::string::npos;) {
            target.replace(at, 5, "&");
        }
        targets.push_back(target);
    }
    return targets;
}

// The full pictures a page links to, and the thumbnails it shows.
std::vector<std::string> PictureLinks(const std::string& html) {
    return Addresses(html, "href", "picture");
}
std::vector<std::string> ThumbnailTargets(const std::string& html) {
    // Passing "<img src" as the attribute limits matches to image tags, so a src attribute on any
    // other element is not counted.
    return Addresses(html, "<img src", "thumbnail");
}

// Each test gets a fresh temporary folder and a service storing under data inside it. Members are
// initialised in declaration order, so temp exists before data is derived from it, and the service
// starts on that path.
class OrderTest : public ::testing::Test {
protected:
    TempDir temp;
    fs::path data = temp.path() / "data";
    RunningService service{Config(data)};

    // Posts an order built from email and pictures and returns the answer body, which is the
    // order's password on success. A missing answer records a failure and returns an empty string,
    // which IsPassword then rejects.
    std::string Order(const std::string& email, const std::vector<Picture>& pictures) {
        auto answer = PostOrder(service.port(), BuildBody(OrderParts(email, pictures)));
        if (!answer) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        EXPECT_EQ(answer->status, 200) << answer->body;
        return answer->body;
    }
};

// The helper writes the tool's layout byte for byte.
TEST(BodyLayout, MatchesTheToolsBodyFile) {
    // One record gives the parts in the order images count, email, Format_001, Qty_001, then the
    // file part with its client name and the image/pjpeg type. Record numbers are padded to three
    // digits.
    const std::string body = BuildBody(OrderParts("a@b.c", {{"C:\\t\\p.jpg", "4x6", "3", "XY"}}));
    const std::string D = "-----------------------------7d4128363704e6";
    EXPECT_EQ(body, D + "\r\nContent-Disposition: form-data; name=\"images\"\r\n\r\n1\r\n" + D +
                        "\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.c\r\n" + D +
                        "\r\nContent-Disposition: form-data; name=\"Format_001\"\r\n\r\n4x6\r\n" +
                        D + "\r\nContent-Disposition: form-data; name=\"Qty_001\"\r\n\r\n3\r\n" +
                        D +
                        "\r\nContent-Disposition: form-data; name=\"uploadImage[]\"; "
                        "filename=\"C:\\t\\p.jpg\"\r\nContent-Type: image/pjpeg\r\n\r\nXY\r\n" +
                        D + "--\r\n");
    // Each delimiter line is the boundary with two leading dashes, so the text after '=' in
    // kFormType must equal D without its first two characters.
    EXPECT_EQ(D.size(), 43u);
    EXPECT_EQ(kFormType.substr(kFormType.find('=') + 1), D.substr(2));
}

TEST_F(OrderTest, TwoPictureOrderIsStoredOnceAndShownOnThePage) {
    const std::vector<Picture> pictures = TwoPictures();
    // The order is posted directly instead of through Order, so that the answer's headers and
    // encoding can be checked.
    auto answer = PostOrder(service.port(), BuildBody(OrderParts("Ann@Example.com", pictures)));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->headers["content-type"], "text/plain");
    // The tool announces gzip; the service then compresses every text answer, even this short
    // one.
    EXPECT_EQ(answer->content_encoding, "gzip");
    const std::string password = answer->body;
    EXPECT_TRUE(IsPassword(password)) << "'" << password << "'";

    EXPECT_EQ(CountRows(data, "accounts"), 1);
    EXPECT_EQ(CountRows(data, "passwords"), 0);  // derived from the order, never kept
    EXPECT_EQ(CountRows(data, "orders"), 1);
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Positions count from 1 in sending order. Quantities are stored as numbers, so they are
        // compared through to_string against the text that was sent.
        EXPECT_EQ(rows[i].position, static_cast<int>(i + 1));
        EXPECT_EQ(rows[i].format, pictures[i].format);
        EXPECT_EQ(std::to_string(rows[i].quantity), pictures[i].quantity);
        EXPECT_EQ(rows[i].file_name, pictures[i].file_name);
        EXPECT_EQ(rows[i].size, static_cast<std::int64_t>(pictures[i].content.size()));
        EXPECT_EQ(ReadFile(rows[i].file), pictures[i].content) << rows[i].file;
    }
    // Nothing but the two pictures: no staged body, no leftovers.
    EXPECT_EQ(StoredFiles(data).size(), 2u);

    // The account page is fetched once plain and once with gzip offered. Only the second must come
    // back gzip-encoded, and both must give the same page.
    for (bool gzip : {false, true}) {
        auto page = Get(service.port(), AccountTarget("Ann@Example.com", password), gzip);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200);
        EXPECT_EQ(page->content_encoding, gzip ? "gzip" : "");
        EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
        const std::string& html = page->body;
        // rfind at position 0 checks that the page starts with the doctype.
        EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
        EXPECT_EQ(CountOf(html, "<section class=\"order\">"), 1u);
        // The pictures are shown by the last part of their file names.
        const char* shown[] = {">PV0001.jpg<", ">beach.png<"};
        // The full client path must not appear on the page, only its last part; the format and
        // quantity each appear as element text.
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_NE(html.find(shown[i]), std::string::npos);
            EXPECT_EQ(html.find(pictures[i].file_name), std::string::npos);
            EXPECT_NE(html.find(">" + pictures[i].format + "<"), std::string::npos);
            EXPECT_NE(html.find("class=\"quantity\">" + pictures[i].quantity + "<"),
                      std::string::npos);
        }
        EXPECT_NE(html.find("2 pictures, 3 prints"), std::string::npos);
        const std::vector<std::string> links = PictureLinks(html);
        ASSERT_EQ(links.size(), 2u);
        const char* types[] = {"image/jpeg", "image/png"};
        for (std::size_t i = 0; i < links.size(); ++i) {
            // Follow requests each link from the page's own answer, so the picture opens under the
            // same sign-in. The content type follows each picture's kind, JPEG and then PNG, and
            // the bytes come back exactly as uploaded.
            auto image = Follow(service.port(), *page, links[i], gzip);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->status, 200);
            EXPECT_EQ(image->headers["content-type"], types[i]);
            EXPECT_EQ(image->body, pictures[i].content);
        }
        // These pictures are not images libvips reads: their thumbnails are the placeholder.
        const std::vector<std::string> thumbnails = ThumbnailTargets(html);
        ASSERT_EQ(thumbnails.size(), 2u);
        for (const std::string& target : thumbnails) {
            auto thumbnail = Follow(service.port(), *page, target, gzip);
            ASSERT_TRUE(thumbnail);
            EXPECT_EQ(thumbnail->status, 200);
            EXPECT_EQ(thumbnail->headers["content-type"], "image/svg+xml");
            EXPECT_EQ(thumbnail->body, glimmer::kPlaceholderSvg);
        }
    }
}

// Each order of an account gets its own password, which opens that order in whatever letter
// case the address is typed.
TEST_F(OrderTest, LaterOrdersGetTheirOwnPasswords) {
    // The second order uses the same address in another letter case. It must join the same
    // account, so there is still one accounts row, yet it gets a password of its own.
    const std::string first = Order("Ann@Example.com", TwoPictures());
    const std::string second =
        Order("ann@EXAMPLE.com", {{"/tmp/c.jpg", "8x10", "5", JpegBytes(100, 3)}});
    ASSERT_TRUE(IsPassword(first));
    ASSERT_TRUE(IsPassword(second));
    EXPECT_NE(first, second);
    EXPECT_EQ(CountRows(data, "accounts"), 1);
    EXPECT_EQ(CountRows(data, "passwords"), 0);
    EXPECT_EQ(CountRows(data, "orders"), 2);
    EXPECT_EQ(CountRows(data, "pictures"), 3);

    const struct {
        const std::string& password;
        const char* own;
        const char* other;
        std::size_t pictures;
    } kOrders[] = {{first, ">PV0001.jpg<", ">c.jpg<", 2}, {second, ">c.jpg<", ">PV0001.jpg<", 1}};
    // Each password is tried with three casings of the address. Each one opens only its own order:
    // one section, its own file name, none of the other order's, and the expected number of
    // pictures and thumbnails.
    for (const char* user : {"Ann@Example.com", "ann@example.com", "ANN@EXAMPLE.COM"}) {
        for (const auto& order : kOrders) {
            auto page = Get(service.port(), AccountTarget(user, order.password));
            ASSERT_TRUE(page);
            ASSERT_EQ(page->status, 200) << user;
            EXPECT_EQ(CountOf(page->body, "<section class=\"order\">"), 1u);
            EXPECT_NE(page->body.find(order.own), std::string::npos);
            EXPECT_EQ(page->body.find(order.other), std::string::npos);
            // Its pictures and thumbnails open with the page's session.
            std::vector<std::string> images = PictureLinks(page->body);
            const std::vector<std::string> thumbnails = ThumbnailTargets(page->body);
            EXPECT_EQ(images.size(), order.pictures);
            EXPECT_EQ(thumbnails.size(), order.pictures);
            images.insert(images.end(), thumbnails.begin(), thumbnails.end());
            for (const std::string& image : images) {
                auto picture = Follow(service.port(), *page, image);
                ASSERT_TRUE(picture);
                EXPECT_EQ(picture->status, 200) << image;
            }
        }
    }
}

TEST_F(OrderTest, WrongCredentialsShowNothing) {
    const std::string ann = Order("ann@example.com", TwoPictures());
    const std::string bob = Order("bob@example.com", {{"/tmp/bob.jpg", "4x6", "1", "B"}});
    // Every target must be refused in the same way: a shortened or lengthened password, an empty
    // one, the other account's password, an empty or unknown user, and queries that lack one or
    // both fields.
    const std::string kTargets[] = {
        AccountTarget("ann@example.com", ann.substr(1)),
        AccountTarget("ann@example.com", ann + "x"),
        AccountTarget("ann@example.com", ""),
        AccountTarget("ann@example.com", bob),  // another account's password
        AccountTarget("", ann),
        AccountTarget("nobody@example.com", ann),
        "/glimmerprints.php?username=ann%40example.com",
        "/glimmerprints.php?password=" + ann,
        "/glimmerprints.php",
    };
    for (const std::string& target : kTargets) {
        auto page = Get(service.port(), target);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 403) << target;
        // The sign-in form again, with nothing of any account.
        EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8") << target;
        EXPECT_NE(page->body.find("<form method=\"get\" action=\"glimmerprints.php\">"),
                  std::string::npos)
            << target;
        EXPECT_NE(page->body.find("Wrong e-mail address or password."), std::string::npos);
        // The refusal page must echo nothing back, not even the typed address, so no account's
        // domain text may appear.
        EXPECT_EQ(page->body.find("example.com"), std::string::npos) << target;
        EXPECT_EQ(page->body.find("<section"), std::string::npos) << target;
        EXPECT_EQ(page->headers.count("set-cookie"), 0u) << target;
        EXPECT_EQ(page->body.find("PV0001"), std::string::npos) << target;
        EXPECT_EQ(page->body.find("bob.jpg"), std::string::npos) << target;
    }
}

// Thumbnails take the same credentials as pictures; a refused request makes no thumbnail.
TEST_F(OrderTest, PicturesAndThumbnailsOpenOnlyForTheirOwnAccount) {
    const std::string bob_photo = PhotoBytes(400, 300, ".jpg");
    const std::string ann = Order("ann@example.com", TwoPictures());
    const std::string bob = Order("bob@example.com", {{"/tmp/bob.jpg", "4x6", "1", bob_photo}});
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(rows.size(), 3u);
    const std::string bob_id = std::to_string(rows[2].id);
    const std::string ann_id = std::to_string(rows[0].id);
    // The query is built by plain concatenation, so user must already be percent-encoded. A
    // missing answer fails the check and yields a default-constructed Answer.
    auto get = [&](const std::string& path, const std::string& user, const std::string& password,
                   const std::string& id) {
        auto answer =
            Get(service.port(), path + "?username=" + user + "&password=" + password + "&id=" + id);
        EXPECT_TRUE(answer);
        return answer ? *answer : Answer{};
    };

    struct Case {
        std::string user, password, id;
        int status;
    } const kRefused[] = {
        {"ann%40example.com", ann, bob_id, 404},  // a guessed id of another account
        {"ann%40example.com", bob, bob_id, 403},  // the other account's password
        {"bob%40example.com", ann, bob_id, 403}, {"bob%40example.com", bob + "x", bob_id, 403},
        {"bob%40example.com", "", bob_id, 403},  {"ann%40example.com", ann, "999999", 404},
        {"ann%40example.com", ann, "", 404},     {"ann%40example.com", ann, "1%20OR%201", 404},
        {"ann%40example.com", ann, "-1", 404},
    };
    for (const char* path : {"/picture", "/thumbnail"}) {
        for (const Case& c : kRefused) {
            Answer answer = get(path, c.user, c.password, c.id);
            EXPECT_EQ(answer.status, c.status) << path << " " << c.user << " " << c.id;
            EXPECT_EQ(answer.headers["content-type"], "text/plain") << path << " " << c.id;
            // A 64-byte slice from inside bob's photo must appear in no refused answer.
            EXPECT_EQ(answer.body.find(bob_photo.substr(200, 64)), std::string::npos);
        }
    }
    // None of the refused thumbnail requests may have written a thumbnail file beside bob's
    // picture.
    EXPECT_FALSE(fs::exists(glimmer::ThumbnailPath(rows[2].file))) << "made for a refused request";

    // Only with bob's own credentials is the thumbnail made. The 400x300 photo scales to 320x240:
    // the longer side becomes 320 and the ratio is kept. The answer is marked no-store.
    EXPECT_EQ(get("/picture", "bob%40example.com", bob, bob_id).body, bob_photo);
    Answer thumbnail = get("/thumbnail", "bob%40example.com", bob, bob_id);
    EXPECT_EQ(thumbnail.status, 200);
    EXPECT_EQ(thumbnail.headers["content-type"], "image/jpeg");
    EXPECT_EQ(thumbnail.headers["cache-control"], "no-store");
    std::optional<Decoded> decoded = Decode(thumbnail.body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 320);
    EXPECT_EQ(decoded->height, 240);
    EXPECT_EQ(get("/picture", "ann%40example.com", ann, ann_id).status, 200);
    EXPECT_EQ(get("/thumbnail", "ann%40example.com", ann, ann_id).status, 200);
}

// Every picture gets a thumbnail or the placeholder, whatever its bytes: the page and every
// image on it load. Thumbnails are made once and kept beside the picture.
TEST_F(OrderTest, EveryPictureHasAThumbnailOrThePlaceholder) {
    const std::string photo = PhotoBytes(2000, 1500, ".jpg");
    const std::vector<Picture> pictures = {
        {"/tmp/export/photo.jpg", "4x6", "1", photo},
        {"/tmp/export/portrait.png", "4x6", "1", PhotoBytes(600, 900, ".png", true)},
        {"/tmp/export/garbage.jpg", "4x6", "1", JpegBytes(20000, 5)},
        {"/tmp/export/cut.jpg", "4x6", "1", photo.substr(0, photo.size() / 2)},
        {"/tmp/export/huge.png", "4x6", "1", PlainPicture(10000, 10000, ".png")},
        {"/tmp/export/empty.jpg", "4x6", "1", ""},
    };
    // The 2000x1500 photo gives 320x240. The 600x900 portrait gives 213x320, because 600 * 320 /
    // 900 = 213.3 becomes 213. The random bytes, the half-cut JPEG, the 10000x10000 picture and
    // the empty file all get the placeholder.
    struct Expected {
        int width, height;  // 0: the placeholder
    } const kExpected[] = {{320, 240}, {213, 320}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    const std::string password = Order("ann@example.com", pictures);
    ASSERT_TRUE(IsPassword(password));
    auto page = Get(service.port(), AccountTarget("ann@example.com", password));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    const std::vector<std::string> thumbnails = ThumbnailTargets(page->body);
    const std::vector<std::string> links = PictureLinks(page->body);
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(thumbnails.size(), pictures.size());
    ASSERT_EQ(links.size(), pictures.size());
    ASSERT_EQ(rows.size(), pictures.size());
    // Thumbnail targets, picture links and stored rows are matched by index, which relies on the
    // page and the rows both listing pictures in sending order.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const std::string& name = pictures[i].file_name;
        auto thumbnail = Follow(service.port(), *page, thumbnails[i]);
        ASSERT_TRUE(thumbnail) << name;
        EXPECT_EQ(thumbnail->status, 200) << name;
        const fs::path kept = glimmer::ThumbnailPath(rows[i].file);
        // A placeholder is served but never stored. A real thumbnail is kept at ThumbnailPath
        // beside its picture, and a second request returns the same bytes.
        if (kExpected[i].width == 0) {
            EXPECT_EQ(thumbnail->headers["content-type"], "image/svg+xml") << name;
            EXPECT_EQ(thumbnail->body, glimmer::kPlaceholderSvg) << name;
            EXPECT_FALSE(fs::exists(kept)) << name;
        } else {
            EXPECT_EQ(thumbnail->headers["content-type"], "image/jpeg") << name;
            std::optional<Decoded> decoded = Decode(thumbnail->body);
            ASSERT_TRUE(decoded) << name;
            EXPECT_EQ(decoded->width, kExpected[i].width) << name;
            EXPECT_EQ(decoded->height, kExpected[i].height) << name;
            EXPECT_LT(thumbnail->body.size(), 300u * 1024) << name;
            EXPECT_EQ(ReadFile(kept), thumbnail->body) << name;
            // Served again from the kept file.
            auto again = Follow(service.port(), *page, thumbnails[i]);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->body, thumbnail->body) << name;
        }
        // The full picture stays behind its own link, whatever it holds.
        auto full = Follow(service.port(), *page, links[i]);
        ASSERT_TRUE(full) << name;
        EXPECT_EQ(full->status, 200) << name;
        EXPECT_TRUE(full->body == pictures[i].content) << name;
    }
    // After the order and every thumbnail request, the data folder's tmp directory must hold
    // nothing.
    EXPECT_TRUE(fs::is_empty(data / "tmp")) << "scratch files left behind";
}

TEST_F(OrderTest, StoredTextsAreEscapedOnThePage) {
    // The address and the file names carry markup and quotes. They must be stored as given and
    // escaped on output: '<' and '>' as &lt; and &gt;, '"' as &quot;, the apostrophe as &#39;, and
    // '&' as &amp;, so the address's own "&amp;" shows as "&amp;amp;".
    const std::string email = "<b>o'neil\"&amp;</b>@example.com";
    const std::vector<Picture> pictures = {
        // Shown by the part after the last separator, which holds the script.
        {"C:\\Export\\<script>alert(1)<script>.jpg", "<i>4x6</i>", "1", "A"},
        {"x\" onerror=\"alert(2)", "5x7'", "2", "B"},
    };
    const std::string password = Order(email, pictures);
    ASSERT_TRUE(IsPassword(password));
    auto page = Get(service.port(), AccountTarget(email, password));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    const std::string& html = page->body;
    // None of the raw markup or quote sequences may reach the page.
    for (const char* raw : {"<script>", "<b>", "<i>", "o'neil", "\" onerror", "5x7'"}) {
        EXPECT_EQ(html.find(raw), std::string::npos) << raw;
    }
    for (const char* escaped :
         {">&lt;script&gt;alert(1)&lt;script&gt;.jpg<", "&lt;i&gt;4x6&lt;/i&gt;",
          "&lt;b&gt;o&#39;neil&quot;&amp;amp;&lt;/b&gt;@example.com",
          "x&quot; onerror=&quot;alert(2)", "5x7&#39;"}) {
        EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
    }
    // The picture links work for the odd address.
    for (const std::string& image : PictureLinks(html)) {
        auto picture = Follow(service.port(), *page, image);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->status, 200) << image;
    }
}

TEST_F(OrderTest, ClientFileNamesNeverBecomePaths) {
    // The names use parent-directory steps with either separator, an absolute path, and an empty
    // name. Each picture must still land under data/pictures, with its name kept only as text in
    // its row.
    const std::vector<Picture> pictures = {
        {"../../x", "4x6", "1", "ESCAPE1"},
        {"/tmp/glimmerprints-absolute-name", "4x6", "1", "ESCAPE2"},
        {"..\\..\\y", "4x6", "1", "ESCAPE3"},
        {"", "4x6", "1", "EMPTYNAME"},
    };
    ASSERT_TRUE(IsPassword(Order("ann@example.com", pictures)));
    // Nothing beside the data folder, nothing at the absolute name.
    std::vector<std::string> beside;
    // The temporary folder itself is listed, so a file written above data, such as one "../../x"
    // could reach, shows up as an extra entry.
    for (const auto& entry : fs::directory_iterator(temp.path())) {
        beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"data"});
    EXPECT_FALSE(fs::exists("/tmp/glimmerprints-absolute-name"));
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(rows.size(), pictures.size());
    // weakly_canonical resolves any ".." in a stored path before the prefix check. The trailing
    // '/' stops a sibling such as a "pictures2" folder from passing.
    const std::string root = fs::weakly_canonical(data / "pictures").string() + "/";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].file_name, pictures[i].file_name);
        EXPECT_EQ(fs::weakly_canonical(rows[i].file).string().rfind(root, 0), 0u) << rows[i].file;
        EXPECT_EQ(ReadFile(rows[i].file), pictures[i].content);
    }
}

// Picture bytes that look like the body's own structure pass through unchanged, and so do
// empty and large pictures.
TEST_F(OrderTest, PictureBytesSurviveExactly) {
    // The picture bytes imitate multipart structure: CR LF followed by the delimiter minus its
    // last character, a bare "--", blank lines, a NUL byte and a 0xFF byte, stray CR and LF, and a
    // fake email part header.
    std::string tricky = "\r\n" + kDelimiter.substr(0, kDelimiter.size() - 1) + "\r\n--\r\n\r\n";
    tricky += std::string("\0\xFF\r\r\n\n", 6) + "Content-Disposition: form-data; name=\"email\"";
    // The delimiter text itself, never after CR LF (that would end the part, as in any
    // multipart body).
    tricky += kDelimiter + "x" + kDelimiter + "--\r\n";
    // Next to the tricky bytes go an empty picture and one of 3 * 1024 * 1024 + 17 bytes.
    const std::vector<Picture> pictures = {
        {"a.jpg", "4x6", "1", tricky},
        {"empty.jpg", "4x6", "1", ""},
        {"big.jpg", "4x6", "1", JpegBytes(3 * 1024 * 1024 + 17, 9)},
    };
    const std::string password = Order("ann@example.com", pictures);
    ASSERT_TRUE(IsPassword(password));
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size, static_cast<std::int64_t>(pictures[i].content.size()));
        // The bytes are compared with == inside EXPECT_TRUE, so a failure reports only the index
        // and does not print the whole content.
        EXPECT_TRUE(ReadFile(rows[i].file) == pictures[i].content) << i;
        // And served back whole.
        auto served = Get(service.port(), gptest::PictureTarget("/picture", "ann@example.com",
                                                                password, rows[i].id));
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200);
        EXPECT_TRUE(served->body == pictures[i].content) << i;
    }
}

// A client that asks leave to send its body (curl does for large ones) gets 100 Continue
// before it sends, then the order's answer.
TEST_F(OrderTest, ExpectContinueGetsLeaveToSend) {
    // The head and the body are sent separately over a raw socket, so that the interim answer can
    // be read between them.
    const std::string body = BuildBody(OrderParts("ann@example.com", TwoPictures()));
    std::string head = OrderRequestHead(service.port(), std::to_string(body.size()));
    // The header is inserted before the final CR LF that ends the head, at size() - 2, so it
    // becomes the last header.
    head.insert(head.size() - 2, "Expect: 100-continue\r\n");
    int fd = OpenConnection(service.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string interim;
    char byte;
    while (interim.size() < kContinue.size() && ::recv(fd, &byte, 1, 0) == 1) interim += byte;
    EXPECT_EQ(interim, kContinue);
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(body.size()));
    std::string raw;
    char buffer[4096];
    // Reading continues until the service closes the connection; the whole final answer is then
    // parsed at once.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    auto answer = ParseAnswer(raw);
    ASSERT_TRUE(answer) << raw;
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_TRUE(IsPassword(answer->body));
    EXPECT_EQ(CountRows(data, "orders"), 1);
}

// From the thousandth record on, the field numbers have four digits.
TEST_F(OrderTest, ThousandAndMoreRecords) {
    std::vector<Picture> pictures;
    // The 1001 records have quantities 1 to 1001, formats alternating 5x7 and 4x6, and one letter
    // of content each, cycling a to z. Record i = 1000 therefore holds 'a' + 1000 % 26 = 'a' + 12
    // = 'm'.
    for (int i = 0; i < 1001; ++i) {
        pictures.push_back({"p" + std::to_string(i), i % 2 ? "4x6" : "5x7", std::to_string(i + 1),
                            std::string(1, static_cast<char>('a' + i % 26))});
    }
    const std::string body = BuildBody(OrderParts("many@example.com", pictures));
    // Field numbers past 999 are written with four digits: Format_1000 and Qty_1001.
    ASSERT_NE(body.find("name=\"Format_1000\""), std::string::npos);
    ASSERT_NE(body.find("name=\"Qty_1001\""), std::string::npos);
    auto answer = PostOrder(service.port(), body);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(rows.size(), 1001u);
    // rows[999] is the thousandth record, the first with a four-digit field number, so its
    // quantity is 1000.
    EXPECT_EQ(rows[999].quantity, 1000);
    EXPECT_EQ(rows[1000].quantity, 1001);
    EXPECT_EQ(rows[1000].file_name, "p1000");
    EXPECT_EQ(ReadFile(rows[1000].file), "m");
}

// GET / is a sign-in page whose form, filled in as a browser sends it, opens the account page.
TEST_F(OrderTest, SignInPageLeadsToTheAccountPage) {
    const std::string password = Order("ann+prints@example.com", TwoPictures());
    // HEAD gets the same status line and headers as GET but no body, so the form text must be
    // found exactly when the method is GET.
    for (const char* method : {"GET", "HEAD"}) {
        int fd = OpenConnection(service.port());
        ASSERT_GE(fd, 0);
        const std::string request = std::string(method) + " / HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string raw;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            raw.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << method;
        EXPECT_NE(raw.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(raw.find("<form") == std::string::npos, std::string(method) == "HEAD");
    }
    auto page = Get(service.port(), "/");
    ASSERT_TRUE(page);
    // The content security policy must let the form submit to the service itself.
    EXPECT_NE(page->headers["content-security-policy"].find("form-action 'self'"),
              std::string::npos);
    std::smatch form;
    // The form's action is read from the page instead of being written into the test, so the
    // request below goes wherever the page points.
    ASSERT_TRUE(std::regex_search(page->body, form,
                                  std::regex("<form method=\"get\" action=\"([^\"]*)\">")));
    std::vector<std::string> fields;
    // Collects the input names in page order; exactly username and then password must appear.
    const std::regex input("<input id=\"[a-z]+\" name=\"([a-z]+)\"");
    for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), input);
         it != std::sregex_iterator(); ++it) {
        fields.push_back((*it)[1]);
    }
    ASSERT_EQ(fields, (std::vector<std::string>{"username", "password"}));
    // A browser sends the form's fields form-encoded: '@' and '+' as %40 and %2B.
    const std::string target =
        "/" + form[1].str() + "?username=ann%2Bprints%40example.com&password=" + password;
    auto account = Get(service.port(), target);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->status, 200);
    EXPECT_NE(account->body.find(">PV0001.jpg<"), std::string::npos);
}

// The query is percent-decoded; a '+' stays a plus sign.
TEST_F(OrderTest, UsernamesArePercentDecodedAndPlusStays) {
    const std::string password = Order("a+b@example.com", {{"p.jpg", "4x6", "1", "P"}});
    ASSERT_TRUE(IsPassword(password));
    struct Case {
        std::string user;
        int status;
    } const kCases[] = {
        {"a%2Bb%40example.com", 200}, {"a+b@example.com", 200}, {"a%2bb@example.com", 200},
        {"a%20b@example.com", 403},   {"ab@example.com", 403},
    };
    for (const Case& c : kCases) {
        auto page =
            Get(service.port(), "/glimmerprints.php?username=" + c.user + "&password=" + password);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, c.status) << c.user;
    }
}

}  // namespace
