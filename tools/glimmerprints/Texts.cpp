/*
 * Keeps the page texts of each language in constant tables indexed by Text, picks a language from
 * an Accept-Language value and fills brace placeholders. PickLanguage splits the value at commas,
 * weighs each range with QValue and keeps the first known language of the highest weight.
 * LanguageTag and TextOf then index the parallel arrays kTags and kTables by that Language. Fill
 * substitutes named values into the chosen text. No state is kept beyond the constant tables, so
 * the functions can be called in any order.
 */
#include "Texts.h"

#include <array>
#include <cctype>

#include "HeaderText.h"

namespace glimmer {
namespace {

using Table = std::array<const char*, static_cast<std::size_t>(Text::kCount)>;

// In the order of Text.
constexpr Table kEnglish = {
    " - Glimmerprints",
    "Your orders",
    "Account:",
    "Each order has its own link (its own password); this page shows the orders this link "
    "opens.",
    "All your orders",
    "The link from the mail opened this page once and will not open it again. Each order below "
    "has its own link, which keeps working: keep it to come back to that order.",
    "Order {n}, placed {date}",
    "{n} picture",
    "{n} pictures",
    "{n} print",
    "{n} prints",
    "Open this order",
    "(its own link, to keep)",
    "Picture {n}, full size",
    "Format",
    "Quantity",
    "{day} {month} {year}, {time} UTC",
    "Sign in",
    "Sign in to see your print orders and their pictures.",
    "E-mail address",
    "Password",
    "Show my orders",
    "Your password is in the address that the print-order tool opened after your order. Each "
    "order has its own link (its own password), which shows that order.",
    "Wrong e-mail address or password. Please try again.",
    "Send me a link to all my orders",
    "We mail it to that address. It works once, for {minutes} minutes.",
    "Links to all orders by e-mail are not offered here.",
    "Link on its way",
    "Check your mail",
    "If this address has orders with us, a link to all of them is on its way. It works once, "
    "for {minutes} minutes.",
    "Back to the sign-in page",
    "Link no longer valid",
    "This link no longer works",
    "It was used already or has expired: a link to all orders works once, for {minutes} "
    "minutes.",
    "Ask for a new link",
    " on the sign-in page.",
    "Too many attempts",
    "Too many wrong e-mail addresses, passwords or links from here. Please try again in a few "
    "minutes.",
    "Page not found",
    "There is no page at this address.",
    "January",
    "February",
    "March",
    "April",
    "May",
    "June",
    "July",
    "August",
    "September",
    "October",
    "November",
    "December",
};

// Every table has exactly Text::kCount entries in the order of the Text enum, so an entry moved or
// left out shifts every later text. Too many entries fail to compile, and entries missing at the
// end are value-initialised to null pointers. The twelve month names close each table in calendar
// order.
constexpr Table kGerman = {
    " - Glimmerprints",
    "Ihre Bestellungen",
    "Konto:",
    "Jede Bestellung hat einen eigenen Link (ein eigenes Passwort); diese Seite zeigt die "
    "Bestellungen, die dieser Link öffnet.",
    "Alle Ihre Bestellungen",
    "Der Link aus der E-Mail hat diese Seite einmal geöffnet und öffnet sie nicht noch einmal. "
    "Jede Bestellung unten hat einen eigenen Link, der gültig bleibt: Bewahren Sie ihn auf, um "
    "diese Bestellung wieder aufzurufen.",
    "Bestellung {n} vom {date}",
    "{n} Bild",
    "{n} Bilder",
    "{n} Abzug",
    "{n} Abzüge",
    "Diese Bestellung öffnen",
    "(ihr eigener Link, zum Aufbewahren)",
    "Bild {n} in voller Größe",
    "Format",
    "Anzahl",
    "{day}. {month} {year}, {time} UTC",
    "Anmelden",
    "Melden Sie sich an, um Ihre Fotobestellungen und deren Bilder zu sehen.",
    "E-Mail-Adresse",
    "Passwort",
    "Meine Bestellungen zeigen",
    "Ihr Passwort steht in der Adresse, die das Bestellprogramm nach Ihrer Bestellung geöffnet "
    "hat. Jede Bestellung hat einen eigenen Link (ein eigenes Passwort), der diese Bestellung "
    "zeigt.",
    "E-Mail-Adresse oder Passwort falsch. Bitte versuchen Sie es noch einmal.",
    "Link zu allen meinen Bestellungen senden",
    "Wir schicken ihn an diese Adresse. Er funktioniert einmal, {minutes} Minuten lang.",
    "Links zu allen Bestellungen per E-Mail werden hier nicht angeboten.",
    "Link unterwegs",
    "Sehen Sie in Ihr Postfach",
    "Wenn es zu dieser Adresse Bestellungen bei uns gibt, ist ein Link zu allen unterwegs. Er "
    "funktioniert einmal, {minutes} Minuten lang.",
    "Zurück zur Anmeldung",
    "Link nicht mehr gültig",
    "Dieser Link funktioniert nicht mehr",
    "Er wurde schon benutzt oder ist abgelaufen: Ein Link zu allen Bestellungen funktioniert "
    "einmal, {minutes} Minuten lang.",
    "Fordern Sie einen neuen Link an",
    " auf der Anmeldeseite.",
    "Zu viele Versuche",
    "Zu viele falsche E-Mail-Adressen, Passwörter oder Links von hier. Bitte versuchen Sie es "
    "in ein paar Minuten noch einmal.",
    "Seite nicht gefunden",
    "Unter dieser Adresse gibt es keine Seite.",
    "Januar",
    "Februar",
    "März",
    "April",
    "Mai",
    "Juni",
    "Juli",
    "August",
    "September",
    "Oktober",
    "November",
    "Dezember",
};

// Non-ASCII letters and the typographic apostrophes here are stored as UTF-8, like every text that
// TextOf returns.
constexpr Table kFrench = {
    " - Glimmerprints",
    "Vos commandes",
    "Compte :",
    "Chaque commande a son propre lien (son propre mot de passe) ; cette page montre les "
    "commandes que ce lien ouvre.",
    "Toutes vos commandes",
    "Le lien reçu par e-mail a ouvert cette page une fois et ne l’ouvrira plus. Chaque commande "
    "ci-dessous a son propre lien, qui reste valable : gardez-le pour revenir à cette commande.",
    "Commande {n}, passée le {date}",
    "{n} photo",
    "{n} photos",
    "{n} tirage",
    "{n} tirages",
    "Ouvrir cette commande",
    "(son propre lien, à conserver)",
    "Photo {n}, en taille réelle",
    "Format",
    "Quantité",
    "{day} {month} {year}, {time} UTC",
    "Connexion",
    "Connectez-vous pour voir vos commandes de tirages et leurs photos.",
    "Adresse e-mail",
    "Mot de passe",
    "Voir mes commandes",
    "Votre mot de passe figure dans l’adresse que l’outil de commande a ouverte après votre "
    "commande. Chaque commande a son propre lien (son propre mot de passe), qui montre cette "
    "commande.",
    "Adresse e-mail ou mot de passe incorrect. Veuillez réessayer.",
    "M’envoyer un lien vers toutes mes commandes",
    "Nous l’envoyons à cette adresse. Il fonctionne une fois, pendant {minutes} minutes.",
    "Les liens vers toutes les commandes par e-mail ne sont pas proposés ici.",
    "Lien envoyé",
    "Consultez vos e-mails",
    "Si cette adresse a des commandes chez nous, un lien vers toutes est en route. Il fonctionne "
    "une fois, pendant {minutes} minutes.",
    "Retour à la page de connexion",
    "Lien plus valable",
    "Ce lien ne fonctionne plus",
    "Il a déjà été utilisé ou a expiré : un lien vers toutes les commandes fonctionne une fois, "
    "pendant {minutes} minutes.",
    "Demandez un nouveau lien",
    " sur la page de connexion.",
    "Trop de tentatives",
    "Trop d’adresses e-mail, de mots de passe ou de liens erronés depuis ici. Veuillez réessayer "
    "dans quelques minutes.",
    "Page introuvable",
    "Il n’y a pas de page à cette adresse.",
    "janvier",
    "février",
    "mars",
    "avril",
    "mai",
    "juin",
    "juillet",
    "août",
    "septembre",
    "octobre",
    "novembre",
    "décembre",
};

// Italian uses the same form for one picture and for many, so kPictureOne and kPictureMany hold
// the same text.
constexpr Table kItalian = {
    " - Glimmerprints",
    "I tuoi ordini",
    "Account:",
    "Ogni ordine ha il suo link (la sua password); questa pagina mostra gli ordini che questo "
    "link apre.",
    "Tutti i tuoi ordini",
    "Il link dell’e-mail ha aperto questa pagina una volta e non la aprirà più. Ogni ordine qui "
    "sotto ha il suo link, che resta valido: conservalo per tornare a quell’ordine.",
    "Ordine {n}, effettuato il {date}",
    "{n} foto",
    "{n} foto",
    "{n} stampa",
    "{n} stampe",
    "Apri questo ordine",
    "(il suo link, da conservare)",
    "Foto {n}, a grandezza intera",
    "Formato",
    "Quantità",
    "{day} {month} {year}, {time} UTC",
    "Accedi",
    "Accedi per vedere i tuoi ordini di stampa e le loro foto.",
    "Indirizzo e-mail",
    "Password",
    "Mostra i miei ordini",
    "La tua password è nell’indirizzo che il programma di ordinazione ha aperto dopo il tuo "
    "ordine. Ogni ordine ha il suo link (la sua password), che mostra quell’ordine.",
    "Indirizzo e-mail o password errati. Riprova.",
    "Inviami un link a tutti i miei ordini",
    "Lo inviamo a quell’indirizzo. Funziona una volta, per {minutes} minuti.",
    "Qui non si offrono link a tutti gli ordini via e-mail.",
    "Link in arrivo",
    "Controlla la tua posta",
    "Se questo indirizzo ha ordini presso di noi, un link a tutti è in arrivo. Funziona una "
    "volta, per {minutes} minuti.",
    "Torna alla pagina di accesso",
    "Link non più valido",
    "Questo link non funziona più",
    "È già stato usato o è scaduto: un link a tutti gli ordini funziona una volta, per "
    "{minutes} minuti.",
    "Chiedi un nuovo link",
    " nella pagina di accesso.",
    "Troppi tentativi",
    "Troppi indirizzi e-mail, password o link errati da qui. Riprova tra qualche minuto.",
    "Pagina non trovata",
    "A questo indirizzo non c’è nessuna pagina.",
    "gennaio",
    "febbraio",
    "marzo",
    "aprile",
    "maggio",
    "giugno",
    "luglio",
    "agosto",
    "settembre",
    "ottobre",
    "novembre",
    "dicembre",
};

// Each language must keep the same placeholder names as English, with only the words around them
// changed, as in this date pattern. Fill leaves an unknown name as literal text.
constexpr Table kSpanish = {
    " - Glimmerprints",
    "Tus pedidos",
    "Cuenta:",
    "Cada pedido tiene su propio enlace (su propia contraseña); esta página muestra los pedidos "
    "que abre este enlace.",
    "Todos tus pedidos",
    "El enlace del correo abrió esta página una vez y no volverá a abrirla. Cada pedido de abajo "
    "tiene su propio enlace, que sigue funcionando: guárdalo para volver a ese pedido.",
    "Pedido {n}, realizado el {date}",
    "{n} foto",
    "{n} fotos",
    "{n} copia",
    "{n} copias",
    "Abrir este pedido",
    "(su propio enlace, para guardar)",
    "Foto {n}, a tamaño completo",
    "Formato",
    "Cantidad",
    "{day} de {month} de {year}, {time} UTC",
    "Iniciar sesión",
    "Inicia sesión para ver tus pedidos de copias y sus fotos.",
    "Correo electrónico",
    "Contraseña",
    "Mostrar mis pedidos",
    "Tu contraseña está en la dirección que abrió el programa de pedidos tras tu pedido. Cada "
    "pedido tiene su propio enlace (su propia contraseña), que muestra ese pedido.",
    "Correo electrónico o contraseña incorrectos. Inténtalo de nuevo.",
    "Enviarme un enlace a todos mis pedidos",
    "Lo enviamos a esa dirección. Funciona una vez, durante {minutes} minutos.",
    "Aquí no se ofrecen enlaces a todos los pedidos por correo.",
    "Enlace en camino",
    "Revisa tu correo",
    "Si esta dirección tiene pedidos con nosotros, va en camino un enlace a todos ellos. "
    "Funciona una vez, durante {minutes} minutos.",
    "Volver a la página de inicio de sesión",
    "Enlace ya no válido",
    "Este enlace ya no funciona",
    "Ya se usó o ha caducado: un enlace a todos los pedidos funciona una vez, durante {minutes} "
    "minutos.",
    "Pide un enlace nuevo",
    " en la página de inicio de sesión.",
    "Demasiados intentos",
    "Demasiados correos, contraseñas o enlaces incorrectos desde aquí. Inténtalo de nuevo dentro "
    "de unos minutos.",
    "Página no encontrada",
    "No hay ninguna página en esta dirección.",
    "enero",
    "febrero",
    "marzo",
    "abril",
    "mayo",
    "junio",
    "julio",
    "agosto",
    "septiembre",
    "octubre",
    "noviembre",
    "diciembre",
};

// Indexed by the numeric value of Language, so both arrays list the languages in that enum's
// order, from kEnglish (0) to kSpanish (4).
constexpr const Table* kTables[kLanguageCount] = {&kEnglish, &kGerman, &kFrench, &kItalian,
                                                  &kSpanish};
// The primary tags that PickLanguage compares against; LanguageTag returns the same strings.
constexpr const char* kTags[kLanguageCount] = {"en", "de", "fr", "it", "es"};

// A q-value in thousandths; -1 when malformed (the range is then ignored).
int QValue(std::string_view parameters) {
    // A range without a q parameter weighs 1, held as 1000.
    int q = 1000;
    // `parameters` begins at the range's first semicolon, so the first piece is empty and skipped.
    // Every later piece is examined, and a later q overrides an earlier one.
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view parameter = TrimBlanks(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
        // Pieces other than q= or Q= are ignored and leave the weight as it is.
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
            parameter[1] != '=')
            continue;
        const std::string_view value = parameter.substr(2);
        // A valid value has at most five characters: a leading 0 or 1, and optionally a dot with
        // up to three decimals, as in "0.125" or "1.000".
        if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1')) return -1;
        // Worked example: for q=0.85 this gives 0, then 8 × 100 and 5 × 10 are added, so q is 850.
        // For "q=1." the loop adds nothing and q is 1000.
        q = (value[0] - '0') * 1000;
        if (value.size() > 1) {
            if (value[1] != '.') return -1;
            int scale = 100;
            for (std::size_t i = 2; i < value.size(); ++i, scale /= 10) {
                if (value[i] < '0' || value[i] > '9') return -1;
                q += (value[i] - '0') * scale;
            }
        }
        // A value above 1, such as q=1.5 (1500), counts as malformed.
        if (q > 1000) return -1;
    }
    return q;
}

}  // namespace

// Worked example: for "de-CH, fr;q=0.9, *;q=0.1", the first range gives German at 1000. The other
// two ranges weigh less, so they are skipped.
Language PickLanguage(std::string_view accept_language) {
    Language best = Language::kEnglish;
    // Starting at 0 means only a weight above 0 can win. Both q=0 (not acceptable) and a malformed
    // -1 fall at or below it.
    int best_q = 0;
    while (!accept_language.empty()) {
        const std::size_t comma = accept_language.find(',');
        const std::string_view range = accept_language.substr(0, comma);
        accept_language = comma == std::string_view::npos ? std::string_view()
                                                          : accept_language.substr(comma + 1);
        const std::size_t semicolon = range.find(';');
        std::string_view tag = TrimBlanks(range.substr(0, semicolon));
        // QValue receives the parameters from the semicolon on, with the semicolon included.
        const int q = semicolon == std::string_view::npos ? 1000 : QValue(range.substr(semicolon));
        // Only the primary subtag counts: "de-CH" becomes "de", and a tag without a hyphen stays
        // whole.
        tag = tag.substr(0, tag.find('-'));
        // Ranges of equal weight keep their order: the first one listed wins.
        if (q <= best_q) continue;
        // The wildcard picks English at its weight, so a named language listed after it needs a
        // strictly higher q to replace it.
        if (tag == "*") {
            best = Language::kEnglish;
            best_q = q;
            continue;
        }
        // A tag outside the five leaves best and best_q untouched, so it cannot block a known
        // language of lower weight. For "ja, fr;q=0.5" the result is French.
        for (std::size_t i = 0; i < kLanguageCount; ++i) {
            if (EqualNoCase(tag, kTags[i])) {
                best = static_cast<Language>(i);
                best_q = q;
            }
        }
    }
    // With no acceptable known range, or with an empty value, this is still the English set at the
    // start.
    return best;
}

const char* LanguageTag(Language language) {
    // There is no range check: `language` must be one of the five enum values.
    return kTags[static_cast<std::size_t>(language)];
}

const char* TextOf(Language language, Text text) {
    // `text` must be a Text value below kCount, since it indexes the table directly.
    return (*kTables[static_cast<std::size_t>(language)])[static_cast<std::size_t>(text)];
}

// Scans left to right. At each '{' it tries the names in the order given and takes the first one
// followed by its closing brace; anything else is copied one character at a time. Worked example:
// "Order {n}, placed {date}" with n = "7" and date = "3 May" gives "Order 7, placed 3 May".
std::string Fill(std::string_view pattern,
                 const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        bool replaced = false;
        if (pattern[i] == '{') {
            for (const auto& [name, value] : values) {
                // compare stops at the pattern's end, so a name that runs past it fails to match.
                // The length test then makes sure the closing brace lies inside the pattern before
                // it is read.
                if (pattern.compare(i + 1, name.size(), name) == 0 &&
                    i + 1 + name.size() < pattern.size() && pattern[i + 1 + name.size()] == '}') {
                    // The inserted value is not scanned again, so braces inside it stay as they
                    // are.
                    out += value;
                    // Skips the brace, the name and the closing brace.
                    i += name.size() + 2;
                    replaced = true;
                    break;
                }
            }
        }
        // An unmatched '{', as in "{x}", is copied like any other character, and scanning resumes
        // right after it, so "x}" follows unchanged.
        if (!replaced) out.push_back(pattern[i++]);
    }
    return out;
}

}  // namespace glimmer
