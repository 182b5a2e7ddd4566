/*
 * Splits a release's address list, builds the statement signed for each file, converts DER
 * signatures to and from the base64url text of a URL fragment, and judges each fetched file's
 * signature. SignatureOf's result fills a SignedFile's signature and der; CheckSignatures turns
 * them into verdicts by verifying Statement's text under the key.
 */
#include "net/release.h"

namespace release {

std::vector<std::string> SplitAddressList(const std::string& list) {
  std::vector<std::string> addresses;
  for (std::size_t position = 0;;) {
    const std::size_t separator = list.find(kAddressSeparator, position);
    addresses.push_back(list.substr(
        position, separator == std::string::npos ? std::string::npos : separator - position));
    if (separator == std::string::npos) break;
    // sizeof counts the terminating NUL, so the step is the separator's 3 characters: in
    // "a(;)(;)b" the match at 1 moves position to 4, where the next match at once yields an empty
    // address.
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
  // Restores the padding to a multiple of 4: a 70-character text gets (4 - 70 % 4) % 4 = 2 '=',
  // one of 72 gets none.
  text.append((4 - text.size() % 4) % 4, '=');
  return platform::Base64Decode(text, der) ? 0 : release_error::kSignatureMalformed;
}

namespace {

bool Holds(const platform::SignatureKey& key, const std::string& statement, const std::string& der) {
  return key.Verify(statement, der) == platform::SignatureKey::Check::kValid;
}

}  // namespace

void CheckSignatures(const platform::SignatureKey& key, const std::string& version,
                     const std::string& earlierVersion, std::vector<SignedFile>* files) {
  for (SignedFile& file : *files) {
    // A file whose signature could not be read keeps SignatureOf's code as its verdict and is
    // never verified.
    file.verdict = file.signature;
    if (file.verdict != 0) continue;
    const platform::SignatureKey::Check check =
        key.Verify(Statement(file.name, version, file.size, file.sha256), file.der);
    if (check == platform::SignatureKey::Check::kValid) continue;
    if (check == platform::SignatureKey::Check::kMalformed) {
      file.verdict = release_error::kSignatureMalformed;
      continue;
    }
    // A wrong signature is tried against each other file's statement; a match with any of them
    // sets kSignedForOtherFile.
    file.verdict = release_error::kSignatureWrong;
    for (const SignedFile& other : *files)
      if (&other != &file &&
          Holds(key, Statement(other.name, version, other.size, other.sha256), file.der))
        file.verdict = release_error::kSignedForOtherFile;
    // Only when no other file matched, and only for an earlier version that differs from the one
    // already checked.
    if (file.verdict == release_error::kSignatureWrong && !earlierVersion.empty() &&
        earlierVersion != version &&
        Holds(key, Statement(file.name, earlierVersion, file.size, file.sha256), file.der))
      file.verdict = release_error::kSignedForOtherVersion;
  }
}

}  // namespace release
