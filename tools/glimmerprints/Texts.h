#pragma once
// The texts of the pages the service shows a person, in English, German, French, Italian and
// Spanish, and the choice among them by the request's Accept-Language. A text may hold
// placeholders in braces ({n}, {date}, {minutes}, ...), which Fill replaces.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmer {

enum class Language { kEnglish, kGerman, kFrench, kItalian, kSpanish };
inline constexpr std::size_t kLanguageCount = 5;

enum class Text : std::size_t {
    kSiteSuffix,    // " - Glimmerprints", after every title
    kAccountTitle,  // "Your orders"
    kAccountLabel,  // "Account:"
    kAccountNote,
    kAllOrdersTitle,  // "All your orders"
    kAllOrdersNote,
    kOrderHeading,  // "Order {n}, placed {date}"
    kPictureOne,    // "{n} picture"
    kPictureMany,   // "{n} pictures"
    kPrintOne,
    kPrintMany,
    kOpenOrder,      // the link text
    kOpenOrderNote,  // after it
    kPictureAlt,     // "Picture {n}, full size"
    kFormat,
    kQuantity,
    kDate,  // "{day} {month} {year}, {time} UTC"
    kSignInTitle,
    kSignInIntro,
    kEmailLabel,
    kPasswordLabel,
    kShowOrders,
    kPasswordHint,
    kWrongPassword,
    kSendLink,
    kLinkMailedNote,  // "... It works once, for {minutes} minutes."
    kNoMailLinks,
    kSentTitle,
    kSentHeading,
    kSentText,
    kBackToSignIn,
    kExpiredTitle,
    kExpiredHeading,
    kExpiredText,
    kExpiredLink,       // "Ask for a new link"
    kExpiredLinkAfter,  // " on the sign-in page."
    kTooManyTitle,
    kTooManyText,
    kNotFoundTitle,
    kNotFoundText,
    kJanuary,
    kFebruary,
    kMarch,
    kApril,
    kMay,
    kJune,
    kJuly,
    kAugust,
    kSeptember,
    kOctober,
    kNovember,
    kDecember,
    kCount
};

// The language whose primary tag has the highest q-value in an Accept-Language value among
// the five ("de-CH" counts as "de", "*" as English); English when none is acceptable.
Language PickLanguage(std::string_view accept_language);

// The language's tag for the lang attribute: "en", "de", "fr", "it", "es".
const char* LanguageTag(Language language);

// One text in one language, UTF-8, placeholders unfilled.
const char* TextOf(Language language, Text text);

// `pattern` with every "{name}" of `values` replaced by its value; other braces stay.
std::string Fill(std::string_view pattern,
                 const std::vector<std::pair<std::string_view, std::string>>& values);

}  // namespace glimmer
