// One whole download through the transfer API, as the updater drives it:
// open, start at an offset, read to the end; what each step gave.
#pragma once

#include <cstdint>
#include <string>

#include "net/transfer.h"

namespace testsupport {

struct Fetched {
  bool opened = false;
  std::int32_t openError = 0;
  std::int32_t openCause = 0;
  std::int64_t length = -1;
  std::int64_t started = -1;
  std::int64_t last = -2;  // the read that ended it: 0 at the end
  std::string bytes;
  std::string peer;        // the address the transfer's connection reached
};

// Opens url (three retries), starts at offset and reads to the end;
// configure, when given, sets the options first (a proxy on proxyPort).
Fetched FetchAt(const std::string& url, std::int64_t offset,
                void (*configure)(TransferOptions*, std::uint16_t) = nullptr,
                std::uint16_t proxyPort = 0);

// What an interrupted fetch of url leaves at path: the file's first kept
// bytes, and beside them the record of the server's own answer (its length
// and marks). False when the file could not be fetched whole.
bool KeepPartOf(const std::string& url, const std::string& path, std::int64_t kept);

}  // namespace testsupport
