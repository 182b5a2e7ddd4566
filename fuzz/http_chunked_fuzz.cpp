// Fuzzes the chunked decoder alone (net/http_chunked.h): any bytes, fed whole
// and in pieces that the input chooses, must give the same body and the same
// end or failure, never take a byte past the coding's end, and never deliver
// a byte that is not the input's.
//
// Input: byte 0 chooses the pieces (0: whole), the rest is the coding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_chunked.h"
#include "split_feed.h"

namespace {

struct Outcome {
  ChunkedDecoder::State state;
  ChunkedDecoder::Failure failure;
  std::size_t used;
  std::string body;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

Outcome Decode(const std::string& bytes, std::uint8_t split) {
  ChunkedDecoder decoder;
  std::string body;
  const std::size_t used =
      fuzzfeed::FeedSplit(decoder, bytes, split, [&](const char* data, std::size_t count) {
        // One kind of bytes per call: all of them body, or none.
        const std::string_view taken = decoder.body();
        Check(taken.empty() || (taken.data() == data && taken.size() == count));
        body += taken;
      });
  return {decoder.state(), decoder.failure(), used, body};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Decode(bytes, 0);
  const Outcome pieces = Decode(bytes, data[0]);
  Check(whole.state == pieces.state && whole.failure == pieces.failure);
  Check(whole.state != ChunkedDecoder::State::kMore);
  Check(whole.body == pieces.body);
  Check(whole.body.size() < whole.used || whole.used == 0);
  if (whole.state == ChunkedDecoder::State::kDone) {
    Check(whole.used == pieces.used);
    // Done only at the empty line that ends the trailers.
    Check(whole.used >= 3 && bytes[whole.used - 1] == '\n');
  } else {
    Check(whole.failure != ChunkedDecoder::Failure::kNone);
  }
  return 0;
}
