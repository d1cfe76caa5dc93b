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
    "</style>\n";

std::string Head(std::string_view title) {
    std::string head =
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<title>";
    head += title;
    head += "</title>\n";
    head += kStyle;
    head += "</head>\n";
    return head;
}

std::string Plural(std::int64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

bool Digits(std::string_view text, std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// The form the store writes dates in: "YYYY-MM-DD HH:MM:SS" (UTC).
bool IsStoredDate(std::string_view text) {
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
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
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
            out += kReplacement;
            ++i;
            continue;
        }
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
            out.append(text, i, end - i);
        }
        i = end;
    }
    return out;
}

std::string HtmlEscape(std::string_view raw) {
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
    return "/glimmerprints.php?username=" + PercentEncode(username) +
           "&password=" + PercentEncode(password);
}

std::string PictureAddress(std::string_view username, std::string_view password,
                           std::int64_t picture_id) {
    return "/picture?username=" + PercentEncode(username) + "&password=" + PercentEncode(password) +
           "&id=" + std::to_string(picture_id);
}

std::string ThumbnailAddress(std::string_view username, std::string_view password,
                             std::int64_t picture_id) {
    return "/thumbnail?username=" + PercentEncode(username) +
           "&password=" + PercentEncode(password) + "&id=" + std::to_string(picture_id);
}

std::string_view ShownFileName(std::string_view file_name) {
    const std::size_t cut = file_name.find_last_of("/\\");
    if (cut == std::string_view::npos || cut + 1 == file_name.size()) return file_name;
    return file_name.substr(cut + 1);
}

std::string ReadableDate(std::string_view created) {
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    if (!IsStoredDate(created)) return std::string(created);
    const int month = (created[5] - '0') * 10 + (created[6] - '0');
    const int day = (created[8] - '0') * 10 + (created[9] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::string(created);
    return std::to_string(day) + " " + kMonths[month - 1] + " " +
           std::string(created.substr(0, 4)) + ", " + std::string(created.substr(11, 5)) + " UTC";
}

namespace {

// One order: its number (counted from the account's first), date, numbers of pictures and
// prints, and each picture's thumbnail linked to the full picture, with the credentials
// given; with `open_link` also a link to the order's own page.
std::string OrderSection(const OrderView& order, std::size_t number, std::string_view username,
                         std::string_view password, bool open_link) {
    std::int64_t prints = 0;
    for (const PictureView& picture : order.pictures) prints += picture.quantity;
    std::string date = HtmlEscape(ReadableDate(order.created));
    if (IsStoredDate(order.created)) {
        std::string iso = order.created;
        iso[10] = 'T';
        date = "<time datetime=\"" + iso + "Z\">" + date + "</time>";
    }
    std::string html = "<section class=\"order\">\n";
    html += "<h2>Order " + std::to_string(number) + ", placed " + date + "</h2>\n";
    html += "<p class=\"summary\">" +
            Plural(static_cast<std::int64_t>(order.pictures.size()), "picture", "pictures") + ", " +
            Plural(prints, "print", "prints") + "</p>\n";
    if (open_link) {
        html += "<p class=\"open\"><a href=\"" +
                HtmlEscape(AccountPageAddress(username, password)) +
                "\">Open this order</a> (its own link, to keep)</p>\n";
    }
    html += "<ul class=\"pictures\">\n";
    for (const PictureView& picture : order.pictures) {
        html += "<li><figure>\n";
        html += "<a class=\"thumb\" href=\"" +
                HtmlEscape(PictureAddress(username, password, picture.id)) + "\"><img src=\"" +
                HtmlEscape(ThumbnailAddress(username, password, picture.id)) + "\" alt=\"Picture " +
                std::to_string(picture.position) + ", full size\"></a>\n";
        html += "<figcaption><span class=\"file\">" + HtmlEscape(ShownFileName(picture.file_name)) +
                "</span>\n";
        html += "<dl><dt>Format</dt><dd class=\"format\">" + HtmlEscape(picture.format) +
                "</dd><dt>Quantity</dt><dd class=\"quantity\">" + std::to_string(picture.quantity) +
                "</dd></dl>\n";
        html += "</figcaption>\n</figure></li>\n";
    }
    html += "</ul>\n</section>\n";
    return html;
}

}  // namespace

std::string RenderAccountPage(const AccountView& account, std::string_view username,
                              std::string_view password) {
    std::string html = Head("Your orders - Glimmerprints");
    html +=
        "<body>\n"
        "<header>\n"
        "<h1>Your orders</h1>\n";
    html += "<p class=\"account\">Account: " + HtmlEscape(account.email) + "</p>\n";
    html +=
        "<p class=\"note\">Each order has its own link (its own password); this page "
        "shows the orders this link opens.</p>\n";
    html += "</header>\n<main>\n";
    // The store lists the orders oldest first; they are numbered in that order and shown
    // newest first.
    for (std::size_t index = account.orders.size(); index-- > 0;) {
        html += OrderSection(account.orders[index], index + 1, username, password, false);
    }
    html += "</main>\n</body>\n</html>\n";
    return html;
}

std::string RenderAllOrdersPage(const AccountView& account,
                                const OrderCredentialsOf& credentials_of) {
    std::string html = Head("All your orders - Glimmerprints");
    html +=
        "<body>\n"
        "<header>\n"
        "<h1>All your orders</h1>\n";
    html += "<p class=\"account\">Account: " + HtmlEscape(account.email) + "</p>\n";
    html +=
        "<p>The link from the mail opened this page once and will not open it again. Each "
        "order below has its own link, which keeps working: keep it to come back to that "
        "order.</p>\n"
        "</header>\n<main>\n";
    for (std::size_t index = account.orders.size(); index-- > 0;) {
        const OrderView& order = account.orders[index];
        const OrderCredentials credentials = credentials_of(order);
        html += OrderSection(order, index + 1, credentials.username, credentials.password, true);
    }
    html += "</main>\n</body>\n</html>\n";
    return html;
}

std::string RenderSignInPage(bool mail_links) {
    std::string html = Head("Sign in - Glimmerprints");
    html +=
        "<body>\n"
        "<main>\n"
        "<h1>Glimmerprints</h1>\n"
        "<p>Sign in to see your print orders and their pictures.</p>\n"
        "<form method=\"get\" action=\"/glimmerprints.php\">\n"
        "<label for=\"username\">E-mail address</label>\n"
        "<input id=\"username\" name=\"username\" type=\"text\" inputmode=\"email\" "
        "autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" required>\n"
        "<label for=\"password\">Password</label>\n"
        "<input id=\"password\" name=\"password\" type=\"password\" "
        "autocomplete=\"current-password\" required>\n"
        "<button type=\"submit\">Show my orders</button>\n"
        "</form>\n"
        "<p>Your password is in the address that the print-order tool opened after your "
        "order. Each order has its own link (its own password), which shows that order.</p>\n";
    if (mail_links) {
        html +=
            "<h2>All your orders</h2>\n"
            "<form method=\"post\" action=\"/orders-link\">\n"
            "<label for=\"email\">E-mail address</label>\n"
            "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"email\" "
            "autocapitalize=\"none\" spellcheck=\"false\" maxlength=\"254\" required>\n"
            "<button type=\"submit\">Send me a link to all my orders</button>\n"
            "</form>\n"
            "<p>We mail it to that address. It works once, for " +
            std::to_string(kLinkTokenLifetime.count()) + " minutes.</p>\n";
    } else {
        html += "<p>Links to all orders by e-mail are not offered here.</p>\n";
    }
    html +=
        "</main>\n"
        "</body>\n"
        "</html>\n";
    return html;
}

std::string RenderLinkSentPage() {
    std::string html = Head("Link on its way - Glimmerprints");
    html +=
        "<body>\n"
        "<main>\n"
        "<h1>Check your mail</h1>\n"
        "<p>If this address has orders with us, a link to all of them is on its way. It works "
        "once, for " +
        std::to_string(kLinkTokenLifetime.count()) +
        " minutes.</p>\n"
        "<p><a href=\"/\">Back to the sign-in page</a></p>\n"
        "</main>\n"
        "</body>\n"
        "</html>\n";
    return html;
}

std::string RenderLinkExpiredPage() {
    std::string html = Head("Link no longer valid - Glimmerprints");
    html +=
        "<body>\n"
        "<main>\n"
        "<h1>This link no longer works</h1>\n"
        "<p>It was used already or has expired: a link to all orders works once, for " +
        std::to_string(kLinkTokenLifetime.count()) +
        " minutes.</p>\n"
        "<p><a href=\"/\">Ask for a new link</a> on the sign-in page.</p>\n"
        "</main>\n"
        "</body>\n"
        "</html>\n";
    return html;
}

}  // namespace glimmer
