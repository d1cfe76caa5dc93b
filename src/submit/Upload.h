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
// password). It is not one of UseHttpSendReqEx's own failures, so PostBodyFile adds no box
// of its own to it: its one box is all the customer sees.
class CServiceAnswerError : public CErrorText {
public:
    using CErrorText::CErrorText;
};

// The object the order is posted to.
inline constexpr const char* kUploadObjectName = "/pvp.php";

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
    ServiceAddress service;  // the print service (ServiceAddressOf the settings' Host value)
    CString bodyFile;        // the upload body file
    CString email;           // the account's user name in the account address
    InternetTimeouts timeouts;
    CString orderKey;  // sent as the Idempotency-Key header field; none when empty
};

// Posts the body file to the print service and returns the account address made from the
// answer. `context` counts the body for the status callback; its window stays as it is.
// Raises CErrorText on failure: UseHttpSendReqEx's own box followed by 160, or the network's
// one box, or a CServiceAnswerError. The body file stays as it is.
CString PostBodyFile(const UploadRequest& upload, RequestContext& context,
                     const CMessages& messages);

// The request on `connect`: head, body in 1460-byte blocks, answer; returns the account
// address ("https://" when the settings name the service with https, else "http://"). A server
// certificate that does not verify, or another failure of TLS, raises a box with OpenSSL's
// reason. The answer is the password only when it can be one (see ServiceAnswer.h); a refused
// order or any other answer raises CServiceAnswerError. Any other failure raises the
// operation's own box.
CString UseHttpSendReqEx(HINTERNET connect, const UploadRequest& upload, RequestContext& context,
                         const CMessages& messages);
