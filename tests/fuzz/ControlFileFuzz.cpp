// The control-file reader and ParseRecord on arbitrary bytes. A record that parses has all
// five values, none empty and none holding the separator; a line that does not parse raises
// exactly its own box. Every failure is a CErrorText whose boxes all have a text, never
// anything else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "host/Catalogue.h"
#include "host/Messages.h"
#include "order/ControlFile.h"
#include "order/Order.h"
#include "order/OrderRecord.h"
#include "platform/ErrorText.h"

namespace {

void CheckRecord(const OrderRecord& record) {
    const CString* values[] = {&record.strTempFile, &record.strFormat, &record.strReserved,
                               &record.strImageName};
    for (const CString* value : values) {
        if (value->IsEmpty()) fuzz::Fail("a parsed record has an empty value");
        if (value->Find('|') >= 0) fuzz::Fail("a parsed value holds the separator");
    }
}

void CheckFailure(const CErrorText& error) {
    for (const CBoxText& box : error.Boxes())
        if (box.text.IsEmpty()) fuzz::Fail("a failure with a box without text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::ScratchDir() + "/order.ctl";
    fuzz::WriteInput(path, data, size);
    const CMessages messages(LANG_ENGLISH);

    // The whole input as one line.
    try {
        const CString line(reinterpret_cast<const char*>(data), static_cast<int>(size));
        CheckRecord(ParseRecord(line, messages));
    } catch (const CErrorText& error) {
        CheckFailure(error);
        if (error.Boxes().size() != 1) fuzz::Fail("a line that does not parse must raise one box");
    }

    // The input as a control file.
    try {
        for (const OrderRecord& record : ReadControlFile(path.c_str(), messages).records)
            CheckRecord(record);
    } catch (const CErrorText& error) {
        CheckFailure(error);
    }
    try {
        const CString dir = ReadImageDir(path.c_str(), messages);
        if (!dir.IsEmpty() && dir.GetAt(dir.GetLength() - 1) != '/')
            fuzz::Fail("the picture folder does not end in '/'");
    } catch (const CErrorText& error) {
        CheckFailure(error);
    }
    return 0;
}
