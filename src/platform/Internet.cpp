// The desktop library's calls (Internet.h): their arguments, handles, status reports and
// last-error numbers, over the pieces in internet/. Those pieces' headers are the layer's own:
// only src/platform and the pieces' tests include them.

#include "platform/Internet.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/internet/HandleTable.h"
#include "platform/internet/InternetHandle.h"
#include "platform/internet/Request.h"
#include "platform/internet/TextChecks.h"

namespace {

using internet::Find;
using internet::FindHandle;
using internet::HandleKind;
using internet::Request;
using internet::RequestState;

// The root handle made by InternetOpenA; it keeps only the agent text.
struct Session final : InternetHandle {
    static constexpr HandleKind kKind = HandleKind::Session;
    Session() : InternetHandle(kKind) {}
    std::string agent;
};

struct Connection final : InternetHandle {
    static constexpr HandleKind kKind = HandleKind::Connection;
    Connection() : InternetHandle(kKind) {}
    std::string host;
    // INTERNET_INVALID_PORT_NUMBER is a placeholder until the request is sent: HttpSendRequestExA
    // then picks the HTTP or HTTPS default from the request's secure flag.
    uint16_t port = INTERNET_INVALID_PORT_NUMBER;  // the request's default
};

// What InternetGetLastResponseInfoA tells: the thread's last HttpSendRequestExA that failed
// with a reason, its error number and that reason.
struct ResponseInfo {
    uint32_t error = 0;
    std::string text;
};
// thread_local, so each thread sees only its own failures; HttpSendRequestExA clears it at every
// start.
thread_local ResponseInfo t_responseInfo;

// Sets the last-error number and returns false, so a refusal can be returned in one line.
bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

// Maps an exception escaping from a call to its last-error number.
uint32_t ErrorOf(const std::exception& e) {
    // bad_alloc maps to out of memory; any other exception maps to an internal error.
    return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? ERROR_NOT_ENOUGH_MEMORY
                                                              : ERROR_INTERNET_INTERNAL_ERROR;
}

// Header text of `length` bytes, or NUL-terminated for 0xFFFFFFFF, split into its lines;
// false for a NUL inside or a bad line.
bool HeaderLinesOf(const char* text, uint32_t length, std::vector<std::string>& lines) {
    const std::string_view view =
        length == UINT32_MAX ? std::string_view(text) : std::string_view(text, length);
    return view.find('\0') == std::string_view::npos && internet::SplitHeaderLines(view, lines);
}

}  // namespace

HINTERNET InternetOpenA(const char* agent, uint32_t accessType, const char* /*proxy*/,
                        const char* /*proxyBypass*/, uint32_t flags) {
    // Only direct and preconfigured access are accepted, and the asynchronous flag is refused; the
    // proxy arguments are ignored.
    if ((accessType != INTERNET_OPEN_TYPE_DIRECT && accessType != INTERNET_OPEN_TYPE_PRECONFIG) ||
        (flags & INTERNET_FLAG_ASYNC) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        auto session = std::make_unique<Session>();
        session->agent = agent != nullptr ? agent : "";
        // A null parent makes the session a root. The unique_ptr gives up ownership only after
        // registration succeeds, so a throw here deletes the session.
        internet::RegisterHandle(session.get(), nullptr);
        return session.release();
    } catch (const std::exception& e) {
        SetLastError(ErrorOf(e));
        return nullptr;
    }
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK callback) {
    // nullopt accepts a handle of any kind; an unknown handle returns
    // INTERNET_INVALID_STATUS_CALLBACK.
    InternetHandle* h = FindHandle(hInternet, std::nullopt);
    if (h == nullptr) return INTERNET_INVALID_STATUS_CALLBACK;
    // Returns the callback that was set before.
    return std::exchange(h->callback, callback);
}

bool InternetSetOptionA(HINTERNET hInternet, uint32_t option, const void* buffer, uint32_t length) {
    InternetHandle* h = FindHandle(hInternet, std::nullopt);
    if (h == nullptr) return false;
    uint32_t* target = nullptr;
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
            target = &h->timeouts.connectMs;
            break;
        case INTERNET_OPTION_SEND_TIMEOUT:
            target = &h->timeouts.sendMs;
            break;
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
            target = &h->timeouts.receiveMs;
            break;
        default:
            // Only the connect, send and receive timeouts can be set; any other option is refused.
            return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
    uint32_t value = 0;
    // The value must be exactly a 32-bit number.
    if (buffer == nullptr || length != sizeof value) return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(&value, buffer, sizeof value);
    if (value == 0) return Fail(ERROR_INVALID_PARAMETER);  // every wait stays bounded
    *target = value;
    return true;
}

HINTERNET InternetConnectA(HINTERNET session, const char* serverName, uint16_t port,
                           const char* /*user*/, const char* /*password*/, uint32_t service,
                           uint32_t /*flags*/, uintptr_t context) {
    Session* s = Find<Session>(session);
    if (s == nullptr) return nullptr;
    try {
        auto connection = std::make_unique<Connection>();
        // The caller's port is set first and passed to ParseServer by reference together with the
        // server name.
        connection->port = port;
        if (service != INTERNET_SERVICE_HTTP || serverName == nullptr ||
            !internet::ParseServer(serverName, connection->host, connection->port)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The context is stored before registration, and HANDLE_CREATED then tells the callback
        // the new handle's value through a pointer to it.
        connection->context = context;
        internet::RegisterHandle(connection.get(), s);
        Connection* c = connection.release();
        HINTERNET created = c;
        c->Notify(INTERNET_STATUS_HANDLE_CREATED, &created, sizeof created);
        return c;
    } catch (const std::exception& e) {
        SetLastError(ErrorOf(e));
        return nullptr;
    }
}

HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* objectName,
                           const char* version, const char* referrer,
                           const char* const* acceptTypes, uint32_t flags, uintptr_t context) {
    Connection* c = Find<Connection>(connect);
    if (c == nullptr) return nullptr;
    try {
        auto request = std::make_unique<Request>();
        // The defaults are GET, "/" and HTTP/1.1; an empty object name also becomes "/".
        request->verb = verb != nullptr ? verb : "GET";
        request->object = objectName != nullptr && *objectName != '\0' ? objectName : "/";
        request->version = version != nullptr ? version : "HTTP/1.1";
        // Verb, object and version are checked with the TextChecks predicates before they can
        // reach the request line.
        bool valid = internet::IsToken(request->verb) && internet::IsVisible(request->object) &&
                     internet::IsVisible(request->version);
        request->secure = (flags & INTERNET_FLAG_SECURE) != 0;
        // The referrer becomes a Referer header line, split and checked like any other added
        // header.
        if (valid && referrer != nullptr)
            valid = internet::SplitHeaderLines(std::string("Referer: ") + referrer,
                                               request->headerLines);
        if (valid && acceptTypes != nullptr && *acceptTypes != nullptr) {
            std::string accept = "Accept: ";
            for (const char* const* type = acceptTypes; *type != nullptr; ++type)
                accept.append(type == acceptTypes ? "" : ", ").append(*type);
            valid = internet::SplitHeaderLines(accept, request->headerLines);
        }
        if (!valid) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        request->context = context;
        internet::RegisterHandle(request.get(), c);
        Request* r = request.release();
        HINTERNET created = r;
        r->Notify(INTERNET_STATUS_HANDLE_CREATED, &created, sizeof created);
        return r;
    } catch (const std::exception& e) {
        SetLastError(ErrorOf(e));
        return nullptr;
    }
}

bool HttpAddRequestHeadersA(HINTERNET request, const char* headers, uint32_t length,
                            uint32_t modifiers) {
    Request* r = Find<Request>(request);
    if (r == nullptr) return false;
    // HTTP_ADDREQ_FLAG_ADD is the only modifier accepted.
    if (headers == nullptr || (modifiers & ~HTTP_ADDREQ_FLAG_ADD) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    try {
        std::vector<std::string> lines;
        // The lines are parsed into a local vector first, so a bad header leaves the request's
        // lines as they were.
        if (!HeaderLinesOf(headers, length, lines)) return Fail(ERROR_INVALID_PARAMETER);
        r->headerLines.insert(r->headerLines.end(), lines.begin(), lines.end());
        return true;
    } catch (const std::exception& e) {
        return Fail(ErrorOf(e));
    }
}

bool HttpSendRequestExA(HINTERNET request, const INTERNET_BUFFERSA* in, INTERNET_BUFFERSA* /*out*/,
                        uint32_t /*flags*/, uintptr_t /*context*/) {
    Request* r = Find<Request>(request);
    if (r == nullptr) return false;
    try {
        std::vector<std::string> extraLines;
        if (in != nullptr) {
            // Only a single buffer is accepted, not a chain, and a nonzero length needs data.
            if (in->Next != nullptr || (in->dwBufferLength != 0 && in->lpvBuffer == nullptr))
                return Fail(ERROR_INVALID_PARAMETER);
            if (in->lpcszHeader != nullptr &&
                !HeaderLinesOf(in->lpcszHeader, in->dwHeadersLength, extraLines))
                return Fail(ERROR_INVALID_PARAMETER);
        }
        // Reset clears what an earlier send left on the handle, and the response info is cleared
        // so an old reason cannot outlive this call.
        r->Reset();
        t_responseInfo = ResponseInfo{};
        // The parent is always a Connection, because HttpOpenRequestA registers each request under
        // one.
        const auto* c = static_cast<const Connection*>(r->parent);
        const uint16_t defaultPort =
            r->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
        if (!r->Connect(c->host, c->port != INTERNET_INVALID_PORT_NUMBER ? c->port : defaultPort)) {
            // Only a failure that came with a reason is recorded, together with the last-error
            // number current after the failed Connect.
            if (!r->FailureReason().empty())
                t_responseInfo = ResponseInfo{GetLastError(), r->FailureReason()};
            return false;
        }

        // The head combines the request's stored lines with this call's extra lines. It is sent
        // before any body bytes, and the optional body in `in` follows.
        const std::string head = r->Head(extraLines);
        r->Notify(INTERNET_STATUS_SENDING_REQUEST);
        if (!r->SendHead(head)) return false;
        r->NotifyCount(INTERNET_STATUS_REQUEST_SENT, head.size());
        if (in != nullptr && in->dwBufferLength != 0 &&
            !r->Write(static_cast<const char*>(in->lpvBuffer), in->dwBufferLength))
            return false;
        return true;
    } catch (const std::exception& e) {
        return r->Failed(ErrorOf(e));
    }
}

bool InternetWriteFile(HINTERNET request, const void* buffer, uint32_t count, uint32_t* written) {
    Request* r = Find<Request>(request);
    if (r == nullptr) return false;
    if (written == nullptr || (buffer == nullptr && count != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    *written = 0;
    // Writing is allowed only in the Sending state, between HttpSendRequestExA and
    // HttpEndRequestA.
    if (r->State() != RequestState::Sending) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    try {
        r->Notify(INTERNET_STATUS_SENDING_REQUEST);
        if (count != 0 && !r->Write(static_cast<const char*>(buffer), count)) return false;
        *written = count;
        r->NotifyCount(INTERNET_STATUS_REQUEST_SENT, count);
        return true;
    } catch (const std::exception& e) {
        return r->Failed(ErrorOf(e));
    }
}

bool InternetWriteFileFrom(HINTERNET request, int fd, uint64_t offset, uint32_t count,
                           uint32_t* written) {
    Request* r = Find<Request>(request);
    if (r == nullptr) return false;
    // Same as InternetWriteFile, except that the bytes come from descriptor `fd` starting at
    // `offset`.
    if (written == nullptr || fd < 0) return Fail(ERROR_INVALID_PARAMETER);
    *written = 0;
    if (r->State() != RequestState::Sending) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    try {
        r->Notify(INTERNET_STATUS_SENDING_REQUEST);
        if (count != 0 && !r->WriteFrom(fd, offset, count)) return false;
        *written = count;
        r->NotifyCount(INTERNET_STATUS_REQUEST_SENT, count);
        return true;
    } catch (const std::exception& e) {
        return r->Failed(ErrorOf(e));
    }
}

bool HttpEndRequestA(HINTERNET request, INTERNET_BUFFERSA* /*out*/, uint32_t /*flags*/,
                     uintptr_t /*context*/) {
    Request* r = Find<Request>(request);
    if (r == nullptr) return false;
    // When the server answered before the body was complete, ending the request counts as success,
    // also on a repeated call.
    if (r->State() == RequestState::Receiving && r->HasEarlyAnswer()) return true;
    if (r->State() != RequestState::Sending) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    try {
        // A failed flush is still a success when an early answer has arrived in the meantime.
        if (!r->Flush()) return r->HasEarlyAnswer();
        // The answer deadline starts only after the body is flushed, so sending time does not
        // count against the wait for the answer.
        r->StartAnswerDeadline();
        r->Notify(INTERNET_STATUS_RECEIVING_RESPONSE);
        uint64_t headBytes = 0;
        // ReadHead reports the size of the response head, which is passed on in RESPONSE_RECEIVED.
        if (!r->ReadHead(headBytes)) return false;
        r->NotifyCount(INTERNET_STATUS_RESPONSE_RECEIVED, headBytes);
        return true;
    } catch (const std::exception& e) {
        return r->Failed(ErrorOf(e));
    }
}

bool InternetReadFile(HINTERNET request, void* buffer, uint32_t count, uint32_t* read) {
    Request* r = Find<Request>(request);
    if (r == nullptr) return false;
    if (read == nullptr || (buffer == nullptr && count != 0)) return Fail(ERROR_INVALID_PARAMETER);
    *read = 0;
    if (r->State() != RequestState::Receiving) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    try {
        std::size_t delivered = 0;
        // `delivered` can be smaller than `count`; the caller gets exactly that number.
        if (!r->Read(static_cast<char*>(buffer), count, delivered)) return false;
        *read = static_cast<uint32_t>(delivered);
        return true;
    } catch (const std::exception& e) {
        return r->Failed(ErrorOf(e));
    }
}

namespace {

// Copies `text` and its NUL into `buffer` of `*length` bytes; `*length` becomes the text's
// length, or the size needed when the buffer is too small.
bool QueryText(const std::string& text, void* buffer, uint32_t* length) {
    // A null or small buffer yields the size needed, NUL included; success yields the length
    // without it. "text/html" needs 10 bytes and reports 9.
    if (buffer == nullptr || *length < text.size() + 1) {
        *length = static_cast<uint32_t>(text.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = static_cast<uint32_t>(text.size());
    return true;
}

}  // namespace

bool HttpQueryInfoA(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* length,
                    uint32_t* index) {
    Request* r = Find<Request>(request);
    if (r == nullptr) return false;
    // The number flag is stripped to get the level, and it is allowed only with the status code.
    const uint32_t level = infoLevel & ~HTTP_QUERY_FLAG_NUMBER;
    const bool number = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    if (length == nullptr ||
        (level != HTTP_QUERY_STATUS_CODE && level != HTTP_QUERY_CONTENT_TYPE &&
         level != HTTP_QUERY_CUSTOM) ||
        (level != HTTP_QUERY_STATUS_CODE && number))
        return Fail(ERROR_INVALID_PARAMETER);
    const std::optional<unsigned> code = r->StatusCode();
    // Every level needs a status code; without one the handle is in the wrong state.
    if (!code) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (level == HTTP_QUERY_CUSTOM) {
        // The buffer names the field on the way in and holds its value on the way out.
        if (buffer == nullptr || *length == 0) return Fail(ERROR_INVALID_PARAMETER);
        const auto* in = static_cast<const char*>(buffer);
        // strnlen keeps the name inside the buffer when the buffer holds no NUL.
        const std::string name(in, strnlen(in, *length));
        // The index selects one occurrence of a repeated field, and success advances it: two
        // Set-Cookie fields are found at 0 and 1, then not found at 2.
        const unsigned wanted = index != nullptr ? *index : 0;
        try {
            const std::optional<std::string> value = r->Field(name, wanted);
            if (!value) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
            if (!QueryText(*value, buffer, length)) return false;
        } catch (const std::exception& e) {
            return Fail(ErrorOf(e));
        }
        if (index != nullptr) *index = wanted + 1;
        return true;
    }
    // The other levels have one value each, so only index 0 finds it, and success sets the index
    // to 1.
    if (index != nullptr && *index != 0)
        return Fail(ERROR_HTTP_HEADER_NOT_FOUND);  // each value is found once
    if (level == HTTP_QUERY_CONTENT_TYPE) {
        try {
            const std::optional<std::string> type = r->ContentType();
            if (!type) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
            if (!QueryText(*type, buffer, length)) return false;
        } catch (const std::exception& e) {
            return Fail(ErrorOf(e));
        }
    } else if (number) {
        // The number form is the status as 4 binary bytes; the text form of status 200 is "200".
        const uint32_t status = *code;
        if (buffer == nullptr || *length < sizeof status) {
            *length = sizeof status;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, &status, sizeof status);
        *length = sizeof status;
    } else if (!QueryText(std::to_string(*code), buffer, length)) {
        return false;
    }
    if (index != nullptr) *index = 1;
    return true;
}

bool InternetGetLastResponseInfoA(uint32_t* error, char* buffer, uint32_t* length) {
    if (error == nullptr || length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *error = t_responseInfo.error;
    return QueryText(t_responseInfo.text, buffer, length);
}

bool InternetCloseHandle(HINTERNET hInternet) {
    InternetHandle* h = FindHandle(hInternet, std::nullopt);
    if (h == nullptr) return false;
    // Closes the handle together with every handle registered under it.
    internet::CloseHandleTree(h);
    return true;
}
