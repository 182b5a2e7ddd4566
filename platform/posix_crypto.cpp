// Base64, SHA-256 and the signature check of platform/crypto.h from OpenSSL
// (libcrypto).
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <vector>

#include "platform/backend.h"
#include "platform/crypto.h"

namespace platform {

std::string Base64Encode(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = ::EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  return n < 0 ? std::string() : std::string(reinterpret_cast<const char*>(out.data()),
                                             static_cast<std::size_t>(n));
}

bool backend::DecodeBase64(const std::string& text, std::string* bytes) {
  // The buffer holds three bytes for every four characters plus one spare; for example, 8
  // characters give room for 7. EVP_DecodeBlock returns a negative count for text it cannot
  // decode, and then nothing is assigned to bytes.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  const int n = ::EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t length = static_cast<std::size_t>(n);
  // Each trailing '=' removes one byte from the count. For example, "QQ==" decodes to n = 3, and
  // the loop brings that down to 1 byte.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && length > 0; --i) --length;
  bytes->assign(reinterpret_cast<const char*>(out.data()), length);
  return true;
}

namespace {

// Owns the digest context it is given and frees it on destruction. Update may be called any number
// of times before FinishHex.
class OpenSslSha256 : public Sha256 {
 public:
  explicit OpenSslSha256(EVP_MD_CTX* context) : context_(context) {}
  ~OpenSslSha256() override { ::EVP_MD_CTX_free(context_); }
  void Update(const void* data, std::size_t length) override {
    ::EVP_DigestUpdate(context_, data, length);
  }
  std::string FinishHex() override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed finalisation returns an empty string. A SHA-256 digest is 32 bytes, which gives 64
    // lowercase hex characters.
    if (::EVP_DigestFinal_ex(context_, digest, &length) != 1) return std::string();
    return backend::HexLower(digest, length);
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

// Returns nullptr if allocation or initialisation fails, after freeing the context itself. On
// success, the returned object owns the context.
std::unique_ptr<Sha256> CreateSha256() {
  EVP_MD_CTX* context = ::EVP_MD_CTX_new();
  if (!context) return nullptr;
  if (::EVP_DigestInit_ex(context, ::EVP_sha256(), nullptr) != 1) {
    ::EVP_MD_CTX_free(context);
    return nullptr;
  }
  return std::make_unique<OpenSslSha256>(context);
}

namespace {

// The byte length of a P-256 scalar, which is the largest size allowed for r and s.
constexpr int kP256Bytes = 32;

class OpenSslSignatureKey : public SignatureKey {
 public:
  explicit OpenSslSignatureKey(EVP_PKEY* key) : key_(key) {}
  ~OpenSslSignatureKey() override { ::EVP_PKEY_free(key_); }

  // Signatures that are not well formed return kMalformed before OpenSSL sees them. A failure to
  // allocate the context is reported as kWrong. EVP_DigestVerify hashes the message with SHA-256
  // and checks the DER signature against key_.
  Check Verify(const std::string& message, const std::string& der) const override {
    if (!WellFormed(der)) return Check::kMalformed;
    EVP_MD_CTX* context = ::EVP_MD_CTX_new();
    if (!context) return Check::kWrong;
    const bool valid =
        ::EVP_DigestVerifyInit(context, nullptr, ::EVP_sha256(), nullptr, key_) == 1 &&
        ::EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
    ::EVP_MD_CTX_free(context);
    return valid ? Check::kValid : Check::kWrong;
  }

 private:
  // The DER form exactly (OpenSSL's verification insists on it too), with r
  // and s of the curve's size: what CNG's r||s form can hold.
  static bool WellFormed(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* signature = ::d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!signature) return false;
    // All input bytes must be used by the parse. Trailing data after the signature makes it
    // malformed.
    bool ok = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    unsigned char* again = nullptr;
    // Re-encoding and comparing byte for byte rejects any other encoding of the same r and s, such
    // as an integer with an extra leading zero byte.
    const int length = ::i2d_ECDSA_SIG(signature, &again);
    ok = ok && length == static_cast<int>(der.size()) && der.compare(0, der.size(),
        reinterpret_cast<const char*>(again), static_cast<std::size_t>(length)) == 0;
    // r and s must each fit in 32 bytes.
    ok = ok && BN_num_bytes(::ECDSA_SIG_get0_r(signature)) <= kP256Bytes &&
         BN_num_bytes(::ECDSA_SIG_get0_s(signature)) <= kP256Bytes;
    ::OPENSSL_free(again);
    ::ECDSA_SIG_free(signature);
    return ok;
  }

  EVP_PKEY* key_;
};

}  // namespace

// Accepts only an EC key on the prime256v1 curve. RSA keys, keys on other curves and unreadable
// PEM give nullptr, and a parsed key is freed in those cases.
std::unique_ptr<SignatureKey> ImportSignatureKey(const std::string& pem) {
  BIO* in = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return nullptr;
  // PEM_read_bio_PUBKEY takes "PUBLIC KEY" blocks only: SubjectPublicKeyInfo.
  EVP_PKEY* key = ::PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr);
  ::BIO_free(in);
  if (!key) return nullptr;
  // The group name is read into this zeroed 64-byte buffer. A name that does not fit makes the
  // parameter call fail, so the key is refused.
  char group[64] = {};
  if (!::EVP_PKEY_is_a(key, "EC") ||
      ::EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1 ||
      ::OBJ_sn2nid(group) != NID_X9_62_prime256v1) {
    ::EVP_PKEY_free(key);
    return nullptr;
  }
  // The returned object takes ownership of the key and frees it on destruction.
  return std::make_unique<OpenSslSignatureKey>(key);
}

}  // namespace platform
