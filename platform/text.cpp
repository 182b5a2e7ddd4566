/*
 * Case-insensitive comparison, byte checks, trimming and overflow-checked number parsing over
 * string_view, all without locale; the decimal and hexadecimal parsers share one digit loop,
 * ParseDecimal and ParseLength build on the prefix parser, and each parser writes its outputs only
 * on success.
 */
#include "platform/text.h"

#include <limits>

namespace text {

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size check comes first, so StartsWithNoCase then compares every byte of both views.
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ToLowerAscii(text[i]) != ToLowerAscii(prefix[i])) return false;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool IsControlByte(char c) {
  // The cast to unsigned makes bytes 128 and above, which are negative where char is signed, count
  // as ordinary bytes rather than controls.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 32 || byte == 127;
}

bool HoldsControlByte(std::string_view text) {
  for (char c : text)
    if (IsControlByte(c)) return true;
  return false;
}

bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// For "  a b\t" the result is "a b"; it views the caller's buffer, which must outlive it.
std::string_view TrimSpaceTab(std::string_view text) {
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseSha256Hex(std::string_view digits, std::string* lowerHex) {
  if (digits.size() != 64) return false;
  // The copy is lowered in place, so lowerHex stays unchanged when a later byte turns out not to
  // be a hex digit.
  std::string hex(digits);
  for (char& c : hex) {
    if (HexDigitValue(c) < 0) return false;
    c = ToLowerAscii(c);
  }
  *lowerHex = hex;
  return true;
}

namespace {

bool ParsePrefix(std::string_view text, unsigned base, std::uint64_t* value, std::size_t* used) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t result = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const int digit = base == 10 ? (IsDigit(text[i]) ? text[i] - '0' : -1) : HexDigitValue(text[i]);
    if (digit < 0) break;
    // result*base+digit fits exactly when result <= (kMax-digit)/base; in base 10,
    // "18446744073709551615" passes and any further digit fails here.
    if (result > (kMax - static_cast<unsigned>(digit)) / base) return false;
    result = result * base + static_cast<unsigned>(digit);
  }
  // No digit at the start means failure, with value and used left untouched.
  if (i == 0) return false;
  *value = result;
  *used = i;
  return true;
}

}  // namespace

bool ParseDecimalPrefix(std::string_view text, std::uint64_t* value, std::size_t* used) {
  return ParsePrefix(text, 10, value, used);
}

bool ParseHexPrefix(std::string_view text, std::uint64_t* value, std::size_t* used) {
  return ParsePrefix(text, 16, value, used);
}

bool ParseDecimal(std::string_view digits, std::uint64_t* value) {
  std::size_t used = 0;
  // "12a" parses 12 with used 2, which is not 3, so it is rejected.
  return ParseDecimalPrefix(digits, value, &used) && used == digits.size();
}

bool ParseLength(std::string_view digits, std::int64_t* value) {
  std::uint64_t number = 0;
  // 9223372036854775807 passes; 9223372036854775808 parses as unsigned but is rejected here.
  if (!ParseDecimal(digits, &number) ||
      number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  *value = static_cast<std::int64_t>(number);
  return true;
}

}  // namespace text
