/*
 * Converts text between UTF-8 and UTF-16 held in wchar_t strings, and rewrites long absolute
 * Windows paths into the "\\?\" extended-length form. Utf8ToUtf16 rejects malformed input
 * outright, while Utf16ToUtf8 never fails and writes U+FFFD for unpaired surrogates. LongPathForm
 * works on wide strings only and does not call the converters.
 */
#include "platform/wide_text.h"

#include <cstdint>

namespace platform {

// Decodes one sequence per pass from its lead byte, then checks its continuation bytes; on the
// first bad sequence it returns false, leaving out holding whatever was decoded before it.
bool Utf8ToUtf16(std::string_view utf8, std::wstring* out) {
  out->clear();
  out->reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t code = 0;
    std::uint32_t least = 0;  // below it, the form is overlong
    std::size_t length = 0;
    if (lead < 0x80) {
      code = lead, length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1Fu, length = 2, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0Fu, length = 3, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07u, length = 4, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut short by the end of input fails here instead of reading past it.
    if (utf8.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Example: C0 80 decodes to 0, below least 0x80, so this overlong NUL is rejected; encoded
    // surrogates are refused too.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    // Example: U+1F600 minus 0x10000 is 0xF600, giving high 0xD800+0x3D=0xD83D and low
    // 0xDC00+0x200=0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<wchar_t>(code));
    }
    i += length;
  }
  return true;
}

std::string Utf16ToUtf8(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t code = static_cast<std::uint32_t>(utf16[i]);
    // A high surrogate is merged only when a low one follows; otherwise it reaches the next check
    // and becomes U+FFFD.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < utf16.size()) {
      const auto low = static_cast<std::uint32_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

}  // namespace

// Returns path unchanged when it fits within limit, is relative, already uses "\\?\" or "\\.\", or
// has "." or ".." components.
std::wstring LongPathForm(const std::wstring& path, std::size_t limit) {
  if (path.size() <= limit) return path;
  std::wstring out;
  std::size_t at = 0;  // where the components after the root begin
  // Example: "C:/a//b/" becomes "\\?\C:\a\b\", with separators normalized and doubled ones
  // collapsed.
  if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == L':' && IsSeparator(path[2])) {
    out = L"\\\\?\\" + path.substr(0, 2);
    at = 2;
  } else if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\?\..." and the device namespace "\\.\..." are no share names.
    if (path[2] == L'?' || path[2] == L'.') return path;
    out = L"\\\\?\\UNC";
    // Starting at 1 lets the loop skip both leading separators, so "\\srv\share\x" becomes
    // "\\?\UNC\srv\share\x".
    at = 1;
  } else {
    return path;  // relative, or relative to the drive ("\a", "C:a")
  }
  while (at < path.size()) {
    while (at < path.size() && IsSeparator(path[at])) ++at;
    std::size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    // An empty component occurs only after trailing separators, so the walk ends here.
    if (end == at) break;
    const std::wstring component = path.substr(at, end - at);
    if (component == L"." || component == L"..") return path;
    out += L'\\';
    out += component;
    at = end;
  }
  // The loop drops a trailing separator, so it is restored here.
  if (IsSeparator(path.back())) out += L'\\';
  return out;
}

}  // namespace platform
