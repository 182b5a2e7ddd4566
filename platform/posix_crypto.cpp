// Base64 and SHA-256 of platform/crypto.h from OpenSSL (libcrypto).
#include <openssl/evp.h>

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

namespace {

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
    if (::EVP_DigestFinal_ex(context_, digest, &length) != 1) return std::string();
    return backend::HexLower(digest, length);
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

std::unique_ptr<Sha256> CreateSha256() {
  EVP_MD_CTX* context = ::EVP_MD_CTX_new();
  if (!context) return nullptr;
  if (::EVP_DigestInit_ex(context, ::EVP_sha256(), nullptr) != 1) {
    ::EVP_MD_CTX_free(context);
    return nullptr;
  }
  return std::make_unique<OpenSslSha256>(context);
}

}  // namespace platform
