#pragma once
// The command line of the glimmerprints program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Config.h"

namespace glimmer {

struct Options {
    std::string host{kDefaultHost};
    int port = kDefaultPort;
    ServiceConfig config;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name. Every option takes its value as the next
// argument or after '='. nullopt with `error` set on a bad command line.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

std::string Usage(std::string_view program);

// "http://HOST:PORT", an IPv6 host in brackets: the default base of links in mails.
std::string ListenUrl(std::string_view host, int port);

}  // namespace glimmer
