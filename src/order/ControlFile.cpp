// Reading the control file: one line per picture, "file|quantity|format|reserved|name".

#include "order/ControlFile.h"

#include <climits>
#include <cstdint>

#include "host/MessageIds.h"
#include "platform/ErrorText.h"
#include "platform/Format.h"
#include "platform/LineReader.h"

namespace {

constexpr const char* kSeparator = "|";
constexpr const char* kControlFileNotFound = "Unable to find control file:\n\n'%s'";

// The rule of atoi: leading white space, an optional sign, then decimal digits up to the
// first other byte; no digits give 0. Values beyond 32 bits stop at the limit instead of
// overflowing.
std::int32_t ToInteger(const CString& text) {
    const char* p = text.GetString();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<std::int64_t>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

CString ControlFileNotFound(const CString& path) {
    return FormatText(kControlFileNotFound, path);
}

}  // namespace

int ParseRecord(const CString& line, OrderRecord& record, const CMessages& messages) {
    // Message 133 names the missing value; the fifth one has a message of its own.
    const char* missing = nullptr;
    int pos = 0;
    record.strTempFile = line.Tokenize(kSeparator, pos);
    if (record.strTempFile.IsEmpty()) {
        missing = "TempFile";
    } else {
        CString quantity = line.Tokenize(kSeparator, pos);
        if (quantity.IsEmpty()) {
            missing = "Quantity";
        } else {
            record.nQuantity = ToInteger(quantity);
            record.strFormat = line.Tokenize(kSeparator, pos);
            if (record.strFormat.IsEmpty()) {
                missing = "Format";
            } else {
                record.strReserved = line.Tokenize(kSeparator, pos);
                if (record.strReserved.IsEmpty()) missing = "Reserved";
            }
        }
    }
    if (missing) {
        messages.Box(messages.Text(IDS_CONTROL_VALUE_EMPTY, missing), MB_ICONERROR);
        return -1;
    }
    record.strImageName = line.Tokenize(kSeparator, pos);
    if (record.strImageName.IsEmpty()) {
        messages.Box(messages.Text(IDS_IMAGE_NAME_BLANK), MB_ICONERROR);
        return -1;
    }
    return 0;
}

void ReadControlFile(const CString& controlFile, const CMessages& messages,
                     const std::function<void(int index, const OrderRecord&)>& process) {
    CLineReader reader(controlFile);
    if (!reader.IsOpen()) throw CErrorText(ControlFileNotFound(controlFile));
    int index = 0;
    CString line;
    while (!reader.AtEnd()) {
        if (!reader.ReadLine(line)) {
            // A read error (not the end) would otherwise be retried for ever.
            if (reader.Failed())
                throw CErrorText(messages.Text(IDS_CONTROL_FILE_READ_ERROR, controlFile));
            continue;
        }
        ++index;
        int end = line.GetLength();
        while (end > 0 && line.GetAt(end - 1) == '\n') --end;
        int start = 0;
        while (start < end && line.GetAt(start) == '\n') ++start;
        line = line.Mid(start, end - start);

        OrderRecord record;
        if (ParseRecord(line, record, messages) == -1)
            throw CErrorText(messages.Text(IDS_CONTROL_RECORD_UNPARSED));
        process(index, record);
    }
}

CString GetControlDir(const CString& controlFile) {
    CString path = controlFile.Left(kTextBufferSize - 1);
    int slash = path.ReverseFind('/');
    return slash < 0 ? CString() : path.Left(slash);
}

CString ReadImageDir(const CString& controlFile, std::uint16_t language) {
    CLineReader reader(controlFile);
    if (!reader.IsOpen()) throw CErrorText(ControlFileNotFound(controlFile));
    CString line;
    if (!reader.ReadLine(line))
        throw CErrorText(Message(language, IDS_CONTROL_FILE_READ_ERROR, controlFile));
    // Line feeds are not removed here: an empty first line gives its line feed as value.
    int pos = 0;
    CString file = line.Tokenize(kSeparator, pos);
    if (file.IsEmpty()) throw CErrorText(Message(language, IDS_CONTROL_VALUE_EMPTY, "TempFile"));
    int slash = file.ReverseFind('/');
    return slash < 0 ? CString() : file.Left(slash + 1);
}
