// One address of a release after the fetch: what the install and the
// release's check take.
#pragma once

#include <cstdint>
#include <string>

namespace release {

struct FileOutcome {
  std::string name;        // the file's name in the folder; "" when the address names none
  bool complete = false;   // its staging file holds the whole file, flushed
  std::int32_t code = 0;   // the transfer's code when it failed
  std::string words;       // what the console was told
  std::string systemCause;  // the system's or the certificate's words behind code, "" when none
  std::int64_t size = 0;    // complete: the staged file's length
  std::string sha256;       // complete, when pinned or asked for: its SHA-256 (64 hex digits)
};

}  // namespace release
