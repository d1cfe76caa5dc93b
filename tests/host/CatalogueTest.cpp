/*
 * Checks the message catalogue. LoadCatalogueString fills a CString with the text for a message id
 * in a language and returns whether such an entry exists. FormatText fills a text's conversions
 * and cuts the result. The tests walk the ids from kFirstMessageId to kLastMessageId across
 * kHostLanguages to check coverage, UTF-8 validity, the absence of carriage returns and matching
 * printf conversions. They also pin chosen texts byte for byte and check that a miss leaves the
 * target as it was. The local helpers Conversions, IsValidUtf8 and WholeCharacterPrefix do the
 * parsing and build the expected cut texts.
 */
#include "host/Catalogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/Languages.h"
#include "host/MessageIds.h"
#include "platform/Format.h"

namespace {

// Loads one text and records a failure naming the id and language when there is none. It returns
// whatever the fresh CString then holds.
std::string Load(std::uint16_t id, std::uint16_t language) {
    CString text;
    EXPECT_TRUE(LoadCatalogueString(text, id, language)) << "id " << id << " language " << language;
    return text.str();
}

// The printf conversions of a format in order, e.g. "s", "lu"; "%%" is no conversion.
std::vector<std::string> Conversions(std::string_view format) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        // A second '%' right after the first is a literal percent sign; the loop's ++i then moves
        // past it.
        if (i < format.size() && format[i] == '%') continue;
        std::size_t start = i;
        while (i < format.size() &&
               std::string_view("-+ #0123456789.*").find(format[i]) != std::string_view::npos)
            ++i;
        while (i < format.size() &&
               std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos)
            ++i;
        if (i >= format.size()) {
            result.push_back("<incomplete>");
            break;
        }
        result.emplace_back(format.substr(start, i - start + 1));
    }
    return result;
}

// Each lead byte fixes how many continuation bytes follow: none below 0x80, one for 0xC2 to 0xDF,
// two for 0xE0 to 0xEF, three for 0xF0 to 0xF4. Any other lead, such as a stray continuation byte
// or 0xC0 and 0xC1, makes the text invalid. Each continuation byte must have its top two bits set
// to 10.
bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (lead < 0x80)
            extra = 0;
        else if (lead >= 0xC2 && lead <= 0xDF)
            extra = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            extra = 2;
        else if (lead >= 0xF0 && lead <= 0xF4)
            extra = 3;
        else
            return false;
        // Example: a three-byte lead at index 4 of a 6-byte text needs indexes 5 and 6. Since 4 +
        // 2 >= 6, the text is cut short.
        if (i + extra >= text.size()) return false;  // sequence cut off at the end
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Pinning kLastMessageId to IDS_SECURE_CONNECTION_FAILED makes this test fail when the range
// grows, until it is updated. The target starts as "previous" to tell the cases apart: a
// successful load must overwrite it, and a miss must leave it. A miss is expected only for
// IDS_BROWSER_OPEN_FAILED outside English.
TEST(CatalogueTest, EveryIdExistsInEveryLanguageAnd165OnlyInEnglish) {
    ASSERT_EQ(kLastMessageId, IDS_SECURE_CONNECTION_FAILED);
    for (std::uint16_t id = kFirstMessageId; id <= kLastMessageId; ++id) {
        for (const HostLanguage& language : kHostLanguages) {
            SCOPED_TRACE(std::to_string(id) + " " + language.code);
            CString text("previous");
            bool found = LoadCatalogueString(text, id, language.id);
            if (id == IDS_BROWSER_OPEN_FAILED && language.id != LANG_ENGLISH) {
                EXPECT_FALSE(found);
                EXPECT_EQ(text, "previous");
            } else {
                EXPECT_TRUE(found);
                EXPECT_FALSE(text.IsEmpty());
                EXPECT_NE(text, "previous");
            }
        }
    }
}

// Only entries that exist are checked. Find must return -1, meaning no carriage return anywhere in
// the text.
TEST(CatalogueTest, EveryTextIsValidUtf8WithoutCarriageReturns) {
    for (std::uint16_t id = kFirstMessageId; id <= kLastMessageId; ++id) {
        for (const HostLanguage& language : kHostLanguages) {
            CString text;
            if (!LoadCatalogueString(text, id, language.id)) continue;
            SCOPED_TRACE(std::to_string(id) + " " + language.code);
            EXPECT_TRUE(IsValidUtf8(text.str()));
            EXPECT_EQ(text.Find('\r'), -1);
        }
    }
}

TEST(CatalogueTest, TextsAreExactToTheByte) {
    // Each case pins one id in one language to an exact string. Adjacent literals are split right
    // after a hex escape because a \x escape keeps taking hex digits, so a following letter such
    // as b, e or f would otherwise join it.
    struct Case {
        std::uint16_t id;
        std::uint16_t language;
        std::string expected;
    };
    // Non-ASCII letters are written as UTF-8 bytes so that the check does not depend on
    // how this file itself is encoded.
    const Case cases[] = {
        {165, LANG_ENGLISH,
         "Unable to open your Internet browser.  Please open your browser and go to the "
         "address below:\n\n%s"},
        {140, LANG_ENGLISH, "Error: %s\n\n LastError: %lu "},
        {140, LANG_FRENCH, "Erreur : %s\n\n LastError : %lu "},
        {136, LANG_ENGLISH, "Error on HttpEndRequest %lu \n"},
        {136, LANG_SPANISH, "Error en HttpEndRequest    %lu  \n"},
        {137, LANG_SPANISH, "Error en HttpSendRequestEx  %lu\n"},
        {137, LANG_ITALIAN, "Errore su HttpSendRequestEx %lu \n"},
        {130, LANG_ENGLISH, "\nFailed to open local file %s."},
        {159, LANG_ENGLISH, "Uploading images to Glimmerprints.\n\n"},
        {135, LANG_ENGLISH, "Error copying image file:\n\n'%s'\n\n to transfer file: \n\n'%s'"},
        {145, LANG_GERMAN, "Pictorvale-Print-Service-Modul"},
        {144, LANG_GERMAN,
         "\xC3\x9C"
         "bertragung abgeschlossen."},
        {130, LANG_GERMAN,
         "\nLokale Datei '%s' konnte nicht ge\xC3\xB6"
         "ffnet werden."},
        {141, LANG_GERMAN,
         "Konnte Anforderungskennung '%lu'\n nicht \xC3\xB6"
         "ffnen"},
        {132, LANG_FRENCH,
         "Une t\xC3\xA2"
         "che de l'interface du service d'impression Pictorvale est toujours active"},
        {158, LANG_FRENCH,
         "T\xC3\xA9l\xC3\xA9"
         "chargement en cours :"},
        {138, LANG_FRENCH, "Erreur de lecture du fichier de contr\xC3\xB4le : \n\n'%s'"},
        {132, LANG_ITALIAN,
         "Un'altra interfaccia per il servizio di stampa di Pictorvale \xC3\xA9 gi\xC3\xA1 aperta"},
        {133, LANG_ITALIAN, "La variabile '%s' del file di controllo  \xC3\xA9 vuota"},
        // Italian 138 has its own form: no quotes, no blank lines, a trailing line feed.
        {138, LANG_ITALIAN, "Errore di lettura del file di controllo %s \n"},
        {138, LANG_ENGLISH, "Error reading control file:\n\n'%s'"},
        {155, LANG_ITALIAN,
         "Impossibile scrivere il seperatore mime nel file mime:\n\n'%s' mentre \xC3\xA9 in corso "
         "l'elaborazione dell'immagine:\n\n'%s'\n\ndal file temporaneo:\n\n'%s'"},
        {155, LANG_SPANISH,
         "Imposible de escribir el separador mime en el archivo mime :\n\n'%s'durante el "
         "procesamiento de la imagen:\n\n'%s'\nde el archivo temporario:\n\n'%s'"},
        {142, LANG_SPANISH, "Fallo InernerWriteFile %lu"},
        {161, LANG_SPANISH, "Error de escritura de WriteMineHeader en el archivo mime"},
        {163, LANG_ENGLISH, "Cancel"},
        {163, LANG_GERMAN, "Abbrechen"},
        {163, LANG_FRENCH, "Abandon"},
        {163, LANG_ITALIAN, "Cancellare"},
        {163, LANG_SPANISH, "Cancelar"},
        {164, LANG_GERMAN, "OK"},
        {166, LANG_ENGLISH, "The print service did not accept the order (status %u):\n\n%s"},
        {167, LANG_ENGLISH, "The print service did not accept the order (status %u)."},
        {168, LANG_ENGLISH, "The print service's answer was not a password (status %u):\n\n%s"},
        {169, LANG_ENGLISH, "The print service answered without a password (status %u)."},
        {166, LANG_GERMAN,
         "Der Druckdienst hat die Bestellung nicht angenommen (Status %u):\n\n%s"},
        {168, LANG_FRENCH,
         "La r\xC3\xA9ponse du service d'impression n'\xC3\xA9tait pas un mot de passe (statut "
         "%u) :\n\n%s"},
        {167, LANG_ITALIAN, "Il servizio di stampa non ha accettato l'ordine (stato %u)."},
        {169, LANG_SPANISH,
         "El servicio de impresi\xC3\xB3n respondi\xC3\xB3 sin contrase\xC3\xB1"
         "a (estado %u)."},
        {170, LANG_ENGLISH, "The print service's certificate could not be verified: %s"},
        {171, LANG_ENGLISH, "The secure connection to the print service failed: %s"},
        {170, LANG_GERMAN, "Das Zertifikat des Druckdienstes konnte nicht verifiziert werden: %s"},
        {171, LANG_FRENCH,
         "La connexion s\xC3\xA9"
         "curis\xC3\xA9"
         "e au service d'impression a \xC3\xA9"
         "chou\xC3\xA9 : %s"},
        {170, LANG_ITALIAN,
         "Non \xC3\xA8 stato possibile verificare il certificato del servizio di stampa: %s"},
        {171, LANG_SPANISH,
         "La conexi\xC3\xB3n segura con el servicio de impresi\xC3\xB3n fall\xC3\xB3: %s"},
    };
    // Each text is compared whole, so doubled spaces, trailing spaces and line feeds all count.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " in " + std::to_string(c.language));
        EXPECT_EQ(Load(c.id, c.language), c.expected);
    }
}

// The values each message is filled with decide its conversions; every language must
// take them in the same order, or the formatter would read the wrong argument type.
TEST(CatalogueTest, EveryLanguageHasTheConversionsOfTheValuesInOrder) {
    using V = std::vector<std::string>;
    // Named conversion lists for the table below; an id whose message takes no values expects
    // none.
    const V none;
    const V s{"s"};
    const V lu{"lu"};
    const V sss{"s", "s", "s"};
    const V u{"u"};
    const V us{"u", "s"};
    const struct {
        std::uint16_t id;
        V conversions;
    } expected[] = {
        {130, s},    {131, lu},   {132, none}, {133, s},    {134, none},        {135, {"s", "s"}},
        {136, lu},   {137, lu},   {138, s},    {139, s},    {140, {"s", "lu"}}, {141, lu},
        {142, lu},   {143, none}, {144, none}, {145, none}, {146, s},           {147, none},
        {148, none}, {149, s},    {150, none}, {151, none}, {152, s},           {153, none},
        {154, sss},  {155, sss},  {156, sss},  {157, s},    {158, none},        {159, none},
        {160, lu},   {161, none}, {162, none}, {163, none}, {164, none},        {165, s},
        {166, us},   {167, u},    {168, us},   {169, u},    {170, s},           {171, s},
    };
    // nextId walks alongside the table, so a skipped, repeated or misordered id stops the test.
    // The final check makes the table end exactly at kLastMessageId.
    std::uint16_t nextId = kFirstMessageId;
    for (const auto& entry : expected) {
        ASSERT_EQ(entry.id, nextId) << "the table must list every id in order";
        ++nextId;
        for (const HostLanguage& language : kHostLanguages) {
            CString text;
            // A missing entry is skipped here rather than failed, since presence is checked by the
            // first test.
            if (!LoadCatalogueString(text, entry.id, language.id)) continue;
            SCOPED_TRACE(std::to_string(entry.id) + " " + language.code + ": " + text.str());
            EXPECT_EQ(Conversions(text.str()), entry.conversions);
        }
    }
    EXPECT_EQ(nextId, kLastMessageId + 1);
}

// A lone '%' at the end yields "<incomplete>", and "%%" yields nothing.
TEST(CatalogueTest, ConversionsHelperFindsEveryKind) {
    EXPECT_EQ(Conversions("a %s b %lu c %d %% %5.2f %"),
              (std::vector<std::string>{"s", "lu", "d", "5.2f", "<incomplete>"}));
    EXPECT_TRUE(Conversions("100%% sure").empty());
}

// Every miss must return false and leave the target untouched. The cases are ids just outside the
// range, a non-English IDS_BROWSER_OPEN_FAILED, and language ids the catalogue does not serve. A
// language id is looked up as given, with no fallback to a related language.
TEST(CatalogueTest, MissingEntryLeavesTargetUnchanged) {
    const struct {
        std::uint16_t id;
        std::uint16_t language;
    } cases[] = {
        {165, LANG_GERMAN},  {165, LANG_FRENCH},
        {165, LANG_ITALIAN}, {165, LANG_SPANISH},
        {129, LANG_ENGLISH}, {172, LANG_ENGLISH},
        {0, LANG_ENGLISH},   {130, 0},  // no neutral language
        {130, 2055},                    // Swiss German: no fallback to another German
        {130, 0x0009},                  // the primary English id alone
        {143, 1032},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " in " + std::to_string(c.language));
        CString target("kept as it was");
        EXPECT_FALSE(LoadCatalogueString(target, c.id, c.language));
        EXPECT_EQ(target, "kept as it was");
    }
}

// Loading one message and then another into the same CString must leave exactly the second, with
// nothing of the first kept, in English and in German.
TEST(CatalogueTest, LoadReplacesTheWholeContent) {
    CString message;
    ASSERT_TRUE(LoadCatalogueString(message, IDS_EMAIL_PROMPT, LANG_ENGLISH));
    ASSERT_TRUE(LoadCatalogueString(message, IDS_PROGRESS_LABEL, LANG_ENGLISH));
    EXPECT_EQ(message.str(), "Upload progress:");

    ASSERT_TRUE(LoadCatalogueString(message, IDS_EMAIL_PROMPT, LANG_GERMAN));
    ASSERT_TRUE(LoadCatalogueString(message, IDS_PROGRESS_LABEL, LANG_GERMAN));
    EXPECT_EQ(message.str(),
              "Fortschritt der \xC3\x9C"
              "bertragung:");
}

// The longest prefix of `text` of at most `size` bytes that ends with a whole character.
std::string WholeCharacterPrefix(const std::string& text, std::size_t size) {
    // substr clamps size to the text's length. Bytes are then dropped from the end until the
    // prefix is valid UTF-8; for a valid text that removes only a trailing partial character.
    // Example: when byte 259 is the first of a two-byte letter, one pop leaves 258 bytes.
    std::string prefix = text.substr(0, size);
    while (!prefix.empty() && !IsValidUtf8(prefix)) prefix.pop_back();
    return prefix;
}

// Filled texts are cut after 259 bytes, at the last whole character: with first values of
// every length, the cut falls on every byte of the text, the accented letters included.
TEST(CatalogueTest, FormattedImageHeaderMessageIsCutAtTheLastWholeCharacter) {
    // The second and third values are fixed at 108 and 116 bytes, and the first runs from 6 to 265
    // bytes ("/tmp/" plus 1 to 260 letters). Each time it grows by one byte, everything after it
    // shifts right by one, so the 259-byte cut lands on each following byte in turn.
    const std::string picture = "Picture " + std::string(100, 'n');
    const std::string temporary = "/tmp/Export/" + std::string(100, 't') + ".jpg";
    for (const HostLanguage& language : kHostLanguages) {
        SCOPED_TRACE(language.code);
        CString format;
        ASSERT_TRUE(LoadCatalogueString(format, IDS_IMAGE_HEADER_WRITE_FAILED, language.id));
        for (std::size_t length = 1; length <= 260; ++length) {
            const std::string paths[] = {"/tmp/" + std::string(length, 'b'), picture, temporary};
            // The full text, filled by hand: each %s in turn takes the next path.
            std::string full;
            std::size_t next = 0;
            std::string_view rest = format.str();
            // Replaces each "%s" of the format in order with the next path and copies the text
            // between them; the ASSERT then requires exactly three.
            for (std::size_t pos; (pos = rest.find("%s")) != std::string_view::npos;) {
                full += rest.substr(0, pos);
                full += paths[next++];
                rest = rest.substr(pos + 2);
            }
            full += rest;
            ASSERT_EQ(next, 3u);

            // FormatText must give the full text cut to at most 259 bytes, ending at a character
            // boundary.
            const CString shown = FormatText(format, paths[0], paths[1], paths[2]);
            ASSERT_EQ(shown.str(), WholeCharacterPrefix(full, 259)) << "first value " << length;
        }
    }
    // A direct look at the English text: the first value must follow the fixed opening and its
    // quote, so the values land where the format puts them.
    CString english;
    ASSERT_TRUE(LoadCatalogueString(english, IDS_IMAGE_HEADER_WRITE_FAILED, LANG_ENGLISH));
    EXPECT_TRUE(FormatText(english, "/tmp/Export/bbb", picture, temporary)
                    .str()
                    .starts_with("Unable to write image header to mime file:\n\n'/tmp/Export/bbb"));
}

}  // namespace
