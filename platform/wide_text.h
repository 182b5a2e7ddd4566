// The text forms at the Windows system boundary, as pure functions: the
// updater keeps every name and path in UTF-8, and the Win32 backend hands
// them to the W calls as UTF-16, long absolute paths with the "\\?\" prefix.
// Nothing here touches the operating system, so the rules are tested on
// every platform. The wide strings hold UTF-16 code units, also where
// wchar_t is wider (POSIX), so a test sees the same units as Windows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16. False, *out unspecified, for bytes that are no UTF-8:
// a stray or missing continuation byte, an overlong form, a surrogate, a
// code point beyond U+10FFFF.
bool Utf8ToUtf16(std::string_view utf8, std::wstring* out);

// UTF-16 to UTF-8; a surrogate without its partner (Windows allows them in
// names) becomes U+FFFD.
std::string Utf16ToUtf8(std::wstring_view utf16);

// The longest path the Windows calls take without the "\\?\" prefix, in
// UTF-16 units and without the terminating zero (MAX_PATH - 1); a folder
// being made must leave room for an 8.3 name in it (MAX_PATH - 13).
constexpr std::size_t kMaxPlainPath = 259;
constexpr std::size_t kMaxPlainNewFolder = 247;

// The form of a path that a W call takes at any length: an absolute path
// (a drive's "C:\..." or a share's "\\server\share\...") longer than
// limit gets the "\\?\" prefix ("\\?\UNC\" for a share), its '/'
// turned into '\' and repeated separators made one, since the system no
// longer does so after the prefix. Any other path is returned as it is: a
// short one, a relative one, one already prefixed, and one with a "." or
// ".." component, which only the system's own resolving may reduce.
std::wstring LongPathForm(const std::wstring& path, std::size_t limit = kMaxPlainPath);

}  // namespace platform
