/*
 * Splits off the first CR LF line, returning where the next bytes start.
 */
#include "net/lines.h"

#include <cstring>

std::int32_t FindLine(const char* bytes, std::int32_t count, char line[kLineBufferSize]) {
  for (std::int32_t i = 0; i + 1 < count; ++i) {
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') {
      // A 300-byte line keeps 254 bytes plus its NUL; the return is still 302.
      const std::int32_t kept = i < kLineBufferSize - 2 ? i : kLineBufferSize - 2;
      std::memcpy(line, bytes, static_cast<std::size_t>(kept));
      line[kept] = '\0';
      return i + 2;
    }
  }
  return -1;
}
