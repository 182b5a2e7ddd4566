#include "release/release.h"

#include "net/error_text.h"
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

std::string Statement(const std::string& name, const std::string& version, std::int64_t size,
                      const std::string& sha256) {
  return "quovel-release 1\nname=" + name + "\nversion=" + version +
         "\nsize=" + std::to_string(size) + "\nsha256=" + sha256 + "\n";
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

bool Holds(const platform::SignatureKey& key, const std::string& statement, const std::string& der) {
  return key.Verify(statement, der) == platform::SignatureKey::Check::kValid;
}

std::string StatementOf(const FileToCheck& file, const std::string& version) {
  return Statement(file.name, version, file.size, file.sha256);
}

// The digest the address pins is another: the bytes are not the ones listed.
bool PinDiffers(const FileToCheck& file) {
  std::string pin;
  return file.address->GetFragmentField("sha256", &pin) > 0 &&
         !text::EqualsNoCase(pin, file.sha256);
}

// What a signature that does not hold for its own file was made for.
std::int32_t WhatItWasMadeFor(const platform::SignatureKey& key, const std::string& version,
                              const std::string& earlierVersion,
                              const std::vector<FileToCheck>& files,
                              const std::vector<std::int32_t>& verdicts, std::size_t which,
                              const std::string& der) {
  std::int32_t verdict = release_error::kSignatureWrong;
  for (std::size_t other = 0; other < files.size(); ++other)
    if (other != which && files[other].present && verdicts[other] != release_error::kOtherBytes &&
        Holds(key, StatementOf(files[other], version), der))
      verdict = release_error::kSignedForOtherFile;
  if (verdict == release_error::kSignatureWrong && !earlierVersion.empty() &&
      earlierVersion != version && Holds(key, StatementOf(files[which], earlierVersion), der))
    verdict = release_error::kSignedForOtherVersion;
  return verdict;
}

}  // namespace

KeyFile ReadKeyFile(const std::string& path, std::unique_ptr<platform::SignatureKey>* key) {
  std::string pem;
  if (!platform::ReadSmallFile(path, kMaxKeyFileBytes, &pem)) return KeyFile::kUnreadable;
  *key = platform::ImportSignatureKey(pem);
  return *key ? KeyFile::kRead : KeyFile::kNotAKey;
}

std::vector<std::int32_t> CheckRelease(const platform::SignatureKey& key, const std::string& version,
                                       const std::string& earlierVersion,
                                       const std::vector<FileToCheck>& files) {
  std::vector<std::int32_t> verdicts(files.size(), 0);
  // Bytes other than the listed ones are no candidate for a swapped signature.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].present && PinDiffers(files[i])) verdicts[i] = release_error::kOtherBytes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileToCheck& file = files[i];
    if (!file.present || verdicts[i] != 0) continue;
    std::string der;
    verdicts[i] = SignatureOf(*file.address, &der);
    if (verdicts[i] != 0) continue;
    const platform::SignatureKey::Check check = key.Verify(StatementOf(file, version), der);
    if (check == platform::SignatureKey::Check::kMalformed)
      verdicts[i] = release_error::kSignatureMalformed;
    else if (check != platform::SignatureKey::Check::kValid)
      verdicts[i] = WhatItWasMadeFor(key, version, earlierVersion, files, verdicts, i, der);
  }
  return verdicts;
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
