/*
 * Reads FTP control replies and the passive-mode and 150 answers, with no I/O. Feed cuts incoming
 * bytes into lines at LF, drops the CR before it, enforces the line-length bound, and passes each
 * finished line to TakeLine. TakeLine ends the reply on a final-code line, or fails it after too
 * many lines. Fail sets the state that stops Feed's loop, and Reset readies the parser for the
 * next reply. The Parse functions each judge one line and return nothing when it does not match.
 */
#include "net/ftp_reply.h"

#include <cstring>
#include <limits>

#include "platform/text.h"

namespace {

// Where the address of a passive answer may begin: behind "227 ".
constexpr std::size_t kAnswerTextStart = 4;

// One number of a 227 answer at *at: blanks, then digits that fit an
// address byte.
bool ReadPassiveNumber(std::string_view text, std::size_t* at, std::uint8_t* value) {
  std::size_t p = *at;
  while (p < text.size() && IsFtpBlank(text[p])) ++p;
  std::uint64_t number = 0;
  std::size_t used = 0;
  // Example: at 0 in " 192,168" the blank is skipped, 192 is read and *at becomes 4, on the comma;
  // a number above 255 fails.
  if (!text::ParseDecimalPrefix(text.substr(p), &number, &used) || number > 255) return false;
  *value = static_cast<std::uint8_t>(number);
  *at = p + used;
  return true;
}

}  // namespace

const std::string& FtpReply::FirstLine() const {
  static const std::string kNone;
  for (const std::string& line : lines)
    if (line.size() >= 3) return line;
  return kNone;
}

std::size_t FtpReplyParser::Feed(const char* data, std::size_t count) {
  std::size_t used = 0;
  while (used < count && state_ == State::kMore) {
    const char* start = data + used;
    const std::size_t left = count - used;
    const void* lf = std::memchr(start, '\n', left);
    if (!lf) {
      // Without its LF yet, a line may hold one byte more only when that is
      // the CR before the LF.
      const std::size_t size = pending_.size() + left;
      // Example: with 999 bytes pending, a 2-byte piece ending in CR makes 1001, which is kept
      // because that CR may precede the LF. A total of 1002, or 1001 without a trailing CR, fails
      // at once.
      if (size > kMaxLineLength && (size > kMaxLineLength + 1 || start[left - 1] != '\r')) {
        Fail(Failure::kLineTooLong);
        break;
      }
      pending_.append(start, left);
      used = count;
      break;
    }
    const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
    pending_.append(start, take);
    used += take + 1;
    // The CR goes before the length check, so 1000 bytes followed by CR LF pass.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (pending_.size() > kMaxLineLength) {
      Fail(Failure::kLineTooLong);
      break;
    }
    TakeLine();
  }
  return used;
}

void FtpReplyParser::TakeLine() {
  reply_.lines.push_back(pending_);
  const std::string& line = reply_.lines.back();
  pending_.clear();  // keeps its room for the next line
  if (line.size() >= 3) {
    const bool digits = text::IsDigit(line[0]) && text::IsDigit(line[1]) && text::IsDigit(line[2]);
    // "226 Done" ends the reply with code 226, "abc" ends it with code 0, and "123-text" or a
    // plain text line reads on.
    if (line.size() == 3 || (digits && line[3] != '-')) {
      reply_.code = digits ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
      state_ = State::kDone;
      return;
    }
  }
  // Every taken line counts toward the limit, short lines included.
  if (reply_.lines.size() >= kMaxReplyLines) Fail(Failure::kTooManyLines);
}

void FtpReplyParser::EndOfInput() {
  if (state_ == State::kMore) Fail(Failure::kCutShort);
}

void FtpReplyParser::Fail(Failure failure) {
  state_ = State::kFailed;
  failure_ = failure;
}

// Assigning a fresh parser clears the state, the failure, the reply and the pending bytes.
void FtpReplyParser::Reset() { *this = FtpReplyParser(); }

bool IsFtpBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::optional<FtpPassiveAddress> ParsePassiveAnswer(std::string_view line) {
  // The first '(' behind the code, the last ')' of the line.
  const std::size_t open = line.find('(', kAnswerTextStart);
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close - open + 1 > kMaxPassiveTextLength)
    return std::nullopt;
  const std::string_view numbers = line.substr(open + 1, close - open - 1);
  std::uint8_t bytes[6];
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // Before each number but the first, the next byte must be a comma; at++ steps past it.
    if (i > 0 && (at >= numbers.size() || numbers[at++] != ',')) return std::nullopt;
    if (!ReadPassiveNumber(numbers, &at, &bytes[i])) return std::nullopt;
  }
  FtpPassiveAddress address;
  std::memcpy(address.host, bytes, sizeof address.host);
  // The port comes from the last two numbers: (…,4,1) gives 4*256+1 = 1025.
  address.port = static_cast<std::uint16_t>(bytes[4] * 256 + bytes[5]);
  return address;
}

std::optional<std::uint16_t> ParseExtendedPassiveAnswer(std::string_view line) {
  const std::size_t open = line.find('(', kAnswerTextStart);
  // This guarantees that the three delimiter bytes after '(' exist before they are read.
  if (open == std::string_view::npos || open + 4 >= line.size()) return std::nullopt;
  const char d = line[open + 1];
  std::uint64_t port = 0;
  std::size_t used = 0;
  // Example: "(|||6446|)" gives delimiter '|' and port 6446. The bounds check makes sure the
  // closing delimiter and ')' both exist.
  if (d > ' ' && d < 127 && line[open + 2] == d && line[open + 3] == d &&
      text::ParseDecimalPrefix(line.substr(open + 4), &port, &used) && port >= 1 &&
      port <= 65535 && open + 4 + used + 1 < line.size() && line[open + 4 + used] == d &&
      line[open + 5 + used] == ')')
    return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

std::optional<std::int64_t> ParseAnnouncedLength(std::string_view line) {
  if (line.size() <= kAnswerTextStart) return std::nullopt;
  const std::size_t open = line.rfind('(');
  if (open == std::string_view::npos || open < kAnswerTextStart) return std::nullopt;
  std::string_view rest = line.substr(open + 1);
  std::uint64_t value = 0;
  std::size_t used = 0;
  if (!text::ParseDecimalPrefix(rest, &value, &used) ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  rest.remove_prefix(used);
  // At least one space or tab must follow the number, then "bytes)" in any case: "(100000 bytes)."
  // gives 100000.
  if (rest.empty() || !text::IsSpaceOrTab(rest.front()) ||
      !text::StartsWithNoCase(text::TrimSpaceTab(rest), "bytes)"))
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}
