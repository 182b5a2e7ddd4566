// A release as its publisher writes it down: the list of addresses the
// player passes on, and, when the player's folder holds a release key, the
// signature each address carries for its file.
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
#include <string>
#include <vector>

#include "net/release_errors.h"
#include "net/url.h"
#include "platform/crypto.h"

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

// One fetched file of a release, and the verdict on its signature.
struct SignedFile {
  std::string name;            // as installed
  std::int64_t size = 0;       // the bytes that arrived
  std::string sha256;          // their digest, computed while they arrived
  std::int32_t signature = 0;  // SignatureOf's result
  std::string der;             // the signature when signature is 0
  std::int32_t verdict = 0;    // set by CheckSignatures: 0 when it holds, else a release_error code
};

// Sets each file's verdict: whether its signature holds under key for the
// statement of its name, size and digest and version. For one that does
// not, the list tells what it was made for where it can: another file of
// the list (two signatures swapped), or the same file as earlierVersion
// (the version installed now; "" for none); otherwise kSignatureWrong.
void CheckSignatures(const platform::SignatureKey& key, const std::string& version,
                     const std::string& earlierVersion, std::vector<SignedFile>* files);

}  // namespace release
