// Fuzzes the HTTP retrieval: the answer header that StartAt reads byte by
// byte (COrvoHttpBase::ReadStartResponse) and the body that ReadBody frames
// by length, by chunks or up to the close, fed from a fake connection.
//
// Input (see fake_peer.h): stream 0 is the server's answer to the GET.
// Options: bits 0-1 the offset (0, 1, 1000, 5000000000), bits 2-4 the read
// block size (http_body.h), bit 5 an HTTP proxy (absolute request target).
// A framed input runs twice, framed and whole, with the same outcome.
#include <cstddef>
#include <cstdint>

#include "fake_peer.h"
#include "http_body.h"
#include "net/http_base.h"

using fuzzpeer::OnPairConnections;

namespace {

fuzzpeer::Transcript Retrieve(const fuzzpeer::Input& input, std::uint8_t framing) {
  static constexpr std::int64_t kOffsets[4] = {0, 1, 1000, 5000000000LL};
  const std::int64_t offset = kOffsets[input.options & 3];
  fuzzpeer::Transcript transcript;
  fuzzpeer::StreamQueue queue(input.streams, framing);
  fuzzpeer::NoRealConnects noRealConnects;
  ScopedConnector pairsOnly(noRealConnects);
  fuzzpeer::PairConnections connections(queue);
  OnPairConnections<COrvoHttpBase> http(connections, "http://www.fuzz.test/files/setup.exe", 1, 0,
                                        "");
  if (input.options & 0x20) http.SetHttpProxy("proxy.fuzz.test", 3128);
  const bool started = http.StartAt(offset);
  transcript.Add("started", started).Add("code", http.GetErrorCode());
  FUZZ_CHECK(started == http.IsStarted());
  if (started) {
    FUZZ_CHECK(http.IsConnected());
    FUZZ_CHECK(http.StartAt(offset));  // once started, nothing more is sent or read
    fuzzpeer::ReadWholeBody(http, (input.options >> 2) & 7, input.streamBytes, transcript);
  } else {
    char byte;
    FUZZ_CHECK(http.ReadBody(&byte, 1) == -1);
  }
  return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzzpeer::kMaxInputSize) return 0;
  fuzzpeer::QuietPlatform();
  const fuzzpeer::Input input = fuzzpeer::ParseInput(data, size);
  fuzzpeer::CheckFramingIndependence(
      input, [&](std::uint8_t framing) { return Retrieve(input, framing); });
  return 0;
}
