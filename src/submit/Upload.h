#pragma once
// The network phase of an order: one POST of the body file to the print service, whose
// answer is the account password.

#include <cstdint>
#include <string>

#include "host/Messages.h"
#include "platform/CString.h"
#include "platform/ErrorText.h"
#include "platform/Internet.h"
#include "submit/TransferStatus.h"

// A failure the print service's answer explains (a refused order, an answer that is no
// password). UseHttpSendReqEx shows no box of its own for it: it reaches the caller's
// handler, whose one box is all the customer sees.
class CServiceAnswerError : public CErrorText {
public:
    using CErrorText::CErrorText;
};

// The object the order is posted to.
inline constexpr const char* kUploadObjectName = "/pvp.php";

// Bounds of the upload's waits, in milliseconds.
struct CUploadTimeouts {
    std::uint32_t connectMs = 30000;
    std::uint32_t sendMs = 30000;
    std::uint32_t receiveMs = 60000;
};

// Where the print service is, from the settings' Host value: "host", "host:port" or
// "http://host[:port]" for plain HTTP, "https://host[:port]" for TLS (the scheme in any case,
// a trailing slash after a host with a scheme dropped).
struct ServiceAddress {
    bool secure = false;
    std::string hostAndPort;  // the value without its scheme: the Host line and the address
};
ServiceAddress ServiceAddressOf(const CString& host);

// One upload: where it goes, what it sends, for whom, and how long each wait may take.
struct UploadRequest {
    CString host;      // the print service as the settings name it (see ServiceAddressOf)
    CString bodyFile;  // the upload body file
    CString email;     // the account's user name in the account address
    CUploadTimeouts timeouts;
    CString orderKey;  // sent as the Idempotency-Key header field; none when empty
};

// Posts the body file to the print service and returns the account address made from the
// answer. `context` is reset and handed to the HTTP layer for the status callback. Raises
// CErrorText on failure (CServiceAnswerError for one the answer explains); the body file
// stays as it is.
CString PostBodyFile(const UploadRequest& upload, RequestContext& context,
                     const CMessages& messages);

// The request on `connect`: head, body in 1460-byte blocks, answer; sets `accountUrl`
// ("https://" when the settings name the service with https, else "http://"). A server
// certificate that does not verify, or another failure of TLS, is a box with OpenSSL's reason.
// The answer is the password only when it can be one (see ServiceAnswer.h); a refused order
// or any other answer raises CServiceAnswerError. False after its own error box for any
// other failure (it also asks the dialog to end).
bool UseHttpSendReqEx(HINTERNET connect, const UploadRequest& upload, RequestContext& context,
                      const CMessages& messages, CString& accountUrl);
