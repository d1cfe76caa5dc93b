#pragma once
// The HTTP client calls the upload uses, with the desktop HTTP library's names, argument
// order and numbers, on Linux. Everything is synchronous: each call blocks until it is done
// or has failed, and the status callback runs on the calling thread inside the calls.
//
// Handles: a session (InternetOpenA) holds connections (InternetConnectA), a connection
// holds requests (HttpOpenRequestA). Closing a handle also closes everything under it, so
// closing the session releases all. A failing call returns false or null and stores the
// reason for GetLastError() (platform/LastError.h).
//
// Threads: a session and every handle under it belong to the thread that opened the session.
// Only that thread may pass them to these calls; on any other thread they are invalid handles
// (ERROR_INVALID_HANDLE). Their status callback runs on that thread, inside the calls.
// Threads share nothing here, so several threads may each run their own sessions at once.
//
// One request on the wire:
//   HttpSendRequestExA   resolves the name, connects and sends the head: the request line
//                        "<verb> <object> <version>" and then exactly the header lines the
//                        caller added, in its order, and an empty line. No header line is
//                        made up by this layer (no Host, Content-Length or User-Agent).
//   InternetWriteFile    body bytes, gathered into 64 KiB socket writes; 64 KiB or more go
//                        from the caller's memory. InternetWriteFileFrom takes them from an
//                        open file instead (an addition of this layer's).
//   HttpEndRequestA      sends what is left of the body and reads the answer's head.
//   InternetReadFile     the answer's body, decoded from chunked transfer and from gzip or
//                        deflate content encoding; memory stays bounded for any size.
//
// An early answer: a server may answer before it has the whole body (a body too large for it)
// and then stop reading or close. When a send of the body fails (InternetWriteFile, or the
// rest sent by HttpEndRequestA), the request first reads a final answer's head that is already
// received or arrives within 2 s (or the receive time-out, when shorter). InternetWriteFile
// still fails with the send's error (reset, aborted or time-out) and takes no more bytes; but
// with such an answer HttpEndRequestA then returns true without sending anything, and
// HttpQueryInfoA and InternetReadFile deliver that answer, its body bounded by the same 2 s.
// Without one the request fails as any other and HttpEndRequestA fails with
// ERROR_INTERNET_INCORRECT_HANDLE_STATE. Over TLS a send that runs out of time closes the
// connection, so there only an answer before a reset or close is found.
//
// Every wait is bounded: connecting (name resolution and a TLS handshake included) 30 s,
// each socket send 30 s, each socket receive 60 s; InternetSetOptionA changes them. The
// receive time-out also bounds the whole answer: counted from the end of the body (when
// HttpEndRequestA has sent it), every interim answer, the head and the body must have arrived
// within it, so a server that trickles bytes or sends interim answers without end fails as one
// that is silent (ERROR_INTERNET_TIMEOUT); each receive waits at most what is left. At most 8
// interim (1xx) answers are skipped; one more is ERROR_HTTP_INVALID_SERVER_RESPONSE. A name lookup
// that runs out of time cannot be stopped: it ends in the background and its result is dropped, and
// a later lookup on the same thread waits behind it (within its own time-out). There is no proxy,
// no cache, no authentication, and redirects are returned to the caller as they are.
//
// TLS: a request opened with INTERNET_FLAG_SECURE runs over TLS (1.2 or later). After
// connecting, HttpSendRequestExA makes the handshake within what is left of the connect
// time-out, verifying the server's certificate against the system's trust store (OpenSSL's
// default; the SSL_CERT_FILE and SSL_CERT_DIR environment variables point it elsewhere) and
// matching it to the connection's host name (also sent as SNI) or IP address. A certificate
// that does not verify fails the call with ERROR_INTERNET_SEC_CERT_CN_INVALID (another name),
// ERROR_INTERNET_SEC_CERT_DATE_INVALID (expired or not yet valid), ERROR_INTERNET_INVALID_CA
// (no trusted authority) or ERROR_INTERNET_SEC_CERT_ERRORS (any other reason); any other
// failure of the handshake is ERROR_INTERNET_SECURITY_CHANNEL_ERROR. There is no way to accept
// a certificate that does not verify. InternetGetLastResponseInfoA then tells OpenSSL's reason.
// The head and body are sent as they are without TLS: the caller's Host line is its own.

#include <cstdint>

#include "platform/LastError.h"

struct InternetHandle;
using HINTERNET = InternetHandle*;

// Status callback: the handle that reports, that handle's context value, the status code
// and status information (see the status codes below). It is only called for handles with
// a non-zero context. It must not close the handle that reports.
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET hInternet, uintptr_t context, uint32_t status,
                                          void* info, uint32_t infoLength);
inline const INTERNET_STATUS_CALLBACK INTERNET_INVALID_STATUS_CALLBACK =
    reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<intptr_t>(-1));

// The bounds of a session's waits, in milliseconds: the defaults, which InternetSetOptionA
// changes one by one (INTERNET_OPTION_CONNECT_TIMEOUT, _SEND_TIMEOUT, _RECEIVE_TIMEOUT).
struct InternetTimeouts {
    uint32_t connectMs = 30000;  // name resolution and connecting together
    uint32_t sendMs = 30000;     // each socket send
    uint32_t receiveMs = 60000;  // each socket receive, and the whole answer after the body
};

// Buffers record of HttpSendRequestExA. Lengths of whole bodies are 64-bit.
struct INTERNET_BUFFERSA {
    uint32_t dwStructSize = 0;          // not checked
    INTERNET_BUFFERSA* Next = nullptr;  // must be null: one record only
    const char* lpcszHeader = nullptr;  // more header lines for this send, or null
    uint32_t dwHeadersLength = 0;       // their length in bytes; 0xFFFFFFFF: NUL-terminated
    uint32_t dwHeadersTotal = 0;        // not used
    void* lpvBuffer = nullptr;          // first body bytes, sent after the head, or null
    uint32_t dwBufferLength = 0;        // their length
    uint64_t dwBufferTotal = 0;         // announced body length; not used on the wire
};

// InternetOpenA access types and flags.
inline constexpr uint32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;  // the same as direct here
inline constexpr uint32_t INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr uint32_t INTERNET_OPEN_TYPE_PROXY = 3;      // not supported
inline constexpr uint32_t INTERNET_FLAG_ASYNC = 0x10000000;  // not supported

// InternetConnectA.
inline constexpr uint16_t INTERNET_INVALID_PORT_NUMBER = 0;  // the service's default port
inline constexpr uint16_t INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr uint16_t INTERNET_DEFAULT_HTTPS_PORT = 443;
inline constexpr uint32_t INTERNET_SERVICE_HTTP = 3;

// HttpOpenRequestA flags. There is no cache, so the cache flags change nothing.
inline constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr uint32_t INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
inline constexpr uint32_t INTERNET_FLAG_SECURE = 0x00800000;  // TLS (see the top)

// HttpAddRequestHeadersA modifiers: only adding is supported.
inline constexpr uint32_t HTTP_ADDREQ_FLAG_ADD = 0x20000000;

// HttpQueryInfoA.
inline constexpr uint32_t HTTP_QUERY_CONTENT_TYPE = 1;
inline constexpr uint32_t HTTP_QUERY_STATUS_CODE = 19;
inline constexpr uint32_t HTTP_QUERY_CUSTOM = 65535;
inline constexpr uint32_t HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// InternetSetOptionA: time-outs in milliseconds (a uint32_t, at least 1).
inline constexpr uint32_t INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr uint32_t INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr uint32_t INTERNET_OPTION_RECEIVE_TIMEOUT = 6;

// Status codes and their information:
//   10 RESOLVING_NAME      the host name (NUL-terminated text; length counts the NUL)
//   11 NAME_RESOLVED       the first address found, as text
//   20 CONNECTING_TO_SERVER, 21 CONNECTED_TO_SERVER
//                          the address and port, "127.0.0.1:80" or "[::1]:80"; over TLS,
//                          21 comes after the handshake
//   30 SENDING_REQUEST     none (null, 0)
//   31 REQUEST_SENT        uint32_t: the head's size (HttpSendRequestExA) or the count
//                          taken (InternetWriteFile)
//   40 RECEIVING_RESPONSE  none
//   41 RESPONSE_RECEIVED   uint32_t: bytes received from the network in this step
//   50 CLOSING_CONNECTION, 51 CONNECTION_CLOSED  none
//   60 HANDLE_CREATED, 70 HANDLE_CLOSING         HINTERNET: the handle
//   120 INTERMEDIATE_RESPONSE  an interim (1xx) answer's head as text: its status line and
//                          fields, each ended by CR LF (length counts the NUL)
// When: 60 as a connection or request is created; HttpSendRequestExA 10, 11, 20, 21, 30,
// 31; InternetWriteFile 30, 31, and 120 for each interim answer that has arrived by the end
// of a socket send (taken without waiting); HttpEndRequestA 40, 120 for the interim answers
// still to come, 41; InternetReadFile 40, 41 around each
// receive from the network; closing a request 70; closing a connection first closes its
// requests, then 50, 51, 70.
inline constexpr uint32_t INTERNET_STATUS_RESOLVING_NAME = 10;
inline constexpr uint32_t INTERNET_STATUS_NAME_RESOLVED = 11;
inline constexpr uint32_t INTERNET_STATUS_CONNECTING_TO_SERVER = 20;
inline constexpr uint32_t INTERNET_STATUS_CONNECTED_TO_SERVER = 21;
inline constexpr uint32_t INTERNET_STATUS_SENDING_REQUEST = 30;
inline constexpr uint32_t INTERNET_STATUS_REQUEST_SENT = 31;
inline constexpr uint32_t INTERNET_STATUS_RECEIVING_RESPONSE = 40;
inline constexpr uint32_t INTERNET_STATUS_RESPONSE_RECEIVED = 41;
inline constexpr uint32_t INTERNET_STATUS_CLOSING_CONNECTION = 50;
inline constexpr uint32_t INTERNET_STATUS_CONNECTION_CLOSED = 51;
inline constexpr uint32_t INTERNET_STATUS_HANDLE_CREATED = 60;
inline constexpr uint32_t INTERNET_STATUS_HANDLE_CLOSING = 70;
inline constexpr uint32_t INTERNET_STATUS_INTERMEDIATE_RESPONSE = 120;
// Never reported by this layer; named for the callback's table.
inline constexpr uint32_t INTERNET_STATUS_REQUEST_COMPLETE = 100;
inline constexpr uint32_t INTERNET_STATUS_REDIRECT = 110;
inline constexpr uint32_t INTERNET_STATUS_STATE_CHANGE = 200;

// GetLastError() numbers of the calls below, besides ERROR_INVALID_HANDLE (a null, closed or
// wrong kind of handle, or one of another thread), ERROR_INVALID_PARAMETER (a bad argument),
// ERROR_INSUFFICIENT_BUFFER (HttpQueryInfoA) and ERROR_NOT_ENOUGH_MEMORY.
inline constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;  // a failure inside this layer
inline constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;  // call out of order
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr uint32_t ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
inline constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;  // peer closed early
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_RESET = 12031;    // peer reset (RST)
inline constexpr uint32_t ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// True for the numbers of a server certificate that did not verify.
constexpr bool IsCertificateError(uint32_t code) {
    return code == ERROR_INTERNET_SEC_CERT_DATE_INVALID ||
           code == ERROR_INTERNET_SEC_CERT_CN_INVALID || code == ERROR_INTERNET_INVALID_CA ||
           code == ERROR_INTERNET_SEC_CERT_ERRORS;
}

// A session. `agent` is kept but not sent (the caller adds its own User-Agent line).
// Access type PRECONFIG or DIRECT; no proxy; flags 0 (ASYNC is refused).
HINTERNET InternetOpenA(const char* agent, uint32_t accessType, const char* proxy,
                        const char* proxyBypass, uint32_t flags);

// Installs `callback` (null removes it) on any handle and returns the one it had (null when
// none), or INTERNET_INVALID_STATUS_CALLBACK for a bad handle. Connections and requests take
// their parent's callback when they are created.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK callback);

// Changes a time-out of a handle; connections and requests take their parent's time-outs
// when they are created. `buffer` points to a uint32_t of milliseconds, `length` is 4.
bool InternetSetOptionA(HINTERNET hInternet, uint32_t option, const void* buffer, uint32_t length);

// A connection to `serverName`: "host", "host:port", "[v6-address]" or "[v6-address]:port".
// A port in the name is used in place of `port`; port 0 is the request's default: 443 for a
// request with INTERNET_FLAG_SECURE, else 80. Nothing goes over the network yet: the name is
// resolved by HttpSendRequestExA. User and password are ignored.
HINTERNET InternetConnectA(HINTERNET session, const char* serverName, uint16_t port,
                           const char* user, const char* password, uint32_t service, uint32_t flags,
                           uintptr_t context);

// A request on a connection. Null verb: "GET"; null or empty object: "/"; null version:
// "HTTP/1.1". A referrer or accepted types, when given, become "Referer:" and "Accept:"
// lines before the added ones.
// Flags: INTERNET_FLAG_SECURE for TLS; the cache flags change nothing.
HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* objectName,
                           const char* version, const char* referrer,
                           const char* const* acceptTypes, uint32_t flags, uintptr_t context);

// Adds header lines ("Name: value", several separated by CR LF, line ends optional) to the
// request. `length` in bytes, or 0xFFFFFFFF for NUL-terminated text. Modifiers 0 or
// HTTP_ADDREQ_FLAG_ADD; a line without a name and colon is refused.
bool HttpAddRequestHeadersA(HINTERNET request, const char* headers, uint32_t length,
                            uint32_t modifiers);

// Connects and sends the head (see the top). `in` may be null; `out`, flags and context are
// not used. Calling it again on the same request starts the request over on a new socket.
bool HttpSendRequestExA(HINTERNET request, const INTERNET_BUFFERSA* in, INTERNET_BUFFERSA* out,
                        uint32_t flags, uintptr_t context);

// Hands `count` body bytes to the request (0 is allowed); `*written` becomes `count`.
// A failed send may leave an early answer for HttpEndRequestA (see the top).
bool InternetWriteFile(HINTERNET request, const void* buffer, uint32_t count, uint32_t* written);
// Not in the desktop library: hands `count` body bytes of the open file `fd`, from `offset`,
// as InternetWriteFile hands bytes from memory, with the same reports and failures; they are
// read in pieces of 256 KiB, not held whole. A file that cannot be read there fails with its
// reason (ERROR_HANDLE_EOF: shorter than asked), and the request takes no more bytes.
bool InternetWriteFileFrom(HINTERNET request, int fd, uint64_t offset, uint32_t count,
                           uint32_t* written);

// Sends the rest of the body and reads the answer's head (interim 1xx answers are reported
// with 120 and skipped, at most 8 in the whole exchange), starting the answer's deadline (see the
// top). After a send that failed with an early answer (see the top) it only delivers that answer.
// `out`, flags and context are not used.
bool HttpEndRequestA(HINTERNET request, INTERNET_BUFFERSA* out, uint32_t flags, uintptr_t context);

// Reads answer body bytes, decoded. It blocks until `count` bytes are there or the body has
// ended, so `*read` is less than `count` only at the end; true with 0 after the end. The
// answer's deadline (see the top) bounds it. A call
// that fails (connection lost, broken framing or compression) delivers nothing.
bool InternetReadFile(HINTERNET request, void* buffer, uint32_t count, uint32_t* read);

// After HttpEndRequestA, HTTP_QUERY_STATUS_CODE: the answer's status code, with
// HTTP_QUERY_FLAG_NUMBER a uint32_t (`*length` 4), else the decimal text with a NUL
// (`*length` the text's length). HTTP_QUERY_CONTENT_TYPE: the Content-Type value as text
// (not as a number), ERROR_HTTP_HEADER_NOT_FOUND without one. HTTP_QUERY_CUSTOM: the buffer
// holds the field's name (NUL-terminated, any case) and receives its value as text; with
// `index`, the `*index`th field of that name (from 0), and `*index` then names the next.
// A buffer too small fails with ERROR_INSUFFICIENT_BUFFER and `*length` the size needed.
// `index` may be null; for the other levels a non-zero `*index` finds nothing
// (ERROR_HTTP_HEADER_NOT_FOUND). The answer to a HEAD request has no body, whatever its
// fields say.
bool HttpQueryInfoA(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* length,
                    uint32_t* index);

// The text that explains the thread's last failed HttpSendRequestExA, when it has one: for a
// failed TLS handshake, OpenSSL's reason ("certificate has expired"). `*error` becomes that
// call's error number (0 with no text). `*length` holds the buffer's size; it becomes the
// text's length, which is copied with a NUL, or with ERROR_INSUFFICIENT_BUFFER the size needed.
bool InternetGetLastResponseInfoA(uint32_t* error, char* buffer, uint32_t* length);

// Closes a handle and everything under it (see the status codes above).
bool InternetCloseHandle(HINTERNET hInternet);
