// What each backend supplies to the platform-neutral part of the layer
// (platform/common.cpp): the native forms of sleeping, console output and the
// trace sink, which common.cpp puts behind the tests' hooks.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
namespace backend {

void Sleep(std::uint32_t milliseconds);
// Writes a UTF-8 text to standard output in the console's encoding, flushed.
void ConsoleWrite(const std::string& text);
// Clears the console; nothing when standard output is no console.
void ConsoleClear();
// Hands one formatted trace line to the platform's debug channel, and to
// standard error when toStderr.
void TraceLine(const std::string& line, bool toStderr);

}  // namespace backend
}  // namespace platform
