// Fuzzes the response-head parser alone (net/http_head.h): any bytes, fed
// whole and in pieces that the input chooses, must give the same head or the
// same failure, never take a byte past the head's end, and keep its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_head.h"
#include "split_feed.h"

namespace {

struct Outcome {
  HttpHeadParser::State state;
  HttpHeadParser::Failure failure;
  std::size_t used;
  HttpHead head;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

Outcome Parse(const std::string& bytes, std::uint8_t split) {
  HttpHeadParser parser;
  const std::size_t used = fuzzfeed::FeedSplit(parser, bytes, split);
  return {parser.state(), parser.failure(), used, parser.head()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Parse(bytes, 0);
  const Outcome pieces = Parse(bytes, data[0]);
  Check(whole.state == pieces.state && whole.failure == pieces.failure);
  Check(whole.state != HttpHeadParser::State::kMore);
  if (whole.state == HttpHeadParser::State::kDone) {
    Check(whole.used == pieces.used);
    Check(whole.used <= HttpHeadParser::kMaxHeadSize);
    Check(whole.head.status >= 0 && whole.head.status <= 999);
    Check(whole.head.fields.size() == pieces.head.fields.size());
    for (std::size_t i = 0; i < whole.head.fields.size(); ++i) {
      const HttpField& field = whole.head.fields[i];
      Check(field.name == pieces.head.fields[i].name && field.value == pieces.head.fields[i].value);
      // Nothing that could end a line of ours survives into a value.
      Check(field.value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
      Check(!field.name.empty());
    }
  }
  return 0;
}
