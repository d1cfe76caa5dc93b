/*
 * Builds the service's HTML pages as whole strings: each page starts with Head, which adds the
 * document language, title and shared style sheet, and then appends body markup piece by piece.
 * Texts from the store or the request pass through HtmlEscape, which first runs ShowableText and
 * then replaces markup characters, while texts from TextOf and Fill go in as they are.
 * OrderSection renders one order and is shared by the account page and the all-orders page, which
 * differ in their header and in whether each order carries a link with its own credentials.
 */
#include "AccountPage.h"

#include <cstdint>
#include <cstdio>

#include "LinkTokens.h"
#include "Query.h"

namespace glimmer {
namespace {

// The head of both pages: one column that fits a phone, the pictures in a grid of as many
// columns as fit.
constexpr const char* kStyle =
    "<style>\n"
    "body{font-family:system-ui,sans-serif;line-height:1.4;color:#1f2328;background:#fff;"
    "margin:0 auto;max-width:62rem;padding:1rem}\n"
    "h1{font-size:1.6rem;margin:.5rem 0}\n"
    "h2{font-size:1.2rem;margin:0}\n"
    ".account{margin:0 0 .3rem;color:#57606a;overflow-wrap:anywhere}\n"
    ".note{margin:0 0 1rem;color:#57606a}\n"
    ".order{border-top:1px solid #d0d7de;padding:1rem 0}\n"
    ".summary{margin:.2rem 0 1rem;color:#57606a}\n"
    ".pictures{list-style:none;margin:0;padding:0;display:grid;gap:1rem;"
    "grid-template-columns:repeat(auto-fill,minmax(9.5rem,1fr))}\n"
    "figure{margin:0}\n"
    ".thumb{display:flex;align-items:center;justify-content:center;height:10rem;"
    "background:#f6f8fa;border:1px solid #d0d7de;border-radius:4px}\n"
    ".thumb img{max-width:100%;max-height:100%}\n"
    ".thumb:focus{outline:3px solid #0969da;outline-offset:2px}\n"
    "figcaption{font-size:.9rem;margin-top:.4rem}\n"
    ".file{font-weight:600;overflow-wrap:anywhere}\n"
    "dl{display:grid;grid-template-columns:auto 1fr;gap:0 .5rem;margin:.2rem 0 0}\n"
    "dt{color:#57606a}\n"
    "dd{margin:0;overflow-wrap:anywhere}\n"
    "label{display:block;font-weight:600;margin-top:1rem}\n"
    "input{font:inherit;width:100%;max-width:24rem;box-sizing:border-box;padding:.4rem}\n"
    "button{display:block;font:inherit;margin-top:1.2rem;padding:.4rem 1.2rem}\n"
    ".open{margin:-.6rem 0 1rem}\n"
    ".error{color:#cf222e;font-weight:600}\n"
    "</style>\n";

// The title is the page's own text followed by the site suffix, both in `language`.
std::string Head(Language language, Text title) {
    std::string head = "<!doctype html>\n<html lang=\"";
    head += LanguageTag(language);
    head +=
        "\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<link rel=\"icon\" href=\"favicon.svg\" type=\"image/svg+xml\">\n"
        "<title>";
    head += TextOf(language, title);
    head += TextOf(language, Text::kSiteSuffix);
    head += "</title>\n";
    head += kStyle;
    head += "</head>\n";
    return head;
}

std::string Plural(Language language, std::int64_t count, Text one, Text many) {
    // Only a count of exactly 1 takes the singular text; 0 and every other count take the plural,
    // and the count is filled in under the name n.
    return Fill(TextOf(language, count == 1 ? one : many), {{"n", std::to_string(count)}});
}

// No bounds check: the caller must make sure at + count stays within the text, which IsStoredDate
// does by testing the size of 19 first.
bool Digits(std::string_view text, std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// The form the store writes dates in: "YYYY-MM-DD HH:MM:SS" (UTC).
bool IsStoredDate(std::string_view text) {
    // Only the shape is checked, not the values: "2024-13-45 99:99:99" passes, which is why
    // ReadableDate tests month and day again.
    return text.size() == 19 && Digits(text, 0, 4) && text[4] == '-' && Digits(text, 5, 2) &&
           text[7] == '-' && Digits(text, 8, 2) && text[10] == ' ' && Digits(text, 11, 2) &&
           text[13] == ':' && Digits(text, 14, 2) && text[16] == ':' && Digits(text, 17, 2);
}

bool IsBidiControl(std::uint32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string ShowableText(std::string_view text) {
    // The UTF-8 encoding of U+FFFD, written once for each rejected lead byte or broken sequence.
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // ASCII bytes, control characters included, are copied one by one; HtmlEscape deals with
        // the markup characters among them.
        if (lead < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        // The well-formed sequences: the lead byte gives the number of continuation bytes and
        // the range of the first one (which rules out overlong forms, surrogates and code
        // points past U+10FFFF); the others are 80..BF.
        std::size_t continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // A stray continuation byte (80..BF), C0, C1 or F5..FF can start no sequence and
            // becomes one replacement on its own.
            out += kReplacement;
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits: 0x1F for one continuation byte, 0x0F for
        // two, 0x07 for three. For E2 80 AE the payload 2 becomes 0x80 after the 80 and 0x202E
        // after the AE, which is then shown as "[U+202E]".
        std::uint32_t code = lead & (0x7Fu >> (continuation + 1));
        std::size_t end = i + 1;
        bool whole = true;
        for (std::size_t k = 0; k < continuation; ++k, ++end) {
            if (end >= text.size()) {
                whole = false;
                break;
            }
            const auto byte = static_cast<unsigned char>(text[end]);
            if (byte < low || byte > high) {
                whole = false;
                break;
            }
            code = (code << 6) | (byte & 0x3Fu);
            // Only the first continuation byte has the narrowed range; every later one is 80..BF.
            low = 0x80;
            high = 0xBF;
        }
        if (!whole) {
            // The bytes taken so far are one ill-formed piece; the byte that broke it starts
            // the next.
            out += kReplacement;
        } else if (IsBidiControl(code)) {
            char shown[16];
            std::snprintf(shown, sizeof shown, "[U+%04X]", static_cast<unsigned>(code));
            out += shown;
        } else {
            // A valid sequence is copied as its original bytes, not encoded again from `code`.
            out.append(text, i, end - i);
        }
        // `end` lies past the sequence when it was whole and on the failing byte otherwise, so a
        // byte that broke a sequence is read again as the start of the next: E2 41 gives one
        // replacement followed by A.
        i = end;
    }
    return out;
}

std::string HtmlEscape(std::string_view raw) {
    // Escaping runs over bytes; every byte of a multi-byte UTF-8 sequence is 0x80 or above, so
    // none matches the five ASCII characters replaced.
    const std::string text = ShowableText(raw);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string AccountPageAddress(std::string_view username, std::string_view password) {
    // Both values pass through PercentEncode before joining; the parameter names match the sign-in
    // form's fields, so a link and a submitted form open the same address.
    return "glimmerprints.php?username=" + PercentEncode(username) +
           "&password=" + PercentEncode(password);
}

std::string PictureAddress(std::int64_t picture_id) {
    return "picture?id=" + std::to_string(picture_id);
}

std::string ThumbnailAddress(std::int64_t picture_id) {
    return "thumbnail?id=" + std::to_string(picture_id);
}

std::string_view ShownFileName(std::string_view file_name) {
    const std::size_t cut = file_name.find_last_of("/\\");
    // The result views into `file_name`, whose storage must outlive it. "C:\a\b.png" gives
    // "b.png"; "a/" and "b.png" come back whole.
    if (cut == std::string_view::npos || cut + 1 == file_name.size()) return file_name;
    return file_name.substr(cut + 1);
}

std::string ReadableDate(std::string_view created, Language language) {
    if (!IsStoredDate(created)) return std::string(created);
    const int month = (created[5] - '0') * 10 + (created[6] - '0');
    const int day = (created[8] - '0') * 10 + (created[9] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::string(created);
    // Relies on the twelve month texts following Text::kJanuary in calendar order: month 5 selects
    // kJanuary + 4.
    const auto month_text = static_cast<Text>(static_cast<std::size_t>(Text::kJanuary) +
                                              static_cast<std::size_t>(month - 1));
    // For "2024-05-02 11:30:00" the values are day "2" (to_string drops the leading zero), the
    // month's text, year "2024" and time "11:30", with the seconds left out.
    return Fill(TextOf(language, Text::kDate), {{"day", std::to_string(day)},
                                                {"month", TextOf(language, month_text)},
                                                {"year", std::string(created.substr(0, 4))},
                                                {"time", std::string(created.substr(11, 5))}});
}

namespace {

// One order: its number (counted from the account's first), date, numbers of pictures and
// prints, and each picture's thumbnail linked to the full picture, both by the picture's id
// alone (the session opens them); with `open_link` also a link to the order's own page.
std::string OrderSection(const OrderView& order, std::size_t number, Language language,
                         const std::string* open_link) {
    // The number of prints is the sum of every picture's quantity, while the picture count is the
    // size of the list.
    std::int64_t prints = 0;
    for (const PictureView& picture : order.pictures) prints += picture.quantity;
    std::string date = HtmlEscape(ReadableDate(order.created, language));
    // The raw date can go into the attribute unescaped because IsStoredDate admits only digits,
    // '-', ':' and the space, which becomes 'T': "2024-05-02 11:30:00" becomes
    // "2024-05-02T11:30:00Z".
    if (IsStoredDate(order.created)) {
        std::string iso = order.created;
        iso[10] = 'T';
        date = "<time datetime=\"" + iso + "Z\">" + date + "</time>";
    }
    std::string html = "<section class=\"order\">\n";
    // The date is already markup here, so it goes into the heading through Fill with no further
    // escaping.
    html += "<h2>" +
            Fill(TextOf(language, Text::kOrderHeading),
                 {{"n", std::to_string(number)}, {"date", date}}) +
            "</h2>\n";
    html += "<p class=\"summary\">" +
            Plural(language, static_cast<std::int64_t>(order.pictures.size()), Text::kPictureOne,
                   Text::kPictureMany) +
            ", " + Plural(language, prints, Text::kPrintOne, Text::kPrintMany) + "</p>\n";
    if (open_link) {
        // The link holds two query fields joined by &, which HtmlEscape turns into &amp; inside
        // the attribute.
        html += "<p class=\"open\"><a href=\"" + HtmlEscape(*open_link) + "\">" +
                TextOf(language, Text::kOpenOrder) + "</a> " +
                TextOf(language, Text::kOpenOrderNote) + "</p>\n";
    }
    html += "<ul class=\"pictures\">\n";
    for (const PictureView& picture : order.pictures) {
        html += "<li><figure>\n";
        html +=
            "<a class=\"thumb\" href=\"" + HtmlEscape(PictureAddress(picture.id)) +
            "\"><img src=\"" + HtmlEscape(ThumbnailAddress(picture.id)) + "\" alt=\"" +
            Fill(TextOf(language, Text::kPictureAlt), {{"n", std::to_string(picture.position)}}) +
            "\"></a>\n";
        html += "<figcaption><span class=\"file\">" + HtmlEscape(ShownFileName(picture.file_name)) +
                "</span>\n";
        // The quantity is a number from to_string and needs no escaping; the format comes from the
        // store and is escaped.
        html += std::string("<dl><dt>") + TextOf(language, Text::kFormat) +
                "</dt><dd class=\"format\">" + HtmlEscape(picture.format) + "</dd><dt>" +
                TextOf(language, Text::kQuantity) + "</dt><dd class=\"quantity\">" +
                std::to_string(picture.quantity) + "</dd></dl>\n";
        html += "</figcaption>\n</figure></li>\n";
    }
    html += "</ul>\n</section>\n";
    return html;
}

std::string Minutes() {
    // Gives the count of kLinkTokenLifetime as text, filled in under the name minutes on the
    // sign-in, sent and expired pages.
    return std::to_string(kLinkTokenLifetime.count());
}

}  // namespace

std::string RenderAccountPage(const AccountView& account, Language language) {
    std::string html = Head(language, Text::kAccountTitle);
    html += "<body>\n<header>\n<h1>";
    html += TextOf(language, Text::kAccountTitle);
    html += "</h1>\n";
    html += std::string("<p class=\"account\">") + TextOf(language, Text::kAccountLabel) + " " +
            HtmlEscape(account.email) + "</p>\n";
    html += std::string("<p class=\"note\">") + TextOf(language, Text::kAccountNote) + "</p>\n";
    html += "</header>\n<main>\n";
    // The store lists the orders oldest first; they are numbered in that order and shown
    // newest first.
    for (std::size_t index = account.orders.size(); index-- > 0;) {
        html += OrderSection(account.orders[index], index + 1, language, nullptr);
    }
    html += "</main>\n</body>\n</html>\n";
    return html;
}

std::string RenderAllOrdersPage(const AccountView& account,
                                const OrderCredentialsOf& credentials_of, Language language) {
    std::string html = Head(language, Text::kAllOrdersTitle);
    html += "<body>\n<header>\n<h1>";
    html += TextOf(language, Text::kAllOrdersTitle);
    html += "</h1>\n";
    html += std::string("<p class=\"account\">") + TextOf(language, Text::kAccountLabel) + " " +
            HtmlEscape(account.email) + "</p>\n";
    html += std::string("<p>") + TextOf(language, Text::kAllOrdersNote) + "</p>\n";
    html += "</header>\n<main>\n";
    // `index-- > 0` tests before it decrements, so three orders are visited at 2, 1 and 0 and
    // numbered 3, 2 and 1, and an empty list runs no iteration and never wraps below zero.
    for (std::size_t index = account.orders.size(); index-- > 0;) {
        const OrderView& order = account.orders[index];
        // credentials_of is called once per order, and the address built from its answer becomes
        // that order's open link.
        const OrderCredentials credentials = credentials_of(order);
        const std::string open = AccountPageAddress(credentials.username, credentials.password);
        html += OrderSection(order, index + 1, language, &open);
    }
    html += "</main>\n</body>\n</html>\n";
    return html;
}

std::string RenderSignInPage(bool mail_links, Language language, bool wrong_password) {
    const auto text = [language](Text which) { return std::string(TextOf(language, which)); };
    std::string html = Head(language, Text::kSignInTitle);
    // The heading is the service's name in every language; only the surrounding texts are
    // translated.
    html += "<body>\n<main>\n<h1>Glimmerprints</h1>\n";
    html += "<p>" + text(Text::kSignInIntro) + "</p>\n";
    if (wrong_password) {
        html += "<p class=\"error\" role=\"alert\">" + text(Text::kWrongPassword) + "</p>\n";
    }
    // The form sends GET to glimmerprints.php with fields username and password, the same query
    // AccountPageAddress builds.
    html += "<form method=\"get\" action=\"glimmerprints.php\">\n";
    html += "<label for=\"username\">" + text(Text::kEmailLabel) + "</label>\n";
    html +=
        "<input id=\"username\" name=\"username\" type=\"text\" inputmode=\"email\" "
        "autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" required";
    html += ">\n";
    html += "<label for=\"password\">" + text(Text::kPasswordLabel) + "</label>\n";
    html +=
        "<input id=\"password\" name=\"password\" type=\"password\" "
        "autocomplete=\"current-password\" required";
    // After a wrong try, focus goes straight to the password field, where the person types again.
    if (wrong_password) html += " autofocus";
    html += ">\n";
    html += "<button type=\"submit\">" + text(Text::kShowOrders) + "</button>\n</form>\n";
    html += "<p>" + text(Text::kPasswordHint) + "</p>\n";
    // Only with mail_links does the page offer the POST form for a one-time link; its maxlength of
    // 254 caps what the browser lets a person type into the address field.
    if (mail_links) {
        html += "<h2>" + text(Text::kAllOrdersTitle) + "</h2>\n";
        html += "<form method=\"post\" action=\"orders-link\">\n";
        html += "<label for=\"email\">" + text(Text::kEmailLabel) + "</label>\n";
        html +=
            "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"email\" "
            "autocapitalize=\"none\" spellcheck=\"false\" maxlength=\"254\" required>\n";
        html += "<button type=\"submit\">" + text(Text::kSendLink) + "</button>\n</form>\n";
        html += "<p>" + Fill(text(Text::kLinkMailedNote), {{"minutes", Minutes()}}) + "</p>\n";
    } else {
        html += "<p>" + text(Text::kNoMailLinks) + "</p>\n";
    }
    html += "</main>\n</body>\n</html>\n";
    return html;
}

std::string RenderLinkSentPage(Language language) {
    std::string html = Head(language, Text::kSentTitle);
    html += std::string("<body>\n<main>\n<h1>") + TextOf(language, Text::kSentHeading) + "</h1>\n";
    html += "<p>" + Fill(TextOf(language, Text::kSentText), {{"minutes", Minutes()}}) + "</p>\n";
    // The relative "./" address leads back to the sign-in page in the folder the service runs
    // under.
    html += std::string("<p><a href=\"./\">") + TextOf(language, Text::kBackToSignIn) +
            "</a></p>\n</main>\n</body>\n</html>\n";
    return html;
}

std::string RenderLinkExpiredPage(Language language) {
    std::string html = Head(language, Text::kExpiredTitle);
    html +=
        std::string("<body>\n<main>\n<h1>") + TextOf(language, Text::kExpiredHeading) + "</h1>\n";
    html += "<p>" + Fill(TextOf(language, Text::kExpiredText), {{"minutes", Minutes()}}) + "</p>\n";
    // The link text and the text after it are separate texts, so each language can place its words
    // around the link.
    html += std::string("<p><a href=\"./\">") + TextOf(language, Text::kExpiredLink) + "</a>" +
            TextOf(language, Text::kExpiredLinkAfter) + "</p>\n</main>\n</body>\n</html>\n";
    return html;
}

std::string RenderErrorPage(Language language, Text title, Text text) {
    // `title` serves both as the browser title and as the heading.
    std::string html = Head(language, title);
    html += std::string("<body>\n<main>\n<h1>") + TextOf(language, title) + "</h1>\n";
    html += std::string("<p>") + TextOf(language, text) + "</p>\n";
    html += std::string("<p><a href=\"./\">") + TextOf(language, Text::kBackToSignIn) +
            "</a></p>\n</main>\n</body>\n</html>\n";
    return html;
}

}  // namespace glimmer
