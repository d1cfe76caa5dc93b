// Reading the control file: one line per picture, "file|quantity|format|reserved|name".

#include "order/ControlFile.h"

#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "host/MessageIds.h"
#include "platform/ErrorText.h"
#include "platform/Format.h"
#include "platform/LineReader.h"

namespace {

// The single byte that separates a record's values, both when records are read and when they are
// written.
constexpr const char* kSeparator = "|";
// This text is English and not filled from the catalogue, although message 149 holds the same
// words.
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
        // Digits stop being added once the value passes 2147483648, so any number of digits stays
        // within 64 bits. "-2147483648" still reaches INT32_MIN exactly, and a longer number is
        // clamped.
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

OrderRecord ParseRecord(const CString& line, const CMessages& messages) {
    // Message 133 names the missing value; the fifth one has a message of its own.
    OrderRecord record;
    int pos = 0;
    // Each of the first four values must be non-empty and raises 133 naming it; the quantity is
    // then converted by ToInteger, so text that is not a number gives 0.
    auto next = [&](const char* name) {
        CString value = line.Tokenize(kSeparator, pos);
        if (value.IsEmpty()) throw messages.Error(IDS_CONTROL_VALUE_EMPTY, name);
        return value;
    };
    record.strTempFile = next("TempFile");
    record.nQuantity = ToInteger(next("Quantity"));
    record.strFormat = next("Format");
    record.strReserved = next("Reserved");
    // The picture's name is read directly so that a missing name raises 134 instead of 133.
    record.strImageName = line.Tokenize(kSeparator, pos);
    if (record.strImageName.IsEmpty()) throw messages.Error(IDS_IMAGE_NAME_BLANK);
    return record;
}

Order ReadControlFile(const CString& controlFile, const CMessages& messages) {
    CLineReader reader(controlFile);
    if (!reader.IsOpen()) throw CErrorText(ControlFileNotFound(controlFile));
    Order order;
    CString line;
    while (!reader.AtEnd()) {
        // A false read that is not a failure goes back to the AtEnd test; only a reported failure
        // stops the loop.
        if (!reader.ReadLine(line)) {
            // A read error (not the end) would otherwise be retried for ever.
            if (reader.Failed()) throw messages.Error(IDS_CONTROL_FILE_READ_ERROR, controlFile);
            continue;
        }
        int end = line.GetLength();
        while (end > 0 && line.GetAt(end - 1) == '\n') --end;
        int start = 0;
        while (start < end && line.GetAt(start) == '\n') ++start;
        try {
            order.records.push_back(ParseRecord(line.Mid(start, end - start), messages));
        } catch (CErrorText& e) {
            // The parser's own box stays first and 153 is added after it; no partial order is
            // returned.
            throw e.Then(messages.Box(IDS_CONTROL_RECORD_UNPARSED));
        }
    }
    return order;
}

std::string CheckControlValue(std::string_view what, const CString& value) {
    const std::string_view text = value.str();
    // An empty value is refused because reading the line back would move the values after it up by
    // one place.
    if (text.empty())
        return std::string(what) + " is empty; the control file cannot hold an empty value";
    if (text.find(kSeparator[0]) != std::string_view::npos)
        return std::string(what) +
               " holds '|', which separates the control file's values: " + std::string(text);
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return std::string(what) + " holds a line break, which ends a control-file record";
    return {};
}

// Each text value is checked first; the quantity is an integer and cannot hold a separator or a
// line break.
bool FormatRecord(const OrderRecord& record, CString& line, std::string& error) {
    const std::pair<const char*, const CString*> values[] = {
        {"the temporary file's path", &record.strTempFile},
        {"the print format", &record.strFormat},
        {"the reserved value", &record.strReserved},
        {"the picture's name", &record.strImageName},
    };
    for (const auto& [what, value] : values) {
        error = CheckControlValue(what, *value);
        if (!error.empty()) return false;
    }
    // ParseRecord reads this line back into the same five values.
    line = CString(record.strTempFile.str() + kSeparator + std::to_string(record.nQuantity) +
                   kSeparator + record.strFormat.str() + kSeparator + record.strReserved.str() +
                   kSeparator + record.strImageName.str());
    return true;
}

CString GetControlDir(const CString& controlFile) {
    // The path is cut to kTextBufferSize - 1 characters before the last '/' is searched.
    // "/a/b/c.txt" gives "/a/b"; "c.txt" and "/c.txt" both give an empty folder.
    CString path = controlFile.Left(kTextBufferSize - 1);
    int slash = path.ReverseFind('/');
    return slash < 0 ? CString() : path.Left(slash);
}

CString ReadImageDir(const CString& controlFile, const CMessages& messages) {
    CLineReader reader(controlFile);
    if (!reader.IsOpen()) throw CErrorText(ControlFileNotFound(controlFile));
    CString line;
    if (!reader.ReadLine(line)) throw messages.Error(IDS_CONTROL_FILE_READ_ERROR, controlFile);
    // Line feeds are not removed here: an empty first line gives its line feed as value.
    int pos = 0;
    // Only the first record is read. "/tmp/x/p1.jpg|2|4x6|r|n" gives "/tmp/x/", and a path with no
    // '/' gives an empty folder.
    CString file = line.Tokenize(kSeparator, pos);
    if (file.IsEmpty()) throw messages.Error(IDS_CONTROL_VALUE_EMPTY, "TempFile");
    int slash = file.ReverseFind('/');
    return slash < 0 ? CString() : file.Left(slash + 1);
}
