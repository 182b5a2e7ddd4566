/*
 * Checks whether a version string can be ordered, and orders two of them. Each string is split at
 * its first '-' into a dotted number part and a pre-release part. Parts gives nothing when any
 * piece is empty, and both the check and the comparison rely on that. Numbers are compared as
 * digit strings, so no length overflows. CompareVersions does not check its arguments again.
 */
#include "release/version.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace release {
namespace {

struct Version {
  std::string numbers;     // the dotted part
  std::string preRelease;  // after '-', "" for a release
};

Version Split(const std::string& text) {
  // Only the first '-' splits: "2.0.0-rc-1" gives numbers "2.0.0" and pre-release "rc-1".
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) return {text, std::string()};
  return {text.substr(0, dash), text.substr(dash + 1)};
}

// The parts of text between single dots; none for an empty part.
std::vector<std::string> Parts(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    // Past the last dot, find returns npos, and min turns it into the end, so the last piece is
    // cut like the others. "1..2" has an empty middle piece and "" has one empty piece, so both
    // give no parts.
    const std::size_t dot = std::min(text.find('.', start), text.size());
    parts.push_back(text.substr(start, dot - start));
    if (parts.back().empty()) return {};
    if (dot == text.size()) return parts;
    start = dot + 1;
  }
}

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), text::IsDigit);
}

bool IsIdentifier(const std::string& part) {
  // A numeric identifier takes no leading zero: "0" and "7" pass, "07" fails. Any letter or '-'
  // makes the identifier a word, which may start with any digit.
  if (AllDigits(part)) return part.size() == 1 || part[0] != '0';
  return std::all_of(part.begin(), part.end(), [](char c) {
    return text::IsDigit(c) || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Two numbers of any length, without their leading zeros.
int CompareNumbers(std::string p, std::string q) {
  // Once the leading zeros are gone, the longer string is the larger number, and equal lengths
  // compare as text. "010" against "9" becomes "10" against "9", so the result is 1. A string of
  // only zeros becomes empty and equals "0".
  p.erase(0, std::min(p.find_first_not_of('0'), p.size()));
  q.erase(0, std::min(q.find_first_not_of('0'), q.size()));
  if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
  return p.compare(q) < 0 ? -1 : p == q ? 0 : 1;
}

int CompareNumberParts(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int order = CompareNumbers(i < x.size() ? x[i] : "0", i < y.size() ? y[i] : "0");
    if (order != 0) return order;
  }
  return 0;
}

int ComparePreReleases(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const bool px = AllDigits(x[i]), py = AllDigits(y[i]);
    if (px != py) return px ? -1 : 1;  // numbers below words
    const int order = px ? CompareNumbers(x[i], y[i]) : x[i].compare(y[i]);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

}  // namespace

bool IsOrderableVersion(const std::string& text) {
  const Version version = Split(text);
  const std::vector<std::string> numbers = Parts(version.numbers);
  if (numbers.empty() || !std::all_of(numbers.begin(), numbers.end(), AllDigits)) return false;
  if (text.find('-') == std::string::npos) return true;
  const std::vector<std::string> identifiers = Parts(version.preRelease);
  return !identifiers.empty() && std::all_of(identifiers.begin(), identifiers.end(), IsIdentifier);
}

int CompareVersions(const std::string& a, const std::string& b) {
  const Version x = Split(a), y = Split(b);
  const int order = CompareNumberParts(Parts(x.numbers), Parts(y.numbers));
  if (order != 0) return order;
  // A pre-release comes before its release.
  if (x.preRelease.empty() || y.preRelease.empty())
    return x.preRelease.empty() == y.preRelease.empty() ? 0 : x.preRelease.empty() ? 1 : -1;
  return ComparePreReleases(Parts(x.preRelease), Parts(y.preRelease));
}

}  // namespace release
