// TLS client streams over a connected socket: OpenSSL on POSIX
// (platform/tls_openssl.cpp), Schannel on Windows (platform/tls_schannel.cpp),
// behind this one small interface. The network library only chooses to put
// a TlsStream between its readers and the socket; everything about
// certificates, protocol versions and sessions stays here.
//
// What every backend must deliver:
// - TLS 1.2 or newer only; SNI with the host name (not for an IP literal).
// - The same minimums as OpenSSL's security level 2, whatever the system
//   would let through: every certificate of the chain but a self-signed root
//   signed with SHA-256 or stronger and holding an RSA key of 2048 bits or
//   an EC key of 256 at least; no Diffie-Hellman exchange below 2048 bits.
// - The peer's chain checked against the trust store: the system's (POSIX:
//   OpenSSL's default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR work;
//   Windows: the system store through the certificate chain API), or, when a
//   CA file is given, that PEM bundle alone.
// - The host checked against the certificate (RFC 6125): a DNS name against
//   its DNS subjectAltNames (one left-most wildcard label), an IP literal
//   against its IP subjectAltNames. There is no way to switch checks off.
// - Receive tells a clean end (the peer's close_notify: 0) from a connection
//   that merely closed (-1): a close without close_notify may be an attacker
//   cutting the file short.
// - Sessions: a context keeps the session of its last successful handshake
//   and offers it on the next one (TLS 1.3 tickets or 1.2 session IDs), so a
//   second connection to the same server saves round trips.
// - Every wait is bounded: the handshake by timeoutMs as a whole, each
//   Receive by waitMs when above 0, otherwise by the socket's own time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace platform {

// Why a handshake failed.
enum class TlsFailure {
  kNone,
  kUntrusted,     // the chain does not lead to a trusted root (self-signed, unknown CA)
  kNameMismatch,  // the certificate is not for this host name or address
  kExpired,       // the certificate has expired or is not yet valid
  kHandshake,     // no common protocol version or cipher, or another handshake failure
  kIo,            // the connection failed, closed or timed out during the handshake
  kSetup,         // the TLS library could not be set up (no CA file, no memory)
  kOldProtocol,   // the server speaks nothing newer than TLS 1.1
  kWeakDigest,    // a certificate of the chain is signed with less than SHA-256
  kWeakKey,       // a certificate's key is below RSA 2048 or EC 256 bits
  kWeakExchange,  // a Diffie-Hellman exchange below 2048 bits
};

// What is wrong with the server's certificate, in words for an error line:
// the same words whichever TLS library found it. X(name, words)
#define PLATFORM_CERT_PROBLEMS(X)                                      \
  X(kNone, "")                                                         \
  X(kSelfSigned, "self-signed certificate")                            \
  X(kUnknownIssuer, "unknown issuer")                                  \
  X(kNotCa, "issued by a certificate that is not a CA")                \
  X(kWrongPurpose, "certificate for the wrong purpose")                \
  X(kWeakDigest, "signature digest too weak")                          \
  X(kWeakKey, "key too weak")                                          \
  X(kNameConstraints, "outside its CA's name constraints")             \
  X(kExpired, "expired certificate")                                   \
  X(kNotYetValid, "certificate not yet valid")                         \
  X(kNameMismatch, "certificate for another name")                     \
  X(kBadSignature, "a signature that does not verify")                 \
  X(kRevoked, "revoked certificate")                                   \
  X(kOther, "refused by the chain check")
enum class CertProblem {
#define PLATFORM_CERT_PROBLEM_NAME(name, words) name,
  PLATFORM_CERT_PROBLEMS(PLATFORM_CERT_PROBLEM_NAME)
#undef PLATFORM_CERT_PROBLEM_NAME
};
inline const char* CertProblemText(CertProblem problem) {
  switch (problem) {
#define PLATFORM_CERT_PROBLEM_TEXT(name, words) \
  case CertProblem::name:                       \
    return words;
    PLATFORM_CERT_PROBLEMS(PLATFORM_CERT_PROBLEM_TEXT)
#undef PLATFORM_CERT_PROBLEM_TEXT
  }
  return "";
}

// The failure that a refused certificate is: the weak ones have codes of
// their own, time and name theirs, the rest are untrusted.
inline TlsFailure CertFailure(CertProblem problem) {
  switch (problem) {
    case CertProblem::kNone:
      return TlsFailure::kNone;
    case CertProblem::kExpired:
    case CertProblem::kNotYetValid:
      return TlsFailure::kExpired;
    case CertProblem::kNameMismatch:
      return TlsFailure::kNameMismatch;
    case CertProblem::kWeakDigest:
      return TlsFailure::kWeakDigest;
    case CertProblem::kWeakKey:
      return TlsFailure::kWeakKey;
    default:
      return TlsFailure::kUntrusted;
  }
}

class TlsStream {
 public:
  virtual ~TlsStream() = default;
  // Bytes sent (above 0), or -1 on failure.
  virtual std::int64_t Send(const char* data, std::size_t length) = 0;
  // Bytes received (above 0); 0 after the peer's close_notify; -1 on
  // failure, a time-out, or a close without close_notify.
  virtual std::int64_t Receive(char* buffer, std::size_t size, std::uint32_t waitMs) = 0;
  // True when the handshake resumed an earlier session.
  virtual bool Resumed() const = 0;
};

class TlsContext {
 public:
  virtual ~TlsContext() = default;
  // Runs the handshake on socket (connected, blocking, with its I/O
  // time-outs set), for host as the URL names it (a DNS name, or an IPv4 or
  // IPv6 literal without brackets). nullptr with *failure (and a line of
  // detail for people) when it fails; the socket then stays open for its
  // owner to close. *problem (when given) names what is wrong with the
  // certificate when the certificate was refused, kNone otherwise.
  virtual std::unique_ptr<TlsStream> Connect(SocketHandle socket, const std::string& host,
                                             std::uint32_t timeoutMs, TlsFailure* failure,
                                             std::string* detail,
                                             CertProblem* problem = nullptr) = 0;
};

// A context trusting the system's store, or only the PEM bundle at caFile
// when it is not empty. nullptr (with *detail) when it cannot be set up.
std::unique_ptr<TlsContext> CreateTlsContext(const std::string& caFile, std::string* detail);

}  // namespace platform
