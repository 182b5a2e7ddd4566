// The platform-neutral part of the platform layer: path joining, and the
// hooks that let tests replace sleeping, the clock, the host lookup, the wait
// for connects, the console and the trace sink.
#include <mutex>
#include <utility>

#include "platform/backend.h"
#include "platform/platform.h"

namespace platform {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && IsPathSeparator(folder.back())) return folder + name;
  return folder + kPathSeparator + name;
}

namespace {

std::mutex hookMutex;
SleepHook sleepHook;
ClockHook clockHook;
ResolveHook resolveHook;
ConnectWaitHook connectWaitHook;
FileEventHook fileEventHook;
TraceHook traceHook;
ConsoleHook consoleHook;
bool traceToStderr = false;
bool traceEnvRead = false;

template <typename Hook>
Hook Current(const Hook& hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  return hook;
}

}  // namespace

void backend::FileEvent(const std::string& event, const std::string& path) {
  if (FileEventHook hook = Current(fileEventHook)) hook(event, path);
}

void SetSleepHook(SleepHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  sleepHook = std::move(hook);
}

void SetClockHook(ClockHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  clockHook = std::move(hook);
}

std::int64_t MonotonicMs() {
  if (ClockHook hook = Current(clockHook)) return hook();
  return backend::MonotonicMs();
}

void SetFileEventHook(FileEventHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  fileEventHook = std::move(hook);
}

bool FlushFile(FileHandle file) {
  backend::FileEvent("flush", std::to_string(file));
  return backend::FlushFile(file);
}

bool FlushFolder(const std::string& path) {
  const std::string folder = path.empty() ? "." : path;
  backend::FileEvent("flush folder", folder);
  return backend::FlushFolder(folder);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  backend::FileEvent("rename", from + " -> " + to);
  return backend::RenameNoReplace(from, to);
}

void SetResolveHook(ResolveHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  resolveHook = std::move(hook);
}

bool ResolveHost(const std::string& host, std::uint16_t port,
                 std::vector<SocketAddress>* addresses) {
  if (ResolveHook hook = Current(resolveHook)) {
    // A played resolver knows one failure only: the name is not there.
    const bool found = hook(host, port, addresses);
    backend::SetNetError(found ? NetError::kNone : NetError::kNameNotFound);
    return found;
  }
  return backend::ResolveHost(host, port, addresses);
}

void SetConnectWaitHook(ConnectWaitHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  connectWaitHook = std::move(hook);
}

int WaitConnects(const std::vector<SocketHandle>& sockets, std::uint32_t milliseconds,
                 std::vector<bool>* finished) {
  if (ConnectWaitHook hook = Current(connectWaitHook)) return hook(sockets, milliseconds, finished);
  return backend::WaitConnects(sockets, milliseconds, finished);
}

void SetTraceHook(TraceHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  traceHook = std::move(hook);
}

void SetConsoleHook(ConsoleHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  consoleHook = std::move(hook);
}

void SleepMs(std::uint32_t milliseconds) {
  if (SleepHook hook = Current(sleepHook)) {
    hook(milliseconds);
    return;
  }
  backend::Sleep(milliseconds);
}

void ConsoleWrite(const std::string& text) {
  if (ConsoleHook hook = Current(consoleHook)) {
    hook(false, text);
    return;
  }
  backend::ConsoleWrite(text);
}

void ConsoleClear() {
  if (ConsoleHook hook = Current(consoleHook)) {
    hook(true, std::string());
    return;
  }
  backend::ConsoleClear();
}

void EnableTraceToStderr() {
  std::lock_guard<std::mutex> lock(hookMutex);
  traceToStderr = true;
  traceEnvRead = true;
}

void Trace(const char* sourceTag, int line, int level, const std::string& message) {
  TraceHook hook;
  bool toStderr;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    if (!traceEnvRead) {
      std::string env;
      traceToStderr = GetEnvironment("ORVONET_TRACE", &env) && env == "1";
      traceEnvRead = true;
    }
    hook = traceHook;
    toStderr = traceToStderr;
  }
  if (hook) {
    hook(sourceTag, line, level, message);
    return;
  }
  backend::TraceLine(std::string(sourceTag ? sourceTag : "") + "(" + std::to_string(line) +
                         ") : out Msg is " + message + "\n",
                     toStderr);
}

std::string backend::HexLower(const unsigned char* bytes, std::size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 15];
  }
  return hex;
}

}  // namespace platform
