/*
 * Fills a buffer from the kernel's random source, asking again until every byte has come or a call
 * fails.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

bool RandomBytes(void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A call may give fewer bytes than asked, so the next one asks only for the rest.
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}
