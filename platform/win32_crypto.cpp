// Base64 and SHA-256 of platform/crypto.h from the system: CryptBinaryToStringA
// (crypt32) and CNG's BCrypt hash (bcrypt).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <vector>

#include "platform/backend.h"
#include "platform/crypto.h"

namespace platform {

std::string Base64Encode(const std::string& bytes) {
  if (bytes.empty()) return std::string();
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const auto length = static_cast<DWORD>(bytes.size());
  if (!::CryptBinaryToStringA(data, length, flags, nullptr, &size)) return std::string();
  std::vector<char> out(size);
  if (!::CryptBinaryToStringA(data, length, flags, out.data(), &size)) return std::string();
  return std::string(out.data(), size);  // size excludes the terminating zero here
}

namespace {

class CngSha256 : public Sha256 {
 public:
  CngSha256(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE hash)
      : algorithm_(algorithm), hash_(hash) {}
  ~CngSha256() override {
    ::BCryptDestroyHash(hash_);
    ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  void Update(const void* data, std::size_t length) override {
    const auto* bytes = static_cast<const UCHAR*>(data);
    // BCryptHashData takes a ULONG: feed very large blocks in pieces.
    while (length > 0) {
      const ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
      ::BCryptHashData(hash_, const_cast<UCHAR*>(bytes), piece, 0);
      bytes += piece;
      length -= piece;
    }
  }
  std::string FinishHex() override {
    UCHAR digest[32];
    if (::BCryptFinishHash(hash_, digest, sizeof digest, 0) != 0) return std::string();
    return backend::HexLower(digest, sizeof digest);
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_;
  BCRYPT_HASH_HANDLE hash_;
};

}  // namespace

std::unique_ptr<Sha256> CreateSha256() {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
    return nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return nullptr;
  }
  return std::make_unique<CngSha256>(algorithm, hash);
}

}  // namespace platform
