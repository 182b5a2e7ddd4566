// Base64, SHA-256 and the signature check of platform/crypto.h from the
// system: CryptBinaryToStringA and CryptStringToBinaryA, the ASN.1 decoder
// (crypt32), and CNG's hash and ECDSA (bcrypt).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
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

bool backend::DecodeBase64(const std::string& text, std::string* bytes) {
  if (text.empty()) {
    bytes->clear();
    return true;
  }
  const auto length = static_cast<DWORD>(text.size());
  DWORD size = 0;
  if (!::CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                              nullptr))
    return false;
  std::vector<BYTE> out(size);
  if (!::CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, out.data(), &size,
                              nullptr, nullptr))
    return false;
  bytes->assign(reinterpret_cast<const char*>(out.data()), size);
  return true;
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
    if (!Finish(digest)) return std::string();
    return backend::HexLower(digest, sizeof digest);
  }
  bool Finish(UCHAR (&digest)[32]) { return ::BCryptFinishHash(hash_, digest, 32, 0) == 0; }

 private:
  BCRYPT_ALG_HANDLE algorithm_;
  BCRYPT_HASH_HANDLE hash_;
};

std::unique_ptr<CngSha256> CreateCngSha256() {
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

}  // namespace

std::unique_ptr<Sha256> CreateSha256() { return CreateCngSha256(); }

namespace {

constexpr std::size_t kP256Bytes = 32;

// What CryptDecodeObjectEx allocates, freed with LocalFree.
template <typename T>
struct Decoded {
  T* value = nullptr;
  ~Decoded() { ::LocalFree(value); }
};

template <typename T>
bool Decode(LPCSTR type, const std::string& der, Decoded<T>* out) {
  DWORD size = 0;
  return ::CryptDecodeObjectEx(X509_ASN_ENCODING, type,
                               reinterpret_cast<const BYTE*>(der.data()),
                               static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                               &out->value, &size) != 0;
}

// What CryptEncodeObjectEx allocates, as a text of bytes.
bool Encode(LPCSTR type, const void* value, std::string* der) {
  BYTE* out = nullptr;
  DWORD size = 0;
  if (!::CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                             &out, &size))
    return false;
  der->assign(reinterpret_cast<const char*>(out), size);
  ::LocalFree(out);
  return true;
}

// The decoder forgives trailing bytes and integers with needless leading
// zeros; OpenSSL does not. So the signature counts as DER only when the
// system's encoder writes its two integers back as the very same bytes.
bool IsDer(const CERT_ECC_SIGNATURE& signature, const std::string& der) {
  std::string r, s, whole;
  if (!Encode(X509_MULTI_BYTE_UINT, &signature.r, &r) ||
      !Encode(X509_MULTI_BYTE_UINT, &signature.s, &s))
    return false;
  CRYPT_DER_BLOB parts[2] = {
      {static_cast<DWORD>(r.size()), reinterpret_cast<BYTE*>(&r[0])},
      {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(&s[0])}};
  CRYPT_SEQUENCE_OF_ANY sequence = {2, parts};
  return Encode(X509_SEQUENCE_OF_ANY, &sequence, &whole) && whole == der;
}

// A CRYPT_UINT_BLOB (little-endian, as the decoder gives integers) as
// kP256Bytes big-endian bytes at out; false when it does not fit.
bool BigEndianInto(const CRYPT_UINT_BLOB& number, UCHAR* out) {
  DWORD length = number.cbData;
  while (length > 0 && number.pbData[length - 1] == 0) --length;  // leading zeros
  if (length > kP256Bytes) return false;
  std::memset(out, 0, kP256Bytes);
  for (DWORD i = 0; i < length; ++i) out[kP256Bytes - 1 - i] = number.pbData[i];
  return true;
}

class CngSignatureKey : public SignatureKey {
 public:
  CngSignatureKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE key)
      : algorithm_(algorithm), key_(key) {}
  ~CngSignatureKey() override {
    ::BCryptDestroyKey(key_);
    ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }

  Check Verify(const std::string& message, const std::string& der) const override {
    // CNG takes r and s side by side, each as wide as the curve.
    UCHAR signature[2 * kP256Bytes];
    Decoded<CERT_ECC_SIGNATURE> decoded;
    if (!Decode(X509_ECC_SIGNATURE, der, &decoded) || !IsDer(*decoded.value, der) ||
        !BigEndianInto(decoded.value->r, signature) ||
        !BigEndianInto(decoded.value->s, signature + kP256Bytes))
      return Check::kMalformed;
    std::unique_ptr<CngSha256> hash = CreateCngSha256();
    UCHAR digest[32];
    if (!hash) return Check::kWrong;
    hash->Update(message.data(), message.size());
    if (!hash->Finish(digest)) return Check::kWrong;
    return ::BCryptVerifySignature(key_, nullptr, digest, sizeof digest, signature,
                                   sizeof signature, 0) == 0
               ? Check::kValid
               : Check::kWrong;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_;
  BCRYPT_KEY_HANDLE key_;
};

}  // namespace

std::unique_ptr<SignatureKey> ImportSignatureKey(const std::string& pem) {
  // The "PUBLIC KEY" block, as OpenSSL's reader takes it; the decoder would
  // take any label.
  const std::size_t begin = pem.find("-----BEGIN PUBLIC KEY-----");
  if (begin == std::string::npos) return nullptr;
  const std::string block = pem.substr(begin);
  DWORD size = 0;
  const auto length = static_cast<DWORD>(block.size());
  if (!::CryptStringToBinaryA(block.data(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
    return nullptr;
  std::string der(size, '\0');
  if (!::CryptStringToBinaryA(block.data(), length, CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr))
    return nullptr;
  der.resize(size);
  Decoded<CERT_PUBLIC_KEY_INFO> info;
  if (!Decode(X509_PUBLIC_KEY_INFO, der, &info)) return nullptr;
  // id-ecPublicKey with the named curve P-256 (its OID, DER-encoded, is the
  // algorithm's parameters), and an uncompressed point: 0x04, x, y.
  static const BYTE kP256Parameters[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = info.value->Algorithm;
  const CRYPT_BIT_BLOB& point = info.value->PublicKey;
  if (!algorithm.pszObjId || std::strcmp(algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0 ||
      algorithm.Parameters.cbData != sizeof kP256Parameters ||
      std::memcmp(algorithm.Parameters.pbData, kP256Parameters, sizeof kP256Parameters) != 0 ||
      point.cbData != 1 + 2 * kP256Bytes || point.cUnusedBits != 0 || point.pbData[0] != 0x04)
    return nullptr;
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kP256Bytes);
  BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, static_cast<ULONG>(kP256Bytes)};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, point.pbData + 1, 2 * kP256Bytes);
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (::BCryptOpenAlgorithmProvider(&provider, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0)
    return nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (::BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                            static_cast<ULONG>(blob.size()), 0) != 0) {
    ::BCryptCloseAlgorithmProvider(provider, 0);
    return nullptr;
  }
  return std::make_unique<CngSignatureKey>(provider, key);
}

}  // namespace platform
