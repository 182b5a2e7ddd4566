/*
 * Bridges paths and command-line arguments between the Unix build host and Windows programs run
 * under Wine. Path conversion uses Wine's kernel32 exports when GetProcAddress finds them.
 * Unix-to-Windows falls back to a fixed Z: mapping, and the reverse direction falls back to an
 * empty result. Strings from those exports pass through the ANSI code page and are freed with
 * HeapFree. Winsock is started once per process and the outcome is remembered.
 */
#include "support/host_win32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

// Wine's own kernel32 exports; absent on Windows itself.
using DosNameFn = WCHAR*(CDECL*)(const char*);
using UnixNameFn = char*(CDECL*)(const WCHAR*);

// Null when kernel32 is not loaded or lacks the export, as on Windows itself.
template <typename Fn>
Fn WineExport(const char* name) {
  HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  return kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)))
                : nullptr;
}

std::string Narrow(const WCHAR* wide) {
  // The first call, without a buffer, returns the size in bytes including the terminator; zero
  // means failure and gives "".
  int size = ::WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::vector<char> out(static_cast<std::size_t>(size));
  ::WideCharToMultiByte(CP_ACP, 0, wide, -1, out.data(), size, nullptr, nullptr);
  // Built from the terminated buffer, so the trailing NUL is dropped.
  return std::string(out.data());
}

}  // namespace

void StartWinsock() {
  // Runs once even across threads; a failure is remembered, so every later call throws too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}

std::string WindowsPath(const std::string& path) {
  // Empty and non-absolute paths such as "C:\x" pass through unchanged.
  if (path.empty() || path[0] != '/') return path;
  if (auto toDos = WineExport<DosNameFn>("wine_get_dos_file_name")) {
    if (WCHAR* dos = toDos(path.c_str())) {
      std::string result = Narrow(dos);
      ::HeapFree(::GetProcessHeap(), 0, dos);
      // An empty conversion falls through to the Z: mapping.
      if (!result.empty()) return result;
    }
  }
  // Wine's default mapping of the Unix root.
  std::string result = "Z:" + path;
  // For example, "/work/x" becomes "Z:\work\x".
  for (char& c : result)
    if (c == '/') c = '\\';
  return result;
}

std::string UnixPath(const std::string& path) {
  auto toUnix = WineExport<UnixNameFn>("wine_get_unix_file_name");
  // Outside Wine there is no Unix path, so the result is "".
  if (!toUnix) return std::string();
  int size = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::string();
  std::vector<WCHAR> wide(static_cast<std::size_t>(size));
  ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size);
  char* unix = toUnix(wide.data());
  if (!unix) return std::string();
  std::string result = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return result;
}

std::string QuoteArgument(const std::string& argument) {
  // Arguments without blanks or quotes are returned bare; an empty argument is quoted so that it
  // survives as "".
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
    return argument;
  // Backslashes count only before a quote: there they are doubled.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n plus one more that escapes the quote: a\"b becomes
    // "a\\\"b".
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

unsigned AnsiCodePage() { return ::GetACP(); }

}  // namespace testsupport
