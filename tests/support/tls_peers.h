// TLS peers for the tests (POSIX): a private CA with the server certificates
// the tests need, made with the openssl command in a folder of their own, and
// a TLS server in the test's own process (OpenSSL) whose script decides what
// each connection gets: a short answer, a clean close_notify, a cut.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/loopback.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

// A private CA and certificates signed by it, all PEM and, unless a line
// names another, with the one key "server.key", in a folder that lasts as
// long as the process:
//   ca.pem          the CA
//   ca-dir/         the CA again, as OpenSSL's hashed folder wants it
//   other-ca.pem    an unrelated CA that signed nothing here
//   server.pem      IP:127.0.0.1, IP:::1, DNS:localhost
//   other-name.pem  DNS:other.example only (its subject still says localhost)
//   expired.pem     the server's names, valid 2020-01-01 to 2021-01-01
//   future.pem      the server's names, valid from 2090
//   wildcard.pem    DNS:*.wild.test and the partial wildcard DNS:f*.part.test
//   cn-only.pem     subject CN=localhost and no subjectAltName at all
// and the bad certificates of the minimums, each with the server's names and
// only the one fault, a chain file where an intermediate goes along:
//   sha1.pem             signed with SHA-1
//   rsa1024.pem          key rsa1024.key, RSA of 1024 bits
//   ec256.pem            key ec256.key, EC P-256 (good)
//   self-signed.pem      signed by its own key
//   other-issuer.pem     signed by other-ca, which does not go along
//   wrong-purpose.pem    extendedKeyUsage clientAuth only
//   via-not-ca.pem       signed by an intermediate that is no CA (CA:FALSE)
//   outside-names.pem    signed by an intermediate limited to DNS:example.com
//   sha1-root-ca.pem     a root signed with SHA-1, and under it
//   under-sha1-root.pem  a good certificate
//   dh1024.pem           Diffie-Hellman parameters of 1024 bits
//   seclevel0.cnf        an OpenSSL configuration (OPENSSL_CONF) at security
//                        level 0 from TLS 1.0 up, for servers of the above
class TestCertificates {
 public:
  // Made once per process (generating the keys is the slow part); nullptr,
  // with the openssl command's complaint in *error, when that failed.
  static const TestCertificates* Shared(std::string* error);

  // The full path of one of the files above.
  std::string File(const std::string& name) const;

 private:
  TestCertificates() = default;
  bool Make(std::string* error);
  TempDir dir_;
};

// One accepted connection of a TlsTestServer, for its script.
class TlsServerConn {
 public:
  TlsServerConn(SSL* ssl, ScriptedConn& raw) : ssl_(ssl), raw_(raw) {}
  // The server's side of the handshake; false when the client gave up.
  bool Handshake();
  // Sends all bytes as application data.
  bool Write(const std::string& bytes);
  // Reads application data until it ends with delim (or the peer stops).
  std::string ReadUntil(const std::string& delim);
  // The clean end: our close_notify, then the socket closes.
  void CloseNotify();
  // The socket alone: closing it without CloseNotify is a cut.
  ScriptedConn& raw() { return raw_; }
  bool resumed() const;
  // The SNI name the client sent; "" when it sent none.
  std::string serverName() const;

 private:
  SSL* ssl_;
  ScriptedConn& raw_;
};

// A TLS server on 127.0.0.1 (a free port) in this process, serving the given
// certificate, that runs script(conn, index) for each of the first
// `connections` connections; the connection's socket closes after the
// script. maxVersion (an OpenSSL version constant, 0 for none) caps the
// protocol it agrees to.
class TlsTestServer {
 public:
  using Script = std::function<void(TlsServerConn& conn, int index)>;
  TlsTestServer(const std::string& certFile, const std::string& keyFile, Script script,
                int connections = 1, int maxVersion = 0);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // False when the certificate or key could not be loaded (error() tells).
  bool ok() const { return ctx_ != nullptr; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return server_->port(); }
  // Waits for the scripts to end.
  void Join() { server_->Join(); }

 private:
  std::string error_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<ScriptedServer> server_;  // last: its thread uses ctx_
};

}  // namespace testsupport
