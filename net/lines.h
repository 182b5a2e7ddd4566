// Line splitting shared by the HTTP and FTP clients: both protocols end their
// lines with CR LF, and both keep a received line in a 256-byte buffer.
#pragma once

#include <cstdint>

// Size of the buffer that receives one line; longer lines are cut to
// kLineBufferSize - 2 characters.
constexpr std::int32_t kLineBufferSize = 256;

// Finds the first CR LF in bytes[0, count). Returns the index just past it and
// copies the text before it (cut to 254 characters, zero-terminated) into
// line; -1 when there is none (line is then left as it was).
std::int32_t FindLine(const char* bytes, std::int32_t count, char line[kLineBufferSize]);
