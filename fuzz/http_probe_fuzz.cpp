// Fuzzes the HTTP probe: the answer header of the HEAD request, and of the
// GET probe that follows a 3xx without target or length, read by
// COrvoHttpBase::Open with its retries, fed from fake connections. What the
// probe keeps (status, length, redirect target, cookies) then goes where the
// transfer API sends it: into the next request, and the redirect target into
// the URL parser.
//
// Input (see fake_peer.h): one stream per connection of Open (and of the
// retrieval, bit 6). Options: bits 0-1 the retry budget minus 1, bit 2 an
// HTTP proxy, bits 3-4 the URL, bit 5 an explicit referer, bit 6 the
// retrieval from 0 after a successful probe without redirect (block size
// from bits 0-2 of the framing byte). A framed input runs twice, framed and
// whole, with the same outcome.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_peer.h"
#include "http_body.h"
#include "net/http_base.h"
#include "net/url.h"

using fuzzpeer::OnPairConnections;

namespace {

constexpr const char* kUrls[4] = {
    "http://www.fuzz.test/files/setup.exe",
    "http://www.fuzz.test:8080/a/b/c.bin?x=1",
    "http://user:secret@h.fuzz.test/",
    "http://h.fuzz.test/%7Euser/file%20name.zip",
};

bool HoldsLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

fuzzpeer::Transcript Probe(const fuzzpeer::Input& input, std::uint8_t framing) {
  const std::int32_t retries = 1 + (input.options & 3);
  fuzzpeer::Transcript transcript;
  fuzzpeer::StreamQueue queue(input.streams, framing);
  fuzzpeer::NoRealConnects noRealConnects;
  ScopedConnector pairsOnly(noRealConnects);
  fuzzpeer::PairConnections connections(queue);
  OnPairConnections<COrvoHttpBase> http(connections, kUrls[(input.options >> 3) & 3], retries, 0,
                                        (input.options & 0x20) ? "http://ref.fuzz.test/" : "");
  if (input.options & 4) http.SetHttpProxy("proxy.fuzz.test", 3128);
  const bool opened = http.Open();
  transcript.Add("opened", opened)
      .Add("code", http.GetErrorCode())
      .Add("status", http.GetStatusCode())
      .Add("length", http.GetFileLength())
      .Add("redirect", http.IsRedirect())
      .AddText("target", http.GetRedirectUrl())
      .Add("retries left", http.GetRetriesLeft());

  FUZZ_CHECK(http.GetRetriesLeft() >= 0 && http.GetRetriesLeft() <= retries);
  for (const std::string& cookie : http.GetCookies()) {
    FUZZ_CHECK(!HoldsLineBreak(cookie));
    transcript.AddText("cookie", cookie);
  }
  if (opened) {
    FUZZ_CHECK(http.GetStatusCode() >= 200 && http.GetStatusCode() < 400);
    FUZZ_CHECK(http.GetFileLength() >= -1);
  }
  if (opened && http.IsRedirect()) {
    const std::string target = http.GetRedirectUrl();
    FUZZ_CHECK(!target.empty());
    ParsedUrl next;
    next.Parse(target);
  }

  // The cookies go out with the next request; it is either refused whole or
  // sent (here into a connection that is closed or done with).
  http.SendGetRequest(http.GetRequestHost(), http.GetPath(), http.GetReferer());

  if (opened && !http.IsRedirect() && (input.options & 0x40)) {
    const bool started = http.StartAt(0);
    transcript.Add("started", started);
    if (started) fuzzpeer::ReadWholeBody(http, input.framing & 7, input.streamBytes, transcript);
  }
  return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzzpeer::kMaxInputSize) return 0;
  fuzzpeer::QuietPlatform();
  const fuzzpeer::Input input = fuzzpeer::ParseInput(data, size);
  fuzzpeer::CheckFramingIndependence(input,
                                     [&](std::uint8_t framing) { return Probe(input, framing); });
  return 0;
}
