// The body loop shared by the two HTTP targets: reads until the end or a
// failure with the block sizes the options chose, checks what
// COrvoHttpBase::ReadBody promises on the way, and notes what it delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fake_peer.h"
#include "net/http_base.h"

namespace fuzzpeer {

// sizeChoice 0..7: a fixed block size of 1, 2, 7, 100, 1024, 4096 or 65536
// bytes, or (7) sizes that change from read to read. The body, the result
// that ended it and the code left go into the transcript.
inline void ReadWholeBody(COrvoHttpBase& http, std::uint32_t sizeChoice, std::size_t streamBytes,
                          Transcript& transcript) {
  static constexpr std::int32_t kSizes[7] = {1, 2, 7, 100, 1024, 4096, 65536};
  std::uint32_t varying = 0x2545F491u;
  std::string body;
  std::size_t reads = 0;
  std::int32_t got = 0;
  for (;;) {
    std::int32_t size = kSizes[sizeChoice % 7];
    if (sizeChoice % 8 == 7) {
      varying = varying * 1103515245u + 12345u;
      size = static_cast<std::int32_t>(1 + (varying >> 16) % 700);
    }
    // Exactly size bytes, so that ASan sees a write past them.
    const std::unique_ptr<char[]> block(new char[static_cast<std::size_t>(size)]);
    got = http.ReadBody(block.get(), size);
    FUZZ_CHECK(got >= -1 && got <= size);
    if (got <= 0) break;
    body.append(block.get(), static_cast<std::size_t>(got));
    // Every body byte came from the peer, and every read took at least one.
    FUZZ_CHECK(body.size() <= streamBytes);
    FUZZ_CHECK(++reads <= streamBytes);
  }
  transcript.AddText("body", body).Add("body end", got).Add("body code", http.GetErrorCode());
  // After the end, clean or not, further reads fail.
  char byte;
  FUZZ_CHECK(http.ReadBody(&byte, 1) == -1);
  FUZZ_CHECK(!http.IsConnected());
}

}  // namespace fuzzpeer
