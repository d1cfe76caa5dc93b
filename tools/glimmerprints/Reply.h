#pragma once
// An answer of the service before it goes on the wire. The connection adds Content-Length and
// Connection: close, gzips a text/* body for a client that accepts gzip, and leaves the body
// out when the request was HEAD.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FileDescriptor.h"

namespace glimmer {

struct Reply {
    int status = 200;
    std::string content_type;                                  // no Content-Type line when empty
    std::vector<std::pair<std::string, std::string>> headers;  // further header lines
    std::string text;                                          // the body, unless `file` is open
    FileDescriptor file;  // the body: the whole file, read from its start
    std::string reason;   // for the request log: why an order was refused, or that it was
                          // one already stored, sent again

    // A plain-text answer.
    static Reply Text(int status, std::string text) {
        Reply reply;
        reply.status = status;
        reply.content_type = "text/plain";
        reply.text = std::move(text);
        return reply;
    }
};

}  // namespace glimmer
