// The one parser of HTTP/1.x response heads (RFC 9112, 2-5), used by the
// probe and the retrieval alike. It does no I/O: bytes go in, as they come
// and in pieces of any size, and a head or a failure comes out. It takes
// exactly the bytes of the head, so the caller's next byte is the body's first.
//
// Rules, as real servers need them:
// - a line ends at LF; a CR right before it is dropped, any other CR reads as
//   a space; no line is ever cut;
// - the head may hold at most kMaxHeadSize bytes, its empty line included;
// - a NUL byte anywhere refuses the head;
// - empty lines before the status line are skipped;
// - the status line is "HTTP/1." DIGIT SP 3DIGIT, then the end or a space or
//   tab and a reason; a minor version above 1 reads as 1.1 (RFC 9110, 2.5);
// - a field line is "name:value"; a line whose name is empty or holds a byte
//   that no token holds (a space before the colon, say) is no field and is
//   left out; a line that starts with a space or tab continues the field
//   before it (obsolete folding, read as one space).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HttpField {
  std::string name;
  std::string value;  // the text after the colon, spaces and tabs at both ends removed
  std::string raw;    // the text after the colon as it came (only folding joined)
};

struct HttpHead {
  std::int32_t status = -1;
  // Every non-empty line as received (CR before LF removed), status line first.
  std::vector<std::string> lines;
  std::vector<HttpField> fields;

  // The value of the first field of that name (any case); nullptr when none.
  const HttpField* Find(std::string_view name) const;
  // The comma-separated elements of every field of that name, in order, each
  // trimmed; empty elements are left out (RFC 9110, 5.6.1).
  std::vector<std::string> List(std::string_view name) const;
  // True for an interim answer (1xx) that a final one follows; 101 is final:
  // it would switch the connection to another protocol.
  bool IsInterim() const { return status >= 100 && status <= 199 && status != 101; }
};

class HttpHeadParser {
 public:
  static constexpr std::size_t kMaxHeadSize = 64 * 1024;

  enum class State { kMore, kDone, kFailed };
  enum class Failure {
    kNone,
    kTooLarge,       // beyond kMaxHeadSize without its empty line
    kNulByte,        // a NUL byte in the head
    kNoStatusLine,   // the first line does not begin with "HTTP/"
    kBadStatusLine,  // it does, but is no HTTP/1.x status line
    kCutShort,       // the input ended before the head did
  };

  // Takes bytes up to the end of the head; returns how many it used (all of
  // them while the head goes on, fewer once it ended or failed).
  std::size_t Feed(const char* data, std::size_t count);
  // The input ended (the peer closed): a head that did not end fails.
  void EndOfInput();
  // Forgets everything, for the next head on the same connection.
  void Reset();

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  const HttpHead& head() const { return head_; }
  HttpHead& head() { return head_; }

 private:
  void TakeLine(std::string_view line);
  void Fail(Failure failure);

  State state_ = State::kMore;
  Failure failure_ = Failure::kNone;
  HttpHead head_;
  std::string pending_;  // the line that has not ended yet
  std::size_t size_ = 0;
  bool sawStatus_ = false;
};

// Parses a status line; false when it is not one (the rules above).
bool ParseHttpStatusLine(std::string_view line, std::int32_t* status);
