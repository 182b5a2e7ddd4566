// The processes of process.h on Windows: a program run to its end with
// CreateProcess and its output in files, and a marker file in place of the
// named pipe.
#include "support/process.h"

// Before windows.h can turn CreateDirectory and friends into macros.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <map>
#include <vector>

#include "platform/wide_text.h"
#include "support/host_win32.h"
#include "support/loopback.h"

namespace testsupport {
namespace {

// Paths and arguments are UTF-8 here, as in the programs under test, and go
// to the system in UTF-16, so that a test can use names of any alphabet.
std::wstring Wide(const std::string& text) {
  std::wstring wide;
  platform::Utf8ToUtf16(text, &wide);
  return wide;
}

using Clock = std::chrono::steady_clock;

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(' ');
    line += QuoteArgument(a);
  }
  return line;
}

// A file handle the child can inherit, for its standard handles.
HANDLE InheritableFile(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Our environment with NAME=VALUE texts added (or replacing) and the
// variables named alone removed, as the sorted block CreateProcess wants.
std::string EnvironmentBlock(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  if (char* block = ::GetEnvironmentStringsA()) {
    for (const char* p = block; *p; p += std::strlen(p) + 1) {
      std::string entry = p;
      std::size_t eq = entry.find('=', 1);  // "=C:" entries start with '='
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsA(block);
  }
  for (const auto& e : extra) {
    std::size_t eq = e.find('=');
    if (eq != std::string::npos)
      vars[e.substr(0, eq)] = e.substr(eq + 1);
    else
      vars.erase(e);
  }
  std::string out;
  for (const auto& [name, value] : vars) out += name + "=" + value + '\0';
  out.push_back('\0');
  return out;
}

// Starts a program with the given standard handles and environment block;
// the process handle, or nullptr.
HANDLE Spawn(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err,
             const std::string& environment) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring line = Wide(CommandLine(argv));
  const std::wstring program = Wide(WindowsPath(argv.at(0)));
  if (!::CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        const_cast<char*>(environment.c_str()), nullptr, &si, &pi))
    return nullptr;
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

// No PeerProcess, PortAccepts or FindProgram here: the real peers are Linux
// programs, and although Wine's CreateProcess runs one, it hands back no
// process handle to wait for or stop it with. The Windows suite runs them
// natively around its tests instead (tests/windows/peers.sh).

// ---------------------------------------------------------------- marker

namespace {
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}
}  // namespace

// Windows has no named pipe at a file path: the child writes a file of that
// name instead (holding it exclusively until it is complete), and Read waits
// on the folder's change notification until the file can be opened.
MarkerFifo::MarkerFifo(const std::string& path) : path_(path) {
  ::DeleteFileW(Wide(path).c_str());
  fd_ = ::GetFileAttributesW(Wide(FolderOf(path)).c_str()) != INVALID_FILE_ATTRIBUTES ? 0 : -1;
}

MarkerFifo::~MarkerFifo() = default;

std::string MarkerFifo::Read(int waitMs) {
  if (fd_ < 0) return std::string();
  HANDLE change = ::FindFirstChangeNotificationW(
      Wide(FolderOf(path_)).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                              FILE_NOTIFY_CHANGE_SIZE);
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  std::string got;
  for (;;) {
    // No sharing: this open succeeds only once the writer has closed the file.
    HANDLE file = ::CreateFileW(Wide(path_).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(file, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
      ::CloseHandle(file);
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (change == INVALID_HANDLE_VALUE) {
      ::Sleep(static_cast<DWORD>(left < 20 ? left : 20));  // no notification: look again soon
      continue;
    }
    // A sharing violation ends with the writer's close, which no change
    // notification reports: look again at least every 50 ms.
    ::WaitForSingleObject(change, static_cast<DWORD>(left < 50 ? left : 50));
    ::FindNextChangeNotification(change);
  }
  if (change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
  return got;
}

// A Windows program that writes its path into the marker file.
std::unique_ptr<MarkerFifo> InstallStandInPlayer(const std::string& folder) {
  EXPECT_TRUE(std::filesystem::copy_file(std::filesystem::u8path(WindowsPath(ORVO_STANDIN_PLAYER)),
                                         std::filesystem::u8path(platform::JoinPath(folder, "Quovel.exe"))));
  auto marker = std::make_unique<MarkerFifo>(platform::JoinPath(folder, "player-started"));
  EXPECT_TRUE(marker->ok());
  return marker;
}

// ---------------------------------------------------------------- run to the end

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv) {
  ProgramResult result;
  TempDir logs;
  const std::string outPath = logs.File("out"), errPath = logs.File("err");
  HANDLE out = InheritableFile(outPath, true);
  HANDLE err = InheritableFile(errPath, true);
  HANDLE null = InheritableFile("NUL", false);
  const std::string environment = EnvironmentBlock(extraEnv);
  HANDLE process = Spawn(argv, null, out, err, environment);
  for (HANDLE h : {out, err, null})
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!process) return result;
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(process, &code)) result.exitCode = static_cast<int>(code);
  ::CloseHandle(process);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

}  // namespace testsupport
