#include "release/release.h"

#include <algorithm>
#include <cstdint>

#include "net/error_text.h"
#include "net/transfer.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace release {

std::vector<std::string> SplitAddressList(const std::string& list) {
  std::vector<std::string> addresses;
  for (std::size_t position = 0;;) {
    const std::size_t separator = list.find(kAddressSeparator, position);
    addresses.push_back(list.substr(
        position, separator == std::string::npos ? std::string::npos : separator - position));
    if (separator == std::string::npos) break;
    position = separator + (sizeof kAddressSeparator - 1);
  }
  return addresses;
}

std::string Statement(const std::string& version, std::vector<FileLine> files) {
  std::sort(files.begin(), files.end(),
            [](const FileLine& a, const FileLine& b) { return a.name < b.name; });
  std::string text = "quovel-release 2\nversion=" + version + "\n";
  for (const FileLine& file : files)
    text += "file=" + file.name + " " + std::to_string(file.size) + " " + file.sha256 + "\n";
  return text;
}

std::string EncodeSignature(const std::string& der) {
  std::string text = platform::Base64Encode(der);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::int32_t SignatureOf(const ParsedUrl& url, std::string* der) {
  std::string text;
  const int fields = url.GetFragmentField("sig", &text);
  if (fields == 0) return release_error::kUnsigned;
  // The characters that base64url puts in place of "+/", and no padding;
  // the rest of the alphabet is Base64Decode's to check.
  if (fields > 1 || text.empty() || text.find_first_of("+/=") != std::string::npos)
    return release_error::kSignatureMalformed;
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  text.append((4 - text.size() % 4) % 4, '=');
  return platform::Base64Decode(text, der) ? 0 : release_error::kSignatureMalformed;
}

namespace {

// A key file is a few hundred bytes; anything far larger is no key of ours.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// The line an address names for its file: 0, kRetiredForm when size= or
// sha256= is missing (required is false: a missing one is no fault), or
// kLineMalformed.
std::int32_t LineOf(const ParsedUrl& url, const std::string& name, bool required, FileLine* line) {
  line->name = name;
  std::string size, sha256;
  const int sizes = url.GetFragmentField("size", &size);
  const int digests = url.GetFragmentField("sha256", &sha256);
  if (required && (sizes == 0 || digests == 0)) return release_error::kRetiredForm;
  if (sizes > 1 || digests > 1) return release_error::kLineMalformed;
  if ((sizes == 1 && !text::ParseLength(size, &line->size)) ||
      (digests == 1 && !text::ParseSha256Hex(sha256, &line->sha256)))
    return release_error::kLineMalformed;
  return 0;
}

// Adds line to lines once: a file the list names twice (another mirror)
// must name the same bytes each time.
bool AddOnce(const FileLine& line, std::vector<FileLine>* lines) {
  for (const FileLine& other : *lines)
    if (other.name == line.name) return other.size == line.size && other.sha256 == line.sha256;
  lines->push_back(line);
  return true;
}

// With a key: every address signed alike, its line whole; the signature's
// DER in *der. 0, or the code with *which the address at fault.
std::int32_t SignedLines(const std::vector<ParsedUrl>& addresses, std::vector<FileLine>* lines,
                         std::string* der, std::size_t* which) {
  std::string first;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    *which = i;
    std::string own;
    if (const std::int32_t code = SignatureOf(addresses[i], &own)) return code;
    if (i == 0) first = own;
    if (own != first) return release_error::kSignaturesDiffer;
    std::string name;
    // An address naming no file is no line: the statement then fails.
    if (!GetTransferFileName(addresses[i], &name)) continue;
    FileLine line;
    if (const std::int32_t code = LineOf(addresses[i], name, true, &line)) return code;
    if (!AddOnce(line, lines)) return release_error::kLineMalformed;
  }
  *der = first;
  return 0;
}

// Unsigned, each file is what its pins say; a malformed pin is the fetch's
// to refuse, file by file, and so are two addresses of one file that pin
// other bytes.
std::vector<FileLine> PinnedLines(const std::vector<ParsedUrl>& addresses) {
  std::vector<FileLine> lines;
  std::vector<std::string> conflicting;
  for (const ParsedUrl& address : addresses) {
    FileLine line;
    std::string name;
    if (!GetTransferFileName(address, &name) || LineOf(address, name, false, &line) != 0 ||
        (line.size < 0 && line.sha256.empty()) ||
        std::count(conflicting.begin(), conflicting.end(), name) > 0 || AddOnce(line, &lines))
      continue;
    conflicting.push_back(name);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const FileLine& each) { return each.name == name; }),
                lines.end());
  }
  return lines;
}

std::int32_t Verdict(const platform::SignatureKey& key, const std::vector<FileLine>& lines,
                     const std::string& version, const std::string& installedVersion,
                     const std::string& der) {
  switch (key.Verify(Statement(version, lines), der)) {
    case platform::SignatureKey::Check::kValid:
      return 0;
    case platform::SignatureKey::Check::kMalformed:
      return release_error::kSignatureMalformed;
    case platform::SignatureKey::Check::kWrong:
      break;
  }
  if (!installedVersion.empty() && installedVersion != version &&
      key.Verify(Statement(installedVersion, lines), der) == platform::SignatureKey::Check::kValid)
    return release_error::kSignedForOtherVersion;
  return release_error::kSignatureWrong;
}

}  // namespace

KeyFile ReadKeyFile(const std::string& path, std::unique_ptr<platform::SignatureKey>* key) {
  std::string pem;
  if (!platform::ReadSmallFile(path, kMaxKeyFileBytes, &pem)) return KeyFile::kUnreadable;
  *key = platform::ImportSignatureKey(pem);
  return *key ? KeyFile::kRead : KeyFile::kNotAKey;
}

const FileLine* CheckedRelease::Line(const std::string& name) const {
  for (const FileLine& line : lines_)
    if (line.name == name) return &line;
  return nullptr;
}

std::int32_t CheckedRelease::Accepts(const std::string& name, std::int64_t size,
                                     const std::string& sha256) const {
  const FileLine* line = Line(name);
  if (!line) return signed_ ? release_error::kNotListed : 0;
  if ((line->size >= 0 && line->size != size) ||
      (!line->sha256.empty() && !text::EqualsNoCase(line->sha256, sha256)))
    return release_error::kOtherBytes;
  return 0;
}

ListCheck CheckList(const std::vector<ParsedUrl>& addresses, const std::string& version,
                    const platform::SignatureKey* key, const std::string& installedVersion) {
  ListCheck check;
  CheckedRelease release;
  release.version_ = version;
  release.signed_ = key != nullptr;
  if (key) {
    std::string der;
    check.code = SignedLines(addresses, &release.lines_, &der, &check.address);
    if (check.code == 0) {
      check.address = addresses.size();
      check.code = Verdict(*key, release.lines_, version, installedVersion, der);
    }
  } else {
    release.lines_ = PinnedLines(addresses);
  }
  if (check.code == 0) check.release = release;
  return check;
}

std::string DescribeReleaseError(std::int32_t code, std::int32_t connectCause) {
  struct Row {
    std::int32_t code;
    const char* words;
  };
  static constexpr Row kRows[] = {
#define ORVO_RELEASE_ROW(name, value, when, words) {value, words},
      ORVO_RELEASE_ERRORS(ORVO_RELEASE_ROW)
#undef ORVO_RELEASE_ROW
  };
  for (const Row& row : kRows)
    if (row.code == code) return row.words;
  return DescribeTransferError(code, connectCause);
}

}  // namespace release
