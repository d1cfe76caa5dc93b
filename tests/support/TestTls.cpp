/*
 * Support for TLS tests: FindProgram finds an executable by absolute path, RunProgram starts it
 * with posix_spawn and waits for it, and CTestCertificates drives the openssl program through
 * RunProgram to fill its temporary folder with two authorities and four server certificates. Every
 * openssl run appends its output to one log file, whose contents go into the exception when a run
 * fails.
 */
#include "support/TestTls.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

extern char** environ;

std::string FindProgram(const std::string& name) {
    std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The system folders come after PATH, so the program is still found when tests run with a
    // short or empty PATH.
    folders += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream list(folders);
    std::string folder;
    while (std::getline(list, folder, ':')) {
        // Empty and relative entries are skipped so the result is always absolute, which
        // RunProgram needs because posix_spawn does not search PATH; with PATH "bin:/opt/x" only
        // /opt/x/name and the system folders are tried.
        if (folder.empty() || folder.front() != '/') continue;
        const std::string path = folder + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

int RunProgram(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error becomes a copy of descriptor 1, so both streams land in the log, and standard
    // input reads /dev/null so a program that asks for input ends instead of waiting.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A process ended by a signal has no exit status and counts as -1, the same as one that could
    // not start.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

CTestCertificates::CTestCertificates(const std::string& openssl) {
    const std::string log = m_dir / "openssl.log";
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), openssl);
        if (RunProgram(args, log) != 0)
            throw std::runtime_error("openssl failed; see " + log + ":\n" + ReadFile(log));
    };
    // An authority: a self-signed certificate that may sign others.
    auto authority = [&](const std::string& name) {
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", m_dir / (name + ".key"), "-out", m_dir / (name + ".pem"), "-days", "2",
             "-subj", "/CN=" + name});
    };
    auto server = [&](const std::string& name, const std::string& issuer,
                      const std::string& altNames, const std::string& days) {
        CertificateFiles files{m_dir / (name + ".pem"), m_dir / (name + ".key")};
        const std::string request = m_dir / (name + ".csr");
        const std::string extensions = m_dir / (name + ".ext");
        WriteFile(extensions, "subjectAltName=" + altNames + "\n");
        run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", files.key, "-out", request, "-subj", "/CN=" + name});
        // A negative day count makes a certificate that ended before it began: expired now.
        run({"x509", "-req", "-in", request, "-CA", m_dir / (issuer + ".pem"), "-CAkey",
             m_dir / (issuer + ".key"), "-CAcreateserial", "-days", days, "-extfile", extensions,
             "-out", files.certificate});
        return files;
    };
    // The authorities are made first because each server certificate is signed with its issuer's
    // key and certificate from m_dir.
    authority("trusted-authority");
    authority("unknown-authority");
    m_authority = m_dir / "trusted-authority.pem";
    const std::string local = "DNS:localhost,IP:127.0.0.1";
    m_good = server("good", "trusted-authority", local, "2");
    m_wrongName = server("wrong-name", "trusted-authority", "DNS:wrong.example", "2");
    m_expired = server("expired", "trusted-authority", local, "-1");
    m_unknownAuthority = server("unknown", "unknown-authority", local, "2");
}
