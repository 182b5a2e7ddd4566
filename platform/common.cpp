// The platform-neutral part of the platform layer: path joining, and the
// seams that let tests replace sleeping, the clock, the host lookup, the wait
// for connects, the file events, the console and the trace sink.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/backend.h"
#include "platform/platform.h"

namespace platform {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && IsPathSeparator(folder.back())) return folder + name;
  return folder + kPathSeparator + name;
}

namespace {

std::mutex seamsMutex;
std::condition_variable seamsIdle;
Seams* installed = nullptr;
int callsUnderWay = 0;  // calls into installed seams that have not returned
bool traceToStderr = false;
bool traceEnvRead = false;

// The seams that one call goes to: the installed ones, kept from going away
// until the call returns, or the backend's.
class SeamsCall {
 public:
  SeamsCall() {
    std::lock_guard<std::mutex> lock(seamsMutex);
    seams_ = installed;
    if (seams_) ++callsUnderWay;
  }
  ~SeamsCall() {
    if (!seams_) return;
    std::lock_guard<std::mutex> lock(seamsMutex);
    if (--callsUnderWay == 0) seamsIdle.notify_all();
  }
  SeamsCall(const SeamsCall&) = delete;
  SeamsCall& operator=(const SeamsCall&) = delete;

  Seams* operator->() {
    static Seams backendOnly;
    return seams_ ? seams_ : &backendOnly;
  }

 private:
  Seams* seams_;
};

bool TraceToStderr() {
  std::lock_guard<std::mutex> lock(seamsMutex);
  if (!traceEnvRead) {
    std::string env;
    traceToStderr = GetEnvironment("ORVONET_TRACE", &env) && env == "1";
    traceEnvRead = true;
  }
  return traceToStderr;
}

}  // namespace

ScopedSeams::ScopedSeams(Seams& seams) : seams_(seams) {
  std::lock_guard<std::mutex> lock(seamsMutex);
  if (seams.installed_) std::abort();  // one guard per object: the chain would loop
  seams.installed_ = true;
  seams.below_ = installed;
  installed = &seams;
}

ScopedSeams::~ScopedSeams() {
  std::unique_lock<std::mutex> lock(seamsMutex);
  installed = seams_.below_;
  seamsIdle.wait(lock, [] { return callsUnderWay == 0; });
  seams_.below_ = nullptr;
  seams_.installed_ = false;
}

void Seams::Sleep(std::uint32_t milliseconds) {
  if (below_) return below_->Sleep(milliseconds);
  backend::Sleep(milliseconds);
}

void Seams::WaitSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                       std::uint32_t milliseconds) {
  if (below_) return below_->WaitSignal(signal, lock, milliseconds);
  signal.wait_for(lock, std::chrono::milliseconds(milliseconds));
}

std::int64_t Seams::Now() { return below_ ? below_->Now() : backend::MonotonicMs(); }

bool Seams::Resolve(const std::string& host, std::uint16_t port,
                    std::vector<SocketAddress>* addresses) {
  if (below_) return below_->Resolve(host, port, addresses);
  return backend::ResolveHost(host, port, addresses);
}

int Seams::WaitConnects(const std::vector<SocketHandle>& sockets, std::uint32_t milliseconds,
                        std::vector<bool>* finished) {
  if (below_) return below_->WaitConnects(sockets, milliseconds, finished);
  return backend::WaitConnects(sockets, milliseconds, finished);
}

void Seams::FileEvent(const std::string& event, const std::string& path) {
  if (below_) below_->FileEvent(event, path);
}

bool Seams::FileFails(const std::string& event, const std::string& path) {
  return below_ && below_->FileFails(event, path);
}

void Seams::Console(bool cleared, const std::string& text) {
  if (below_) return below_->Console(cleared, text);
  if (cleared)
    backend::ConsoleClear();
  else
    backend::ConsoleWrite(text);
}

void Seams::Trace(const char* sourceTag, int line, int level, const std::string& message) {
  if (below_) return below_->Trace(sourceTag, line, level, message);
  backend::TraceLine(std::string(sourceTag ? sourceTag : "") + "(" + std::to_string(line) +
                         ") : out Msg is " + message + "\n",
                     TraceToStderr());
}

bool backend::FileEvent(const std::string& event, const std::string& path) {
  SeamsCall call;
  call->FileEvent(event, path);
  return !call->FileFails(event, path);
}

std::int64_t MonotonicMs() { return SeamsCall()->Now(); }

bool FlushFile(FileHandle file) {
  return backend::FileEvent("flush", std::to_string(file)) && backend::FlushFile(file);
}

bool FlushFolder(const std::string& path) {
  const std::string folder = path.empty() ? "." : path;
  return backend::FileEvent("flush folder", folder) && backend::FlushFolder(folder);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return backend::FileEvent("rename", from + " -> " + to) && backend::RenameNoReplace(from, to);
}

bool RenameReplace(const std::string& from, const std::string& to) {
  return backend::FileEvent("rename", from + " -> " + to) && backend::RenameReplace(from, to);
}

bool LinkFile(const std::string& from, const std::string& to) {
  return backend::FileEvent("link", from + " -> " + to) && backend::LinkFile(from, to);
}

bool DeleteFile(const std::string& path) {
  return backend::FileEvent("delete", path) && backend::DeleteFile(path);
}

bool ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string* text) {
  if (!IsSingleLinkFile(path)) return false;
  const FileHandle file = OpenExistingForRead(path);
  if (file == kInvalidFile) return false;
  text->clear();
  char buffer[8192];
  std::int64_t n = 0;
  while (text->size() <= maxBytes && (n = ReadFile(file, buffer, sizeof buffer)) > 0)
    text->append(buffer, static_cast<std::size_t>(n));
  CloseFile(file);
  return n == 0 && text->size() <= maxBytes;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  if (!backend::FileEvent("write", path)) return false;
  std::string temp;
  const FileHandle file = backend::CreateTempBeside(path, &temp);
  if (file == kInvalidFile) return false;
  // Only a file that is ours alone hands on its permission bits.
  if (IsSingleLinkFile(path)) CopyPermissions(path, file);
  bool ok = WriteFile(file, text.data(), text.size()) == static_cast<std::int64_t>(text.size()) &&
            FlushFile(file);
  CloseFile(file);
  ok = ok && RenameReplace(temp, path);
  if (!ok) {
    backend::DeleteFile(temp);
    return false;
  }
  FlushFolder(SplitPath(path).folder);
  return true;
}

bool AppendToFile(const std::string& path, const std::string& text) {
  if (!backend::FileEvent("append", path)) return false;
  // A second name could carry our lines into somebody else's file.
  if (GetPathKind(path) != PathKind::kMissing && !IsSingleLinkFile(path) &&
      !backend::DeleteFile(path))
    return false;
  const FileHandle file = backend::OpenForAppend(path);
  if (file == kInvalidFile) return false;
  const bool ok = WriteFile(file, text.data(), text.size()) == static_cast<std::int64_t>(text.size());
  CloseFile(file);
  return ok;
}

bool ResolveHost(const std::string& host, std::uint16_t port,
                 std::vector<SocketAddress>* addresses) {
  // A played resolver says nothing of why it failed: for it the name is not there.
  backend::SetNetError(NetError::kNone);
  const bool found = SeamsCall()->Resolve(host, port, addresses);
  if (!found && LastNetError() == NetError::kNone) backend::SetNetError(NetError::kNameNotFound);
  return found;
}

int WaitConnects(const std::vector<SocketHandle>& sockets, std::uint32_t milliseconds,
                 std::vector<bool>* finished) {
  return SeamsCall()->WaitConnects(sockets, milliseconds, finished);
}

void SleepMs(std::uint32_t milliseconds) { SeamsCall()->Sleep(milliseconds); }

void WaitSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                std::uint32_t milliseconds) {
  SeamsCall()->WaitSignal(signal, lock, milliseconds);
}

void ConsoleWrite(const std::string& text) { SeamsCall()->Console(false, text); }

void ConsoleClear() { SeamsCall()->Console(true, std::string()); }

void EnableTraceToStderr() {
  std::lock_guard<std::mutex> lock(seamsMutex);
  traceToStderr = true;
  traceEnvRead = true;
}

void Trace(const char* sourceTag, int line, int level, const std::string& message) {
  SeamsCall()->Trace(sourceTag, line, level, message);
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
