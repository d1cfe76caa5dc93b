// Writing the upload body file: the head (images, email), the order fields of every
// record, then every picture, then the close delimiter.

#include "order/BodyFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/MessageIds.h"
#include "order/PictureReader.h"
#include "platform/ErrorText.h"
#include "platform/Format.h"
#include "platform/WaitHook.h"

namespace {

// One piece of text written whole, or not at all.
bool WritePiece(COutFile& body, std::string_view text) {
    // A short write counts as a failure, so each caller can raise the text that belongs to that
    // piece.
    return body.Write(text.data(), text.size()) == text.size();
}

std::string Delimiter() {
    return kMimeDelimiter;
}
std::string DelimiterLine() {
    // A delimiter line that opens a part; the first part of the body starts with it directly.
    return Delimiter() + "\r\n";
}
std::string LeadingDelimiterLine() {
    // Every part after the first starts with CRLF, because each part's value ends without one, for
    // example the email value or a picture's last byte.
    return "\r\n" + Delimiter() + "\r\n";
}

std::string Disposition(std::string_view name) {
    return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n";
}

// The body's text, in the pieces it is written in: each piece is one write with its own
// failure text, and the body's length is the sum of these pieces and the pictures.
std::array<std::string, 6> HeadPieces(const CString& email, std::size_t count) {
    // For count 2 the third piece is "\r\n2\r\n". The email piece has no trailing CRLF; the next
    // part's leading delimiter line supplies it.
    return {DelimiterLine(), Disposition("images"), "\r\n" + std::to_string(count) + "\r\n",
            DelimiterLine(), Disposition("email"),  "\r\n" + email.str()};
}

std::array<std::string, 6> FieldPieces(int index, const OrderRecord& record) {
    // Numbers start at 1 and have at least three digits: 1 gives "001" and 1000 gives "1000", so
    // part names grow longer after 999 records.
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

// The final delimiter adds "--" and also carries the CRLF that ends the last picture's bytes.
std::string CloseDelimiter() {
    return "\r\n" + Delimiter() + "--\r\n";
}

template <std::size_t N>
std::uint64_t LengthOf(const std::array<std::string, N>& pieces) {
    // BodyFileLength adds up the same pieces the writers send, so the declared length matches the
    // file byte for byte.
    std::uint64_t length = 0;
    for (const std::string& piece : pieces) length += piece.size();
    return length;
}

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
        // Below both limits nothing else happens, so most calls only add to the counters.
        if (m_sinceClock < kClockBytes && m_sinceHook < kHookBytes) return;
        // The clock is read once every 64 KiB copied. The hook runs when 4 MiB have gathered, or
        // at such a check once 30 ms have passed since the last hook. A single piece of 4 MiB or
        // more runs the hook on that call.
        m_sinceClock = 0;
        const auto now = std::chrono::steady_clock::now();
        if (m_sinceHook < kHookBytes && now - m_lastHook < kHookInterval) return;
        RunWaitHook();
        m_sinceHook = 0;
        // The time is taken after the hook returns, so the time the hook itself spends does not
        // count towards the next interval.
        m_lastHook = std::chrono::steady_clock::now();
    }

private:
    std::uint64_t m_sinceHook = 0;
    std::uint64_t m_sinceClock = 0;
    // The first interval is counted from when the pacer was created.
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
        // For example "4.00X6.00" gives "4x6", while "4x6" or "A4" come back unchanged.
        if (CompareNoCaseAscii(format.str(), row.format) == 0) return CString(row.shortName);
    }
    return format;
}

std::string EncodeFormFileName(const CString& name) {
    std::string out;
    out.reserve(static_cast<std::size_t>(name.GetLength()));
    // For example, a"b becomes a%22b. Other bytes, including '%', are copied as they are.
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
        // Each piece is written whole or raises the one catalogue text 162, with no values filled
        // in.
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
        // The pre-increment numbers records from 1, the same numbering BodyFileLength uses.
        const auto pieces = FieldPieces(++index, record);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (WritePiece(body, pieces[i])) continue;
            const std::uint16_t id = kFailures[i];
            // Message 161 takes no values. The separator, header and quantity texts are filled
            // with the body file, the picture's name and the temporary file.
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

    std::vector<std::string> paths;
    paths.reserve(order.records.size());
    for (const OrderRecord& record : order.records) paths.push_back(record.strTempFile.str());
    // The reader gets every path up front and OpenNext moves through them in order, so the loop
    // below must visit the records in that same order.
    CPictureReader picture(std::move(paths));
    CWaitHookPacer pacer;
    for (const OrderRecord& record : order.records) {
        const auto head = PictureHeadPieces(record);
        // Each record writes its separator, part header and content type before the picture's
        // bytes; a failed separator and a failed header raise different texts.
        if (!WritePiece(body, head[0]))
            raise(IDS_SEPARATOR_WRITE_FAILED, record.strImageName, record.strTempFile);
        if (!WritePiece(body, head[1]) || !WritePiece(body, head[2]))
            raise(IDS_IMAGE_HEADER_WRITE_FAILED, record.strImageName, record.strTempFile);

        if (!picture.OpenNext()) throw messages.Error(IDS_IMAGE_OPEN_FAILED, record.strTempFile);
        for (;;) {
            const std::string_view piece = picture.Next();
            if (!piece.empty()) {
                if (!WritePiece(body, piece))
                    throw messages.Error(IDS_IMAGE_COPY_FAILED, record.strTempFile, bodyFile);
                pacer.Copied(piece.size());
                continue;
            }
            // An empty piece ends the picture only at its end; otherwise it is a read error, and
            // its text does not come from the catalogue.
            if (picture.AtEnd()) break;
            // A fixed English text: the catalogue's 139 is not what this failure shows.
            throw CErrorText(FormatText("Read error on image file:\n\n'%s'", record.strTempFile));
        }
        // A picture changed during the copy would go out cut, extended or mixed: never send it.
        if (!picture.ReadAsOpened()) {
            throw CErrorText(FormatText("Image file changed while it was being read:\n\n'%s'",
                                        record.strTempFile));
        }
    }

    if (!WritePiece(body, CloseDelimiter())) {
        // With no records, the failure text names an empty picture and an empty temporary file.
        const OrderRecord last = order.records.empty() ? OrderRecord() : order.records.back();
        raise(IDS_SEPARATOR_WRITE_FAILED, last.strImageName, last.strTempFile);
    }
}

void WriteBody(COutFile& body, const CString& bodyFile, const Order& order, const CString& email,
               const CMessages& messages) {
    try {
        WriteMimeHeader(body, email, static_cast<int>(order.records.size()), messages);
    } catch (CErrorText& e) {
        // A failed head keeps its own box (162) and adds box 154 after it, naming the body file
        // with an empty picture name and temporary file.
        throw e.Then(messages.Box(IDS_IMAGE_HEADER_WRITE_FAILED, bodyFile, "", ""));
    }
    WriteOrderFields(body, order, bodyFile, messages);
    WriteImageParts(body, order, bodyFile, messages);
    // Buffered bytes the disk did not take would make a cut body: never send one.
    if (!body.Close()) throw messages.Error(IDS_BODY_FILE_WRITE_FAILED, bodyFile);
}

void WriteBodyFile(COutFile& body, const CString& bodyFile, const Order& order,
                   const CString& email, const CMessages& messages) {
    // Open creates or empties the file, so a body from an earlier attempt never survives under new
    // data.
    if (!body.Open(bodyFile)) throw messages.Error(IDS_BODY_FILE_CREATE_FAILED, bodyFile);
    WriteBody(body, bodyFile, order, email, messages);
}

std::optional<std::uint64_t> BodyFileLength(const Order& order, const CString& email) {
    std::uint64_t length =
        LengthOf(HeadPieces(email, order.records.size())) + CloseDelimiter().size();
    int index = 0;
    for (const OrderRecord& record : order.records) {
        struct stat st {};
        // Each picture is checked as it is now; any file that cannot be looked at or is not a
        // regular file gives no length, and the writer raises the reason later.
        if (::stat(record.strTempFile, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        // Per record: its field pieces, its picture header pieces and the picture's byte size.
        length += LengthOf(FieldPieces(++index, record)) + LengthOf(PictureHeadPieces(record)) +
                  static_cast<std::uint64_t>(st.st_size);
    }
    return length;
}
