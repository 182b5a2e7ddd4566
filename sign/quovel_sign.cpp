// quovel-sign: the publisher's side of signed releases (release/release.h).
//
//   quovel-sign --key release-key.pem --version 2.0.1 URL=FILE...
// reads each local FILE (the one URL will serve) and prints the address
// list for the player, joined by "(;)", each address with the file's
// "#sha256=" and its "sig=" over the statement of its name, the version,
// its size and digest. Every signature is checked under the public half of
// the key before the list is printed.
//
//   quovel-sign --verify --pubkey quovel-release.pem --version 2.0.1 "LIST" FILE...
// checks a list against local files, each matched to the address whose
// file name is its own: one line per address, exit 0 only when all hold.
//
// POSIX, with OpenSSL for the signing; the check is the updater's own.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "release/release.h"
#include "net/transfer.h"
#include "net/url.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

const char kUsage[] =
    "usage: quovel-sign --key PRIVATE.pem --version VERSION URL=FILE...\n"
    "       quovel-sign --verify --pubkey PUBLIC.pem --version VERSION LIST FILE...\n"
    "The first prints the address list of a release, joined by (;): each URL with\n"
    "#sha256= and sig= for the local FILE it serves, signed as VERSION with an\n"
    "ECDSA P-256 key (the FILE's path holds no '='). The second checks a LIST\n"
    "against local files, each taken for the address of its file name; it exits 0\n"
    "only when every signature holds.\n"
    "Make a key pair with\n"
    "  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out release-key.pem\n"
    "  openssl pkey -in release-key.pem -pubout -out quovel-release.pem\n"
    "and put quovel-release.pem into the player's folder.\n";

void Say(const std::string& text) { platform::ErrorWrite("quovel-sign: " + text + "\n"); }

int UsageError(const std::string& why) {
  platform::ErrorWrite("quovel-sign: " + why + "\n" + kUsage);
  return kExitUsage;
}

struct Arguments {
  bool verify = false;
  std::string key, publicKey, version;
  std::vector<std::string> rest;
};

// 0 when understood, otherwise the exit code.
int Parse(const std::vector<std::string>& argv, Arguments* a) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const auto value = [&](std::string* out) {
      if (i + 1 >= argv.size()) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "--help") {
      platform::ConsoleWrite(kUsage);
      return -1;
    } else if (arg == "--verify") {
      a->verify = true;
    } else if (arg == "--key") {
      if (!value(&a->key)) return UsageError("--key needs a file");
    } else if (arg == "--pubkey") {
      if (!value(&a->publicKey)) return UsageError("--pubkey needs a file");
    } else if (arg == "--version") {
      if (!value(&a->version)) return UsageError("--version needs the release's version");
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      return UsageError("unknown option " + arg);
    } else {
      a->rest.push_back(arg);
    }
  }
  if (a->version.empty()) return UsageError("give the release's --version");
  // The version is a line of the statement, and the player records it.
  for (char c : a->version)
    if (static_cast<unsigned char>(c) < 32 || c == 127)
      return UsageError("the version holds a control character");
  if (a->verify ? a->publicKey.empty() || !a->key.empty() : a->key.empty() || !a->publicKey.empty())
    return UsageError(a->verify ? "--verify takes --pubkey" : "signing takes --key");
  if (a->rest.size() < (a->verify ? 2u : 1u))
    return UsageError(a->verify ? "give the LIST and its files" : "give URL=FILE pairs");
  return 0;
}

// The size and SHA-256 of a local file.
bool Measure(const std::string& path, std::int64_t* size, std::string* sha256) {
  const platform::FileHandle file = platform::OpenExistingForRead(path);
  *size = platform::FileSize(file);
  *sha256 = *size < 0 ? std::string() : DigestOfFile(file, *size);
  platform::CloseFile(file);
  if (!sha256->empty()) return true;
  Say("cannot read " + path + " (missing, a link, or not readable)");
  return false;
}

// An ECDSA P-256 private key and its public half.
class Signer {
 public:
  ~Signer() { ::EVP_PKEY_free(key_); }

  bool Load(const std::string& path) {
    std::string pem;
    if (!platform::ReadSmallFile(path, kMaxKeyFileBytes, &pem)) {
      Say("cannot read the key " + path + " (missing, a link, or not readable)");
      return false;
    }
    BIO* in = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // An encrypted key asks for its passphrase on the terminal.
    key_ = in ? ::PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    ::BIO_free(in);
    if (!key_) {
      Say(path + " holds no private key in PEM, or its passphrase was not given");
      return false;
    }
    // The public half, as the player's folder will hold it: the updater's
    // import of it says whether the key is one the updater takes.
    BIO* out = ::BIO_new(::BIO_s_mem());
    char* text = nullptr;
    const long length =
        out && ::PEM_write_bio_PUBKEY(out, key_) == 1 ? BIO_get_mem_data(out, &text) : 0;
    if (length > 0) check_ = platform::ImportSignatureKey(std::string(text, length));
    ::BIO_free(out);
    if (!check_) Say(path + " holds no ECDSA P-256 private key");
    return check_ != nullptr;
  }

  // The DER signature of statement, checked under the public half; "" on failure.
  std::string Sign(const std::string& statement) const {
    EVP_MD_CTX* context = ::EVP_MD_CTX_new();
    std::string der;
    std::size_t length = 0;
    const auto* message = reinterpret_cast<const unsigned char*>(statement.data());
    if (context && ::EVP_DigestSignInit(context, nullptr, ::EVP_sha256(), nullptr, key_) == 1 &&
        ::EVP_DigestSign(context, nullptr, &length, message, statement.size()) == 1) {
      der.resize(length);
      if (::EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&der[0]), &length, message,
                           statement.size()) == 1)
        der.resize(length);
      else
        der.clear();
    }
    ::EVP_MD_CTX_free(context);
    if (der.empty() || check_->Verify(statement, der) != platform::SignatureKey::Check::kValid)
      return std::string();
    return der;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::unique_ptr<platform::SignatureKey> check_;
};

// The file name the player will install url's file as; false (said) for an
// address it would refuse.
bool NameOf(const std::string& url, std::string* name) {
  if (ParsedUrl::DetectKind(url) == kProtocolUnsupported || !GetTransferFileName(url, name)) {
    Say("not an http://, https:// or ftp:// address of a file: " + url);
    return false;
  }
  return true;
}

// The public key of --pubkey; false, said, when it cannot be used.
bool ReadPublicKey(const std::string& path, std::unique_ptr<platform::SignatureKey>* key) {
  switch (release::ReadKeyFile(path, key)) {
    case release::KeyFile::kUnreadable:
      Say("cannot read the key " + path + " (missing, a link, or not readable)");
      return false;
    case release::KeyFile::kNotAKey:
      Say(path + " holds no ECDSA P-256 public key");
      return false;
    case release::KeyFile::kRead:
      break;
  }
  return true;
}

int SignRelease(const Arguments& a) {
  Signer signer;
  if (!signer.Load(a.key)) return kExitFailed;
  std::string list;
  for (const std::string& pair : a.rest) {
    const std::size_t equals = pair.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size())
      return UsageError("give URL=FILE, not " + pair);
    const std::string url = pair.substr(0, equals);
    const std::string path = pair.substr(equals + 1);
    // The fragment is ours to write, and the separator would split the address.
    if (url.find('#') != std::string::npos || url.find(release::kAddressSeparator) != std::string::npos)
      return UsageError("a URL to sign holds no '#' and no (;): " + url);
    std::string name, sha256;
    std::int64_t size = 0;
    if (!NameOf(url, &name) || !Measure(path, &size, &sha256)) return kExitFailed;
    const std::string der = signer.Sign(release::Statement(name, a.version, size, sha256));
    if (der.empty()) {
      Say("signing " + name + " failed");
      return kExitFailed;
    }
    if (!list.empty()) list += release::kAddressSeparator;
    list += url + "#sha256=" + sha256 + "&sig=" + release::EncodeSignature(der);
  }
  platform::ConsoleWrite(list + "\n");
  return kExitOk;
}

// The line of one checked address: its verdict, and for bytes other than the
// pinned ones the local file that holds them.
std::string VerdictLine(const release::FileToCheck& file, const std::string& path,
                        std::int32_t verdict) {
  if (verdict == 0) return file.name + ": signature holds";
  const std::string where = verdict == release_error::kOtherBytes ? path + ", " : std::string();
  return file.name + ": " + release::DescribeReleaseError(verdict) + " (" + where +
         "error code " + std::to_string(verdict) + ")";
}

int VerifyList(const Arguments& a) {
  std::unique_ptr<platform::SignatureKey> key;
  if (!ReadPublicKey(a.publicKey, &key)) return kExitFailed;
  // The local files by the name they would be installed as.
  std::map<std::string, std::string> local;
  for (std::size_t i = 1; i < a.rest.size(); ++i) {
    const platform::PathParts parts = platform::SplitPath(a.rest[i]);
    local[parts.name + parts.ext] = a.rest[i];
  }
  const std::vector<std::string> list = release::SplitAddressList(a.rest[0]);
  std::vector<ParsedUrl> urls;
  for (const std::string& address : list) urls.push_back(ParsedUrl::Of(address));
  std::vector<release::FileToCheck> files(list.size());
  std::vector<std::string> paths(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    files[i].address = &urls[i];
    if (!NameOf(list[i], &files[i].name)) return kExitFailed;
    const auto found = local.find(files[i].name);
    if (found == local.end()) continue;
    paths[i] = found->second;
    local.erase(found);
    if (!Measure(paths[i], &files[i].size, &files[i].sha256)) return kExitFailed;
    files[i].present = true;
  }
  const std::vector<std::int32_t> verdicts =
      release::CheckRelease(*key, a.version, std::string(), files);
  int code = kExitOk;
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].present || verdicts[i] != 0) code = kExitFailed;
    out += (files[i].present ? VerdictLine(files[i], paths[i], verdicts[i])
                             : files[i].name + ": no local file of that name was given") +
           "\n";
  }
  for (const auto& left : local) {
    out += left.second + ": no address of the list names " + left.first + "\n";
    code = kExitFailed;
  }
  platform::ConsoleWrite(out);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  const int parsed = Parse(platform::ProgramArguments(argc, argv), &arguments);
  if (parsed < 0) return kExitOk;  // --help
  if (parsed > 0) return parsed;
  return arguments.verify ? VerifyList(arguments) : SignRelease(arguments);
}
