#pragma once
// The pages the service shows a person: the account page, an HTML document listing every
// order of one account with a thumbnail of each picture, and the sign-in page that leads to
// it. Plain HTML and CSS, no script.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Orders.h"
#include "Texts.h"

namespace glimmer {

// What a page shows of a stored text, which is kept as it was received: invalid UTF-8
// becomes U+FFFD (one for each maximal ill-formed piece), and a bidirectional control
// character (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) becomes visible
// text such as "[U+202E]", so that no name can show reversed ("photo<U+202E>gpj.exe" as
// "photoexe.jpg") or reorder what stands around it.
std::string ShowableText(std::string_view text);

// ShowableText, then & < > " ' replaced with their character references, so that a stored
// text can stand in element content and in quoted attribute values.
std::string HtmlEscape(std::string_view text);

// The addresses on the pages are relative, so that the service also works under a sub-path
// behind a proxy. A picture and its thumbnail go by the picture's id alone: the session
// cookie set with the page opens them, so no password stands in an address that proxies log.
std::string PictureAddress(std::int64_t picture_id);
std::string ThumbnailAddress(std::int64_t picture_id);

// The address of the account page with these credentials.
std::string AccountPageAddress(std::string_view username, std::string_view password);

// What a customer knows a picture by: the client's file name after its last '/' or '\'
// (the tool sends the path of a temporary copy), or the whole name when nothing follows.
std::string_view ShownFileName(std::string_view file_name);

// "2 May 2024, 11:30 UTC" (in English) for a stored "2024-05-02 11:30:00"; another text as
// it is.
std::string ReadableDate(std::string_view created, Language language = Language::kEnglish);

// The page for `account`, newest order first: per order its date, number of pictures and of
// prints; per picture its thumbnail linked to the full picture, its file name, format and
// quantity.
std::string RenderAccountPage(const AccountView& account, Language language = Language::kEnglish);

// The sign-in page: a form asking for the e-mail address and a password, which opens the
// account page. With `mail_links` a second form (POST /orders-link, field `email`) asks for
// a one-time link to all orders of an address; without, one sentence says there is none.
// With `wrong_password` it says that the last try was wrong. Nothing of the request is shown
// again: a page refused for a wrong password names no address.
std::string RenderSignInPage(bool mail_links = false, Language language = Language::kEnglish,
                             bool wrong_password = false);

// The answer to a request for such a link, the same whether or not the address has orders,
// so that the page tells nobody which addresses do.
std::string RenderLinkSentPage(Language language = Language::kEnglish);

// The answer to a link that was used already, has expired or never existed: ask again.
std::string RenderLinkExpiredPage(Language language = Language::kEnglish);

// A page that says what went wrong (`title`, then `text`) with a link to the sign-in page.
std::string RenderErrorPage(Language language, Text title, Text text);

// What opens one order: its own user name and password.
struct OrderCredentials {
    std::string username;
    std::string password;
};

// Gives the credentials of one order of the account being shown.
using OrderCredentialsOf = std::function<OrderCredentials(const OrderView& order)>;

// The page a one-time link opens: every order of `account` as on the account page, newest
// first, each with an "open this order" link that carries that order's own credentials, so
// that link keeps working after the one-time link is spent.
std::string RenderAllOrdersPage(const AccountView& account,
                                const OrderCredentialsOf& credentials_of,
                                Language language = Language::kEnglish);

}  // namespace glimmer
