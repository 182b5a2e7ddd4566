/*
 * Builds, once per process, a folder of test certificates and keys with the openssl command line,
 * and runs scripted TLS servers on loopback. Shared makes the set on first use and keeps either it
 * or the failure message for every later caller. TlsTestServer loads one chain and key into an
 * SSL_CTX; its ScriptedServer handler wraps each accepted socket in an SSL and a TlsServerConn and
 * runs the test's script, which drives handshake, reads and writes itself.
 */
#include "support/tls_peers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "support/process.h"

namespace testsupport {
namespace {

// A minimal "openssl ca" set-up: the only way in OpenSSL 3.0 to give a
// certificate dates in the past or the future.
std::string CaConfig(const std::string& dir) {
  // openssl ca needs the database, serial file and issued folder named here; unique_subject = no
  // lets both the expired and the future certificate be issued for the server request's subject,
  // and the policy accepts any request with a commonName.
  return "[ ca ]\n"
         "default_ca = orvo\n"
         "[ orvo ]\n"
         "database = " + dir + "/index.txt\n"
         "new_certs_dir = " + dir + "/issued\n"
         "serial = " + dir + "/serial\n"
         "certificate = " + dir + "/ca.pem\n"
         "private_key = " + dir + "/ca.key\n"
         "default_md = sha256\n"
         "policy = anything\n"
         "unique_subject = no\n"
         "[ anything ]\n"
         "commonName = supplied\n";
}

}  // namespace

const TestCertificates* TestCertificates::Shared(std::string* error) {
  static std::mutex mutex;
  static std::unique_ptr<TestCertificates> made;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  // A failure is remembered, so Make runs at most once: after it fails, each call returns nullptr
  // with the same message.
  if (!made && failure.empty()) {
    std::unique_ptr<TestCertificates> certs(new TestCertificates());
    // The certificates are published only when Make succeeded; a failed set is destroyed here.
    if (certs->Make(&failure)) made = std::move(certs);
  }
  if (!made && error) *error = failure;
  return made.get();
}

std::string TestCertificates::File(const std::string& name) const {
  return dir_.path() + "/" + name;
}

bool TestCertificates::Make(std::string* error) {
  const std::string openssl = FindProgram("openssl");
  if (openssl.empty()) {
    *error = "the openssl command is not installed";
    return false;
  }
  const std::string d = dir_.path();
  // nginx's workers read the key and certificates below this folder.
  ::chmod(d.c_str(), 0755);
  std::filesystem::create_directories(d + "/issued");
  std::filesystem::create_directories(d + "/ca-dir");
  const std::string serverNames = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n";
  const std::string serverAuth = "extendedKeyUsage=serverAuth\n";
  if (!WriteFile(d + "/ca.cnf", CaConfig(d)) || !WriteFile(d + "/index.txt", "") ||
      !WriteFile(d + "/serial", "1000\n") ||
      !WriteFile(d + "/server.ext", serverNames + serverAuth) ||
      !WriteFile(d + "/other-name.ext", "subjectAltName=DNS:other.example\n" + serverAuth) ||
      !WriteFile(d + "/wildcard.ext",
                 "subjectAltName=DNS:*.wild.test,DNS:f*.part.test\n" + serverAuth) ||
      !WriteFile(d + "/cn-only.ext", serverAuth) ||
      !WriteFile(d + "/wrong-purpose.ext", serverNames + "extendedKeyUsage=clientAuth\n") ||
      !WriteFile(d + "/not-ca.ext", "basicConstraints=critical,CA:FALSE\n") ||
      !WriteFile(d + "/seclevel0.cnf",
                 "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = "
                 "defaults\n[defaults]\nCipherString = DEFAULT:@SECLEVEL=0\n"
                 "MinProtocol = TLSv1\n") ||
      !WriteFile(d + "/limited-ca.ext",
                 "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                 "nameConstraints=critical,permitted;DNS:example.com\n")) {
    *error = "cannot write into " + d;
    return false;
  }

  // A self-signed CA with an unencrypted key, valid for ten years, marked as a CA that may sign
  // certificates.
  auto caCommand = [&](const std::string& name, const std::string& cn) {
    return std::vector<std::string>{
        openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + name + ".key",
        "-out", d + "/" + name + ".pem", "-days", "3650", "-subj", "/CN=" + cn, "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
  };
  // name.pem from csr.csr, signed by ca with digest, its extensions from ext.ext.
  auto issueCommand = [&](const std::string& name, int serial, const std::string& csr,
                          const std::string& ca, const std::string& digest,
                          const std::string& ext) {
    return std::vector<std::string>{openssl, "x509", "-req", "-in", d + "/" + csr + ".csr", "-CA",
                                    d + "/" + ca + ".pem", "-CAkey", d + "/" + ca + ".key",
                                    "-set_serial", std::to_string(serial), "-days", "3650",
                                    "-" + digest, "-extfile", d + "/" + ext + ".ext", "-out",
                                    d + "/" + name + ".pem"};
  };
  auto signCommand = [&](const std::string& name, int serial) {
    // The usual case: the server request signed by the main CA with the extension file of the same
    // name, e.g. wildcard.pem from server.csr and wildcard.ext.
    return issueCommand(name, serial, "server", "ca", "sha256", name);
  };
  // A new key (key as -newkey takes it; "ec" is P-256) and its request.
  auto csrCommand = [&](const std::string& name, const std::string& key, const std::string& cn) {
    std::vector<std::string> command{openssl, "req", "-newkey", key, "-nodes", "-keyout",
                                     d + "/" + name + ".key", "-out", d + "/" + name + ".csr",
                                     "-subj", "/CN=" + cn};
    // An EC key needs its curve named, which an rsa:N key carries in the key argument itself.
    if (key == "ec") command.insert(command.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
    return command;
  };
  auto datedCommand = [&](const std::string& name, const std::string& start,
                          const std::string& end) {
    // openssl ca is used because it takes explicit start and end dates; its serial comes from the
    // serial file and its record goes into index.txt.
    return std::vector<std::string>{openssl, "ca", "-batch", "-notext", "-config", d + "/ca.cnf",
                                    "-in", d + "/server.csr", "-startdate", start, "-enddate", end,
                                    "-extfile", d + "/server.ext", "-out", d + "/" + name + ".pem"};
  };
  // Order matters: each CA and each request is made before any step that signs with it or from it,
  // e.g. not-ca.csr and not-ca.pem come before leaf-of-not-ca.
  const std::vector<std::vector<std::string>> steps = {
      caCommand("ca", "Orvo Test CA"),
      caCommand("other-ca", "Orvo Other CA"),
      {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
       d + "/server.csr", "-subj", "/CN=localhost"},
      signCommand("server", 1),
      signCommand("other-name", 2),
      signCommand("wildcard", 3),
      signCommand("cn-only", 4),
      datedCommand("expired", "20200101000000Z", "20210101000000Z"),
      datedCommand("future", "20900101000000Z", "20910101000000Z"),
      issueCommand("sha1", 5, "server", "ca", "sha1", "server"),
      csrCommand("rsa1024", "rsa:1024", "localhost"),
      issueCommand("rsa1024", 6, "rsa1024", "ca", "sha256", "server"),
      csrCommand("ec256", "ec", "localhost"),
      issueCommand("ec256", 7, "ec256", "ca", "sha256", "server"),
      {openssl, "req", "-x509", "-key", d + "/server.key", "-out", d + "/self-signed.pem", "-days",
       "3650", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost", "-addext",
       "extendedKeyUsage=serverAuth"},
      issueCommand("other-issuer", 8, "server", "other-ca", "sha256", "server"),
      issueCommand("wrong-purpose", 9, "server", "ca", "sha256", "wrong-purpose"),
      csrCommand("not-ca", "rsa:2048", "Orvo Not A CA"),
      issueCommand("not-ca", 10, "not-ca", "ca", "sha256", "not-ca"),
      issueCommand("leaf-of-not-ca", 11, "server", "not-ca", "sha256", "server"),
      csrCommand("limited-ca", "rsa:2048", "Orvo Limited CA"),
      issueCommand("limited-ca", 12, "limited-ca", "ca", "sha256", "limited-ca"),
      issueCommand("leaf-of-limited-ca", 13, "server", "limited-ca", "sha256", "server"),
      {openssl, "req", "-x509", "-sha1", "-newkey", "rsa:2048", "-nodes", "-keyout",
       d + "/sha1-root-ca.key", "-out", d + "/sha1-root-ca.pem", "-days", "3650", "-subj",
       "/CN=Orvo SHA-1 Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      issueCommand("under-sha1-root", 14, "server", "sha1-root-ca", "sha256", "server"),
      {openssl, "dhparam", "-dsaparam", "-out", d + "/dh1024.pem", "1024"},
  };
  // The first failing command stops the build; step[1] is the openssl subcommand, so the message
  // names it.
  for (const auto& step : steps) {
    const ProgramResult run = RunProgram(step);
    if (run.exitCode != 0) {
      *error = "openssl " + step[1] + " failed: " + run.err;
      return false;
    }
  }
  // The chains a server sends: the certificate, then its intermediate.
  const std::vector<std::vector<std::string>> chains = {
      {"via-not-ca", "leaf-of-not-ca", "not-ca"},
      {"outside-names", "leaf-of-limited-ca", "limited-ca"}};
  // Each chain file is the leaf followed by its intermediate, the order a certificate chain file
  // is read in: via-not-ca.pem is leaf-of-not-ca.pem then not-ca.pem.
  for (const auto& chain : chains) {
    if (!WriteFile(d + "/" + chain[0] + ".pem",
                   ReadFile(d + "/" + chain[1] + ".pem") + ReadFile(d + "/" + chain[2] + ".pem"))) {
      *error = "cannot write " + chain[0] + ".pem";
      return false;
    }
  }
  // Readable by the same readers as the 0755 folder above.
  for (const char* key : {"server.key", "rsa1024.key", "ec256.key"})
    ::chmod((d + "/" + key).c_str(), 0644);

  const ProgramResult hash = RunProgram({openssl, "x509", "-hash", "-noout", "-in", d + "/ca.pem"});
  // openssl prints the subject hash on its first line; hash.0 is the name a hashed CA folder is
  // looked up by.
  std::string name = hash.out.substr(0, hash.out.find('\n'));
  if (hash.exitCode != 0 || name.empty() ||
      !WriteFile(d + "/ca-dir/" + name + ".0", ReadFile(d + "/ca.pem"))) {
    *error = "cannot make the hashed CA folder: " + hash.err;
    return false;
  }
  return true;
}

bool TlsServerConn::Handshake() {
  // Emptied first, so an error read from the queue afterwards belongs to this handshake.
  ERR_clear_error();
  return SSL_accept(ssl_) == 1;
}

bool TlsServerConn::Write(const std::string& bytes) {
  std::size_t written = 0;
  return bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
}

std::string TlsServerConn::ReadUntil(const std::string& delim) {
  std::string got;
  char c;
  std::size_t n = 0;
  // Reads one byte at a time, so nothing past the delimiter is taken from the connection; a failed
  // read or a close ends the loop and returns what arrived, which may lack the delimiter.
  while (got.size() < delim.size() || got.compare(got.size() - delim.size(), delim.size(), delim) != 0) {
    if (SSL_read_ex(ssl_, &c, 1, &n) != 1) break;
    got.push_back(c);
  }
  return got;
}

// Sends this side's close_notify with a single call and does not wait for the client's.
void TlsServerConn::CloseNotify() { SSL_shutdown(ssl_); }

bool TlsServerConn::resumed() const { return SSL_session_reused(ssl_) == 1; }

std::string TlsServerConn::serverName() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile,
                             Script script, int connections, int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx != nullptr && maxVersion != 0) {
    // An old protocol needs the old ciphers and the lowest security level too.
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    char text[256] = "cannot make the server's TLS context";
    // The first queued OpenSSL error replaces the generic text when there is one.
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    error_ = text;
    // SSL_CTX_free does nothing for nullptr, so this also covers a failed SSL_CTX_new.
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  ctx_ = ctx;
  // Without a context the ScriptedServer is given no connections to serve; error_ keeps the
  // reason.
  if (ctx_ == nullptr) connections = 0;
  server_ = std::make_unique<ScriptedServer>(
      [ctx, script](ScriptedConn& raw, int index) {
        // The server writes through OpenSSL's own socket BIO, which may raise
        // SIGPIPE when the client has gone. Blocked in this thread only: the
        // process keeps the default action, so a SIGPIPE from the code under
        // test would still end the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // A client that never sends must not hold the server (and the test) for ever.
        timeval limit{kWaitMs / 1000, 0};
        ::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(raw.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // A failed SSL_new returns before the script runs, so the client gets no handshake.
        SSL* ssl = SSL_new(ctx);
        if (ssl == nullptr) return;
        SSL_set_fd(ssl, raw.fd());
        TlsServerConn conn(ssl, raw);
        // The script owns the whole exchange, handshake included; no shutdown is sent here unless
        // it calls CloseNotify.
        script(conn, index);
        SSL_free(ssl);
      },
      connections);
}

TlsTestServer::~TlsTestServer() {
  // server_ goes first, so the ScriptedServer, whose handler holds ctx, is destroyed before the
  // context is freed.
  server_.reset();
  SSL_CTX_free(ctx_);
}

}  // namespace testsupport
