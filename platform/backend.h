// What each backend supplies to the platform-neutral part of the layer
// (platform/common.cpp): the native forms of sleeping, console output and the
// trace sink, which common.cpp puts behind the tests' seams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace backend {

void Sleep(std::uint32_t milliseconds);
// Milliseconds on the system's monotonic clock.
std::int64_t MonotonicMs();
// Writes a UTF-8 text to standard output in the console's encoding, flushed.
void ConsoleWrite(const std::string& text);
// Clears the console; nothing when standard output is no console.
void ConsoleClear();
// Tells the installed seams (Seams::FileEvent) about a file mutation; false,
// with their error as the thread's file error, when they make it fail
// (Seams::FileFailure). Clears the thread's file error otherwise.
bool FileEvent(const std::string& event, const std::string& path);
// Sets what LastFileError tells the calling thread; each backend call below
// that fails sets it from the system's error.
void SetFileError(FileError error);
// The file operations that tests watch through Seams::FileEvent.
bool FlushFile(FileHandle file);
bool FlushFolder(const std::string& path);
bool RenameNoReplace(const std::string& from, const std::string& to);
bool RenameReplace(const std::string& from, const std::string& to);
bool LinkFile(const std::string& from, const std::string& to);
bool DeleteFile(const std::string& path);
// A new empty file at path for reading and writing, ours alone: fails when
// anything stands at path already (no link followed).
FileHandle CreateNewFile(const std::string& path);
// The temporary of a whole write to path (path + kTemporarySuffix), made
// anew: whatever a crash left there is removed first; *temp is its path.
FileHandle CreateTemporary(const std::string& path, std::string* temp);
// The path of an open file as the system knows it; "" when it cannot tell.
std::string PathOf(FileHandle file);
// Opens (or makes) the file at path for appending, no link followed.
FileHandle OpenForAppend(const std::string& path);
// The host lookup and the wait for connects, behind the tests' seams.
bool ResolveHost(const std::string& host, std::uint16_t port,
                 std::vector<SocketAddress>* addresses);
int WaitConnects(const std::vector<SocketHandle>& sockets, std::uint32_t milliseconds,
                 std::vector<bool>* finished);
// Sets what LastNetError tells the calling thread.
void SetNetError(NetError error);
// Hands one formatted trace line to the platform's debug channel, and to
// standard error when toStderr.
void TraceLine(const std::string& line, bool toStderr);
// Bytes as lower-case hex digits, two a byte (the digests' text).
std::string HexLower(const unsigned char* bytes, std::size_t length);
// Base64Decode for a text already found well-formed.
bool DecodeBase64(const std::string& text, std::string* bytes);

}  // namespace backend
}  // namespace platform
