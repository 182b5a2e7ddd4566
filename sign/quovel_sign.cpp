// quovel-sign: the publisher's side of signed releases (release/release.h).
//
//   quovel-sign --key release-key.pem --version 2.0.1 URL=FILE...
// reads each local FILE (the one URL will serve) and prints the address
// list for the player, joined by "(;)", each address with its file's
// "#size=" and "sha256=" and the release's one "sig=" over the statement of
// the version and every file. The signature is checked under the public
// half of the key before the list is printed.
//
//   quovel-sign --verify --pubkey quovel-release.pem --version 2.0.1 "LIST" FILE...
// checks a list as the updater does, then local files against it, each
// matched to the address whose file name is its own: one line per address,
// exit 0 only when the list and every file hold.
//
// POSIX, with OpenSSL for the signing; the check is the updater's own.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "release/release.h"
#include "release/version.h"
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
    "#size= and sha256= of the local FILE it serves and the release's sig=, one\n"
    "signature over every file, signed as VERSION with an ECDSA P-256 key (the\n"
    "FILE's path holds no '='). The second checks a LIST and then local files\n"
    "against it, each taken for the address of its file name; it exits 0 only\n"
    "when the signature and every file hold.\n"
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

// One URL=FILE pair of the command line, measured.
struct Signed {
  std::string url;
  release::FileLine line;
};

// The pairs as the release's files; false, said, when one cannot be used.
bool MeasurePairs(const std::vector<std::string>& pairs, std::vector<Signed>* files) {
  for (const std::string& pair : pairs) {
    const std::size_t equals = pair.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
      UsageError("give URL=FILE, not " + pair);
      return false;
    }
    Signed file;
    file.url = pair.substr(0, equals);
    const std::string path = pair.substr(equals + 1);
    // The fragment is ours to write, and the separator would split the address.
    if (file.url.find('#') != std::string::npos ||
        file.url.find(release::kAddressSeparator) != std::string::npos) {
      UsageError("a URL to sign holds no '#' and no (;): " + file.url);
      return false;
    }
    if (!NameOf(file.url, &file.line.name) || !Measure(path, &file.line.size, &file.line.sha256))
      return false;
    // Two addresses of one file (mirrors) serve the same bytes.
    for (const Signed& other : *files)
      if (other.line.name == file.line.name &&
          (other.line.size != file.line.size || other.line.sha256 != file.line.sha256)) {
        Say("two different files are given for " + file.line.name);
        return false;
      }
    files->push_back(file);
  }
  return true;
}

int SignRelease(const Arguments& a) {
  // The updater refuses a version it cannot order.
  if (!release::IsOrderableVersion(a.version))
    return UsageError("the version is not dotted numbers, optionally with a pre-release part: " +
                      a.version);
  Signer signer;
  std::vector<Signed> files;
  if (!signer.Load(a.key) || !MeasurePairs(a.rest, &files)) return kExitFailed;
  std::vector<release::FileLine> lines;
  for (const Signed& file : files)
    if (std::none_of(lines.begin(), lines.end(),
                     [&](const release::FileLine& line) { return line.name == file.line.name; }))
      lines.push_back(file.line);
  const std::string der = signer.Sign(release::Statement(a.version, lines));
  if (der.empty()) {
    Say("signing the release failed");
    return kExitFailed;
  }
  std::string list;
  for (const Signed& file : files) {
    if (!list.empty()) list += release::kAddressSeparator;
    list += file.url + "#size=" + std::to_string(file.line.size) + "&sha256=" + file.line.sha256 +
            "&sig=" + release::EncodeSignature(der);
  }
  platform::ConsoleWrite(list + "\n");
  return kExitOk;
}

// The line of one local file against its address's line.
std::string VerdictLine(const release::CheckedRelease& checked, const std::string& name,
                        const std::string& path, int* code) {
  std::int64_t size = 0;
  std::string sha256;
  if (!Measure(path, &size, &sha256)) {
    *code = kExitFailed;
    return path + ": cannot be read";
  }
  const std::int32_t verdict = checked.Accepts(name, size, sha256);
  if (verdict == 0) return name + ": signature holds";
  *code = kExitFailed;
  return name + ": " + release::DescribeReleaseError(verdict) + " (" + path + ", error code " +
         std::to_string(verdict) + ")";
}

int VerifyList(const Arguments& a) {
  std::unique_ptr<platform::SignatureKey> key;
  if (!ReadPublicKey(a.publicKey, &key)) return kExitFailed;
  std::vector<ParsedUrl> urls;
  for (const std::string& address : release::SplitAddressList(a.rest[0]))
    urls.push_back(ParsedUrl::Of(address));
  const release::ListCheck check = release::CheckList(urls, a.version, key.get(), std::string());
  if (check.code != 0) {
    platform::ConsoleWrite((check.address < urls.size() ? urls[check.address].GetUrlWithoutLogin()
                                                        : "LIST") +
                           ": " +
                           release::DescribeReleaseError(check.code) + " (error code " +
                           std::to_string(check.code) + ")\n");
    return kExitFailed;
  }
  // The local files by the name they would be installed as.
  std::map<std::string, std::string> local;
  for (std::size_t i = 1; i < a.rest.size(); ++i) {
    const platform::PathParts parts = platform::SplitPath(a.rest[i]);
    local[parts.name + parts.ext] = a.rest[i];
  }
  int code = kExitOk;
  std::string out;
  for (const ParsedUrl& url : urls) {
    std::string name;
    GetTransferFileName(url, &name);
    const auto found = local.find(name);
    if (found == local.end()) {
      out += name + ": no local file of that name was given\n";
      code = kExitFailed;
      continue;
    }
    out += VerdictLine(*check.release, name, found->second, &code) + "\n";
    local.erase(found);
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
