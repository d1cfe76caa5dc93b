#include "platform/OutFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
// A piece at least this large goes to the disk from where it lies, in one system call
// together with what was gathered before it: copying it into the buffer first would cost
// more than the call saves (a picture's pieces are 256 KiB, or a small picture whole).
constexpr std::size_t kDirectSize = 32 * 1024;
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
    m_inFile = 0;
    m_failed = false;
    return true;
}

bool COutFile::WriteThrough(const char* data, std::size_t size) {
    // The gathered bytes first, then the piece. Every byte reaches the file through here, in
    // large pieces: the hash costs little.
    iovec parts[2] = {{m_buffer.get(), m_used}, {const_cast<char*>(data), size}};
    const std::size_t total = m_used + size;
    m_used = 0;
    for (const iovec& part : parts) XXH3_128bits_update(m_hash->state, part.iov_base, part.iov_len);
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        const ssize_t n = ::writev(m_fd, next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_failed = true;
            return false;
        }
        // Past what the disk took: whole parts, then the front of a part.
        std::size_t taken = static_cast<std::size_t>(n);
        while (count > 0 && taken >= next->iov_len) {
            taken -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + taken;
            next->iov_len -= taken;
        }
    }
    m_inFile += total;
    if (m_observer && total > 0) m_observer(m_inFile);
    return true;
}

bool COutFile::Flush() {
    return WriteThrough(nullptr, 0);
}

std::size_t COutFile::Write(const void* data, std::size_t size) {
    if (m_fd < 0 || m_failed || size == 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    if (size >= kDirectSize) {
        if (!WriteThrough(bytes, size)) return 0;
    } else {
        if (size > kBufferSize - m_used && !Flush()) return 0;
        std::memcpy(m_buffer.get() + m_used, bytes, size);
        m_used += size;
    }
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
