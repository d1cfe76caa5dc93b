/*
 * Turns pvhost's arguments into a CommandLine. ParseCommandLine first looks for a help flag
 * anywhere before "--", then picks the command from the first argument and hands the rest to
 * ParseInstall or ParseOrder. Both walk the arguments with TakeValue, which accepts "--name VALUE"
 * and "--name=VALUE" and moves the index past a value it used, so the loop's own increment lands
 * on the next argument. Each parser stops at the first bad argument with a message in `error`, and
 * a repeated option keeps its last value. IsServiceHost and ParsePositive hold the checks on host,
 * port and counts.
 */
#include "pvhost/CommandLine.h"

#include <cctype>
#include <cstdint>

namespace pvhost {

namespace {

// Takes the value of option `name` from "--name VALUE" or "--name=VALUE". `i` points at
// the option and moves past what was used. Returns false when this argument is not that
// option; `missing` tells that it was, but without a value.
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, bool& missing) {
    const std::string& arg = args[i];
    if (arg == name) {
        // A bare option as the last argument counts as taken but missing, so the caller can name
        // the option in its error instead of calling it unknown.
        if (i + 1 >= args.size()) {
            missing = true;
            return true;
        }
        value = args[++i];
        return true;
    }
    // The '=' right after the name keeps "--formats=x" from matching "--format". "--format=" gives
    // an empty value with `missing` false, which callers that need a value reject themselves.
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
        arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

bool IsDigits(const std::string& text) {
    // Only ASCII digits pass, and empty text is false, so "--quantity=" or a port after a bare ':'
    // fails.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The host's language letters, `separator` between them.
std::string LanguageLetters(const char* separator) {
    std::string letters;
    for (const HostLanguage& language : kHostLanguages) {
        // No separator goes before the first letter, and the letters keep the order of
        // kHostLanguages.
        if (!letters.empty()) letters += separator;
        letters += language.letter;
    }
    return letters;
}

// A decimal number from 1 to `limit`.
bool ParsePositive(const std::string& text, std::int64_t limit, std::int64_t& value) {
    // At most 10 digits, so std::stoll cannot overflow (9999999999 fits in 64 bits) and never sees
    // a sign or a space. With limit 65535, "0" and "65536" fail the range test, while "080" gives
    // 80.
    if (!IsDigits(text) || text.size() > 10) return false;
    value = std::stoll(text);
    return value >= 1 && value <= limit;
}

bool ParseInstall(const std::vector<std::string>& args, size_t i, InstallOptions& options,
                  std::string& error) {
    for (; i < args.size(); ++i) {
        std::string value;
        bool missing = false;
        const std::string& arg = args[i];
        if (TakeValue(args, i, "--language", value, missing)) {
            if (missing) return error = "--language needs a letter", false;
            // The letter is upper-cased before the lookup, so "--language=e" stores 'E'. The size
            // test below runs first, so an empty or longer value is refused before any lookup of
            // its letter.
            const char letter =
                value.empty()
                    ? '\0'
                    : static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
            if (value.size() != 1 || FindHostLanguage(letter) == nullptr)
                return error = "--language takes one of " + LanguageLetters(", ") + ", not '" +
                               value + "'",
                       false;
            options.language = letter;
        } else if (TakeValue(args, i, "--service", value, missing)) {
            if (missing) return error = "--service needs HOST or HOST:PORT", false;
            if (!IsServiceHost(value))
                return error =
                           "--service takes HOST or HOST:PORT (port 1-65535), not '" + value + "'",
                       false;
            options.service = value;
        } else if (TakeValue(args, i, "--data", value, missing)) {
            if (missing || value.empty()) return error = "--data needs a folder", false;
            options.dataDir = value;
        } else if (TakeValue(args, i, "--browser", value, missing)) {
            if (missing || value.empty()) return error = "--browser needs a program", false;
            options.browser = value;
        } else if (TakeValue(args, i, "--tool", value, missing)) {
            if (missing || value.empty()) return error = "--tool needs a program", false;
            options.tool = value;
        } else {
            // install takes no positional arguments, so anything that is not one of its options is
            // refused here.
            return error = "install: unknown argument '" + arg + "'", false;
        }
    }
    return true;
}

bool ParseOrder(const std::vector<std::string>& args, size_t i, OrderOptions& options,
                std::string& error) {
    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything after "--", an empty argument, one without a leading '-' and a lone "-" is a
        // picture. Pictures and options may therefore be mixed in any order.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            options.pictures.push_back(arg);
            continue;
        }
        std::string value;
        bool missing = false;
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--no-wait") {
            options.wait = false;
        } else if (TakeValue(args, i, "--format", value, missing)) {
            if (missing || value.empty()) return error = "--format needs a print format", false;
            options.format = value;
        } else if (TakeValue(args, i, "--quantity", value, missing)) {
            std::int64_t quantity = 0;
            // INT32_MAX as the limit makes the cast to int below lossless.
            if (missing || !ParsePositive(value, INT32_MAX, quantity))
                return error = "--quantity takes a whole number from 1 to 2147483647", false;
            options.quantity = static_cast<int>(quantity);
        } else if (TakeValue(args, i, "--tool", value, missing)) {
            if (missing || value.empty()) return error = "--tool needs a program", false;
            options.tool = value;
        } else if (TakeValue(args, i, "--export-dir", value, missing)) {
            if (missing || value.empty()) return error = "--export-dir needs a folder", false;
            options.exportDir = value;
        } else {
            return error = "order: unknown option '" + arg + "'", false;
        }
    }
    // Checked after the loop, so "order --no-wait" with nothing else fails here rather than later
    // in the export.
    if (options.pictures.empty()) return error = "order: no pictures given", false;
    return true;
}

}  // namespace

bool IsServiceHost(const std::string& text) {
    // The text splits at the first ':', and with no colon substr takes the whole text. Everything
    // after the colon must be the port, so "host:", "a:b:80" and an IPv6 literal fail, while
    // "print.local:8080" passes.
    size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    if (colon == std::string::npos) return true;
    std::int64_t port = 0;
    return ParsePositive(text.substr(colon + 1), 65535, port);
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& line, std::string& error) {
    line = CommandLine();
    if (args.empty()) return error = "no command given", false;
    const std::string& command = args[0];
    // The scan includes the command word and stops at "--". So "-h" anywhere before it wins over
    // any other error, while a picture named "--help" after "--" stays a picture.
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") {
            line.command = Command::Help;
            return true;
        }
    }
    // --version counts only as the first argument, unlike the help flags.
    if (command == "--version") {
        line.command = Command::Version;
        return true;
    }
    if (command == "help") {
        line.command = Command::Help;
        return true;
    }
    if (command == "install") {
        line.command = Command::Install;
        return ParseInstall(args, 1, line.install, error);
    }
    if (command == "order") {
        line.command = Command::Order;
        return ParseOrder(args, 1, line.order, error);
    }
    // An empty first argument also ends here, as an unknown command with empty quotes.
    error = "unknown command '" + command + "'";
    return false;
}

std::string UsageText() {
    // The language letters come from kHostLanguages through LanguageLetters, the same list the
    // --language error message shows.
    return "usage: pvhost install [--language " + LanguageLetters("|") +
           "] [--service HOST[:PORT]] [--data DIR]\n"
           "                      [--browser PROGRAM] [--tool PATH]\n"
           "       pvhost order [--format FORMAT] [--quantity N] [--tool PATH]\n"
           "                    [--export-dir DIR] [--no-wait] PICTURE...\n"
           "       pvhost --help\n"
           "       pvhost --version\n"
           "\n"
           "A stand-in for the host product Pictorvale.\n"
           "\n"
           "install  Writes the host's registry file ($XDG_CONFIG_HOME/pictorvale/registry.reg)\n"
           "         pointing at relax.ini in DIR (default $XDG_CONFIG_HOME/pictorvale/host), and\n"
           "         relax.ini with the language letter (default " +
           kDefaultLanguageLetter +
           "). --service stores the print\n"
           "         service in the tool's settings file "
           "($XDG_CONFIG_HOME/pictorvale/pvprint.ini,\n"
           "         named after --tool); it says which service the tool will use.\n"
           "         --browser registers the program that opens web addresses; without it a\n"
           "         browser registered earlier is kept.\n"
           "\n"
           "order    Copies each picture as a temporary file into a new export folder (DIR, or\n"
           "         a new folder under $TMPDIR or /tmp), writes the control file order.ctl\n"
           "         (one line per picture, print format default 4.00x6.00, quantity default 1)\n"
           "         and starts the tool with the control-file path: --tool, else pvprint next\n"
           "         to pvhost, at its place in the build tree (src/app/pvprint), or on PATH.\n"
           "         After a completed upload the tool deletes the copies; your pictures stay.\n"
           "         It waits for the tool unless --no-wait is given and reports how it ended.\n"
           "\n"
           "Exit codes: 0 done, 1 failure, 2 bad usage. order: 0 only when the order was placed;\n"
           "the tool's exit code when it failed, else 1 (its files are then kept).\n";
}

}  // namespace pvhost
