// Encodings, digests and signature checks from each system's own library,
// never written by hand: OpenSSL on POSIX (platform/posix_crypto.cpp), CNG
// and the CryptoAPI on Windows (platform/win32_crypto.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Base64 (RFC 4648, with padding, no line breaks).
std::string Base64Encode(const std::string& bytes);
// Its reverse: false for any text that is not exactly that form (a byte
// outside the alphabet, a line break, padding missing or misplaced).
bool Base64Decode(const std::string& text, std::string* bytes);

// SHA-256 over bytes given piece by piece.
class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual void Update(const void* data, std::size_t length) = 0;
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  virtual std::string FinishHex() = 0;
};
// nullptr when the system's library cannot provide it.
std::unique_ptr<Sha256> CreateSha256();

// An ECDSA public key on the curve P-256, checking signatures made over a
// message's SHA-256 (OpenSSL's EVP verification; CNG's BCryptVerifySignature).
class SignatureKey {
 public:
  enum class Check {
    kValid,      // der is this key's signature of message
    kWrong,      // a well-formed signature, but not of message under this key
    kMalformed,  // der is no DER ECDSA signature with r and s of at most 32 bytes
                 // each (cut short, trailing bytes, not DER at all)
  };
  virtual ~SignatureKey() = default;
  // der: SEQUENCE { r INTEGER, s INTEGER }, as OpenSSL writes it.
  virtual Check Verify(const std::string& message, const std::string& der) const = 0;
};
// The key of a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) holding an EC
// key on P-256 (prime256v1, secp256r1); nullptr for any other text: another
// curve or algorithm, a private key, damaged text.
std::unique_ptr<SignatureKey> ImportSignatureKey(const std::string& pem);

}  // namespace platform
