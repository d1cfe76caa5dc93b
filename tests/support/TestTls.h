#pragma once
// TLS test material made with the openssl program: an authority the tests trust (point
// SSL_CERT_FILE at AuthorityFile()) and server certificates, one good and one for each way a
// certificate fails to verify. Also the programs' lookup and a quiet way to run them.

#include <string>
#include <vector>

#include "support/TempDir.h"

// The absolute path of program `name` on PATH or in the system's program folders; empty when
// there is none.
std::string FindProgram(const std::string& name);

// Runs `argv` (argv[0] an absolute path) with its output appended to `log`; its exit status,
// or -1 when it could not run or was killed.
int RunProgram(const std::vector<std::string>& argv, const std::string& log);

struct CertificateFiles {
    std::string certificate;  // PEM, the server's certificate
    std::string key;          // PEM, its private key
};

class CTestCertificates {
public:
    // Makes them all with `openssl` (an absolute path); throws std::runtime_error when that
    // fails, naming the log.
    explicit CTestCertificates(const std::string& openssl);

    // The trusted authority's certificate.
    const std::string& AuthorityFile() const { return m_authority; }
    // For localhost and 127.0.0.1, valid now, from the trusted authority.
    const CertificateFiles& Good() const { return m_good; }
    // For wrong.example only.
    const CertificateFiles& WrongName() const { return m_wrongName; }
    // For localhost and 127.0.0.1, ended a day ago.
    const CertificateFiles& Expired() const { return m_expired; }
    // For localhost and 127.0.0.1, from an authority nobody trusts.
    const CertificateFiles& UnknownAuthority() const { return m_unknownAuthority; }

private:
    CTempDir m_dir;
    std::string m_authority;
    CertificateFiles m_good;
    CertificateFiles m_wrongName;
    CertificateFiles m_expired;
    CertificateFiles m_unknownAuthority;
};
