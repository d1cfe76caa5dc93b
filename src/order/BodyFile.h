#pragma once
// The upload body file (multipart/form-data): its head, the order fields of every record,
// then every picture and the close delimiter. The body is written at the stream's end.

#include <cstdint>
#include <optional>
#include <string>

#include "host/Messages.h"
#include "order/Order.h"
#include "platform/CString.h"
#include "platform/OutFile.h"

// Declared in the request's Content-Type (27 hyphens) ...
inline constexpr const char* kMimeBoundary = "---------------------------7d4128363704e6";
// ... and written in the body as "--" and the boundary (29 hyphens).
inline constexpr const char* kMimeDelimiter = "-----------------------------7d4128363704e6";

// The short name the service expects for the host's four standard print formats (letter
// case ignored); any other text is passed on unchanged.
CString ShortPrintFormat(const CString& format);

// A file name as it may stand inside filename="...": '"', CR and LF are percent-encoded,
// as browsers do, so a name can neither end the header line nor add one.
std::string EncodeFormFileName(const CString& name);

// The images and email parts. Raises CErrorText with its own box (162).
void WriteMimeHeader(COutFile& body, const CString& email, int count, const CMessages& messages);

// Format_NNN and Qty_NNN of every record. Raises CErrorText, naming `bodyFile` where the text
// has room for it.
void WriteOrderFields(COutFile& body, const Order& order, const CString& bodyFile,
                      const CMessages& messages);

// The uploadImage[] part of every record and the close delimiter. The temporary pictures
// stay: they go only after a completed upload. Raises CErrorText.
void WriteImageParts(COutFile& body, const Order& order, const CString& bodyFile,
                     const CMessages& messages);

// The three parts of `order` for `email` into `body`, opened at `bodyFile`, then closed, so
// that bytes the disk did not take are a failure too. Raises CErrorText; a failed body is
// never sent.
void WriteBody(COutFile& body, const CString& bodyFile, const Order& order, const CString& email,
               const CMessages& messages);

// The whole body file: `body` opened at `bodyFile` (created or emptied), then WriteBody.
void WriteBodyFile(COutFile& body, const CString& bodyFile, const Order& order,
                   const CString& email, const CMessages& messages);

// The length in bytes of the body file WriteBody writes for `order` and `email`, from the
// pictures' sizes as they are now; none when a picture is no regular file that can be looked
// at (the writer then says why).
std::optional<std::uint64_t> BodyFileLength(const Order& order, const CString& email);
