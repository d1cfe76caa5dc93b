/*
 * Checks the page builders and their helpers through substring searches and CountOf on the
 * rendered HTML: escaping and showing stored text, shown file names, readable dates, relative
 * addresses, picture-type guessing, language choice and translated texts. Pages are built from
 * AccountView and OrderView values filled in by hand. SampleAccount gives two orders whose file
 * names and formats carry markup and folder paths. RenderAllOrdersPage takes a callback that
 * returns each order's credentials, and one test records the order in which it is called.
 */
#include "AccountPage.h"

#include <gtest/gtest.h>

#include "Harness.h"
#include "PictureType.h"

namespace {

using namespace glimmer;
using gptest::CountOf;

// All five of &, <, >, " and ' become entities. Text that is already escaped is escaped again
// (&amp; becomes &amp;amp;), while multi-byte UTF-8 passes through unchanged.
TEST(AccountPage, HtmlEscapeReplacesTheFiveSpecialCharacters) {
    EXPECT_EQ(HtmlEscape("plain text 123"), "plain text 123");
    EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
    EXPECT_EQ(HtmlEscape("\xC3\xA9"), "\xC3\xA9");
}

// Stored texts are shown with invalid UTF-8 as U+FFFD and bidirectional controls visible.
TEST(AccountPage, ShowableTextTable) {
    // The three bytes of U+FFFD replace invalid input. A lead byte followed by too few
    // continuation bytes yields one U+FFFD for what was read, and the next byte is read afresh
    // ("\xF0\x9F\x98x" gives U+FFFD then x). A lead byte whose next byte is out of range is
    // replaced alone, and each following continuation byte gets its own U+FFFD, so "\xC0\xAF"
    // gives two and "\xF4\x90\x80\x80" gives four. The listed bidirectional controls become
    // "[U+XXXX]" text.
    const std::string kFffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string stored;
        std::string shown;
    } const kCases[] = {
        {"ASCII", "IMG_0001.jpg", "IMG_0001.jpg"},
        {"empty", "", ""},
        {"two-, three- and four-byte letters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"right-to-left override (the .exe shown as .jpg)", "photo\xE2\x80\xAEgpj.exe",
         "photo[U+202E]gpj.exe"},
        {"every embedding and override", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "[U+202A][U+202B][U+202C][U+202D]"},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
         "[U+2066][U+2067][U+2068][U+2069]"},
        {"marks",
         "a\xE2\x80\x8E"
         "b\xE2\x80\x8F"
         "c\xD8\x9C"
         "d",
         "a[U+200E]b[U+200F]c[U+061C]d"},
        {"neighbours of the controls stay", "\xE2\x80\xAF\xE2\x81\xA5\xE2\x80\x8D",
         "\xE2\x80\xAF\xE2\x81\xA5\xE2\x80\x8D"},
        {"Hebrew and Arabic letters stay", "\xD7\x90\xD8\xA8", "\xD7\x90\xD8\xA8"},
        {"Latin-1 byte", "caf\xE9.jpg", "caf" + kFffd + ".jpg"},
        {"lone continuation bytes", "a\x80\xBFz", "a" + kFffd + kFffd + "z"},
        {"overlong slash", "\xC0\xAF", kFffd + kFffd},
        {"overlong three-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"F5 and FF", "\xF5\xFF", kFffd + kFffd},
        {"cut-off sequence at the end", "ab\xE2\x80", "ab" + kFffd},
        {"cut-off sequence before ASCII", "\xF0\x9F\x98x", kFffd + "x"},
        {"cut-off override is not hidden", "\xE2\x80", kFffd},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(ShowableText(c.stored), c.shown) << c.what;
    }
    // The page's escaping applies it.
    EXPECT_EQ(HtmlEscape("<\xE2\x80\xAE>\xFF"), "&lt;[U+202E]&gt;" + kFffd);
}

// On the pages the name shows with its override visible, while the store keeps it as sent.
TEST(AccountPage, PagesShowBidiControlsAndBadBytesVisibly) {
    // Here the format ends in a bad byte and the file name carries a right-to-left override. Both
    // pages show them made visible, and neither the raw override nor the raw byte appears
    // anywhere.
    AccountView account;
    account.email = "ann@example.com";
    OrderView order;
    order.id = 3;
    order.created = "2024-05-01 10:00:00";
    order.email = account.email;
    order.pictures.push_back({5, 1, "4x6\xFF", 1, "C:\\Temp\\photo\xE2\x80\xAEgpj.exe", 10});
    account.orders = {order};
    const std::string pages[] = {RenderAccountPage(account),
                                 RenderAllOrdersPage(account, [](const OrderView&) {
                                     return OrderCredentials{"ann@example.com", "Pw"};
                                 })};
    for (const std::string& html : pages) {
        EXPECT_NE(html.find("photo[U+202E]gpj.exe"), std::string::npos);
        EXPECT_EQ(html.find("\xE2\x80\xAE"), std::string::npos);
        EXPECT_NE(html.find("4x6\xEF\xBF\xBD"), std::string::npos);
        EXPECT_EQ(html.find("\xFF"), std::string::npos);
    }
}

// Returns two orders, id 7 older than id 9. Order 7's second picture has markup in its format and
// file name. The other pictures carry Windows and Unix temporary-copy folders that the pages must
// strip.
AccountView SampleAccount() {
    AccountView account;
    account.email = "Ann@Example.com";
    OrderView first;
    first.id = 7;
    first.created = "2024-05-01 10:00:00";
    first.email = "Ann@Example.com";
    first.pictures.push_back({11, 1, "4x6", 2, "C:\\Temp\\a.jpg", 2500});
    first.pictures.push_back(
        {12, 2, "<b>5x7</b>", 1, "/tmp/x\"><img src=x onerror=alert(1)>.jpg", 0});
    OrderView second;
    second.id = 9;
    second.created = "2024-05-02 11:30:00";
    second.email = "ann@example.com";
    second.pictures.push_back({20, 1, "8x10", 30, "/tmp/pvhost-export-1234/b.png", 7});
    account.orders = {first, second};
    return account;
}

// Orders appear newest first and are numbered by age from the oldest, so id 9 shows as "Order 2"
// above id 7 as "Order 1". The summary counts pictures and adds up quantities: 2 + 1 = 3 prints
// for order 7. The stored time becomes a datetime attribute with T and Z, next to a readable form.
TEST(AccountPage, ListsEveryOrderNewestFirstWithItsPictures) {
    const std::string html = RenderAccountPage(SampleAccount());
    EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    const auto second = html.find(
        "<h2>Order 2, placed <time datetime=\"2024-05-02T11:30:00Z\">2 May 2024, 11:30 UTC</time>"
        "</h2>\n<p class=\"summary\">1 picture, 30 prints</p>");
    const auto first = html.find(
        "<h2>Order 1, placed <time datetime=\"2024-05-01T10:00:00Z\">1 May 2024, 10:00 UTC</time>"
        "</h2>\n<p class=\"summary\">2 pictures, 3 prints</p>");
    ASSERT_NE(first, std::string::npos) << html;
    ASSERT_NE(second, std::string::npos) << html;
    EXPECT_LT(second, first);
    EXPECT_EQ(CountOf(html, "<section class=\"order\">"), 2u);

    // Each picture: its thumbnail, linked to the full picture, and its file name without the
    // folders of the temporary copy.
    for (const char* text : {">a.jpg<", ">b.png<", ">4x6<", ">8x10<", "class=\"quantity\">30<"}) {
        EXPECT_NE(html.find(text), std::string::npos) << text;
    }
    // No folder from the sent paths reaches the page, only the last part of each name.
    for (const char* folder : {"Temp", "/tmp", "pvhost-export"}) {
        EXPECT_EQ(html.find(folder), std::string::npos) << folder;
    }
    // By id alone, relative to the page: the session opens them.
    EXPECT_NE(html.find("<a class=\"thumb\" href=\"picture?id=11\"><img src=\"thumbnail?id=11\" "
                        "alt=\"Picture 1, full size\"></a>"),
              std::string::npos);
    // Three pictures give three images, each with alt text.
    EXPECT_EQ(CountOf(html, "<img "), 3u);
    EXPECT_EQ(CountOf(html, "alt=\""), 3u);
    // Order 9's picture comes before order 7's, following the newest-first order of the sections.
    EXPECT_LT(html.find("id=20\""), html.find("id=11\""));
    // What a password opens is said on the page.
    EXPECT_NE(html.find("Each order has its own link (its own password)"), std::string::npos);
}

// The page declares its language and viewport and uses semantic elements. Its picture grid uses a
// CSS minmax( track, and the page carries no script.
TEST(AccountPage, ReadsOnAPhoneWithoutScript) {
    const std::string html = RenderAccountPage(SampleAccount());
    for (const char* part : {"<html lang=\"en\">",
                             "<meta name=\"viewport\" content=\"width=device-width, "
                             "initial-scale=1\">",
                             "<title>", "<h1>", "<main>", "<figure>", "<figcaption>", "minmax("}) {
        EXPECT_NE(html.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(html.find("<script"), std::string::npos);
}

// Markup in stored file names, formats, the account address and the created date is all escaped. A
// created date that is not in the stored format is shown as escaped text.
TEST(AccountPage, StoredTextsAreEscaped) {
    const std::string html = RenderAccountPage(SampleAccount());
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find(">x&quot;&gt;&lt;img src=x onerror=alert(1)&gt;.jpg<"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;5x7&lt;/b&gt;"), std::string::npos);
    AccountView odd = SampleAccount();
    odd.email = "<i>ann</i>@example.com";
    odd.orders[0].created = "<u>yesterday</u>";
    const std::string page = RenderAccountPage(odd);
    EXPECT_NE(page.find("&lt;i&gt;ann&lt;/i&gt;@example.com"), std::string::npos);
    EXPECT_NE(page.find("placed &lt;u&gt;yesterday&lt;/u&gt;</h2>"), std::string::npos);
}

// Picture addresses are the id alone, relative to the page. On the all-orders page the password
// appears exactly as often as "Open this order", so it appears only in those links.
TEST(AccountPage, PictureAddressesAreRelativeAndCarryNoCredentials) {
    EXPECT_EQ(PictureAddress(5), "picture?id=5");
    EXPECT_EQ(ThumbnailAddress(5), "thumbnail?id=5");
    const std::string pages[] = {RenderAccountPage(SampleAccount()),
                                 RenderAllOrdersPage(SampleAccount(), [](const OrderView&) {
                                     return OrderCredentials{"ann@example.com", "Secret9"};
                                 })};
    for (const std::string& html : pages) {
        EXPECT_EQ(html.find("href=\"/"), std::string::npos) << html;
        EXPECT_EQ(html.find("src=\"/"), std::string::npos) << html;
        EXPECT_EQ(CountOf(html, "Secret9"), CountOf(html, "Open this order"));
    }
}

// Keeps the text after the last / or \, whichever comes later, so mixed separators work. When
// nothing follows the last separator, the whole text is kept ("folder/"). No escaping happens
// here; the page does it.
TEST(AccountPage, ShownFileNameIsTheLastPartOfThePath) {
    struct Case {
        const char* sent;
        const char* shown;
    } const kCases[] = {
        {"/tmp/pvhost-export-1/holiday-1.jpg", "holiday-1.jpg"},
        {"C:\\Temp\\PV0001.jpg", "PV0001.jpg"},
        {"C:\\Users\\ann/mixed\\a.jpg", "a.jpg"},
        {"a.jpg", "a.jpg"},
        {"../../x", "x"},
        {"folder/", "folder/"},
        {"\\", "\\"},
        {"", ""},
        {"/tmp/<b>&.jpg", "<b>&.jpg"},
    };
    for (const Case& c : kCases) EXPECT_EQ(ShownFileName(c.sent), c.shown) << c.sent;
}

// Only "YYYY-MM-DD HH:MM:SS" with a real month becomes "day Month year, HH:MM UTC". The day loses
// its leading zero and the seconds are dropped: "2026-01-09 00:00:00" becomes "9 January 2026,
// 00:00 UTC". Anything else comes back unchanged.
TEST(AccountPage, ReadableDates) {
    struct Case {
        const char* stored;
        const char* shown;
    } const kCases[] = {
        {"2024-05-02 11:30:00", "2 May 2024, 11:30 UTC"},
        {"2025-12-31 23:59:59", "31 December 2025, 23:59 UTC"},
        {"2026-01-09 00:00:00", "9 January 2026, 00:00 UTC"},
        // Anything else is shown as it is.
        {"2024-13-02 11:30:00", "2024-13-02 11:30:00"},
        {"2024-05-02T11:30:00", "2024-05-02T11:30:00"},
        {"2024-05-02 11:30", "2024-05-02 11:30"},
        {"", ""},
    };
    for (const Case& c : kCases) EXPECT_EQ(ReadableDate(c.stored), c.shown) << c.stored;
}

// The form sends username and password by GET to glimmerprints.php, the same query
// AccountPageAddress builds. It has exactly two inputs.
TEST(SignInPage, AsksForAddressAndPasswordAndOpensTheAccountPage) {
    const std::string html = RenderSignInPage();
    EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
    for (const char* part : {"<html lang=\"en\">", "name=\"viewport\"",
                             "<form method=\"get\" action=\"glimmerprints.php\">",
                             "<label for=\"username\">E-mail address</label>",
                             "<input id=\"username\" name=\"username\" type=\"text\"",
                             "<label for=\"password\">Password</label>",
                             "<input id=\"password\" name=\"password\" type=\"password\"",
                             "<button type=\"submit\">"}) {
        EXPECT_NE(html.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(CountOf(html, "<input "), 2u);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_NE(html.find("Each order has its own link (its own password)"), std::string::npos);
    EXPECT_EQ(html.find("stays valid"), std::string::npos);
}

// With mail on, a second form posts an address to orders-link. It comes after the first form's
// closing tag, so neither form submits the other's fields. Called with no argument, the page
// behaves as if mail is off.
TEST(SignInPage, OffersALinkByMailOnlyWhenMailIsOn) {
    const std::string on = RenderSignInPage(true);
    for (const char* part : {"<form method=\"post\" action=\"orders-link\">",
                             "<label for=\"email\">E-mail address</label>",
                             "<input id=\"email\" name=\"email\" type=\"email\"",
                             "<button type=\"submit\">Send me a link to all my orders</button>",
                             "It works once, for 30 minutes."}) {
        EXPECT_NE(on.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(CountOf(on, "<form "), 2u);
    EXPECT_EQ(CountOf(on, "<input "), 3u);
    EXPECT_EQ(on.find("not offered"), std::string::npos);
    // The address form comes after the password form is closed, so neither sends the other.
    EXPECT_LT(on.find("</form>"), on.find("action=\"orders-link\""));

    // The page's default is the same as passing false.
    for (const std::string& off : {RenderSignInPage(false), RenderSignInPage()}) {
        EXPECT_EQ(off.find("orders-link"), std::string::npos);
        EXPECT_EQ(CountOf(off, "<form "), 1u);
        EXPECT_NE(off.find("<p>Links to all orders by e-mail are not offered here.</p>"),
                  std::string::npos);
    }
    for (const std::string& page : {on, RenderSignInPage(false)}) {
        EXPECT_NE(page.find("Each order has its own link (its own password), which shows that "
                            "order.</p>"),
                  std::string::npos);
        EXPECT_EQ(page.find("<script"), std::string::npos);
    }
}

// Both link pages lead back to the sign-in page through the relative "./".
TEST(LinkPages, SentAndExpired) {
    const std::string sent = RenderLinkSentPage();
    EXPECT_EQ(sent.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(sent.find("<p>If this address has orders with us, a link to all of them is on its "
                        "way. It works once, for 30 minutes.</p>"),
              std::string::npos);
    EXPECT_NE(sent.find("<a href=\"./\">"), std::string::npos);

    const std::string expired = RenderLinkExpiredPage();
    EXPECT_EQ(expired.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(expired.find("used already or has expired"), std::string::npos);
    EXPECT_NE(expired.find("<a href=\"./\">Ask for a new link</a>"), std::string::npos);
    for (const std::string& page : {sent, expired}) {
        EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
        EXPECT_EQ(page.find("<script"), std::string::npos);
    }
}

// The callback is asked once per order in page order, newest first, so order 9 comes before order
// 7. Each section's open link carries only that order's credentials, percent-encoded, with the
// separating & written as &amp; in the attribute: "Pw&Nine\"" becomes "Pw%26Nine%22".
TEST(AllOrdersPage, EachOrderCarriesItsOwnCredentials) {
    std::vector<std::int64_t> asked;
    const std::string html = RenderAllOrdersPage(SampleAccount(),
                                                 [&](const OrderView& order) {
                                                     asked.push_back(order.id);
                                                     return order.id == 7 ? OrderCredentials{"Ann@Example.com", "PwSeven"}
                             : OrderCredentials{"ann@example.com", "Pw&Nine\""};
                                                 });
    EXPECT_EQ(asked, (std::vector<std::int64_t>{9, 7}));
    EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(html.find("<h1>All your orders</h1>"), std::string::npos);
    EXPECT_NE(html.find("<p class=\"account\">Account: Ann@Example.com</p>"), std::string::npos);
    EXPECT_EQ(CountOf(html, "<section class=\"order\">"), 2u);

    // Each section: its own link, then pictures whose addresses carry its own password only.
    const std::size_t second = html.find("<h2>Order 2, placed");
    const std::size_t first = html.find("<h2>Order 1, placed");
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    ASSERT_LT(second, first);
    const std::string newest = html.substr(second, first - second);
    const std::string oldest = html.substr(first);
    const std::string nine = "username=ann@example.com&amp;password=Pw%26Nine%22";
    const std::string seven = "username=Ann@Example.com&amp;password=PwSeven";
    EXPECT_NE(newest.find("<p class=\"open\"><a href=\"glimmerprints.php?" + nine +
                          "\">Open this order</a>"),
              std::string::npos)
        << newest;
    EXPECT_NE(newest.find("href=\"picture?id=20\""), std::string::npos);
    EXPECT_NE(newest.find("src=\"thumbnail?id=20\""), std::string::npos);
    EXPECT_EQ(newest.find("PwSeven"), std::string::npos);
    EXPECT_NE(oldest.find("<a href=\"glimmerprints.php?" + seven + "\">Open this order</a>"),
              std::string::npos);
    EXPECT_EQ(CountOf(oldest, "PwSeven"), 1u);
    EXPECT_EQ(oldest.find("Nine"), std::string::npos);
    EXPECT_EQ(CountOf(html, "Open this order"), 2u);
}

// Quotes and angle brackets in the credentials are percent-encoded inside the link, so they cannot
// close the href attribute: a"<b>@c becomes a%22%3Cb%3E@c, and ' becomes %27.
TEST(AllOrdersPage, StoredTextsAreEscaped) {
    AccountView odd = SampleAccount();
    odd.email = "<i>ann</i>@example.com";
    const std::string html = RenderAllOrdersPage(odd, [](const OrderView&) {
        return OrderCredentials{"a\"<b>@c", "p'q"};
    });
    EXPECT_NE(html.find("Account: &lt;i&gt;ann&lt;/i&gt;@example.com"), std::string::npos);
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_NE(html.find(">x&quot;&gt;&lt;img src=x onerror=alert(1)&gt;.jpg<"), std::string::npos);
    EXPECT_NE(html.find("href=\"glimmerprints.php?username=a%22%3Cb%3E@c&amp;password=p%27q\""),
              std::string::npos);
}

// The @ stays as it is, while +, &, space and # are percent-encoded.
TEST(AccountPage, AccountPageAddressEncodesTheCredentials) {
    EXPECT_EQ(AccountPageAddress("a+b&c@d.e", "p w#"),
              "glimmerprints.php?username=a%2Bb%26c@d.e&password=p%20w%23");
}

// The type comes from the leading signature bytes. An empty or cut-short head (three bytes of the
// PNG signature), an unknown head, or a RIFF file that is not WEBP all fall back to image/jpeg.
TEST(PictureType, GuessedFromTheFirstBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string head;
        const char* type;
    } const kCases[] = {
        {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
        {"\x89PNG\r\n\x1a\n...."s, "image/png"},
        {"GIF89a.."s, "image/gif"},
        {"GIF87a.."s, "image/gif"},
        {"BM......"s, "image/bmp"},
        {"II*\0...."s, "image/tiff"},
        {"MM\0*...."s, "image/tiff"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x10\0\0\0WAVEfmt "s, "image/jpeg"},
        {"\x89PN"s, "image/jpeg"},
        {""s, "image/jpeg"},
        {"<svg>"s, "image/jpeg"},
    };
    for (const Case& c : kCases) EXPECT_EQ(GuessPictureType(c.head), c.type) << c.head;
}

}  // namespace

namespace glimmer {
namespace {

// The third argument marks a failed sign-in, which adds an alert paragraph. No value= attribute
// appears, so nothing typed is echoed back. The default shows no error.
TEST(SignInPage, AfterAWrongPasswordSaysSo) {
    const std::string html = RenderSignInPage(false, Language::kEnglish, true);
    EXPECT_NE(html.find("<p class=\"error\" role=\"alert\">Wrong e-mail address or password."),
              std::string::npos);
    EXPECT_NE(html.find("action=\"glimmerprints.php\""), std::string::npos);
    EXPECT_EQ(html.find("value="), std::string::npos);
    EXPECT_EQ(RenderSignInPage().find("class=\"error\""), std::string::npos);
}

// The tag's region is ignored and letter case does not matter. The supported language with the
// highest q wins, and on a tie the one listed first wins, so "it;q=1.0, es;q=1" gives Italian. q=0
// rules a language out. An entry whose q is above 1 or not a number is dropped: "de;q=2, fr" gives
// French, not the German a tie would give. Unsupported tags or "*" alone fall back to English, and
// spaces around separators are allowed.
TEST(Languages, PickedByAcceptLanguage) {
    struct Case {
        const char* header;
        Language language;
    } const kCases[] = {
        {"", Language::kEnglish},
        {"de", Language::kGerman},
        {"de-CH", Language::kGerman},
        {"DE-at, en;q=0.5", Language::kGerman},
        {"fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7, *;q=0.5", Language::kFrench},
        {"en;q=0.5, it;q=0.8", Language::kItalian},
        {"es-419", Language::kSpanish},
        {"nl, de;q=0.3", Language::kGerman},
        {"nl, pt", Language::kEnglish},
        {"de;q=0, fr;q=0.1", Language::kFrench},
        {"de;q=0", Language::kEnglish},
        {"*", Language::kEnglish},
        {"it;q=1.0, es;q=1", Language::kItalian},
        {"es;q=0.999, it;q=0.998", Language::kSpanish},
        {"de;q=2, fr", Language::kFrench},     // a q-value over 1 is not one
        {"de;q=abc, es", Language::kSpanish},  // nor is one that is not a number
        {"  fr  ;  q=0.4 ,it;q=0.3", Language::kFrench},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(PickLanguage(c.header), c.language) << c.header;
    }
}

// Every language has every text, with the placeholders the English one has.
TEST(Languages, EveryLanguageHasEveryText) {
    // Every text must be present and non-empty in every language. Each of the seven listed
    // placeholders must appear in the translation exactly when it appears in the English text.
    for (std::size_t l = 0; l < kLanguageCount; ++l) {
        const auto language = static_cast<Language>(l);
        for (std::size_t t = 0; t < static_cast<std::size_t>(Text::kCount); ++t) {
            const auto text = static_cast<Text>(t);
            const char* english = TextOf(Language::kEnglish, text);
            const char* translated = TextOf(language, text);
            ASSERT_NE(translated, nullptr) << LanguageTag(language) << " text " << t;
            EXPECT_NE(std::string(translated), "") << LanguageTag(language) << " text " << t;
            for (const char* placeholder :
                 {"{n}", "{date}", "{minutes}", "{day}", "{month}", "{year}", "{time}"}) {
                EXPECT_EQ(std::string(english).find(placeholder) == std::string::npos,
                          std::string(translated).find(placeholder) == std::string::npos)
                    << LanguageTag(language) << " text " << t << " " << placeholder;
            }
        }
    }
}

// German pages pick the singular or plural noun by count ("1 Bild", "2 Bilder") and write dates as
// "2. Mai 2024". The sign-in page also carries the German error and the 30-minute link text.
TEST(Languages, PagesInGerman) {
    const std::string account = RenderAccountPage(SampleAccount(), Language::kGerman);
    for (const char* part : {"<html lang=\"de\">", "<h1>Ihre Bestellungen</h1>",
                             "Bestellung 2 vom <time datetime=\"2024-05-02T11:30:00Z\">2. Mai "
                             "2024, 11:30 UTC</time>",
                             "1 Bild, 30 Abzüge", "2 Bilder, 3 Abzüge", "<dt>Anzahl</dt>"}) {
        EXPECT_NE(account.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(account.find("Your orders"), std::string::npos);
    const std::string sign_in = RenderSignInPage(true, Language::kGerman, true);
    for (const char* part : {"<html lang=\"de\">", "<label for=\"password\">Passwort</label>",
                             "E-Mail-Adresse oder Passwort falsch.", "30 Minuten lang."}) {
        EXPECT_NE(sign_in.find(part), std::string::npos) << part;
    }
    EXPECT_NE(RenderLinkExpiredPage(Language::kGerman).find("Fordern Sie einen neuen Link an"),
              std::string::npos);
}

TEST(Languages, DatesInEachLanguage) {
    // Entries are indexed by each Language's numeric value, from 0 up to kLanguageCount.
    const char* const kExpected[] = {"2 May 2024, 11:30 UTC", "2. Mai 2024, 11:30 UTC",
                                     "2 mai 2024, 11:30 UTC", "2 maggio 2024, 11:30 UTC",
                                     "2 de mayo de 2024, 11:30 UTC"};
    for (std::size_t l = 0; l < kLanguageCount; ++l) {
        EXPECT_EQ(ReadableDate("2024-05-02 11:30:00", static_cast<Language>(l)), kExpected[l]);
    }
}

TEST(Languages, FillReplacesOnlyTheNamedPlaceholders) {
    // Only {name} for names that are given is replaced, so {m} and a stray { stay. Inserted values
    // are not scanned again, which is why "{n}" put in for date stays literal.
    EXPECT_EQ(Fill("{n} of {m} {n}{", {{"n", "3"}}), "3 of {m} 3{");
    EXPECT_EQ(Fill("{date}", {{"date", "{n}"}, {"n", "x"}}), "{n}");
}

}  // namespace
}  // namespace glimmer
