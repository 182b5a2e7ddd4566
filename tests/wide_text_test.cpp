// The text forms the Win32 backend hands to the system: UTF-8 names in UTF-16
// and long absolute paths in their "\\?\" form. Pure functions, so the rules
// are shown here on every platform; the Windows suite shows the calls.
#include <gtest/gtest.h>

#include <string>

#include "platform/wide_text.h"

namespace {

TEST(WideText, Utf8AndUtf16RoundTrip) {
  struct Row {
    const char* utf8;
    std::wstring utf16;
  } rows[] = {
      {"", L""},
      {"setup.exe", L"setup.exe"},
      {"\xE6\x96\xB0\xE7\x89\x88.bin", {0x65B0, 0x7248, L'.', L'b', L'i', L'n'}},  // 新版.bin
      {"\xE6\x92\xAD\xE6\x94\xBE\xE5\x99\xA8 \xC3\xA9", {0x64AD, 0x653E, 0x5668, L' ', 0xE9}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},  // beyond the 16-bit plane: a surrogate pair
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {0xFFFF, 0xDBFF, 0xDFFF}},  // the ends of both ranges
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.utf8);
    std::wstring wide = L"stale";
    ASSERT_TRUE(platform::Utf8ToUtf16(row.utf8, &wide));
    EXPECT_EQ(wide, row.utf16);
    EXPECT_EQ(platform::Utf16ToUtf8(wide), row.utf8);
  }
}

TEST(WideText, BytesThatAreNoUtf8AreRefused) {
  const char* rows[] = {
      "\x80",                  // a continuation byte alone
      "a\xC3",                 // a sequence cut at the end
      "\xC3(",                 // a sequence cut by another character
      "\xC0\xAF",              // '/' in an overlong form
      "\xE0\x80\xAF",          // the same in three bytes
      "\xED\xA0\x80",          // a surrogate written as a character
      "\xF4\x90\x80\x80",      // beyond U+10FFFF
      "\xFF",                  // no lead byte at all
      "\xD6\xD0.exe",          // GBK, not UTF-8
  };
  for (const char* row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row)));
    std::wstring wide;
    EXPECT_FALSE(platform::Utf8ToUtf16(row, &wide));
  }
}

TEST(WideText, LoneSurrogatesBecomeTheReplacementCharacter) {
  EXPECT_EQ(platform::Utf16ToUtf8(std::wstring{L'a', 0xD800, L'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(platform::Utf16ToUtf8(std::wstring{0xDC00}), "\xEF\xBF\xBD");
  EXPECT_EQ(platform::Utf16ToUtf8(std::wstring{0xD83D}), "\xEF\xBF\xBD");
}

TEST(WideText, LongAbsolutePathsGetTheLongPathPrefix) {
  const std::wstring deep(300, L'd');  // one folder name makes any path long
  const std::wstring fits(259 - 3, L'f');  // "C:\" and this: exactly the limit
  struct Row {
    const char* what;
    std::wstring path;
    std::wstring form;
  } rows[] = {
      {"short: as it is", L"C:\\a/b\\x.bin", L"C:\\a/b\\x.bin"},
      {"at the limit: as it is", L"C:\\" + fits, L"C:\\" + fits},
      {"one beyond: prefixed", L"C:\\" + fits + L"x", L"\\\\?\\C:\\" + fits + L"x"},
      {"slashes and doubled separators made single backslashes",
       L"D:/" + deep + L"//sub\\\\x.bin", L"\\\\?\\D:\\" + deep + L"\\sub\\x.bin"},
      {"a trailing separator stays", L"c:\\" + deep + L"\\", L"\\\\?\\c:\\" + deep + L"\\"},
      {"a share", L"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + deep},
      {"already prefixed", L"\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + deep},
      {"a device path", L"\\\\.\\C:\\" + deep, L"\\\\.\\C:\\" + deep},
      {"relative", deep + L"\\x.bin", deep + L"\\x.bin"},
      {"relative to the drive's folder", L"C:" + deep, L"C:" + deep},
      {"rooted without a drive", L"\\" + deep, L"\\" + deep},
      {"a .. only the system may reduce", L"C:\\" + deep + L"\\..\\x", L"C:\\" + deep + L"\\..\\x"},
      {"a . likewise", L"C:\\" + deep + L"\\.\\x", L"C:\\" + deep + L"\\.\\x"},
      {"a dot inside a name is no component", L"C:\\" + deep + L"\\..x",
       L"\\\\?\\C:\\" + deep + L"\\..x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(platform::LongPathForm(row.path), row.form);
  }
  // A folder being made needs room for names in it: its limit is lower.
  const std::wstring folder = L"C:\\" + std::wstring(platform::kMaxPlainNewFolder - 2, L'f');
  EXPECT_EQ(platform::LongPathForm(folder, platform::kMaxPlainNewFolder), L"\\\\?\\" + folder);
  EXPECT_EQ(platform::LongPathForm(folder), folder);
}

}  // namespace
