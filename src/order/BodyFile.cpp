// Writing the upload body file: the head (images, email), the order fields of every
// record, then every picture, then the close delimiter.

#include "order/BodyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "host/MessageIds.h"
#include "platform/ErrorText.h"
#include "platform/Format.h"
#include "platform/WaitHook.h"

namespace {

// The picture files are read from the disk in large pieces, sized to stay in the
// processor's cache until the body file has taken them, and each piece goes into the body
// whole: the copy costs one read and one write per piece, not one per kilobyte.
constexpr std::size_t kPictureReadSize = 256 * 1024;

// One piece of text written whole, or not at all.
bool WritePiece(COutFile& body, std::string_view text) {
    return body.Write(text.data(), text.size()) == text.size();
}

std::string Delimiter() {
    return kMimeDelimiter;
}
std::string DelimiterLine() {
    return Delimiter() + "\r\n";
}
std::string LeadingDelimiterLine() {
    return "\r\n" + Delimiter() + "\r\n";
}

std::string Disposition(std::string_view name) {
    return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n";
}

// The body's text, in the pieces it is written in: each piece is one write with its own
// failure text, and the body's length is the sum of these pieces and the pictures.
std::array<std::string, 6> HeadPieces(const CString& email, std::size_t count) {
    return {DelimiterLine(), Disposition("images"), "\r\n" + std::to_string(count) + "\r\n",
            DelimiterLine(), Disposition("email"),  "\r\n" + email.str()};
}

std::array<std::string, 6> FieldPieces(int index, const OrderRecord& record) {
    const CString number = FormatText("%03d", index);
    return {LeadingDelimiterLine(),
            Disposition("Format_" + number.str()),
            "\r\n" + ShortPrintFormat(record.strFormat).str() + "\r\n",
            DelimiterLine(),
            Disposition("Qty_" + number.str()),
            "\r\n" + std::to_string(record.nQuantity)};
}

std::array<std::string, 3> PictureHeadPieces(const OrderRecord& record) {
    return {LeadingDelimiterLine(),
            "Content-Disposition: form-data; name=\"uploadImage[]\"; filename=\"" +
                EncodeFormFileName(record.strTempFile) + "\"\r\n",
            "Content-Type: image/pjpeg\r\n\r\n"};
}

std::string CloseDelimiter() {
    return "\r\n" + Delimiter() + "--\r\n";
}

template <std::size_t N>
std::uint64_t LengthOf(const std::array<std::string, N>& pieces) {
    std::uint64_t length = 0;
    for (const std::string& piece : pieces) length += piece.size();
    return length;
}

// A picture file opened for reading in binary mode, read like a buffered stream: Read
// fills the block whole unless the file ends or a read fails first. One reader, and so
// one read buffer, serves every picture of an order.
class CPictureReader {
public:
    CPictureReader() : m_buffer(std::make_unique<char[]>(kPictureReadSize)) {}
    ~CPictureReader() { Close(); }
    CPictureReader(const CPictureReader&) = delete;
    CPictureReader& operator=(const CPictureReader&) = delete;

    // False when the file cannot be opened for reading. A folder opens on Linux, but it is
    // no file that can be read, so it counts as one that cannot be opened.
    bool Open(const char* path) {
        Close();
        m_fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) return false;
        if (::fstat(m_fd, &m_opened) != 0 || S_ISDIR(m_opened.st_mode)) {
            Close();
            return false;
        }
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        m_size = 0;
        m_read = 0;
        m_atEnd = m_failed = false;
        return true;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // The next piece of the file, up to kPictureReadSize bytes; empty at the end of the file
    // or after a failed read.
    std::string_view Next() {
        if (!Fill()) return {};
        return {m_buffer.get(), m_size};
    }
    bool AtEnd() const { return m_atEnd; }
    // After the end was reached: true when what was read is the file as it was opened,
    // exactly as many bytes as it had then and its size and modification time unchanged
    // since. A picture the host cuts, extends or rewrites while it is copied fails this.
    // Only a regular file has a size to hold it to.
    bool ReadAsOpened() const {
        if (!S_ISREG(m_opened.st_mode)) return true;
        struct stat now {};
        if (::fstat(m_fd, &now) != 0) return false;
        return m_read == static_cast<std::uint64_t>(m_opened.st_size) &&
               now.st_size == m_opened.st_size && now.st_mtim.tv_sec == m_opened.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == m_opened.st_mtim.tv_nsec;
    }

private:
    bool Fill() {
        if (m_atEnd || m_failed) return false;
        ssize_t n;
        do {
            n = ::read(m_fd, m_buffer.get(), kPictureReadSize);
        } while (n < 0 && errno == EINTR);
        if (n < 0) m_failed = true;
        if (n == 0) m_atEnd = true;
        if (n <= 0) return false;
        m_size = static_cast<std::size_t>(n);
        m_read += m_size;
        return true;
    }

    std::unique_ptr<char[]> m_buffer;
    int m_fd = -1;
    std::size_t m_size = 0;    // bytes of the last piece in the buffer
    std::uint64_t m_read = 0;  // bytes read from the file so far
    struct stat m_opened {};   // the file as it was when opened
    bool m_atEnd = false;
    bool m_failed = false;
};

// Calls the wait hook while a large body is copied, so the window keeps answering: after
// every kHookBytes copied or kHookInterval passed, whichever comes first. The clock is read
// once per kClockBytes, which keeps its cost out of the copy.
class CWaitHookPacer {
public:
    static constexpr std::uint64_t kHookBytes = 4 * 1024 * 1024;
    static constexpr std::uint64_t kClockBytes = 64 * 1024;
    static constexpr auto kHookInterval = std::chrono::milliseconds(30);

    void Copied(std::size_t bytes) {
        m_sinceHook += bytes;
        m_sinceClock += bytes;
        if (m_sinceClock < kClockBytes && m_sinceHook < kHookBytes) return;
        m_sinceClock = 0;
        const auto now = std::chrono::steady_clock::now();
        if (m_sinceHook < kHookBytes && now - m_lastHook < kHookInterval) return;
        RunWaitHook();
        m_sinceHook = 0;
        m_lastHook = std::chrono::steady_clock::now();
    }

private:
    std::uint64_t m_sinceHook = 0;
    std::uint64_t m_sinceClock = 0;
    std::chrono::steady_clock::time_point m_lastHook = std::chrono::steady_clock::now();
};

}  // namespace

CString ShortPrintFormat(const CString& format) {
    static const struct {
        const char* format;
        const char* shortName;
    } kFormats[] = {
        {"4.00x6.00", "4x6"},
        {"5.00x7.00", "5x7"},
        {"8.00x10.00", "8x10"},
        {"2.00x3.00", "2x3"},
    };
    for (const auto& row : kFormats) {
        if (CompareNoCaseAscii(format.str(), row.format) == 0) return CString(row.shortName);
    }
    return format;
}

std::string EncodeFormFileName(const CString& name) {
    std::string out;
    out.reserve(static_cast<std::size_t>(name.GetLength()));
    for (char c : name.str()) {
        switch (c) {
            case '"':
                out += "%22";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void WriteMimeHeader(COutFile& body, const CString& email, int count, const CMessages& messages) {
    for (const std::string& piece : HeadPieces(email, static_cast<std::size_t>(count))) {
        if (!WritePiece(body, piece)) throw messages.Error(IDS_UPLOAD_FILE_WRITE_ERROR);
    }
}

void WriteOrderFields(COutFile& body, const Order& order, const CString& bodyFile,
                      const CMessages& messages) {
    // The failure text of each piece, by its place in FieldPieces.
    static constexpr std::uint16_t kFailures[] = {
        IDS_SEPARATOR_WRITE_FAILED, IDS_IMAGE_HEADER_WRITE_FAILED,    IDS_MIME_FILE_WRITE_ERROR,
        IDS_MIME_FILE_WRITE_ERROR,  IDS_QUANTITY_HEADER_WRITE_FAILED, IDS_MIME_FILE_WRITE_ERROR,
    };
    int index = 0;
    for (const OrderRecord& record : order.records) {
        const auto pieces = FieldPieces(++index, record);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (WritePiece(body, pieces[i])) continue;
            const std::uint16_t id = kFailures[i];
            if (id == IDS_MIME_FILE_WRITE_ERROR) throw messages.Error(id);
            throw messages.Error(id, bodyFile, record.strImageName, record.strTempFile);
        }
    }
}

void WriteImageParts(COutFile& body, const Order& order, const CString& bodyFile,
                     const CMessages& messages) {
    auto raise = [&](std::uint16_t id, const CString& name, const CString& tempFile) {
        throw messages.Error(id, bodyFile, name, tempFile);
    };

    CPictureReader picture;
    CWaitHookPacer pacer;
    for (const OrderRecord& record : order.records) {
        const auto head = PictureHeadPieces(record);
        if (!WritePiece(body, head[0]))
            raise(IDS_SEPARATOR_WRITE_FAILED, record.strImageName, record.strTempFile);
        if (!WritePiece(body, head[1]) || !WritePiece(body, head[2]))
            raise(IDS_IMAGE_HEADER_WRITE_FAILED, record.strImageName, record.strTempFile);

        if (!picture.Open(record.strTempFile))
            throw messages.Error(IDS_IMAGE_OPEN_FAILED, record.strTempFile);
        for (;;) {
            const std::string_view piece = picture.Next();
            if (!piece.empty()) {
                if (!WritePiece(body, piece))
                    throw messages.Error(IDS_IMAGE_COPY_FAILED, record.strTempFile, bodyFile);
                pacer.Copied(piece.size());
                continue;
            }
            if (picture.AtEnd()) break;
            // A fixed English text: the catalogue's 139 is not what this failure shows.
            throw CErrorText(FormatText("Read error on image file:\n\n'%s'", record.strTempFile));
        }
        // A picture changed during the copy would go out cut, extended or mixed: never send it.
        if (!picture.ReadAsOpened()) {
            throw CErrorText(FormatText("Image file changed while it was being read:\n\n'%s'",
                                        record.strTempFile));
        }
        picture.Close();
    }

    if (!WritePiece(body, CloseDelimiter())) {
        const OrderRecord last = order.records.empty() ? OrderRecord() : order.records.back();
        raise(IDS_SEPARATOR_WRITE_FAILED, last.strImageName, last.strTempFile);
    }
}

void WriteBody(COutFile& body, const CString& bodyFile, const Order& order, const CString& email,
               const CMessages& messages) {
    try {
        WriteMimeHeader(body, email, static_cast<int>(order.records.size()), messages);
    } catch (CErrorText& e) {
        throw e.Then(messages.Box(IDS_IMAGE_HEADER_WRITE_FAILED, bodyFile, "", ""));
    }
    WriteOrderFields(body, order, bodyFile, messages);
    WriteImageParts(body, order, bodyFile, messages);
    // Buffered bytes the disk did not take would make a cut body: never send one.
    if (!body.Close()) throw messages.Error(IDS_BODY_FILE_WRITE_FAILED, bodyFile);
}

void WriteBodyFile(COutFile& body, const CString& bodyFile, const Order& order,
                   const CString& email, const CMessages& messages) {
    if (!body.Open(bodyFile)) throw messages.Error(IDS_BODY_FILE_CREATE_FAILED, bodyFile);
    WriteBody(body, bodyFile, order, email, messages);
}

std::optional<std::uint64_t> BodyFileLength(const Order& order, const CString& email) {
    std::uint64_t length =
        LengthOf(HeadPieces(email, order.records.size())) + CloseDelimiter().size();
    int index = 0;
    for (const OrderRecord& record : order.records) {
        struct stat st {};
        if (::stat(record.strTempFile, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        length += LengthOf(FieldPieces(++index, record)) + LengthOf(PictureHeadPieces(record)) +
                  static_cast<std::uint64_t>(st.st_size);
    }
    return length;
}
