#include "release/version.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace release {
namespace {

// The parts of a dotted version without their leading zeros.
std::vector<std::string> DottedParts(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    std::string part = text.substr(start, dot - start);
    part.erase(0, std::min(part.find_first_not_of('0'), part.size()));
    parts.push_back(part);
    if (dot == text.size()) break;
    start = dot + 1;
  }
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // 2.0 is 2
  return parts;
}

}  // namespace

bool IsDottedVersion(const std::string& text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' ||
      text.find("..") != std::string::npos)
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || text::IsDigit(c); });
}

int CompareDottedVersions(const std::string& a, const std::string& b) {
  const std::vector<std::string> x = DottedParts(a);
  const std::vector<std::string> y = DottedParts(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::string p = i < x.size() ? x[i] : std::string();
    const std::string q = i < y.size() ? y[i] : std::string();
    // Without leading zeros, the longer number is the larger one.
    if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // namespace release
