// TLS client streams on POSIX with OpenSSL.
//
// The records travel through a BIO of our own over platform::Send and
// platform::Receive (MSG_NOSIGNAL, EINTR resumed), so nothing here can raise
// SIGPIPE, and each read first waits with platform::WaitReadable against the
// deadline of the step in progress: the whole handshake, or one Receive.
// The deadline is kept on platform::MonotonicMs, so tests can move it.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/tls.h"

namespace platform {
namespace {

// The sessions a context can offer again, one per host name as the caller
// gave it. Keyed by host, because a resumed handshake checks no certificate:
// a session made for one name must never stand in for another.
class SessionCache {
 public:
  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache() {
    for (auto& entry : sessions_) SSL_SESSION_free(entry.second);
  }

  // Takes over the caller's reference when it returns true.
  bool Put(const std::string& host, SSL_SESSION* session) {
    if (SSL_SESSION_is_resumable(session) != 1) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    SSL_SESSION*& slot = sessions_[host];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = session;
    return true;
  }

  // A new reference to the host's session, or nullptr.
  SSL_SESSION* Get(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(host);
    if (found == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(found->second);
    return found->second;
  }

  void Forget(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(host);
    if (found == sessions_.end()) return;
    SSL_SESSION_free(found->second);
    sessions_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// One connection as the BIO and the session callback see it.
struct Transport {
  SocketHandle socket = kInvalidSocket;
  std::string host;
  std::shared_ptr<SessionCache> sessions;  // outlives the context if need be
  bool hasDeadline = false;
  std::int64_t deadline = 0;
  bool timedOut = false;
  bool eof = false;

  void SetWait(std::uint32_t milliseconds) {
    timedOut = false;
    hasDeadline = milliseconds > 0;
    if (hasDeadline) deadline = MonotonicMs() + milliseconds;
  }
};

int TransportWrite(BIO* bio, const char* data, int length) {
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  const std::int64_t sent = Send(transport->socket, data, static_cast<std::size_t>(length));
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int TransportRead(BIO* bio, char* buffer, int size) {
  auto* transport = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (transport->hasDeadline) {
    const std::int64_t left = transport->deadline - MonotonicMs();
    const int ready =
        left <= 0 ? 0
                  : WaitReadable(transport->socket,
                                 static_cast<std::uint32_t>(left > UINT32_MAX ? UINT32_MAX : left));
    if (ready == 0) {
      // A retry, not an error: a Receive that ran out of time leaves the
      // stream usable for the next one.
      transport->timedOut = true;
      BIO_set_retry_read(bio);
      return -1;
    }
    if (ready < 0) return -1;
  }
  const std::int64_t received = Receive(transport->socket, buffer, static_cast<std::size_t>(size));
  if (received == 0) transport->eof = true;
  return received < 0 ? -1 : static_cast<int>(received);
}

long TransportControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // every write went straight to the socket
    case BIO_CTRL_EOF:
      return static_cast<Transport*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* TransportMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvonet socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, TransportWrite);
      BIO_meth_set_read(m, TransportRead);
      BIO_meth_set_ctrl(m, TransportControl);
    }
    return m;
  }();
  return method;
}

// Each TLS 1.2 session and each TLS 1.3 ticket, whenever it arrives (a 1.3
// ticket comes after the handshake, with the first reads).
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* transport = static_cast<Transport*>(SSL_get_app_data(ssl));
  if (transport == nullptr || !transport->sessions) return 0;
  return transport->sessions->Put(transport->host, session) ? 1 : 0;
}

std::string ErrorText(unsigned long code) {
  if (code == 0) return std::string();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// What is wrong with a certificate that the chain check refused.
CertProblem VerifyProblem(long result) {
  switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return CertProblem::kSelfSigned;
    // A root the server sent along that we do not trust is as unknown as
    // one it left out.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CertProblem::kUnknownIssuer;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CertProblem::kNotCa;
    case X509_V_ERR_INVALID_PURPOSE:
      return CertProblem::kWrongPurpose;
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return CertProblem::kWeakDigest;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return CertProblem::kWeakKey;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CertProblem::kNameConstraints;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertProblem::kExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertProblem::kNotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertProblem::kNameMismatch;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return CertProblem::kBadSignature;
    case X509_V_ERR_CERT_REVOKED:
      return CertProblem::kRevoked;
    default:
      return CertProblem::kOther;
  }
}

// The minimums that OpenSSL enforces outside the chain check: an old
// protocol (the server's alert, or its hello), a small Diffie-Hellman group,
// and the security level's own view of the server's certificates.
TlsFailure HandshakeFailure(unsigned long code, CertProblem* problem) {
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return TlsFailure::kHandshake;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return TlsFailure::kOldProtocol;
    case SSL_R_DH_KEY_TOO_SMALL:
      return TlsFailure::kWeakExchange;
    case SSL_R_CA_MD_TOO_WEAK:
      *problem = CertProblem::kWeakDigest;
      return TlsFailure::kWeakDigest;
    case SSL_R_EE_KEY_TOO_SMALL:
    case SSL_R_CA_KEY_TOO_SMALL:
      *problem = CertProblem::kWeakKey;
      return TlsFailure::kWeakKey;
    default:
      return TlsFailure::kHandshake;
  }
}

bool IsUnexpectedEof(unsigned long code) {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
  (void)code;
  return false;
#endif
}

class OpenSslStream : public TlsStream {
 public:
  OpenSslStream(SSL* ssl, std::unique_ptr<Transport> transport)
      : ssl_(ssl), transport_(std::move(transport)) {}

  ~OpenSslStream() override {
    // Our close_notify, without waiting for the peer's: the socket is the
    // owner's to close, and its send time-out bounds this write.
    if (!failed_) {
      ERR_clear_error();
      transport_->SetWait(0);
      SSL_shutdown(ssl_);
    }
    ERR_clear_error();
    SSL_free(ssl_);
  }

  std::int64_t Send(const char* data, std::size_t length) override {
    if (failed_) return -1;
    if (length == 0) return 0;
    ERR_clear_error();
    transport_->SetWait(0);
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, length, &written) != 1) {
      Fail();
      return -1;
    }
    return static_cast<std::int64_t>(written);
  }

  std::int64_t Receive(char* buffer, std::size_t size, std::uint32_t waitMs) override {
    if (failed_ || size == 0) return -1;
    ERR_clear_error();
    transport_->SetWait(waitMs);
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, buffer, size, &got);
    const bool timedOut = transport_->timedOut;
    transport_->SetWait(0);
    if (result == 1) return static_cast<std::int64_t>(got);
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's close_notify
    if (error == SSL_ERROR_WANT_READ && timedOut) return -1;
    // A cut connection (no close_notify) or a broken record: the stream is
    // done, and its session is not offered again.
    Fail();
    return -1;
  }

  bool Resumed() const override { return SSL_session_reused(ssl_) == 1; }

 private:
  void Fail() {
    failed_ = true;
    if (transport_->sessions) transport_->sessions->Forget(transport_->host);
  }

  SSL* ssl_;
  std::unique_ptr<Transport> transport_;  // the BIO points at it
  bool failed_ = false;
};

class OpenSslContext : public TlsContext {
 public:
  explicit OpenSslContext(SSL_CTX* ctx) : ctx_(ctx), sessions_(std::make_shared<SessionCache>()) {}
  ~OpenSslContext() override { SSL_CTX_free(ctx_); }  // streams hold their own reference

  std::unique_ptr<TlsStream> Connect(SocketHandle socket, const std::string& host,
                                     std::uint32_t timeoutMs, TlsFailure* failure,
                                     std::string* detail, CertProblem* problem) override {
    auto fail = [&](TlsFailure why, const std::string& text,
                    CertProblem what = CertProblem::kNone) -> std::unique_ptr<TlsStream> {
      if (failure) *failure = why;
      if (detail) *detail = text;
      if (problem) *problem = what;
      return nullptr;
    };
    if (failure) *failure = TlsFailure::kNone;
    if (problem) *problem = CertProblem::kNone;
    if (host.empty()) return fail(TlsFailure::kSetup, "no host name to check the certificate against");
    BIO_METHOD* method = TransportMethod();
    if (method == nullptr) return fail(TlsFailure::kSetup, "cannot make the socket BIO");

    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    BIO* bio = BIO_new(method);
    if (ssl == nullptr || bio == nullptr) {
      BIO_free(bio);
      SSL_free(ssl);
      return fail(TlsFailure::kSetup, "cannot make a TLS connection: " + ErrorText(ERR_get_error()));
    }
    auto transport = std::make_unique<Transport>();
    transport->socket = socket;
    transport->host = host;
    transport->sessions = sessions_;
    BIO_set_data(bio, transport.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, transport.get());

    // An IP literal is checked against the IP addresses of the certificate
    // and sent without SNI; anything else is a DNS name.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
          SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        SSL_free(ssl);
        return fail(TlsFailure::kSetup, "not a host name: " + host);
      }
    }

    if (SSL_SESSION* session = sessions_->Get(host)) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }

    transport->SetWait(timeoutMs);
    const int result = SSL_connect(ssl);
    const bool timedOut = transport->timedOut;
    transport->SetWait(0);
    if (result == 1) return std::make_unique<OpenSslStream>(ssl, std::move(transport));

    const int error = SSL_get_error(ssl, result);
    const long verify = SSL_get_verify_result(ssl);
    const unsigned long code = ERR_peek_error();
    std::unique_ptr<TlsStream> none;
    if (timedOut) {
      none = fail(TlsFailure::kIo, "the TLS handshake timed out");
    } else if (verify != X509_V_OK) {
      const CertProblem what = VerifyProblem(verify);
      none = fail(CertFailure(what),
                  std::string("certificate verify failed: ") + CertProblemText(what) + " (" +
                      X509_verify_cert_error_string(verify) + ")",
                  what);
    } else if (error == SSL_ERROR_SSL && !IsUnexpectedEof(code)) {
      CertProblem what = CertProblem::kNone;
      const TlsFailure why = HandshakeFailure(code, &what);
      none = fail(why, ErrorText(code), what);
    } else {
      none = fail(TlsFailure::kIo, transport->eof ? "the connection closed during the TLS handshake"
                                                  : "the connection failed during the TLS handshake");
    }
    ERR_clear_error();
    SSL_free(ssl);
    return none;
  }

 private:
  SSL_CTX* ctx_;
  std::shared_ptr<SessionCache> sessions_;
};

}  // namespace

std::unique_ptr<TlsContext> CreateTlsContext(const std::string& caFile, std::string* detail) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    if (detail) *detail = "cannot set up TLS: " + ErrorText(ERR_get_error());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Stated, not left to the system's openssl.cnf: the minimums that the
  // Schannel backend checks by hand (tls.h) are level 2's.
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Whole records per receive where the socket has them: half the calls.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);

  const bool loaded = caFile.empty()
                          ? SSL_CTX_set_default_verify_paths(ctx) == 1
                          : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
  if (!loaded) {
    if (detail) {
      *detail = caFile.empty() ? "cannot use the system's certificates: "
                               : "cannot read the CA file " + caFile + ": ";
      *detail += ErrorText(ERR_get_error());
    }
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return std::make_unique<OpenSslContext>(ctx);
}

}  // namespace platform
