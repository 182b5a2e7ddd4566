// A release as its publisher writes it down: the list of addresses the
// player passes on and, when the player's folder holds a release key, one
// signature over the whole release. CheckList is the one check of a list,
// for the updater, orvo-fetch and quovel-sign alike; the release it returns
// is the only one the install takes.
//
// The publisher signs one statement for the whole release (ECDSA P-256 over
// SHA-256, DER), the files in byte order of their names:
//
//   quovel-release 2
//   version=<the version the release is installed as>
//   file=<name as installed> <size in bytes> <sha256, 64 lower-case hex digits>
//   ...one line per file of the list
//
// UTF-8, each line ended by "\n". Each address carries its own file's line
// and the signature, base64url without padding, the same text on every
// address: "URL#size=N&sha256=HEX&sig=B64URL". So a list with a file left
// out, added or renamed, another size or digest, or made for another
// version, is refused before anything is fetched; and a file is installed
// only with its line's size and digest. The fragment never goes on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// One file of a release as its line names it.
struct FileLine {
  std::string name;         // as installed
  std::int64_t size = -1;   // -1: the address names no size
  std::string sha256;       // 64 lower-case hex digits; "": the address pins none
};

// The statement of a release (above), from its files in any order.
std::string Statement(const std::string& version, std::vector<FileLine> files);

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

struct ListCheck;

// A list that passed CheckList, with what each of its files must be.
class CheckedRelease {
 public:
  const std::string& version() const { return version_; }
  // Under a release key: every file has its line, and the key signed them.
  bool isSigned() const { return signed_; }
  // 0 when a fetched file of that name, size and digest ("" when none was
  // computed) is the one its line names; else kOtherBytes, or kNotListed.
  std::int32_t Accepts(const std::string& name, std::int64_t size, const std::string& sha256) const;

 private:
  friend ListCheck CheckList(const std::vector<ParsedUrl>&, const std::string&,
                             const platform::SignatureKey*, const std::string&);
  CheckedRelease() = default;
  // The line of a file of the list; nullptr for a name the list does not hold.
  const FileLine* Line(const std::string& name) const;

  std::string version_;
  bool signed_ = false;
  std::vector<FileLine> lines_;
};

// The verdict on a list: 0 with the checked release, or a release_error code
// and the address at fault (the first one), or the number of addresses when
// the fault is the whole list's (a signature that does not hold for it).
struct ListCheck {
  std::int32_t code = 0;
  std::size_t address = 0;
  std::optional<CheckedRelease> release;
};

// The one check of a list, before anything is fetched. With key: every
// address names a file with size= and sha256= and carries the same sig=,
// and the signature holds under key for the statement of the list's files
// and version. One that holds for installedVersion instead ("" for none) is
// told apart. Without a key (nullptr), the list is taken as its pins check
// it: each file with sha256= (and size=) must have those bytes.
ListCheck CheckList(const std::vector<ParsedUrl>& addresses, const std::string& version,
                    const platform::SignatureKey* key, const std::string& installedVersion);

// Words for a code of any layer, the release's own among them.
std::string DescribeReleaseError(std::int32_t code, std::int32_t connectCause = 0);

}  // namespace release
