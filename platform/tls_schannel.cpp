// TLS client streams on Windows with Schannel.
//
// Schannel only transforms buffers: this file moves the bytes between the
// socket and InitializeSecurityContext, DecryptMessage and EncryptMessage,
// keeps what a call left over (SECBUFFER_EXTRA) for the next one, and waits
// with platform::WaitReadable against the deadline of the step in progress.
// The server's certificate is checked here, not by Schannel (manual
// validation): the chain API with the SSL policy and the host name, against
// the system's roots or only those of the caller's CA file. What was
// negotiated and received is then held to the minimums of tls.h by hand:
// the protocol, a Diffie-Hellman group's size, and each certificate's
// signature digest and key.
//
// Under Wine, Schannel runs over GnuTLS and differs in places, each handled
// where it shows: no SCH_CREDENTIALS (SCHANNEL_CRED instead), a close_notify
// that decrypts to an empty alert record rather than SEC_I_CONTEXT_EXPIRED,
// no ApplyControlToken (no close_notify of ours), no session information,
// a chain engine that may not honour exclusive roots, disabled protocols
// offered all the same, and a Diffie-Hellman strength of 0 (unknown).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// SCH_CREDENTIALS and TLS_PARAMETERS (which name UNICODE_STRING).
#define SCHANNEL_USE_BLACKLISTS 1
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tls.h"

namespace platform {
namespace {

constexpr std::size_t kRecordHeader = 5;
constexpr unsigned char kAlertRecord = 21;
// No TLS record or handshake flight comes near this; a peer that sends more
// without completing one is not speaking TLS.
constexpr std::size_t kMaxBuffered = 1 << 20;

const DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS;

std::string Hex(long status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(status));
  return text;
}

// A handshake status that ends it: the failure it is, what it says of the
// certificate, and words for the trace.
struct StatusMeaning {
  TlsFailure failure;
  CertProblem problem;
  std::string words;
};

StatusMeaning MeaningOf(SECURITY_STATUS status) {
  // Where Schannel checked the certificate itself (it does not here, but a
  // system may insist), the words are those of the problem.
  auto certificate = [](CertProblem problem) {
    return StatusMeaning{CertFailure(problem), problem, CertProblemText(problem)};
  };
  switch (status) {
    case SEC_E_CERT_EXPIRED:
      return certificate(CertProblem::kExpired);
    case SEC_E_WRONG_PRINCIPAL:
      return certificate(CertProblem::kNameMismatch);
    case SEC_E_UNTRUSTED_ROOT:
      return certificate(CertProblem::kUnknownIssuer);
    case SEC_E_CERT_UNKNOWN:
      return certificate(CertProblem::kOther);
    case SEC_E_INSUFFICIENT_MEMORY:
      return {TlsFailure::kSetup, CertProblem::kNone, "out of memory"};
    case SEC_E_ALGORITHM_MISMATCH:
      return {TlsFailure::kHandshake, CertProblem::kNone, "no common protocol version or cipher"};
    case SEC_E_ILLEGAL_MESSAGE:
    case SEC_E_INVALID_TOKEN:
      return {TlsFailure::kHandshake, CertProblem::kNone,
              "the server's answer is not TLS, or an alert"};
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE:
      return {TlsFailure::kHandshake, CertProblem::kNone, "a record that does not decrypt"};
    case SEC_I_INCOMPLETE_CREDENTIALS:
      return {TlsFailure::kHandshake, CertProblem::kNone,
              "the server asks for a client certificate"};
    default:
      break;
  }
  // The system's words; the number only where it has none.
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.'))
    words.pop_back();
  if (words.empty()) words = "Schannel status " + Hex(status);
  return {TlsFailure::kHandshake, CertProblem::kNone, words};
}

// The minimum protocol and Diffie-Hellman group of tls.h, against what the
// handshake negotiated.
TlsFailure CheckNegotiated(const SecPkgContext_ConnectionInfo& info, std::string* detail) {
  const DWORD modern = SP_PROT_TLS1_2 | SP_PROT_TLS1_3;
  if ((info.dwProtocol & modern) == 0) {
    if (detail) {
      *detail = "the server speaks ";
      *detail += (info.dwProtocol & SP_PROT_TLS1_1) ? "TLS 1.1"
                 : (info.dwProtocol & SP_PROT_TLS1_0) ? "TLS 1.0"
                 : (info.dwProtocol & SP_PROT_SSL3) ? "SSL 3.0"
                                                     : "an unknown protocol";
      *detail += ", older than TLS 1.2";
    }
    return TlsFailure::kOldProtocol;
  }
  // A strength of 0 is unknown (Wine never reports one), not weak.
  const bool finiteFieldDh = info.aiExch == CALG_DH_EPHEM || info.aiExch == CALG_DH_SF;
  if (finiteFieldDh && info.dwExchStrength != 0 && info.dwExchStrength < 2048) {
    if (detail)
      *detail = "a Diffie-Hellman exchange of " + std::to_string(info.dwExchStrength) +
                " bits, below 2048";
    return TlsFailure::kWeakExchange;
  }
  return TlsFailure::kNone;
}

bool IsIpLiteral(const std::string& host) {
  SocketAddress address;
  return ParseAddressLiteral(host, &address);
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

// The end of the step in progress on platform::MonotonicMs, or none.
struct Deadline {
  explicit Deadline(std::uint32_t milliseconds)
      : set(milliseconds > 0), at(set ? MonotonicMs() + milliseconds : 0) {}
  bool set;
  std::int64_t at;
};

// A context buffer that Schannel allocated, freed on every path.
struct ContextBuffer {
  void* data = nullptr;
  ~ContextBuffer() {
    if (data != nullptr) ::FreeContextBuffer(data);
  }
};

class SchannelStream : public TlsStream {
 public:
  SchannelStream(SocketHandle socket, CredHandle* credentials)
      : socket_(socket), credentials_(credentials), in_(32 * 1024) {
    SecInvalidateHandle(&context_);
  }

  ~SchannelStream() override {
    if (haveContext_) {
      if (established_ && !failed_ && !closed_) SendCloseNotify();
      ::DeleteSecurityContext(&context_);
    }
  }

  // The whole handshake, and what it negotiated against the minimums; kNone
  // when it completed and passed. The caller checks the certificate
  // afterwards.
  TlsFailure Handshake(const std::string& host, std::uint32_t timeoutMs, std::string* detail,
                       CertProblem* problem) {
    if (!IsIpLiteral(host)) target_ = host;  // SNI (and Schannel's session key) for names only
    const Deadline deadline(timeoutMs);
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    const SECURITY_STATUS status = ::InitializeSecurityContextA(
        credentials_, nullptr, TargetName(), kRequest, 0, 0, nullptr, 0, &context_, &outDesc,
        &attributes, nullptr);
    ContextBuffer hello{out.pvBuffer};
    if (status != SEC_I_CONTINUE_NEEDED) {
      if (detail) *detail = "the TLS handshake could not start: " + Hex(status);
      return TlsFailure::kSetup;
    }
    haveContext_ = true;
    if (!SendAll(out.pvBuffer, out.cbBuffer)) {
      if (detail) *detail = "the connection failed during the TLS handshake";
      return TlsFailure::kIo;
    }
    const TlsFailure failure = ContinueHandshake(deadline, true, detail, problem);
    if (failure != TlsFailure::kNone) return failure;
    if (::QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
      if (detail) *detail = "the TLS connection reports no record sizes";
      return TlsFailure::kHandshake;
    }
    SecPkgContext_ConnectionInfo info{};
    if (::QueryContextAttributesA(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
      if (detail) *detail = "the TLS connection reports no protocol";
      return TlsFailure::kHandshake;
    }
    const TlsFailure weak = CheckNegotiated(info, detail);
    if (weak != TlsFailure::kNone) return weak;
    SecPkgContext_SessionInfo session{};
    resumed_ = ::QueryContextAttributesA(&context_, SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK &&
               (session.dwFlags & SSL_SESSION_RECONNECT) != 0;
    established_ = true;
    return TlsFailure::kNone;
  }

  CtxtHandle* context() { return &context_; }

  std::int64_t Send(const char* data, std::size_t length) override {
    if (failed_ || !established_) return -1;
    if (length == 0) return 0;
    std::vector<char> record(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
    std::size_t done = 0;
    while (done < length) {
      const std::size_t chunk = std::min<std::size_t>(length - done, sizes_.cbMaximumMessage);
      char* body = record.data() + sizes_.cbHeader;
      std::memcpy(body, data + done, chunk);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<ULONG>(chunk), SECBUFFER_DATA, body},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, body + chunk},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      if (::EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK ||
          !SendAll(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer)) {
        failed_ = true;
        return -1;
      }
      done += chunk;
    }
    return static_cast<std::int64_t>(length);
  }

  std::int64_t Receive(char* buffer, std::size_t size, std::uint32_t waitMs) override {
    if (size == 0 || !established_) return -1;
    std::size_t copied = TakePlain(buffer, size);
    if (copied > 0) return static_cast<std::int64_t>(copied);
    if (closed_) return 0;
    if (failed_) return -1;
    const Deadline deadline(waitMs);
    for (;;) {
      // Decrypts what is buffered; fills the caller's buffer from as many
      // whole records as are here already, reading the socket only while
      // nothing has been delivered yet.
      const Decrypted result = DecryptBuffered(deadline);
      if (result == Decrypted::kData) {
        copied += TakePlain(buffer + copied, size - copied);
        if (copied < size) continue;
        return static_cast<std::int64_t>(copied);
      }
      if (copied > 0) return static_cast<std::int64_t>(copied);
      if (result == Decrypted::kClosed) return 0;
      if (result == Decrypted::kFailed) return -1;
      // kNeedMore: the socket has to bring the rest of a record.
      switch (ReadMore(deadline)) {
        case Read::kOk:
          break;
        case Read::kTimedOut:
          return -1;  // the stream stays usable
        case Read::kClosed:
        case Read::kFailed:
          // A close without close_notify may cut the file short: an error.
          failed_ = true;
          return -1;
      }
    }
  }

  bool Resumed() const override { return resumed_; }

 private:
  enum class Read { kOk, kTimedOut, kClosed, kFailed };
  enum class Decrypted { kData, kNeedMore, kClosed, kFailed };

  SEC_CHAR* TargetName() {
    return target_.empty() ? nullptr : const_cast<SEC_CHAR*>(target_.c_str());
  }

  bool SendAll(const void* data, std::size_t length) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
      const std::int64_t sent = platform::Send(socket_, at, length);
      if (sent <= 0) return false;
      at += sent;
      length -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Appends what the socket has to in_, waiting at most until the deadline.
  Read ReadMore(const Deadline& deadline) {
    if (inLength_ >= kMaxBuffered) return Read::kFailed;
    if (in_.size() - inLength_ < 16 * 1024) in_.resize(std::min(in_.size() * 2, kMaxBuffered + 16 * 1024));
    if (deadline.set) {
      const std::int64_t left = deadline.at - MonotonicMs();
      if (left <= 0) return Read::kTimedOut;
      const int ready = WaitReadable(socket_, static_cast<std::uint32_t>(std::min<std::int64_t>(left, 0x7fffffff)));
      if (ready == 0) return Read::kTimedOut;
      if (ready < 0) return Read::kFailed;
    }
    const std::int64_t got = platform::Receive(socket_, in_.data() + inLength_, in_.size() - inLength_);
    if (got == 0) return Read::kClosed;
    if (got < 0) return Read::kFailed;
    inLength_ += static_cast<std::size_t>(got);
    return Read::kOk;
  }

  // Drops the first `used` bytes of in_ (a record that was dealt with).
  void Consume(std::size_t used) {
    std::memmove(in_.data(), in_.data() + used, inLength_ - used);
    inLength_ -= used;
  }

  // Feeds in_ to InitializeSecurityContext until the handshake completes,
  // reading the socket whenever Schannel wants more. readFirst: nothing is
  // buffered that Schannel could use yet.
  TlsFailure ContinueHandshake(const Deadline& deadline, bool readFirst, std::string* detail,
                               CertProblem* problem) {
    bool needMore = readFirst;
    for (;;) {
      if (needMore) {
        switch (ReadMore(deadline)) {
          case Read::kOk:
            break;
          case Read::kTimedOut:
            if (detail) *detail = "the TLS handshake timed out";
            return TlsFailure::kIo;
          case Read::kClosed:
            if (detail) *detail = "the connection closed during the TLS handshake";
            return TlsFailure::kIo;
          case Read::kFailed:
            if (detail) *detail = "the connection failed during the TLS handshake";
            return TlsFailure::kIo;
        }
      }
      SecBuffer in[2] = {{static_cast<ULONG>(inLength_), SECBUFFER_TOKEN, in_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
      ULONG attributes = 0;
      const SECURITY_STATUS status =
          ::InitializeSecurityContextA(credentials_, &context_, TargetName(), kRequest, 0, 0,
                                       &inDesc, 0, nullptr, &outDesc, &attributes, nullptr);
      ContextBuffer token{out.pvBuffer};
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        needMore = true;
        continue;
      }
      // A token goes out even with some failures: it is the alert that tells
      // the server why.
      if (out.cbBuffer > 0 && out.pvBuffer != nullptr && !SendAll(out.pvBuffer, out.cbBuffer) &&
          !FAILED(status)) {
        if (detail) *detail = "the connection failed during the TLS handshake";
        return TlsFailure::kIo;
      }
      if (FAILED(status)) {
        const StatusMeaning meaning = MeaningOf(status);
        if (detail) *detail = meaning.words;
        if (problem) *problem = meaning.problem;
        return meaning.failure;
      }
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= inLength_)
        Consume(inLength_ - in[1].cbBuffer);
      else
        inLength_ = 0;
      if (status == SEC_E_OK) return TlsFailure::kNone;
      if (status != SEC_I_CONTINUE_NEEDED) {
        // SEC_I_INCOMPLETE_CREDENTIALS: the server wants a client
        // certificate, and we have none to give.
        if (detail) *detail = MeaningOf(status).words;
        return TlsFailure::kHandshake;
      }
      needMore = inLength_ == 0;
    }
  }

  // Decrypts the first record of in_ when it is whole.
  Decrypted DecryptBuffered(const Deadline& deadline) {
    if (inLength_ < kRecordHeader) return Decrypted::kNeedMore;
    const unsigned char recordType = static_cast<unsigned char>(in_[0]);
    SecBuffer buffers[4] = {{static_cast<ULONG>(inLength_), SECBUFFER_DATA, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::kNeedMore;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      closed_ = true;  // the peer's close_notify
      return Decrypted::kClosed;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      failed_ = true;
      return Decrypted::kFailed;
    }
    const SecBuffer* data = nullptr;
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA) data = &b;
      if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
    }
    const std::size_t extraLength = extra != nullptr ? extra->cbBuffer : 0;
    if (extraLength > inLength_) {
      failed_ = true;
      return Decrypted::kFailed;
    }
    const std::size_t recordLength = inLength_ - extraLength;
    if (status == SEC_I_RENEGOTIATE) {
      // Handshake messages after the handshake (TLS 1.3 tickets, key
      // updates, a renegotiation): Schannel takes them through
      // InitializeSecurityContext, first with the bytes left over, even
      // none, so that a server waiting for our request is not waited for.
      Consume(recordLength);
      if (ContinueHandshake(deadline, false, nullptr, nullptr) != TlsFailure::kNone) {
        failed_ = true;
        return Decrypted::kFailed;
      }
      return inLength_ > 0 ? DecryptBuffered(deadline) : Decrypted::kNeedMore;
    }
    if (data != nullptr && data->cbBuffer > 0) {
      // The plain text lies inside in_, where the record was; it is handed
      // out from there, and the record dropped once it is all taken.
      plainOffset_ = static_cast<std::size_t>(static_cast<char*>(data->pvBuffer) - in_.data());
      plainLength_ = data->cbBuffer;
      recordLength_ = recordLength;
      return Decrypted::kData;
    }
    Consume(recordLength);
    if (recordType == kAlertRecord) {
      // An alert that decrypts to nothing and is no error: close_notify, as
      // Schannel over GnuTLS (Wine) reports it.
      closed_ = true;
      return Decrypted::kClosed;
    }
    return DecryptBuffered(deadline);  // an empty record, or one Schannel kept
  }

  std::size_t TakePlain(char* buffer, std::size_t size) {
    if (plainLength_ == 0) return 0;
    const std::size_t n = std::min(size, plainLength_);
    std::memcpy(buffer, in_.data() + plainOffset_, n);
    plainOffset_ += n;
    plainLength_ -= n;
    if (plainLength_ == 0) {
      Consume(recordLength_);
      recordLength_ = 0;
    }
    return n;
  }

  // Our close_notify, where Schannel can make one (not under Wine).
  void SendCloseNotify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (::ApplyControlToken(&context_, &controlDesc) != SEC_E_OK) return;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    const SECURITY_STATUS status =
        ::InitializeSecurityContextA(credentials_, &context_, TargetName(), kRequest, 0, 0, nullptr,
                                     0, nullptr, &outDesc, &attributes, nullptr);
    ContextBuffer token{out.pvBuffer};
    if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && out.cbBuffer > 0)
      SendAll(out.pvBuffer, out.cbBuffer);
  }

  SocketHandle socket_;
  CredHandle* credentials_;
  CtxtHandle context_;
  bool haveContext_ = false;
  bool established_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool resumed_ = false;
  std::string target_;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<char> in_;        // bytes from the socket, from the start of a record
  std::size_t inLength_ = 0;
  std::size_t plainOffset_ = 0;  // decrypted bytes not yet handed out, inside in_
  std::size_t plainLength_ = 0;
  std::size_t recordLength_ = 0;  // the record they came from, dropped when they are taken
};

// The Win32 calls rather than <fstream>, whose locale machinery would
// double the size of a static .exe.
bool ReadWholeFile(const std::string& path, std::string* text) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool ok = ::GetFileSizeEx(file, &size) && size.QuadPart < (64 << 20);
  if (ok) {
    text->resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    ok = text->empty() || (::ReadFile(file, &(*text)[0], static_cast<DWORD>(text->size()), &got,
                                      nullptr) &&
                           got == text->size());
  }
  ::CloseHandle(file);
  return ok;
}

// Every certificate of a PEM bundle, in a store of its own; nullptr (with
// *detail) when the file cannot be read or holds none.
HCERTSTORE LoadPemBundle(const std::string& path, std::string* detail) {
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    if (detail) *detail = "cannot read the CA file " + path;
    return nullptr;
  }
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) {
    if (detail) *detail = "cannot make a certificate store";
    return nullptr;
  }
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = text.find(kBegin, at);
    if (begin == std::string::npos) break;
    const std::size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    at = end + sizeof kEnd - 1;
    const std::string block = text.substr(begin, at - begin);
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
      continue;
    PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (cert == nullptr) continue;
    if (::CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_ALWAYS, nullptr)) ++added;
    ::CertFreeCertificateContext(cert);
  }
  if (added == 0) {
    ::CertCloseStore(store, 0);
    if (detail) *detail = "no certificate in the CA file " + path;
    return nullptr;
  }
  return store;
}

// The chain's first simple chain, from the server's certificate up; nullptr
// when there is none.
const CERT_SIMPLE_CHAIN* MainChain(const CERT_CHAIN_CONTEXT* chain) {
  return chain->cChain > 0 && chain->rgpChain[0]->cElement > 0 ? chain->rgpChain[0] : nullptr;
}

bool IsSelfSigned(const CERT_CHAIN_ELEMENT* element) {
  const CERT_INFO* info = element->pCertContext->pCertInfo;
  return (element->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0 ||
         ::CertCompareCertificateName(X509_ASN_ENCODING,
                                      const_cast<CERT_NAME_BLOB*>(&info->Subject),
                                      const_cast<CERT_NAME_BLOB*>(&info->Issuer));
}

// A chain that reaches no trusted root: the server's certificate signed
// itself, or its issuer is unknown here.
CertProblem UnrootedProblem(const CERT_CHAIN_CONTEXT* chain) {
  const CERT_SIMPLE_CHAIN* simple = MainChain(chain);
  return simple != nullptr && simple->cElement == 1 && IsSelfSigned(simple->rgpElement[0])
             ? CertProblem::kSelfSigned
             : CertProblem::kUnknownIssuer;
}

// Expired or not yet valid: the first certificate of the chain out of its
// dates says which.
CertProblem TimeProblem(const CERT_CHAIN_CONTEXT* chain) {
  if (const CERT_SIMPLE_CHAIN* simple = MainChain(chain)) {
    for (DWORD i = 0; i < simple->cElement; ++i) {
      const LONG when =
          ::CertVerifyTimeValidity(nullptr, simple->rgpElement[i]->pCertContext->pCertInfo);
      if (when < 0) return CertProblem::kNotYetValid;
      if (when > 0) return CertProblem::kExpired;
    }
  }
  return CertProblem::kExpired;
}

// What the chain builder's findings say of the certificate; kNone when they
// say nothing against it. Revocation is not checked (no network is asked),
// so its unknown status is no error; an unknown root is none either when
// the CA file's roots were checked.
CertProblem ChainProblem(const CERT_CHAIN_CONTEXT* chain, bool ownRoots) {
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  errors &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (ownRoots) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (errors == 0) return CertProblem::kNone;
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return TimeProblem(chain);
  if (errors & CERT_TRUST_IS_REVOKED) return CertProblem::kRevoked;
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return CertProblem::kBadSignature;
  if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return CertProblem::kNotCa;
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return CertProblem::kWrongPurpose;
  if (errors & (CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
                CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT |
                CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
                CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT))
    return CertProblem::kNameConstraints;
  if (errors & CERT_TRUST_HAS_WEAK_SIGNATURE) return CertProblem::kWeakDigest;
  if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
    return UnrootedProblem(chain);
  return CertProblem::kOther;
}

// What the SSL policy's verdict says of the certificate, where the chain's
// own findings do not say more.
CertProblem PolicyProblem(DWORD error, const CERT_CHAIN_CONTEXT* chain, bool ownRoots) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING):
      return TimeProblem(chain);
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return CertProblem::kNameMismatch;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return CertProblem::kWrongPurpose;
    case static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS):
    case static_cast<DWORD>(CERT_E_ROLE):
      return CertProblem::kNotCa;
    case static_cast<DWORD>(CERT_E_INVALID_NAME):
      return CertProblem::kNameConstraints;
    case static_cast<DWORD>(CERT_E_REVOKED):
      return CertProblem::kRevoked;
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return CertProblem::kBadSignature;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return UnrootedProblem(chain);
    default: {
      const CertProblem found = ChainProblem(chain, ownRoots);
      return found != CertProblem::kNone ? found : CertProblem::kOther;
    }
  }
}

// SHA-256 or stronger: the signature algorithms of RSA (PKCS #1 v1.5 and,
// by its parameters, PSS), ECDSA and EdDSA that carry such a digest.
bool StrongSignature(const CRYPT_ALGORITHM_IDENTIFIER& algorithm) {
  static const char* const kStrong[] = {
      "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13",  // RSA SHA-2
      "1.2.840.10045.4.3.2",   "1.2.840.10045.4.3.3",   "1.2.840.10045.4.3.4",    // ECDSA SHA-2
      "1.3.101.112",           "1.3.101.113",                                     // Ed25519, Ed448
  };
  const char* oid = algorithm.pszObjId;
  if (oid == nullptr) return false;
  for (const char* strong : kStrong)
    if (std::strcmp(oid, strong) == 0) return true;
  if (std::strcmp(oid, szOID_RSA_SSA_PSS) != 0) return false;
  // RSASSA-PSS-params: SEQUENCE { [0] hashAlgorithm (SHA-1 when absent), ... };
  // the hash's OID is 2.16.840.1.101.3.4.2.n, n 1 to 3 for SHA-256 to SHA-512.
  static const BYTE kSha2[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
  const BYTE* p = algorithm.Parameters.pbData;
  const DWORD n = algorithm.Parameters.cbData;
  if (p == nullptr || n < 6 + sizeof kSha2 + 1 || p[0] != 0x30 || p[2] != 0xA0 || p[4] != 0x30)
    return false;
  const BYTE* hash = p + 6;
  return std::memcmp(hash, kSha2, sizeof kSha2) == 0 && hash[sizeof kSha2] >= 1 &&
         hash[sizeof kSha2] <= 3;
}

// RSA of 2048 bits or EC of 256 at least (and EdDSA); other kinds are refused.
bool StrongKey(const CERT_PUBLIC_KEY_INFO& key) {
  const char* oid = key.Algorithm.pszObjId;
  if (oid == nullptr) return false;
  if (std::strcmp(oid, szOID_RSA_RSA) == 0) {
    // The modulus' size from the key as CryptoAPI reads it, without a CSP.
    BYTE* blob = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, key.PublicKey.pbData,
                               key.PublicKey.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob,
                               &size) ||
        blob == nullptr)
      return false;
    const auto* rsa = reinterpret_cast<const RSAPUBKEY*>(blob + sizeof(PUBLICKEYSTRUC));
    const bool strong =
        size >= sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY) && rsa->bitlen >= 2048;
    ::LocalFree(blob);
    return strong;
  }
  if (std::strcmp(oid, szOID_ECC_PUBLIC_KEY) == 0) {
    // An uncompressed point: 04, then X and Y of the curve's size each.
    const DWORD bytes = key.PublicKey.cbData;
    return bytes > 1 && key.PublicKey.pbData[0] == 0x04 && (bytes - 1) / 2 * 8 >= 256;
  }
  return std::strcmp(oid, "1.3.101.112") == 0 || std::strcmp(oid, "1.3.101.113") == 0;
}

// Every certificate of the chain but a self-signed root against the
// minimums of tls.h, which Wine's chain engine does not apply: kNone, or
// kWeakDigest or kWeakKey with the certificate's subject in *detail.
CertProblem WeakCertificate(const CERT_CHAIN_CONTEXT* chain, std::string* detail) {
  const CERT_SIMPLE_CHAIN* simple = MainChain(chain);
  if (simple == nullptr) return CertProblem::kNone;
  for (DWORD i = 0; i < simple->cElement; ++i) {
    const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
    if (i + 1 == simple->cElement && IsSelfSigned(element)) break;  // the root vouches for itself
    const CERT_INFO* info = element->pCertContext->pCertInfo;
    CertProblem problem = CertProblem::kNone;
    if (!StrongSignature(info->SignatureAlgorithm))
      problem = CertProblem::kWeakDigest;
    else if (!StrongKey(info->SubjectPublicKeyInfo))
      problem = CertProblem::kWeakKey;
    if (problem == CertProblem::kNone) continue;
    if (detail) {
      char subject[256] = "";
      ::CertGetNameStringA(element->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                           subject, sizeof subject);
      *detail = std::string("certificate verify failed: ") + CertProblemText(problem) + " (" +
                subject + ")";
    }
    return problem;
  }
  return CertProblem::kNone;
}

class SchannelContext : public TlsContext {
 public:
  SchannelContext(CredHandle credentials, HCERTSTORE roots)
      : credentials_(credentials), roots_(roots) {
    if (roots_ != nullptr) {
      // An engine whose only roots are the CA file's.
      CERT_CHAIN_ENGINE_CONFIG config{};
      config.cbSize = sizeof config;
      config.hExclusiveRoot = roots_;
      if (!::CertCreateCertificateChainEngine(&config, &engine_)) engine_ = nullptr;
    }
  }

  ~SchannelContext() override {
    if (engine_ != nullptr) ::CertFreeCertificateChainEngine(engine_);
    if (roots_ != nullptr) ::CertCloseStore(roots_, 0);
    ::FreeCredentialsHandle(&credentials_);
  }

  std::unique_ptr<TlsStream> Connect(SocketHandle socket, const std::string& host,
                                     std::uint32_t timeoutMs, TlsFailure* failure,
                                     std::string* detail, CertProblem* problem) override {
    TlsFailure why = TlsFailure::kNone;
    CertProblem what = CertProblem::kNone;
    std::string text;
    auto stream = std::make_unique<SchannelStream>(socket, &credentials_);
    if (host.empty()) {
      why = TlsFailure::kSetup;
      text = "no host name to check the certificate against";
    } else {
      why = stream->Handshake(host, timeoutMs, &text, &what);
      if (why == TlsFailure::kNone) {
        what = CheckPeer(stream->context(), host, &text);
        why = CertFailure(what);
      }
    }
    if (failure) *failure = why;
    if (problem) *problem = what;
    if (why == TlsFailure::kNone) return stream;
    if (detail) *detail = text;
    return nullptr;
  }

 private:
  // The server's chain against the roots we trust, for serverAuth, then the
  // SSL policy with the host name, then the minimums of each certificate:
  // kNone when it passes, otherwise what is wrong with it.
  CertProblem CheckPeer(CtxtHandle* context, const std::string& host, std::string* detail) {
    auto refuse = [detail](CertProblem problem) {
      if (detail) *detail = std::string("certificate verify failed: ") + CertProblemText(problem);
      return problem;
    };
    PCCERT_CONTEXT cert = nullptr;
    if (::QueryContextAttributesA(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        cert == nullptr) {
      if (detail) *detail = "the server sent no certificate";
      return CertProblem::kOther;
    }
    // The certificates the server sent, and the CA file's: so the chain is
    // found even where the engine does not take exclusive roots.
    HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (extra != nullptr) {
      if (cert->hCertStore != nullptr) ::CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
      if (roots_ != nullptr) ::CertAddStoreToCollection(extra, roots_, 0, 0);
    }
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built =
        ::CertGetCertificateChain(engine_, cert, nullptr, extra != nullptr ? extra : cert->hCertStore,
                                  &para, 0, nullptr, &chain);
    ::CertFreeCertificateContext(cert);
    if (extra != nullptr) ::CertCloseStore(extra, 0);
    if (!built || chain == nullptr) {
      if (detail)
        *detail = "cannot build the certificate chain: " +
                  MeaningOf(static_cast<SECURITY_STATUS>(::GetLastError())).words;
      return CertProblem::kOther;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&::CertFreeCertificateChain)> owned(
        chain, &::CertFreeCertificateChain);

    if (roots_ != nullptr) {
      // The chain must end in one of the file's roots; then the policy need
      // not know them (a system whose engine ignored the exclusive roots
      // would call them unknown).
      bool ours = false;
      if (const CERT_SIMPLE_CHAIN* simple = MainChain(chain)) {
        PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found = ::CertFindCertificateInStore(roots_, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, top, nullptr);
        ours = found != nullptr;
        if (found != nullptr) ::CertFreeCertificateContext(found);
      }
      if (!ours) {
        const CertProblem problem = UnrootedProblem(chain);
        if (detail)
          *detail = std::string("certificate verify failed: ") + CertProblemText(problem) +
                    " (the chain does not lead to the CA file's roots)";
        return problem;
      }
    }

    std::wstring name = Widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = roots_ != nullptr ? 0x00000100 /* SECURITY_FLAG_IGNORE_UNKNOWN_CA */ : 0;
    ssl.pwszServerName = &name[0];
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = roots_ != nullptr ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      if (detail) *detail = "cannot check the certificate chain";
      return CertProblem::kOther;
    }
    const bool ownRoots = roots_ != nullptr;
    if (status.dwError != 0) return refuse(PolicyProblem(status.dwError, chain, ownRoots));
    // The policy passed; the chain's own findings must agree (Wine's policy
    // lets a chain that ends short of any root through).
    const CertProblem found = ChainProblem(chain, ownRoots);
    if (found != CertProblem::kNone) return refuse(found);
    return WeakCertificate(chain, detail);
  }

  CredHandle credentials_;
  HCERTSTORE roots_;  // the CA file's certificates; nullptr for the system's roots
  HCERTCHAINENGINE engine_ = nullptr;  // nullptr: the default engine
};

// One credentials handle per context: Schannel keeps its session cache per
// credentials handle and target name, so a context's connections resume.
bool AcquireCredentials(CredHandle* credentials, std::string* detail) {
  const DWORD flags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  // Windows 10 1809 and later: TLS 1.3 too, everything below 1.2 switched off.
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT |
                                      SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  TimeStamp expiry;
  SECURITY_STATUS status =
      ::AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                  nullptr, &modern, nullptr, nullptr, credentials, &expiry);
  if (status == SEC_E_OK) return true;
  // Older systems and Wine know only SCHANNEL_CRED: TLS 1.2 alone.
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  older.dwFlags = flags;
  status = ::AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A),
                                       SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                       credentials, &expiry);
  if (status == SEC_E_OK) return true;
  if (detail) *detail = "cannot set up Schannel: " + Hex(status);
  return false;
}

}  // namespace

std::unique_ptr<TlsContext> CreateTlsContext(const std::string& caFile, std::string* detail) {
  HCERTSTORE roots = nullptr;
  if (!caFile.empty()) {
    roots = LoadPemBundle(caFile, detail);
    if (roots == nullptr) return nullptr;
  }
  CredHandle credentials;
  if (!AcquireCredentials(&credentials, detail)) {
    if (roots != nullptr) ::CertCloseStore(roots, 0);
    return nullptr;
  }
  return std::make_unique<SchannelContext>(credentials, roots);
}

}  // namespace platform
