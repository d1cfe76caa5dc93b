#pragma once
// The pages the service shows a person: the account page, an HTML document listing every
// order of one account with a thumbnail of each picture, and the sign-in page that leads to
// it. Plain HTML and CSS, no script.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Orders.h"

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

// The address of one picture with the credentials that opened the page.
std::string PictureAddress(std::string_view username, std::string_view password,
                           std::int64_t picture_id);

// The address of the thumbnail of one picture, with the same credentials.
std::string ThumbnailAddress(std::string_view username, std::string_view password,
                             std::int64_t picture_id);

// The address of the account page with these credentials.
std::string AccountPageAddress(std::string_view username, std::string_view password);

// What a customer knows a picture by: the client's file name after its last '/' or '\'
// (the tool sends the path of a temporary copy), or the whole name when nothing follows.
std::string_view ShownFileName(std::string_view file_name);

// "2 May 2024, 11:30 UTC" for a stored "2024-05-02 11:30:00"; another text as it is.
std::string ReadableDate(std::string_view created);

// The page for `account`, newest order first: per order its date, number of pictures and of
// prints; per picture its thumbnail linked to the full picture, its file name, format and
// quantity. The addresses carry `username` and `password`.
std::string RenderAccountPage(const AccountView& account, std::string_view username,
                              std::string_view password);

// The sign-in page: a form asking for the e-mail address and a password, which opens the
// account page. With `mail_links` a second form (POST /orders-link, field `email`) asks for
// a one-time link to all orders of an address; without, one sentence says there is none.
std::string RenderSignInPage(bool mail_links = false);

// The answer to a request for such a link, the same whether or not the address has orders,
// so that the page tells nobody which addresses do.
std::string RenderLinkSentPage();

// The answer to a link that was used already, has expired or never existed: ask again.
std::string RenderLinkExpiredPage();

// What opens one order: its own user name and password.
struct OrderCredentials {
    std::string username;
    std::string password;
};

// Gives the credentials of one order of the account being shown.
using OrderCredentialsOf = std::function<OrderCredentials(const OrderView& order)>;

// The page a one-time link opens: every order of `account` as on the account page, newest
// first, but each order's pictures, thumbnails and its "open this order" link carry that
// order's own credentials, so every link on it keeps working after the one-time link is
// spent.
std::string RenderAllOrdersPage(const AccountView& account,
                                const OrderCredentialsOf& credentials_of);

}  // namespace glimmer
