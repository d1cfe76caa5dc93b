#pragma once
// The network phase of an order: one POST of the body file to the print service, whose
// answer is the account password.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "host/Messages.h"
#include "platform/CString.h"
#include "platform/ErrorText.h"
#include "platform/Internet.h"
#include "platform/OutFile.h"
#include "submit/TransferStatus.h"

// A failure the print service's answer explains (a refused order, an answer that is no
// password). It is not one of UseHttpSendReqEx's own failures, so PostBodyFile adds no box
// of its own to it: its one box is all the customer sees.
class CServiceAnswerError : public CErrorText {
public:
    using CErrorText::CErrorText;
};

// The body goes out in blocks of this many bytes.
inline constexpr std::size_t kTransferBlock = 1460;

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

// How an upload that broke off is resumed, when the service offers it: the pauses between
// attempts (growing; the last one repeats, and they start again from the first after an
// attempt that moved the service's offset on), and the stretch without any progress after
// which the upload gives up with the last failure's box.
struct ResumeOptions {
    std::vector<std::chrono::milliseconds> pauses{
        std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
    std::chrono::milliseconds giveUpAfter = std::chrono::minutes(2);
};

// One upload: where it goes, what it sends, for whom, and how long each wait may take.
struct UploadRequest {
    ServiceAddress service;  // the print service (ServiceAddressOf the settings' Host value)
    CString bodyFile;        // the upload body file
    CString email;           // the account's user name in the account address
    InternetTimeouts timeouts;
    CString orderKey;  // sent as the Idempotency-Key header field; none when empty
    ResumeOptions resume;
    // The upload resource of this very body kept from an earlier attempt: the upload starts
    // by resuming there. Empty: it starts with a POST.
    std::string resource;
    // Told of every upload resource the service names for this body, so that it can be kept
    // beside the order key; may be empty.
    std::function<void(const std::string& resource)> keepResource;
};

// Posts the body file to the print service and returns the account address made from the
// answer. `context` counts the body for the status callback; its window stays as it is.
// Every POST announces resumable upload (Upload-Complete: ?1, after the design's lines and
// the order key). When the service named an upload resource and the connection breaks or
// stalls, the upload resumes there by itself (see ResumeOptions); a service that names none
// gets one POST, as before. Raises CErrorText on failure: UseHttpSendReqEx's own box followed
// by 160, or the network's one box, or a CServiceAnswerError. The body file stays as it is.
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

// An upload that sends the body while it is being written. Begin connects and sends the
// head with the body's length; Take sends the bytes the writer hands over as they come, but
// holds back the body's last 1460-byte block; Complete sends it and reads the answer. A
// body that fails on the way is never completed: the request is cut short of its last byte
// when the object goes, and the service stores nothing. Failures are raised as PostBodyFile
// raises them.
class CBodyUpload {
public:
    CBodyUpload(UploadRequest upload, RequestContext& context, CMessages messages);
    ~CBodyUpload();
    CBodyUpload(const CBodyUpload&) = delete;
    CBodyUpload& operator=(const CBodyUpload&) = delete;

    // Connects and sends the head, announcing `length` body bytes. Raises CErrorText.
    void Begin(std::uint64_t length);
    // The body's next `size` bytes, which the open body file `file` holds at their place in
    // the body. After a failure of the network they are counted, not sent, and Complete
    // raises that failure; the writer goes on, so the body file is whole.
    void Take(int file, std::size_t size);
    // Runs `write`, which writes the body into `body` (opened on the request's body file), on
    // a thread of its own, and takes what reaches the file as it comes, from the file: the
    // disk and the network work at once, the writer at most 64 MiB ahead. The calling thread waits
    // in slices with the wait hook, so the window keeps answering. Raises what `write` raised, once
    // it has ended; else a body file that cannot be opened for reading (its own box).
    void TakeWhileWritten(COutFile& body, const std::function<void()>& write);
    // True when exactly the announced length has been taken.
    bool HasWholeBody() const { return m_taken == m_length; }
    // The upload resource the service has named for this body so far; empty: none.
    std::string Resource() const;
    // Sends what was held back, ends the request and returns the account address. When the
    // network failed and the service named an upload resource, the upload resumes there from
    // the body file, which must be whole by then (as PostBodyFile does). Raises CErrorText (a
    // failure of the network kept by Take included).
    CString Complete();
    // Cuts the request short of its end now (as the destructor does): the service stores
    // nothing of it.
    void Abandon();

private:
    // Sends the body's next bytes, counted before they go: from memory, or from the file.
    void Send(const char* block, std::size_t size);
    void SendFrom(int file, std::uint64_t offset, std::size_t size);
    CString CompleteRequest();

    const UploadRequest m_upload;
    RequestContext& m_context;
    const CMessages m_messages;
    HINTERNET m_session = nullptr;
    HINTERNET m_connect = nullptr;
    HINTERNET m_request = nullptr;
    std::uint64_t m_length = 0;
    std::uint64_t m_taken = 0;
    std::array<char, kTransferBlock> m_block{};  // the body's last block, held back
    std::size_t m_used = 0;                      // how much of it has been taken
    std::exception_ptr m_failure;
};
