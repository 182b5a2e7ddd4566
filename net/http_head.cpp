/*
 * Reads an HTTP/1.x response head in pieces of any size. Feed cuts the input at each LF, bounds
 * the head's total bytes and rejects NUL bytes, then hands each finished line, without its CR, to
 * TakeLine. TakeLine skips empty lines until the status line, then gathers field lines and joins
 * folded ones onto the field before, until an empty line ends the head. HttpHead's Find and List
 * then look fields up by name, ignoring case. Reset gives a fresh parser for another answer.
 */
#include "net/http_head.h"

#include <cstring>

#include "platform/text.h"

namespace {

// tchar of RFC 9110, 5.6.2.
bool IsTokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::IsDigit(c)) return true;
  // The test against '\0' is needed because strchr also matches the string's terminating NUL.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenByte(c)) return false;
  return true;
}

}  // namespace

// The three digits must end the line or be followed by a space or tab: "HTTP/1.1 404" gives 4*100
// + 0*10 + 4 = 404, while "HTTP/1.1 2000" fails.
bool ParseHttpStatusLine(std::string_view line, std::int32_t* status) {
  // "HTTP/1.1 200 OK": 7 + digit + space + 3 digits = 12 bytes at least.
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0) return false;
  if (!text::IsDigit(line[7]) || line[8] != ' ') return false;
  for (std::size_t i = 9; i < 12; ++i)
    if (!text::IsDigit(line[i])) return false;
  if (line.size() > 12 && !text::IsSpaceOrTab(line[12])) return false;
  *status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return true;
}

const HttpField* HttpHead::Find(std::string_view name) const {
  for (const HttpField& field : fields)
    if (text::EqualsNoCase(field.name, name)) return &field;
  return nullptr;
}

// Elements of every same-named field are collected in order; for "a, ,b" and then "c", the result
// is a, b, c, with empty elements dropped.
std::vector<std::string> HttpHead::List(std::string_view name) const {
  std::vector<std::string> out;
  for (const HttpField& field : fields) {
    if (!text::EqualsNoCase(field.name, name)) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = text::TrimSpaceTab(rest.substr(0, comma));
      if (!element.empty()) out.emplace_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::size_t HttpHeadParser::Feed(const char* data, std::size_t count) {
  std::size_t used = 0;
  while (used < count && state_ == State::kMore) {
    const char* start = data + used;
    const std::size_t left = count - used;
    const void* lf = std::memchr(start, '\n', left);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1
                                : left;
    // The byte count includes line ends and is checked before anything is appended, so the head
    // never grows past kMaxHeadSize.
    if (size_ + take > kMaxHeadSize) {
      Fail(Failure::kTooLarge);
      break;
    }
    if (std::memchr(start, '\0', take) != nullptr) {
      Fail(Failure::kNulByte);
      break;
    }
    size_ += take;
    used += take;
    if (!lf) {
      pending_.append(start, take);
      break;
    }
    pending_.append(start, take - 1);
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    // A CR left inside the line becomes a space.
    for (char& c : pending_)
      if (c == '\r') c = ' ';
    TakeLine(pending_);
    pending_.clear();  // keeps its room for the next line
  }
  return used;
}

void HttpHeadParser::TakeLine(std::string_view line) {
  if (!sawStatus_) {
    if (line.empty()) return;  // stray empty lines before the status line
    if (!ParseHttpStatusLine(line, &head_.status)) {
      // A line starting "HTTP/" that does not parse is a malformed status line; any other line
      // means the answer is not HTTP.
      Fail(line.compare(0, 5, "HTTP/") == 0 ? Failure::kBadStatusLine : Failure::kNoStatusLine);
      return;
    }
    sawStatus_ = true;
    head_.lines.emplace_back(line);
    return;
  }
  if (line.empty()) {
    state_ = State::kDone;
    return;
  }
  head_.lines.emplace_back(line);
  if (text::IsSpaceOrTab(line.front())) {
    // Obsolete line folding continues the field before (RFC 9112, 5.2).
    if (head_.fields.empty()) return;
    HttpField& last = head_.fields.back();
    last.raw += ' ';
    last.raw += std::string(text::TrimSpaceTab(line));
    last.value = std::string(text::TrimSpaceTab(last.raw));
    return;
  }
  const std::size_t colon = line.find(':');
  // A line without a colon, or with an invalid name, stays in lines but becomes no field.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return;
  HttpField field;
  field.name = std::string(line.substr(0, colon));
  field.raw = std::string(line.substr(colon + 1));
  field.value = std::string(text::TrimSpaceTab(field.raw));
  head_.fields.push_back(std::move(field));
}

void HttpHeadParser::EndOfInput() {
  if (state_ == State::kMore) Fail(Failure::kCutShort);
}

void HttpHeadParser::Fail(Failure failure) {
  state_ = State::kFailed;
  failure_ = failure;
}

// Replaces every member with a new parser's, so the head, the pending line and the byte count
// start over.
void HttpHeadParser::Reset() { *this = HttpHeadParser(); }
