// Bounded text helpers shared by every layer: case-insensitive comparison,
// control-byte checks, trimming, and decimal and hexadecimal numbers with
// overflow checks. Pure functions on 8-bit text; nothing here touches the
// operating system. Protocol fields and file texts are read only through
// these, so a number is never cut, wrapped or read past its field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// ASCII letters only: protocol names and INI keys are ASCII, and other bytes
// (GBK, UTF-8) must compare as they are.
char ToLowerAscii(char c);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

bool IsDigit(char c);
bool IsSpaceOrTab(char c);
// A byte below 32 or 127: CR, LF, NUL, TAB included.
bool IsControlByte(char c);
bool HoldsControlByte(std::string_view text);
// CR or LF anywhere: such a value would end a protocol line early.
bool HoldsLineBreak(std::string_view text);

// Without the spaces and tabs at both ends.
std::string_view TrimSpaceTab(std::string_view text);

// A decimal number made of digits only (at least one, at most the whole
// field): false for anything else or a value beyond the 64-bit range.
bool ParseDecimal(std::string_view digits, std::uint64_t* value);
// The same for a length or an offset: false too when it does not fit 63 bits.
bool ParseLength(std::string_view digits, std::int64_t* value);
// The digits at the start of text: the value, and how many bytes they took.
// False when text does not begin with a digit or the value overflows.
bool ParseDecimalPrefix(std::string_view text, std::uint64_t* value, std::size_t* used);
// The same for hexadecimal digits (either case).
bool ParseHexPrefix(std::string_view text, std::uint64_t* value, std::size_t* used);
int HexDigitValue(char c);  // -1 for a byte that is no hex digit
// A SHA-256 as text: exactly 64 hex digits (either case), in lower case.
bool ParseSha256Hex(std::string_view digits, std::string* lowerHex);

}  // namespace text
