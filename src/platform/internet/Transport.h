#pragma once
// The connection under a request: name lookup, connecting, the TLS handshake when asked for,
// sending and receiving, each wait bounded by its time-out. Results are 0 or the desktop
// library's error number. Private to the HTTP layer; Asio and OpenSSL stay in the source.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace internet {

class CTransport {
public:
    CTransport();
    ~CTransport();
    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

    // Looks up the addresses of `host` for Connect. Returns 0, ERROR_INTERNET_NAME_NOT_RESOLVED
    // or ERROR_INTERNET_TIMEOUT; on success `firstAddress` and `firstEndpoint` name the first
    // address found, as "127.0.0.1" and "127.0.0.1:80" (IPv6: "::1" and "[::1]:80").
    uint32_t Resolve(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     std::string& firstAddress, std::string& firstEndpoint);

    // Connects to the addresses found, in their order, within `timeout` for all of them.
    // Returns 0, ERROR_INTERNET_CANNOT_CONNECT or ERROR_INTERNET_TIMEOUT; on success
    // `connected` names the address that answered, as Resolve names the first.
    uint32_t Connect(std::chrono::milliseconds timeout, std::string& connected);

    // Starts TLS on the connection made by Connect, within `timeout`: at least TLS 1.2, the
    // server's certificate verified against the system's trust store (OpenSSL's default paths,
    // which SSL_CERT_FILE and SSL_CERT_DIR change) and matched to `host`, a name (also sent
    // as SNI) or an IP address. From then on Send and ReceiveSome go through TLS, until Close.
    // Returns 0, ERROR_INTERNET_TIMEOUT, one of the ERROR_INTERNET_*CERT* / INVALID_CA numbers
    // for a certificate that does not verify, ERROR_INTERNET_SECURITY_CHANNEL_ERROR for any
    // other failure of the handshake, or the errors of Send; `reason` then tells why in
    // OpenSSL's words.
    uint32_t Handshake(const std::string& host, std::chrono::milliseconds timeout,
                       std::string& reason);

    // Sends all `size` bytes within `timeout`. Returns 0, ERROR_INTERNET_TIMEOUT,
    // ERROR_INTERNET_CONNECTION_RESET or ERROR_INTERNET_CONNECTION_ABORTED.
    uint32_t Send(const char* data, std::size_t size, std::chrono::milliseconds timeout);

    // Sends `size` bytes of the file `fd` from `offset`, read a piece at a time and each piece
    // sent as Send sends it, within `timeout`. A file that cannot be read returns its reason
    // as a last-error number (ERROR_HANDLE_EOF: shorter than `offset` + `size`) with
    // `fileFailed` set.
    uint32_t SendFile(int fd, uint64_t offset, std::size_t size, std::chrono::milliseconds timeout,
                      bool& fileFailed);

    // Receives what arrives, at most `size` bytes (at least 1), waiting at most `timeout`.
    // Returns 0 with `received` at least 1, or 0 with `received` 0 when the server has
    // closed its side; or the error number as for Send.
    uint32_t ReceiveSome(char* data, std::size_t size, std::chrono::milliseconds timeout,
                         std::size_t& received);

    // True when bytes have arrived: on the plain connection, or over TLS a whole record
    // (which may still carry no data for the caller, a session ticket say).
    bool CanReceiveAtOnce();
    // As ReceiveSome, but a wait past `wait` leaves the connection open: it returns
    // ERROR_INTERNET_TIMEOUT and the connection serves on as before.
    uint32_t ReceiveSomeWithin(char* data, std::size_t size, std::chrono::milliseconds wait,
                               std::size_t& received);

    // Closes the connection; Connect opens a new one.
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace internet
