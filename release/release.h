// A release as its publisher writes it down: the list of addresses the
// player passes on, and, when the player's folder holds a release key, the
// signature each address carries for its file. The one check of a release
// (CheckRelease) serves the updater, orvo-fetch and quovel-sign alike.
//
// The publisher signs one statement per file (ECDSA P-256 over SHA-256,
// DER, written base64url without padding into the address's fragment:
// "URL#sig=B64URL" or "URL#sha256=HEX&sig=B64URL"):
//
//   quovel-release 1
//   name=<the file's name as installed>
//   version=<the version the release is installed as>
//   size=<the file's length in bytes>
//   sha256=<the file's SHA-256, 64 lower-case hex digits>
//
// UTF-8, each line ended by "\n". A file is taken only when its signature
// holds for the statement made from its name, the version being installed,
// and the size and digest of the bytes that arrived; so a file of another
// release, under another name or with other bytes is refused. The fragment
// never goes on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/url.h"
#include "platform/crypto.h"
#include "release/release_errors.h"

namespace release {

// Between the addresses of a list.
constexpr char kAddressSeparator[] = "(;)";
// The addresses of a list, in order, the empty ones included.
std::vector<std::string> SplitAddressList(const std::string& list);

// The statement signed for one file (above).
std::string Statement(const std::string& name, const std::string& version, std::int64_t size,
                      const std::string& sha256);

// A DER signature as sig= carries it: base64url, no padding (RFC 4648, 5).
std::string EncodeSignature(const std::string& der);
// The signature url carries in its fragment, as DER bytes: 0, or
// release_error::kUnsigned when there is none, kSignatureMalformed when its
// text is not base64url or sig= stands twice. Whether the bytes are DER is
// the key's to say (platform::SignatureKey::Verify).
std::int32_t SignatureOf(const ParsedUrl& url, std::string* der);

// A release key file: a few hundred bytes of PEM, an ECDSA P-256 public key.
enum class KeyFile { kRead, kUnreadable, kNotAKey };
KeyFile ReadKeyFile(const std::string& path, std::unique_ptr<platform::SignatureKey>* key);

// One file of a release with the bytes that stand for it (fetched, or the
// publisher's local copy), to be checked against its address.
struct FileToCheck {
  const ParsedUrl* address = nullptr;
  std::string name;     // as installed
  std::int64_t size = 0;
  std::string sha256;   // 64 hex digits
  bool present = false; // false: no bytes to check (the file did not come)
};

// The check of a release: one verdict a file, in order, 0 when it holds
// (and for a file not present), else a release_error code. A file holds
// when the digest its address pins (sha256=), if any, is its own, and its
// signature holds under key for the statement of its name, size and digest
// and version. For a signature that does not hold, the list tells what it
// was made for where it can: another file of the list (two signatures
// swapped), or the same file as earlierVersion (the version installed now;
// "" for none); otherwise kSignatureWrong.
std::vector<std::int32_t> CheckRelease(const platform::SignatureKey& key, const std::string& version,
                                       const std::string& earlierVersion,
                                       const std::vector<FileToCheck>& files);

// Words for a code of any layer, the release's own among them.
std::string DescribeReleaseError(std::int32_t code, std::int32_t connectCause = 0);

}  // namespace release
