/*
 * Parses the service's command line into Options and builds its usage text. ParseOptions walks the
 * arguments once, taking each value after '=' or from the next argument. It checks the value with
 * ParseNumber, ParseDuration, ParseListen, ParsePublicUrl or a parser from another module, and
 * stores it in options.config; the first bad value ends parsing with a message in `error`. Usage
 * prints the defaults through SizeText and DurationText, which write them in the forms these
 * parsers accept.
 */
#include "Options.h"

#include <limits>

#include "Mailer.h"

namespace glimmer {
namespace {

// Decimal digits, at least `min`, at most `max`; an optional binary suffix k, M or G when
// `suffixes` is set.
bool ParseNumber(std::string_view text, std::uint64_t min, std::uint64_t max, bool suffixes,
                 std::uint64_t& value) {
    // Example: 64M gives 64 × 2^20 = 67108864. A suffix is looked for only when `suffixes` is set,
    // and it is removed before the digits are read.
    std::uint64_t scale = 1;
    if (suffixes && !text.empty()) {
        switch (text.back()) {
            case 'k':
            case 'K':
                scale = 1ull << 10;
                break;
            case 'm':
            case 'M':
                scale = 1ull << 20;
                break;
            case 'g':
            case 'G':
                scale = 1ull << 30;
                break;
            default:
                break;
        }
        if (scale != 1) text.remove_suffix(1);
    }
    // At most 19 digits keeps the accumulation below 2^64, since every 19-digit number is under
    // 1e19; the scale check below then refuses any product past 2^64 − 1.
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > std::numeric_limits<std::uint64_t>::max() / scale) return false;
    value = number * scale;
    // The range applies to the scaled value: with max 2^40, the text 2G passes and 2000G fails.
    return value >= min && value <= max;
}

// "0", or a whole number followed by s, m, h or d, up to ten years.
bool ParseDuration(std::string_view text, std::chrono::seconds& duration) {
    // Only the bare 0 has no unit; 0s also gives zero, while 5 without a unit is refused.
    if (text == "0") {
        duration = std::chrono::seconds(0);
        return true;
    }
    if (text.size() < 2) return false;
    std::uint64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 24 * 3600;
            break;
        default:
            return false;
    }
    std::uint64_t number = 0;
    // The bound is ten years of 366 days divided by the unit, so number * unit stays within ten
    // years: 3660d is the largest day count, and 90m gives 5400 seconds.
    if (!ParseNumber(text.substr(0, text.size() - 1), 0, 10 * 366 * 24 * 3600 / unit, false,
                     number))
        return false;
    duration = std::chrono::seconds(static_cast<std::int64_t>(number * unit));
    return true;
}

bool ParseListen(const std::string& text, Options& options) {
    // The last colon separates the port, so [::1]:8080 gives host ::1 and port 8080, and :8080
    // leaves no host and is refused. Brackets are dropped only when they enclose the whole host;
    // port 0 is accepted. options changes only on success.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::uint64_t port = 0;
    if (host.empty() || !ParseNumber(text.substr(colon + 1), 0, 65535, false, port)) return false;
    options.host = host;
    options.port = static_cast<int>(port);
    return true;
}

// http:// or https://, a host, and an optional path of printable ASCII without blanks, quotes
// or angle brackets, since it goes into mails as it is; no query or fragment, since the
// link's own follows. Trailing slashes are dropped.
bool ParsePublicUrl(std::string_view text, std::string& url) {
    std::size_t scheme = 0;
    if (text.rfind("http://", 0) == 0) {
        scheme = 7;
    } else if (text.rfind("https://", 0) == 0) {
        scheme = 8;
    } else {
        return false;
    }
    // Every byte is checked, the scheme included: a control byte, space, DEL or one of the listed
    // characters refuses the URL, which is how ? and # keep out a query or a fragment.
    for (char c : text) {
        if (c <= ' ' || c == '\x7f' ||
            std::string_view("\"<>\\^`{|}?#").find(c) != std::string_view::npos)
            return false;
    }
    while (text.size() > scheme && text.back() == '/') text.remove_suffix(1);
    const std::string_view host = text.substr(scheme, text.find('/', scheme) - scheme);
    if (host.empty() || text.size() > 512) return false;
    url = std::string(text);
    return true;
}

// A byte count as --max-body takes it: with the largest binary suffix that divides it.
std::string SizeText(std::uint64_t bytes) {
    static constexpr struct {
        char suffix;
        int shift;
    } kSuffixes[] = {{'G', 30}, {'M', 20}, {'k', 10}};
    for (const auto& unit : kSuffixes) {
        // Zero is excluded so it prints as 0 rather than 0G; otherwise 67108864 gives 64M, 3072
        // gives 3k and 1536 gives 1536.
        if (bytes != 0 && bytes % (std::uint64_t{1} << unit.shift) == 0) {
            return std::to_string(bytes >> unit.shift) + unit.suffix;
        }
    }
    return std::to_string(bytes);
}

// A duration as --resend-window takes it: in the largest unit that divides it.
std::string DurationText(std::chrono::seconds duration) {
    static constexpr struct {
        char suffix;
        std::int64_t seconds;
    } kUnits[] = {{'d', 24 * 3600}, {'h', 3600}, {'m', 60}, {'s', 1}};
    const std::int64_t count = duration.count();
    // Zero is printed as the bare 0 that ParseDuration accepts; otherwise 86400 gives 1d and 5400
    // gives 90m.
    if (count == 0) return "0";
    for (const auto& unit : kUnits) {
        if (count % unit.seconds == 0) return std::to_string(count / unit.seconds) + unit.suffix;
    }
    return std::to_string(count) + "s";
}

}  // namespace

std::string ListenUrl(std::string_view host, int port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string url = "http://";
    url += v6 ? "[" : "";
    url += host;
    url += v6 ? "]:" : ":";
    url += std::to_string(port);
    return url;
}

std::string Usage(std::string_view program) {
    // The defaults are filled in from the configuration constants, so the text follows any change
    // to them.
    const std::string text =
        std::string("usage: ") + std::string(program) +
        " --data DIR [--listen HOST:PORT] [--max-body BYTES] [--max-parts N]\n"
        "        [--read-timeout SEC] [--write-timeout SEC] [--min-body-rate BYTES/S]\n"
        "        [--body-rate-window SEC] [--max-connections N]\n"
        "        [--max-client-connections N] [--threads N]\n"
        "        [--resend-window TIME] [--sendmail PATH] [--mail-from ADDRESS]\n"
        "        [--public-url URL] [--keep-orders TIME] [--max-disk BYTES]\n"
        "        [--partial-lifetime TIME] [--partial-budget BYTES]\n"
        "        [--trusted-proxy ADDR[/BITS]]... [--quiet]\n"
        "\n"
        "The reference print service: takes orders at POST /pvp.php and shows each order\n"
        "at /glimmerprints.php?username=EMAIL&password=PASSWORD.\n"
        "\n"
        "  --data DIR           folder for the database and the pictures (created if missing)\n"
        "  --listen HOST:PORT   address to listen on (default " +
        std::string(kDefaultHost) + ":" + std::to_string(kDefaultPort) +
        "; port 0 picks a\n"
        "                       free port); the first line on stdout names the address\n"
        "  --max-body BYTES     largest order body, suffix k, M or G allowed (default " +
        SizeText(kDefaultMaxBody) +
        ")\n"
        "  --max-parts N        most parts in one body (default " +
        std::to_string(kDefaultMaxParts) +
        ")\n"
        "  --read-timeout SEC   longest wait for the request head in total, and for each\n"
        "                       later read (default " +
        std::to_string(kDefaultReadTimeout.count()) +
        ")\n"
        "  --write-timeout SEC  longest wait for each write (default " +
        std::to_string(kDefaultWriteTimeout.count()) +
        ")\n"
        "  --min-body-rate BYTES/S\n"
        "                       slowest an order's body may arrive, averaged over the\n"
        "                       last --body-rate-window; slower gets 408 (default " +
        std::to_string(kDefaultMinBodyRate) +
        ",\n"
        "                       suffix k or M allowed; 0: no minimum)\n"
        "  --body-rate-window SEC\n"
        "                       the window of that average; a younger body is not judged\n"
        "                       (default " +
        std::to_string(kDefaultBodyRateWindow.count()) +
        ")\n"
        "  --max-connections N  connections open at once; past it a new one gets 503\n"
        "                       (default " +
        std::to_string(kDefaultMaxConnections) +
        ")\n"
        "  --max-client-connections N\n"
        "                       connections open at once from one client address; past it\n"
        "                       a new one gets 503 (default " +
        std::to_string(kDefaultMaxClientConnections) +
        ")\n"
        "  --threads N          requests served at the same time (default " +
        std::to_string(kDefaultThreads) +
        ")\n"
        "  --resend-window TIME how long an order key (Idempotency-Key) is recognised when\n"
        "                       the order is sent again: N followed by s, m, h or d\n"
        "                       (default " +
        DurationText(kDefaultResendWindow) +
        "; 0: never)\n"
        "  --sendmail PATH      the mail program, run as PATH -t -i with the message on\n"
        "                       stdin, to mail customers a one-time link to all their\n"
        "                       orders (default: no such links)\n"
        "  --mail-from ADDRESS  the sender of those mails (default " +
        std::string(kDefaultMailFrom) +
        ")\n"
        "  --public-url URL     the start of the links in mails, e.g. https://prints.example\n"
        "                       (default http:// and the --listen address)\n"
        "  --keep-orders TIME   remove orders older than TIME (N followed by s, m, h or d),\n"
        "                       at start and every hour (default " +
        DurationText(kDefaultKeepOrders) +
        ": keep them all)\n"
        "  --max-disk BYTES     most bytes of pictures and orders in progress in the data\n"
        "                       folder; an order that would pass it gets 507, suffix k, M\n"
        "                       or G allowed (default " +
        SizeText(kDefaultMaxDisk) +
        ": no budget)\n"
        "  --partial-lifetime TIME\n"
        "                       how long a resumable upload (POST /pvp.php with\n"
        "                       Upload-Complete) can be resumed, and its answer asked again,\n"
        "                       after it began: N followed by s, m, h or d (default " +
        DurationText(kDefaultPartialLifetime) +
        ")\n"
        "  --partial-budget BYTES\n"
        "                       most bytes announced by resumable uploads not yet complete;\n"
        "                       a new one past it gets 503, suffix k, M or G allowed\n"
        "                       (default " +
        SizeText(kDefaultPartialBudget) +
        "; 0: no budget)\n"
        "  --trusted-proxy ADDR[/BITS]\n"
        "                       a reverse proxy (an address or a range, repeatable) whose\n"
        "                       X-Forwarded-For and X-Forwarded-Proto are believed\n"
        "  --quiet              no line per request on stderr\n"
        "  --help               this text\n"
        "  --version            the program's version\n";
    return text;
}

// Unlike the operator commands, args holds only options, from index 0. Logging is on unless
// --quiet appears. --help, -h and --version return at once with just their flag set, before later
// arguments are checked and without requiring --data.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
    Options options;
    options.config.log = true;
    bool have_data = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Only arguments starting with -- are split at the first '='; anything else is looked up
        // whole and so fails as an unknown option.
        if (std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--help" || name == "-h") {
            options.help = true;
            return options;
        }
        if (name == "--version") {
            options.version = true;
            return options;
        }
        if (name == "--quiet") {
            options.config.log = false;
            continue;
        }
        static const char* const kWithValue[] = {"--data",
                                                 "--listen",
                                                 "--max-body",
                                                 "--max-parts",
                                                 "--read-timeout",
                                                 "--write-timeout",
                                                 "--threads",
                                                 "--resend-window",
                                                 "--sendmail",
                                                 "--mail-from",
                                                 "--public-url",
                                                 "--min-body-rate",
                                                 "--body-rate-window",
                                                 "--max-connections",
                                                 "--max-client-connections",
                                                 "--keep-orders",
                                                 "--max-disk",
                                                 "--partial-lifetime",
                                                 "--partial-budget",
                                                 "--trusted-proxy"};
        bool known = false;
        for (const char* option : kWithValue) known = known || name == option;
        if (!known) {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken as the value whatever it looks like, so --data --quiet
            // makes the data folder "--quiet".
            value = args[++i];
        }
        // Each branch sets ok. A repeated option other than --data overwrites the earlier value,
        // except --trusted-proxy, whose ranges accumulate.
        std::uint64_t number = 0;
        bool ok = true;
        if (name == "--data") {
            if (have_data) {
                error = "--data given twice";
                return std::nullopt;
            }
            ok = !value->empty();
            options.config.data_dir = *value;
            have_data = true;
        } else if (name == "--listen") {
            ok = ParseListen(*value, options);
        } else if (name == "--max-body") {
            ok = ParseNumber(*value, 1, std::numeric_limits<std::uint64_t>::max(), true, number);
            options.config.max_body = number;
        } else if (name == "--max-parts") {
            ok = ParseNumber(*value, 1, 100'000'000, false, number);
            options.config.max_parts = static_cast<std::size_t>(number);
        } else if (name == "--read-timeout" || name == "--write-timeout") {
            ok = ParseNumber(*value, 1, 24 * 3600, false, number);
            // Seconds from 1 to 86400 are stored as milliseconds.
            auto timeout = std::chrono::milliseconds(number * 1000);
            (name == "--read-timeout" ? options.config.read_timeout
                                      : options.config.write_timeout) = timeout;
        } else if (name == "--min-body-rate") {
            // 0 turns the minimum off; the ceiling is 2^40 bytes per second, and any of the k, M
            // and G suffixes is accepted.
            ok = ParseNumber(*value, 0, std::uint64_t{1} << 40, true, number);
            options.config.min_body_rate = number;
        } else if (name == "--body-rate-window") {
            ok = ParseNumber(*value, 1, 3600, false, number);
            options.config.body_rate_window = std::chrono::milliseconds(number * 1000);
        } else if (name == "--max-connections") {
            ok = ParseNumber(*value, 1, 1'000'000, false, number);
            options.config.max_connections = static_cast<std::size_t>(number);
        } else if (name == "--max-client-connections") {
            ok = ParseNumber(*value, 1, 1'000'000, false, number);
            options.config.max_client_connections = static_cast<std::size_t>(number);
        } else if (name == "--threads") {
            ok = ParseNumber(*value, 1, 1024, false, number);
            options.config.threads = static_cast<std::size_t>(number);
        } else if (name == "--resend-window") {
            ok = ParseDuration(*value, options.config.resend_window);
        } else if (name == "--keep-orders") {
            ok = ParseDuration(*value, options.config.keep_orders);
        } else if (name == "--max-disk") {
            ok = ParseNumber(*value, 0, std::numeric_limits<std::uint64_t>::max(), true, number);
            options.config.max_disk = number;
        } else if (name == "--partial-lifetime") {
            // ParseDuration accepts 0, but a partial lifetime of zero is refused here.
            ok = ParseDuration(*value, options.config.partial_lifetime) &&
                 options.config.partial_lifetime.count() > 0;
        } else if (name == "--partial-budget") {
            ok = ParseNumber(*value, 0, std::numeric_limits<std::uint64_t>::max(), true, number);
            options.config.partial_budget = number;
        } else if (name == "--sendmail") {
            // Run without a search of PATH, from whatever folder the service started in.
            ok = !value->empty() && value->front() == '/';
            options.config.sendmail = *value;
        } else if (name == "--mail-from") {
            ok = IsMailableAddress(*value);
            options.config.mail_from = *value;
        } else if (name == "--public-url") {
            ok = ParsePublicUrl(*value, options.config.public_url);
        } else if (name == "--trusted-proxy") {
            // Each valid range is appended, so the option can be given any number of times.
            const std::optional<AddressRange> range = ParseAddressRange(*value);
            ok = range.has_value();
            if (ok) options.config.trusted_proxies.push_back(*range);
        }
        if (!ok) {
            // The message quotes the value as it was given, including the empty value of --data=.
            error = "bad value for " + name + ": " + *value;
            return std::nullopt;
        }
    }
    // --data is checked only after every argument has been read, so its position on the command
    // line does not matter.
    if (!have_data) {
        error = "--data DIR is required";
        return std::nullopt;
    }
    return options;
}

}  // namespace glimmer
