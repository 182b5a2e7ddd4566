// Encodings and digests from each system's own library, never written by
// hand: OpenSSL on POSIX (platform/posix_crypto.cpp), CNG and the CryptoAPI
// on Windows (platform/win32_crypto.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Base64 (RFC 4648, with padding, no line breaks).
std::string Base64Encode(const std::string& bytes);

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

}  // namespace platform
