#include "platform/OutFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// The library's own choice of the widest vector unit the processor has, made at run time;
// the hash is the same whichever unit computes it.
#include <xxh_x86dispatch.h>
#endif

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/Hex.h"

namespace {
// The body is written in pieces of at most 1000 bytes; they are gathered here so that the
// disk sees writes of 256 KiB, and the cost of a piece is one copy, not a system call. The
// size stays well inside the processor's cache together with the picture reader's buffer:
// with 1 MiB each, the gathered bytes went out to memory and back before every write.
constexpr std::size_t kBufferSize = 256 * 1024;
}  // namespace

struct COutFile::Hash {
    Hash() : state(XXH3_createState()) {
        if (!state) throw std::bad_alloc();
    }
    ~Hash() { XXH3_freeState(state); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    XXH3_state_t* state;
};

COutFile::COutFile() = default;

COutFile::~COutFile() {
    Close();
}

bool COutFile::Open(const char* path) {
    Close();
    m_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (m_fd < 0) return false;
    // Exactly the user's whatever the umask, also for a file left by an earlier attempt.
    // Only a regular file: a device written to keeps its own permissions.
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(m_fd, kFileMode);
    if (!m_buffer) m_buffer = std::make_unique<char[]>(kBufferSize);
    if (!m_hash) m_hash = std::make_unique<Hash>();
    XXH3_128bits_reset(m_hash->state);
    m_used = 0;
    m_failed = false;
    return true;
}

bool COutFile::WriteThrough(const char* data, std::size_t size) {
    // Every byte reaches the file through here, in large pieces: the hash costs little.
    XXH3_128bits_update(m_hash->state, data, size);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_failed = true;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool COutFile::Flush() {
    const std::size_t used = m_used;
    m_used = 0;
    return WriteThrough(m_buffer.get(), used);
}

std::size_t COutFile::Write(const void* data, std::size_t size) {
    if (m_fd < 0 || m_failed || size == 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    if (size <= kBufferSize - m_used) {
        std::memcpy(m_buffer.get() + m_used, bytes, size);
        m_used += size;
    } else if (!Flush()) {
        return 0;
    } else if (size >= kBufferSize) {
        if (!WriteThrough(bytes, size)) return 0;
    } else {
        std::memcpy(m_buffer.get(), bytes, size);
        m_used = size;
    }
    if (m_observer) m_observer(bytes, size);
    return size;
}

bool COutFile::Close() {
    if (m_fd < 0) return true;
    bool ok = !m_failed && Flush();
    ok = (::close(m_fd) == 0) && ok;
    m_fd = -1;
    m_used = 0;
    return ok;
}

std::string COutFile::Fingerprint() const {
    if (!m_hash) return {};
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(m_hash->state));
    return LowerHex(canonical.digest, sizeof canonical.digest);
}
