// The network phase of an order: one POST of the body file to the print service, whose
// answer is the account password.

#include "submit/Upload.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/MessageIds.h"
#include "order/BodyFile.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/WaitHook.h"
#include "submit/ServiceAnswer.h"
#include "submit/UploadResource.h"

namespace {

constexpr const char* kAgent = "Pictorvale";
constexpr const char* kErrorFormat = "Error: %s\n\n LastError: %lu ";
// The most of a refused order's answer that is read for its reason.
constexpr uint32_t kRefusalRead = 4096;
// The body file is read in pieces of this many 1460-byte blocks (about 256 KB).
constexpr std::size_t kBodyReadBlocks = 180;
// A body sent while it is written is taken from its file in pieces of this size, with the wait
// hook between them.
constexpr std::uint64_t kReadPiece = 256 * 1024;
// A body sent while it is written goes to the HTTP layer in writes of this size (the rest of
// a piece when it is less than two), so the bar moves as often as the socket's writes go.
constexpr std::uint64_t kSendSlice = 64 * 1024;

// GetLastError in the form the texts show: a positive code as the HRESULT of a system
// error (0x8007xxxx), anything else as it is.
unsigned long ConvertedLastError() {
    uint32_t code = GetLastError();
    if (static_cast<int32_t>(code) > 0) return (code & 0xFFFFu) | 0x80070000u;
    return code;
}

unsigned long LastErrorCode() {
    return GetLastError();
}

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ @, so the address carries the
// values exactly, whatever they hold. The digits are uppercase, as URIs write them.
std::string EncodeQueryValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '@';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// OpenSSL's reason for the last failed send, or the error number when there is none.
std::string LastResponseText() {
    uint32_t error = 0;
    std::string text(256, '\0');
    auto length = static_cast<uint32_t>(text.size());
    if (!InternetGetLastResponseInfoA(&error, text.data(), &length) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        text.resize(length);
        InternetGetLastResponseInfoA(&error, text.data(), &length);
    }
    text.resize(std::min<std::size_t>(length, text.size()));
    return text.empty() ? "error " + std::to_string(error) : text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

void AddHeader(HINTERNET request, const std::string& line) {
    HttpAddRequestHeadersA(request, line.c_str(), static_cast<uint32_t>(line.size()),
                           HTTP_ADDREQ_FLAG_ADD);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Closes the session (and with it its connection) when a failure leaves it open.
struct SessionGuard {
    HINTERNET session;
    ~SessionGuard() {
        if (session) InternetCloseHandle(session);
    }
};

// The failure of a catalogue text with the answer's status and, for texts that show one, a
// line of the answer; the buffer fits the whole line, which may be longer than the usual 259
// bytes.
CServiceAnswerError AnswerError(const CMessages& messages, std::uint16_t id, uint32_t status,
                                const std::string& line) {
    const CString format = messages.Text(id);
    return CServiceAnswerError(
        CBoxText{FormatBounded(format.GetLength() + static_cast<int>(line.size()) + 16, format,
                               static_cast<unsigned>(status), line.c_str()),
                 MB_ICONERROR, id});
}

// The value of the answer's field `name`; none without it.
std::optional<std::string> AnswerField(HINTERNET request, const std::string& name) {
    std::string value(std::max<std::size_t>(256, name.size() + 1), '\0');
    for (;;) {
        std::memcpy(value.data(), name.c_str(), name.size() + 1);
        auto length = static_cast<uint32_t>(value.size());
        if (HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, value.data(), &length, nullptr)) {
            value.resize(length);
            return value;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length <= value.size())
            return std::nullopt;
        value.resize(length);
    }
}

// The answer's status code; raises the HttpEndRequest box (136) when it cannot be had.
uint32_t AnswerStatus(HINTERNET request, const CMessages& messages) {
    uint32_t status = 0;
    uint32_t length = sizeof status;
    if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                        nullptr))
        throw messages.Error(IDS_END_REQUEST_FAILED, LastErrorCode());
    return status;
}

// The password the answer's head and body carry, after HttpEndRequestA. A refused order
// (a status other than 2xx) and an answer that cannot be a password raise
// CServiceAnswerError; the network's failures raise CErrorText.
std::string PasswordOfAnswer(HINTERNET request, const CMessages& messages) {
    const uint32_t status = AnswerStatus(request, messages);
    if (status < 200 || status > 299) {
        // The reason is a courtesy: a body that cannot be read leaves the status alone.
        std::string body(kRefusalRead, '\0');
        uint32_t read = 0;
        const bool haveBody = InternetReadFile(request, body.data(), kRefusalRead, &read);
        body.resize(haveBody ? read : 0);
        const std::string reason = RefusalReason(body, AnswerField(request, "Content-Type"));
        if (reason.empty()) throw AnswerError(messages, IDS_ORDER_REFUSED_NO_REASON, status, "");
        throw AnswerError(messages, IDS_ORDER_REFUSED, status, reason);
    }

    // One byte more than a password may have tells a longer answer; no more is read, so a
    // huge or endlessly compressed answer costs nothing.
    char answer[kPasswordMaxBytes + 1];
    uint32_t read = 0;
    if (!InternetReadFile(request, answer, sizeof answer, &read))
        throw CErrorText(FormatText(kErrorFormat, "InternetReadFile failed", ConvertedLastError()));
    const std::string_view text(answer, read);
    PasswordAnswer checked = CheckPasswordAnswer(text);
    if (checked.verdict == AnswerVerdict::Empty)
        throw AnswerError(messages, IDS_ANSWER_WITHOUT_PASSWORD, status, "");
    if (checked.verdict != AnswerVerdict::Password)
        throw AnswerError(messages, IDS_ANSWER_NOT_PASSWORD, status,
                          ShownFirstLine(text.substr(0, text.find('\0'))));
    return std::move(checked.password);
}

// An answer that came before the whole body was sent: a refusal raises CServiceAnswerError
// as after a whole body. Any other answer returns: the order did not get through, and the
// failed write says so.
void RefuseEarlyAnswer(HINTERNET request, const CMessages& messages) {
    uint32_t status = 0;
    uint32_t length = sizeof status;
    if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                        nullptr) ||
        (status >= 200 && status <= 299))
        return;
    PasswordOfAnswer(request, messages);
}

// The session of an upload, with the status callback and the time-outs. Raises CErrorText.
// `fresh`: the session starts the body from its first byte, so the counts start again; a
// session that resumes leaves them as they are, and the bar where the service's offset put
// it.
HINTERNET OpenUploadSession(const UploadRequest& upload, RequestContext& context,
                            const CMessages& messages, bool fresh = true) {
    HINTERNET session = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (!session)
        throw messages.Error(IDS_ERROR_LAST_ERROR, "InternetOpen Failed", ConvertedLastError());
    SessionGuard guard{session};
    InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &upload.timeouts.connectMs,
                       sizeof(uint32_t));
    InternetSetOptionA(session, INTERNET_OPTION_SEND_TIMEOUT, &upload.timeouts.sendMs,
                       sizeof(uint32_t));
    InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &upload.timeouts.receiveMs,
                       sizeof(uint32_t));

    if (fresh) {
        context.ullBytesSent = 0;
        context.ullBytesTotal = 0;
        context.strUploadLocation.clear();
    }

    if (InternetSetStatusCallback(session, TransferStatusCallback) ==
        INTERNET_INVALID_STATUS_CALLBACK)
        throw CErrorText(
            FormatText(kErrorFormat, "InternetSetStatusCallback failed", ConvertedLastError()));
    guard.session = nullptr;
    return session;
}

HINTERNET ConnectToService(HINTERNET session, const UploadRequest& upload,
                           RequestContext& context) {
    const ServiceAddress& address = upload.service;
    HINTERNET connect = InternetConnectA(
        session, address.hostAndPort.c_str(),
        address.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_INVALID_PORT_NUMBER, nullptr,
        nullptr, INTERNET_SERVICE_HTTP, 0, reinterpret_cast<uintptr_t>(&context));
    if (!connect)
        throw CErrorText(FormatText(kErrorFormat, "InternetConnect Failed", ConvertedLastError()));
    return connect;
}

// Closes the connection and then the session, each failure with its own text.
void CloseUpload(HINTERNET session, HINTERNET connect) {
    SessionGuard guard{session};
    if (!InternetCloseHandle(connect))
        throw CErrorText(
            FormatText(kErrorFormat, "Failed to close Connect handle", ConvertedLastError()));
    guard.session = nullptr;
    if (!InternetCloseHandle(session))
        throw CErrorText(
            FormatText(kErrorFormat, "Failed to close Session handle", ConvertedLastError()));
}

// A failure of the request is its own box, and the upload adds its general one (160); the
// service's own answer is one box alone.
[[noreturn]] void RaiseRequestFailure(const CMessages& messages) {
    try {
        throw;
    } catch (const CServiceAnswerError&) {
        throw;
    } catch (CErrorText& e) {
        throw e.Then(messages.Box(IDS_USE_HTTP_SEND_REQ_EX_FAILED, LastErrorCode()));
    }
}

// The POST of the order with the design's six header lines. Raises CErrorText.
HINTERNET OpenOrderRequest(HINTERNET connect, const UploadRequest& upload, RequestContext& context,
                           const CMessages& messages) {
    const ServiceAddress& address = upload.service;
    HINTERNET request =
        HttpOpenRequestA(connect, "POST", kUploadObjectName, nullptr, nullptr, nullptr,
                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                             (address.secure ? INTERNET_FLAG_SECURE : 0u),
                         reinterpret_cast<uintptr_t>(&context));
    if (!request) throw messages.Error(IDS_OPEN_REQUEST_FAILED, LastErrorCode());

    AddHeader(request,
              "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
              "application/vnd.ms-powerpoint, application/vnd.ms-excel, application/msword, "
              "application/x-shockwave-flash, */*");
    AddHeader(request, "Accept-Language: en-us");
    AddHeader(request, std::string("Content-Type: multipart/form-data; boundary=") + kMimeBoundary);
    AddHeader(request, "Accept-Encoding: gzip, deflate");
    AddHeader(request,
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR "
              "1.0.3705; .NET CLR 1.1.4322; Tablet PC 1.7)");
    AddHeader(request, "Host: " + address.hostAndPort);
    return request;
}

void SendHead(HINTERNET request, std::uint64_t length, RequestContext& context,
              const CMessages& messages);

// The last two design lines with the body's `length`, the order key, the announcement of
// resumable upload, and the head on the wire. Raises CErrorText.
void SendOrderHead(HINTERNET request, const UploadRequest& upload, std::uint64_t length,
                   RequestContext& context, const CMessages& messages) {
    context.ullBytesTotal = length;
    AddHeader(request, "Content-Length: " + std::to_string(length));
    AddHeader(request, "Connection: Keep-Alive");
    // The order key comes after the design's eight lines, which keep their bytes and
    // order; a service that does not know the field ignores it. Its value is a
    // Structured Fields string (draft-ietf-httpapi-idempotency-key-header-07).
    if (!upload.orderKey.IsEmpty())
        AddHeader(request, "Idempotency-Key: \"" + upload.orderKey.str() + "\"");
    // Resumable upload, as the HTTP working group's draft announces it: a service without it
    // ignores the field; one with it names an upload resource in a 104 interim answer.
    AddHeader(request, "Upload-Complete: ?1");
    SendHead(request, length, context, messages);
}

// Sends the request's head, announcing `length` body bytes. Raises CErrorText.
void SendHead(HINTERNET request, std::uint64_t length, RequestContext& context,
              const CMessages& messages) {
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = 40;
    buffers.dwBufferTotal = length;
    if (!HttpSendRequestExA(request, &buffers, nullptr, 0, reinterpret_cast<uintptr_t>(&context))) {
        const uint32_t error = GetLastError();
        if (IsCertificateError(error))
            throw messages.Error(IDS_CERTIFICATE_NOT_VERIFIED, LastResponseText().c_str());
        if (error == ERROR_INTERNET_SECURITY_CHANNEL_ERROR)
            throw messages.Error(IDS_SECURE_CONNECTION_FAILED, LastResponseText().c_str());
        throw messages.Error(IDS_SEND_REQUEST_FAILED, LastErrorCode());
    }
}

// After a failed write of the body: a refusal the service sent before it took the whole body
// raises CServiceAnswerError; any other failure 142.
[[noreturn]] void RaiseBodyWriteFailure(HINTERNET request, const CMessages& messages) {
    // The service may have refused the order before it took the whole body; its answer,
    // when there is one, tells the customer why.
    const uint32_t writeError = GetLastError();
    if (HttpEndRequestA(request, nullptr, 0, 0)) RefuseEarlyAnswer(request, messages);
    SetLastError(writeError);
    throw messages.Error(IDS_INTERNET_WRITE_FAILED, LastErrorCode());
}

// One block of the body, from memory. Failures as RaiseBodyWriteFailure raises them.
void SendBodyBlock(HINTERNET request, const char* block, std::size_t count,
                   const CMessages& messages) {
    uint32_t written = 0;
    if (!InternetWriteFile(request, block, static_cast<uint32_t>(count), &written))
        RaiseBodyWriteFailure(request, messages);
}

// `count` bytes of the body from the body file `fd`, at `offset`. Failures as
// RaiseBodyWriteFailure raises them.
void SendBodyFrom(HINTERNET request, int fd, std::uint64_t offset, std::size_t count,
                  const CMessages& messages) {
    uint32_t written = 0;
    if (!InternetWriteFileFrom(request, fd, offset, static_cast<uint32_t>(count), &written))
        RaiseBodyWriteFailure(request, messages);
}

// The account page of the order's customer, opened with the service's `password`.
CString AccountAddress(const UploadRequest& upload, const std::string& password) {
    const ServiceAddress& address = upload.service;
    return CString((address.secure ? "https://" : "http://") + address.hostAndPort +
                   "/glimmerprints.php?username=" + EncodeQueryValue(upload.email.str()) +
                   "&password=" + EncodeQueryValue(password));
}

// Ends the request and returns the account address the answer makes. Raises CErrorText.
CString FinishOrderRequest(HINTERNET request, const UploadRequest& upload,
                           const CMessages& messages) {
    if (!HttpEndRequestA(request, nullptr, 0, 0))
        throw messages.Error(IDS_END_REQUEST_FAILED, LastErrorCode());
    return AccountAddress(upload, PasswordOfAnswer(request, messages));
}

// ---- Resuming an upload that broke off ----

CString PostOnce(const UploadRequest& upload, RequestContext& context, const CMessages& messages);

// The body goes to an upload resource in pieces of this size.
constexpr std::size_t kAppendBlock = 64 * 1024;
// Offset conflicts in a row that are retried at once; past them the pauses apply.
constexpr int kConflictsWithoutPause = 3;

// The upload resource the current request's 104 named on this service; empty: none.
std::string ResourceNamed(const UploadRequest& upload, const RequestContext& context) {
    if (context.strUploadLocation.empty()) return {};
    return UploadResourceOf(context.strUploadLocation, upload.service).value_or(std::string());
}

// The resource is no more (expired, cancelled, unknown to this service): the body starts
// again with a POST, which the order key makes one order with any earlier one.
struct CResourceGone {};
// The service holds another offset than the append said (409).
struct COffsetConflict {
    std::uint64_t offset;
};

// An answer that may pass (the service busy or briefly failing): a failure of this attempt,
// shown as a refusal should it be the last.
bool IsPassingRefusal(uint32_t status) {
    return status == 408 || status == 429 || status >= 500;
}

// What an answer of the resume road says apart from success: a resource that is gone, an
// offset conflict, a refusal that may pass; any other refusal of an append is the service's
// last word on the order. `offsetQuery`: the answer to HEAD, where any other refusal means
// that the service has no offset to give.
[[noreturn]] void RaiseResumeAnswer(HINTERNET request, uint32_t status, const CMessages& messages,
                                    bool offsetQuery = false) {
    if (status == 409) {
        if (const auto field = AnswerField(request, "Upload-Offset"))
            if (const auto offset = SfOffsetOf(*field)) throw COffsetConflict{*offset};
        throw CResourceGone{};
    }
    if (IsPassingRefusal(status))
        throw CErrorText(AnswerError(messages, IDS_ORDER_REFUSED_NO_REASON, status, ""));
    if (status == 404 || status == 410 || (offsetQuery && status >= 400 && status < 500))
        throw CResourceGone{};
    PasswordOfAnswer(request, messages);
    throw CErrorText(AnswerError(messages, IDS_ANSWER_WITHOUT_PASSWORD, status, ""));
}

// A request of the resume road on `resource`: its head with `lines` and `length` body bytes
// announced. Raises CErrorText.
HINTERNET SendResumeHead(HINTERNET connect, const char* verb, const std::string& resource,
                         const std::vector<std::string>& lines, std::uint64_t length,
                         const UploadRequest& upload, RequestContext& context,
                         const CMessages& messages) {
    HINTERNET request = HttpOpenRequestA(connect, verb, resource.c_str(), nullptr, nullptr, nullptr,
                                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                             (upload.service.secure ? INTERNET_FLAG_SECURE : 0u),
                                         reinterpret_cast<uintptr_t>(&context));
    if (!request) throw messages.Error(IDS_OPEN_REQUEST_FAILED, LastErrorCode());
    AddHeader(request, "Host: " + upload.service.hostAndPort);
    for (const std::string& line : lines) AddHeader(request, line);
    SendHead(request, length, context, messages);
    return request;
}

struct CResourceState {
    std::uint64_t offset = 0;
    bool complete = false;
};

// Asks the resource what the service holds (HEAD). Raises CResourceGone or CErrorText.
CResourceState QueryResource(HINTERNET connect, const std::string& resource,
                             const UploadRequest& upload, RequestContext& context,
                             const CMessages& messages) {
    HINTERNET request = SendResumeHead(connect, "HEAD", resource, {}, 0, upload, context, messages);
    if (!HttpEndRequestA(request, nullptr, 0, 0))
        throw messages.Error(IDS_END_REQUEST_FAILED, LastErrorCode());
    const uint32_t status = AnswerStatus(request, messages);
    if (status < 200 || status > 299) RaiseResumeAnswer(request, status, messages, true);
    const auto offset = AnswerField(request, "Upload-Offset");
    const std::optional<std::uint64_t> held = offset ? SfOffsetOf(*offset) : std::nullopt;
    if (!held) throw CResourceGone{};
    const auto complete = AnswerField(request, "Upload-Complete");
    return {*held, complete && SfBooleanOf(*complete).value_or(false)};
}

// Appends the body file from `offset` to its end (PATCH) and returns the account address of
// the answer. Raises CResourceGone, COffsetConflict, CServiceAnswerError or CErrorText.
CString AppendBody(HINTERNET connect, const std::string& resource, std::uint64_t offset,
                   std::uint64_t length, const UploadRequest& upload, RequestContext& context,
                   const CMessages& messages) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(upload.bodyFile, "rb"));
    if (!file || ::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
        SetLastError(LastErrorFromErrno(errno));
        throw messages.Error(IDS_LOCAL_FILE_OPEN_FAILED, upload.bodyFile);
    }
    const std::vector<std::string> lines = {
        "Content-Type: application/partial-upload",
        "Upload-Offset: " + std::to_string(offset),
        "Upload-Complete: ?1",
        "Content-Length: " + std::to_string(length - offset),
    };
    HINTERNET request = SendResumeHead(connect, "PATCH", resource, lines, length - offset, upload,
                                       context, messages);
    context.ullBytesTotal = length;
    context.ullBytesSent = offset;
    std::vector<char> block(kAppendBlock);
    while (context.ullBytesSent < length) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(block.size(), length - context.ullBytesSent));
        if (std::fread(block.data(), 1, want, file.get()) != want) {
            SetLastError(LastErrorFromErrno(std::ferror(file.get()) ? errno : EIO));
            throw messages.Error(IDS_READFILE_FAILED, LastErrorCode());
        }
        context.ullBytesSent += want;
        uint32_t written = 0;
        if (InternetWriteFile(request, block.data(), static_cast<uint32_t>(want), &written))
            continue;
        // The service may have answered before it took the rest (a conflict, say).
        const uint32_t writeError = GetLastError();
        if (HttpEndRequestA(request, nullptr, 0, 0)) {
            const uint32_t status = AnswerStatus(request, messages);
            if (status < 200 || status > 299) RaiseResumeAnswer(request, status, messages);
        }
        SetLastError(writeError);
        throw messages.Error(IDS_INTERNET_WRITE_FAILED, LastErrorCode());
    }
    file.reset();
    if (!HttpEndRequestA(request, nullptr, 0, 0))
        throw messages.Error(IDS_END_REQUEST_FAILED, LastErrorCode());
    const uint32_t status = AnswerStatus(request, messages);
    if (status < 200 || status > 299) RaiseResumeAnswer(request, status, messages);
    const std::string password = PasswordOfAnswer(request, messages);
    return AccountAddress(upload, password);
}

// Runs `use` with a connection of its own to the service; its failures come as PostBodyFile
// raises them.
template <class Use>
auto WithConnection(const UploadRequest& upload, RequestContext& context, const CMessages& messages,
                    Use&& use) {
    HINTERNET session = OpenUploadSession(upload, context, messages, false);
    SessionGuard guard{session};
    HINTERNET connect = ConnectToService(session, upload, context);
    try {
        auto result = use(connect);
        guard.session = nullptr;
        CloseUpload(session, connect);
        return result;
    } catch (const CResourceGone&) {
        throw;
    } catch (const COffsetConflict&) {
        throw;
    } catch (...) {
        RaiseRequestFailure(messages);
    }
}

// Waits `pause` in slices, with the wait hook between them, so the window keeps answering.
void PauseWithHook(std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
        RunWaitHook();
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            left, std::chrono::milliseconds(kWaitSliceMs)));
    }
}

// Brings the whole body file to the service at `resource`, or with a new POST when the
// resource is gone: with growing pauses between attempts, for as long as attempts move the
// service's offset on, giving up after upload.resume.giveUpAfter without progress with the
// last failure. `failure`: the failure that broke the upload off (none: the upload starts
// here, from a resource kept from before).
CString ResumeBody(const UploadRequest& upload, std::string resource, RequestContext& context,
                   const CMessages& messages, std::optional<CErrorText> failure) {
    std::error_code sizeError;
    const std::uint64_t length = std::filesystem::file_size(upload.bodyFile.str(), sizeError);
    if (sizeError) {
        SetLastError(LastErrorFromErrno(sizeError.value()));
        throw messages.Error(IDS_LOCAL_FILE_OPEN_FAILED, upload.bodyFile);
    }
    const ResumeOptions& resume = upload.resume;
    const auto keep = [&upload](const std::string& named) {
        if (upload.keepResource) upload.keepResource(named);
    };
    keep(resource);
    auto lastProgress = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> held;  // the most the service has said it holds, of any resource
    std::optional<std::uint64_t> appendAt;  // the offset of a conflict's answer, to append at
    std::size_t pauseIndex = 0;
    int conflicts = 0;
    bool pauseFirst = failure.has_value();
    const auto progressed = [&](std::uint64_t offset) {
        if (held && offset <= *held) return;
        if (held) pauseIndex = 0;
        held = offset;
        lastProgress = std::chrono::steady_clock::now();
    };
    const auto startAgain = [&] {
        resource.clear();
        keep(resource);
        appendAt.reset();
        pauseFirst = false;
    };
    for (;;) {
        if (pauseFirst) {
            if (std::chrono::steady_clock::now() - lastProgress >= resume.giveUpAfter)
                throw *failure;
            if (!resume.pauses.empty()) {
                PauseWithHook(resume.pauses[std::min(pauseIndex, resume.pauses.size() - 1)]);
                ++pauseIndex;
            }
        }
        pauseFirst = true;
        try {
            if (resource.empty()) {
                try {
                    return PostOnce(upload, context, messages);
                } catch (const CServiceAnswerError&) {
                    throw;
                } catch (const CErrorText&) {
                    // A new resource is no progress: only a service holding more of the body
                    // than before is, whichever resource holds it.
                    resource = ResourceNamed(upload, context);
                    if (!resource.empty()) keep(resource);
                    throw;
                }
            }
            if (!appendAt) {
                const CResourceState state =
                    WithConnection(upload, context, messages, [&](HINTERNET connect) {
                        return QueryResource(connect, resource, upload, context, messages);
                    });
                if (state.offset > length || (state.complete && state.offset != length))
                    throw CResourceGone{};
                progressed(state.offset);
                // The bar shows what the service holds.
                context.ullBytesTotal = length;
                context.ullBytesSent = state.offset;
                appendAt = state.offset;
            }
            const std::uint64_t from = *std::exchange(appendAt, std::nullopt);
            return WithConnection(upload, context, messages, [&](HINTERNET connect) {
                return AppendBody(connect, resource, from, length, upload, context, messages);
            });
        } catch (const CServiceAnswerError&) {
            throw;
        } catch (const CResourceGone&) {
            startAgain();
        } catch (const COffsetConflict& conflict) {
            if (conflict.offset > length) {
                startAgain();
                continue;
            }
            progressed(conflict.offset);
            appendAt = conflict.offset;
            pauseFirst = ++conflicts > kConflictsWithoutPause;
            if (!failure)
                failure = CErrorText(AnswerError(messages, IDS_ORDER_REFUSED_NO_REASON, 409, ""));
        } catch (const CErrorText& e) {
            failure = e;
        }
    }
}

}  // namespace

ServiceAddress ServiceAddressOf(const CString& host) {
    ServiceAddress address;
    std::string value = host.str();
    std::size_t schemeLength = 0;
    if (StartsWithNoCase(value, "https://")) {
        address.secure = true;
        schemeLength = 8;
    } else if (StartsWithNoCase(value, "http://")) {
        schemeLength = 7;
    }
    if (schemeLength != 0) {
        value.erase(0, schemeLength);
        if (!value.empty() && value.back() == '/') value.pop_back();
    }
    address.hostAndPort = std::move(value);
    return address;
}

CString PostBodyFile(const UploadRequest& upload, RequestContext& context,
                     const CMessages& messages) {
    if (!upload.resource.empty())
        return ResumeBody(upload, upload.resource, context, messages, std::nullopt);
    try {
        return PostOnce(upload, context, messages);
    } catch (const CServiceAnswerError&) {
        throw;
    } catch (const CErrorText& e) {
        const std::string resource = ResourceNamed(upload, context);
        if (resource.empty()) throw;
        return ResumeBody(upload, resource, context, messages, e);
    }
}

namespace {

CString PostOnce(const UploadRequest& upload, RequestContext& context, const CMessages& messages) {
    HINTERNET session = OpenUploadSession(upload, context, messages);
    SessionGuard guard{session};
    HINTERNET connect = ConnectToService(session, upload, context);
    CString accountUrl;
    try {
        accountUrl = UseHttpSendReqEx(connect, upload, context, messages);
    } catch (...) {
        RaiseRequestFailure(messages);
    }
    guard.session = nullptr;
    CloseUpload(session, connect);
    return accountUrl;
}

}  // namespace

CString UseHttpSendReqEx(HINTERNET connect, const UploadRequest& upload, RequestContext& context,
                         const CMessages& messages) {
    HINTERNET request = OpenOrderRequest(connect, upload, context, messages);

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(upload.bodyFile, "rb"));
    if (!file) {
        SetLastError(LastErrorFromErrno(errno));
        throw messages.Error(IDS_LOCAL_FILE_OPEN_FAILED, upload.bodyFile);
    }
    // Read unbuffered in pieces of whole blocks, straight into our buffer: each block goes
    // from where it was read, with no copy between the disk's bytes and the network's.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::fseek(file.get(), 0, SEEK_END);
    const long long size = ::ftello(file.get());
    std::fseek(file.get(), 0, SEEK_SET);
    if (size < 0) {
        SetLastError(LastErrorFromErrno(errno));
        throw messages.Error(IDS_READFILE_FAILED, LastErrorCode());
    }
    SendOrderHead(request, upload, static_cast<std::uint64_t>(size), context, messages);

    constexpr std::size_t kPiece = kBodyReadBlocks * kTransferBlock;
    const auto piece = std::make_unique<char[]>(kPiece);
    std::uint64_t total = 0;
    std::size_t count;
    do {
        const std::size_t got = std::fread(piece.get(), 1, kPiece, file.get());
        if (got < kPiece && std::ferror(file.get())) {
            SetLastError(LastErrorFromErrno(errno));
            throw messages.Error(IDS_READFILE_FAILED, LastErrorCode());
        }
        // Full blocks while they last; at the end a shorter one, empty when the body ends
        // on a block's edge.
        std::size_t at = 0;
        do {
            count = std::min(kTransferBlock, got - at);
            // Counted before the write, so the reports during the write include this block.
            total += count;
            context.ullBytesSent = total;
            SendBodyBlock(request, piece.get() + at, count, messages);
            at += count;
        } while (count == kTransferBlock && at < got);
    } while (count == kTransferBlock);
    file.reset();
    return FinishOrderRequest(request, upload, messages);
}

CBodyUpload::CBodyUpload(UploadRequest upload, RequestContext& context, CMessages messages)
    : m_upload(std::move(upload)), m_context(context), m_messages(messages) {}

CBodyUpload::~CBodyUpload() {
    Abandon();
}

void CBodyUpload::Abandon() {
    // A request not completed goes with its session: the connection closes short of the
    // body's end, and the service stores nothing of it.
    if (m_session) InternetCloseHandle(std::exchange(m_session, nullptr));
    m_connect = m_request = nullptr;
}

void CBodyUpload::Begin(std::uint64_t length) {
    m_length = length;
    m_session = OpenUploadSession(m_upload, m_context, m_messages);
    m_connect = ConnectToService(m_session, m_upload, m_context);
    try {
        m_request = OpenOrderRequest(m_connect, m_upload, m_context, m_messages);
        SendOrderHead(m_request, m_upload, length, m_context, m_messages);
    } catch (...) {
        RaiseRequestFailure(m_messages);
    }
}

void CBodyUpload::Take(int file, std::size_t size) {
    std::uint64_t at = std::exchange(m_taken, m_taken + size);
    if (!m_request || m_failure) return;
    // The body's last block waits for Complete; bytes past the announced length never go
    // (Complete refuses such a body). Everything before it goes from the file as it comes.
    const std::uint64_t tail = m_length - std::min<std::uint64_t>(m_length, m_block.size());
    while (at < tail && size > 0) {
        const std::uint64_t rest = std::min<std::uint64_t>(size, tail - at);
        const std::size_t n = static_cast<std::size_t>(rest < 2 * kSendSlice ? rest : kSendSlice);
        SendFrom(file, at, n);
        if (m_failure) return;
        size -= n;
        at += n;
    }
    if (size == 0 || at >= m_length) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_length - at));
    char* into = m_block.data() + (at - tail);
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = ::pread(file, into + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            SetLastError(r == 0 ? ERROR_HANDLE_EOF : LastErrorFromErrno(errno));
            m_failure =
                std::make_exception_ptr(m_messages.Error(IDS_READFILE_FAILED, LastErrorCode()));
            return;
        }
        got += static_cast<std::size_t>(r);
    }
    m_used = static_cast<std::size_t>(at - tail) + n;
}

namespace {

// How much of the body file its writer has written and how much of it has been taken: the
// writer tells the first and the sender waits for it, the sender tells the second. The writer
// stays at most kLead bytes ahead; held there, it goes on once the sender is within half of
// that, so that both wake each other seldom. The body's pages in memory then grow with the
// sending, not all at once.
class CWrittenMark {
public:
    static constexpr std::uint64_t kLead = 64 * 1024 * 1024;

    void Advance(std::uint64_t inFile) {
        std::unique_lock lock(m_mutex);
        m_inFile = inFile;
        m_changed.notify_all();
        if (m_inFile - m_taken <= kLead) return;
        m_writerHeld = true;
        m_room.wait(lock, [this] { return m_released || m_inFile - m_taken <= kLead / 2; });
        m_writerHeld = false;
    }
    void End() {
        const std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    void Taken(std::uint64_t taken) {
        const std::lock_guard lock(m_mutex);
        m_taken = taken;
        if (m_writerHeld && m_inFile - m_taken <= kLead / 2) m_room.notify_all();
    }
    // The sender takes no more: the writer is held no longer.
    void Release() {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_room.notify_all();
    }
    // Waits up to `wait` for the file to hold more than `read` bytes or for the writer's end;
    // returns what the file holds and whether the writer had ended by then.
    std::uint64_t Wait(std::uint64_t read, std::chrono::milliseconds wait, bool& ended) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, wait, [&] { return m_inFile > read || m_ended; });
        ended = m_ended;
        return m_inFile;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;  // the writer's news, for the sender
    std::condition_variable m_room;     // the sender's, for a held writer
    std::uint64_t m_inFile = 0;
    std::uint64_t m_taken = 0;
    bool m_ended = false;
    bool m_writerHeld = false;
    bool m_released = false;
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void CBodyUpload::TakeWhileWritten(COutFile& body, const std::function<void()>& write) {
    // The sender takes the body file behind its writer, never past what is written; the
    // writer runs up to CWrittenMark::kLead ahead, so neither waits for the other often.
    CWrittenMark mark;
    body.SetFileObserver([&mark](std::uint64_t inFile) { mark.Advance(inFile); });
    const FdCloser file{::open(m_upload.bodyFile, O_RDONLY | O_CLOEXEC)};
    std::optional<CErrorText> openFailure;
    if (file.fd < 0) {
        SetLastError(LastErrorFromErrno(errno));
        openFailure = m_messages.Error(IDS_LOCAL_FILE_OPEN_FAILED, m_upload.bodyFile);
        mark.Release();  // nothing will be taken: the writer is not held
    }

    std::exception_ptr failure;
    std::thread writer([&] {
        try {
            write();
        } catch (...) {
            failure = std::current_exception();
        }
        mark.End();
    });
    struct CWriterJoin {
        std::thread& writer;
        COutFile& body;
        CWrittenMark& mark;
        ~CWriterJoin() {
            mark.Release();
            writer.join();
            body.SetFileObserver(nullptr);
        }
    };
    {
        const CWriterJoin join{writer, body, mark};
        std::uint64_t read = 0;
        auto lastHook = std::chrono::steady_clock::now();
        // The window answers between the pieces as during any other wait.
        const auto answer = [&lastHook](bool now) {
            if (now || std::chrono::steady_clock::now() - lastHook >=
                           std::chrono::milliseconds(kWaitSliceMs)) {
                RunWaitHook();
                lastHook = std::chrono::steady_clock::now();
            }
        };
        for (;;) {
            bool ended = false;
            const std::uint64_t inFile =
                mark.Wait(read, std::chrono::milliseconds(kWaitSliceMs), ended);
            // What is in the file goes in pieces, with the wait hook between them.
            while (read < inFile && !openFailure) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, inFile - read));
                Take(file.fd, n);
                read += n;
                mark.Taken(read);
                answer(false);
            }
            if (ended) break;
            answer(read == inFile);
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (openFailure) throw *openFailure;
}

void CBodyUpload::SendFrom(int file, std::uint64_t offset, std::size_t size) {
    // Counted before the write, so the reports during the write include these bytes.
    m_context.ullBytesSent += size;
    try {
        SendBodyFrom(m_request, file, offset, size, m_messages);
    } catch (...) {
        try {
            RaiseRequestFailure(m_messages);
        } catch (...) {
            m_failure = std::current_exception();
        }
    }
}

void CBodyUpload::Send(const char* block, std::size_t size) {
    // Counted before the write, so the reports during the write include this block.
    m_context.ullBytesSent += size;
    try {
        SendBodyBlock(m_request, block, size, m_messages);
    } catch (...) {
        try {
            RaiseRequestFailure(m_messages);
        } catch (...) {
            m_failure = std::current_exception();
        }
    }
}

std::string CBodyUpload::Resource() const {
    return ResourceNamed(m_upload, m_context);
}

CString CBodyUpload::Complete() {
    try {
        return CompleteRequest();
    } catch (const CServiceAnswerError&) {
        throw;
    } catch (const CErrorText& e) {
        const std::string resource = Resource();
        if (resource.empty() || m_taken != m_length) throw;
        Abandon();
        return ResumeBody(m_upload, resource, m_context, m_messages, e);
    }
}

CString CBodyUpload::CompleteRequest() {
    if (m_failure) std::rethrow_exception(m_failure);
    if (m_taken != m_length) throw std::logic_error("the body's length is not the one announced");
    if (m_used > 0) Send(m_block.data(), std::exchange(m_used, 0));
    if (m_failure) std::rethrow_exception(m_failure);
    CString accountUrl;
    try {
        accountUrl = FinishOrderRequest(m_request, m_upload, m_messages);
    } catch (...) {
        RaiseRequestFailure(m_messages);
    }
    HINTERNET session = std::exchange(m_session, nullptr);
    CloseUpload(session, m_connect);
    return accountUrl;
}
