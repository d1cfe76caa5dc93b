#pragma once
// Checks of the texts a caller hands to the HTTP layer: the request line's parts, header
// lines and the server name. Nothing that fails them reaches the wire. Private to the layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace internet {

// An HTTP token (a method or a header name): one or more of A-Z a-z 0-9 !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// One or more visible bytes: no blank, no control character (UTF-8 bytes are allowed).
bool IsVisible(std::string_view s);

// Splits header text into lines at LF or CR LF, drops empty lines and appends each line to
// `lines`. False, when a line is not "name: value" with a token name and no control character
// but tab in the value (`lines` may then hold some of the lines before it).
bool SplitHeaderLines(std::string_view text, std::vector<std::string>& lines);

// "host", "host:port", "[v6]" or "[v6]:port"; a name with more than one colon and no
// brackets is an IPv6 address without a port. A port in the name replaces `port`; 0 is not
// a port. False for anything else.
bool ParseServer(std::string_view name, std::string& host, uint16_t& port);

}  // namespace internet
