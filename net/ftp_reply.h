// The reader of FTP control replies (RFC 959, 4.2) and of the passive-mode
// answers, without I/O: bytes go in, as they come and in pieces of any size,
// and a reply or a failure comes out. The parser takes exactly the bytes of
// one reply, so bytes behind it (a "226" in the same packet as its "150")
// stay with the caller for the next reply. How long the caller waits for the
// bytes is the caller's business.
//
// Rules, as real servers need them:
// - a line ends at LF; a CR right before it is dropped, any other byte (a
//   lone CR, a NUL) is kept;
// - a line of more than kMaxLineLength bytes refuses the reply; one that has
//   not ended yet is refused as soon as it cannot end short enough;
// - a line of fewer than three bytes belongs to no reply and is skipped;
// - a line of exactly three bytes ends the reply, its code those three
//   digits, or 0 when they are none; a longer line ends it when it starts
//   with three digits and no '-' follows them; every other line ("123-text",
//   text lines of a multi-line reply) is read on;
// - a reply that has not ended after kMaxReplyLines lines is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FtpReply {
  // Three digits, or 0 for a final line of three bytes that are no digits;
  // -1 until the reply ended.
  std::int32_t code = -1;
  // Every line taken, short ones included, as received (CR before LF removed).
  std::vector<std::string> lines;

  // The first line of at least three bytes, which names the reply ("227
  // Entering Passive Mode (...)"); empty when there is none.
  const std::string& FirstLine() const;
};

class FtpReplyParser {
 public:
  static constexpr std::size_t kMaxLineLength = 1000;
  static constexpr std::size_t kMaxReplyLines = 1000;

  enum class State { kMore, kDone, kFailed };
  enum class Failure {
    kNone,
    kLineTooLong,  // a line beyond kMaxLineLength
    kTooManyLines,  // kMaxReplyLines lines and the reply has not ended
    kCutShort,      // the input ended before the reply did
  };

  // Takes bytes up to the end of the reply; returns how many it used: all of
  // them while the reply goes on, fewer once it ended or failed. A line found
  // too long at its LF is taken through the LF; one found too long before
  // its end leaves that line's bytes of this piece untaken.
  std::size_t Feed(const char* data, std::size_t count);
  // The input ended (the peer closed, or the receive failed): a reply that
  // did not end fails.
  void EndOfInput();
  // Forgets everything, for the next reply.
  void Reset();

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  const FtpReply& reply() const { return reply_; }

 private:
  void TakeLine();
  void Fail(Failure failure);

  State state_ = State::kMore;
  Failure failure_ = Failure::kNone;
  FtpReply reply_;
  std::string pending_;  // the line that has not ended yet
};

// Blanks as FTP servers put them between numbers and fields: space, and TAB
// to CR.
bool IsFtpBlank(char c);

// ------------------------------------------------------------ passive mode
// Both answers are read from the first line of the reply, its code
// included; the address is looked for behind the code (from the fifth byte
// on). The reply's code is the caller's to check.

// The bracketed address of a 227 answer, brackets included, is at most this long.
constexpr std::size_t kMaxPassiveTextLength = 31;

struct FtpPassiveAddress {
  std::uint8_t host[4] = {0, 0, 0, 0};
  std::uint16_t port = 0;
};

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the text between the
// first '(' behind the code and the last ')' of the line, at most
// kMaxPassiveTextLength bytes with its brackets, must begin with six
// numbers of 0 to 255, each after optional blanks, a comma right behind each
// but the last; what follows the sixth number is not read.
std::optional<FtpPassiveAddress> ParsePassiveAnswer(std::string_view line);

// "229 Entering Extended Passive Mode (|||port|)" (RFC 2428): right behind
// the first '(' behind the code, three times one delimiter (any printable
// byte but the space), the port (1 to 65535), the delimiter again, then ')'.
std::optional<std::uint16_t> ParseExtendedPassiveAnswer(std::string_view line);

// ------------------------------------------------------------ transfer start
// The length a 150 reply announces, as vsftpd, ProFTPD and wu-ftpd put it:
// "150 Opening BINARY mode data connection for f (100000 bytes)." The last
// '(' of the line behind the code, a number, blanks, "bytes" in any case,
// then ')'. Nothing when the line announces none.
std::optional<std::int64_t> ParseAnnouncedLength(std::string_view line);
