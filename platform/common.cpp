// The platform-neutral part of the platform layer: path joining, and the
// seams that let tests replace sleeping, the clock, the host lookup, the wait
// for connects, the peers of connects, the file events, the console and the
// trace sink.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/backend.h"
#include "platform/crypto.h"
#include "platform/platform.h"

namespace platform {

// Adds a separator only when the folder does not already end in one: ("d/", "a") gives "d/a",
// ("d", "a") gives "d" + kPathSeparator + "a".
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
// Set once the environment has been read, or by EnableTraceToStderr; after that ORVONET_TRACE is
// never consulted again.
bool traceEnvRead = false;
// Per thread, so one thread's file failure never shows in another's LastFileError.
thread_local FileError lastFileError = FileError::kNone;

// The seams that one call goes to: the installed ones, kept from going away
// until the call returns, or the backend's.
class SeamsCall {
 public:
  // Takes the top of the installed chain under the mutex and counts the call, so a ScopedSeams
  // destructor on another thread waits until this call returns before its fake may go.
  SeamsCall() {
    std::lock_guard<std::mutex> lock(seamsMutex);
    seams_ = installed;
    if (seams_) ++callsUnderWay;
  }
  // Only a counted call uncounts itself; the last one to return wakes any ScopedSeams destructor
  // waiting on seamsIdle.
  ~SeamsCall() {
    if (!seams_) return;
    std::lock_guard<std::mutex> lock(seamsMutex);
    if (--callsUnderWay == 0) seamsIdle.notify_all();
  }
  SeamsCall(const SeamsCall&) = delete;
  SeamsCall& operator=(const SeamsCall&) = delete;

  // With nothing installed, calls go to a plain Seams whose below_ is null, so each of its methods
  // falls through to the backend.
  Seams* operator->() {
    static Seams backendOnly;
    return seams_ ? seams_ : &backendOnly;
  }

 private:
  Seams* seams_;
};

// Read lazily under seamsMutex; only the exact value "1" turns standard error on.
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

// Pushes the fake on top of the chain; installing an object already installed would make its
// below_ point back into the chain and loop forever.
ScopedSeams::ScopedSeams(Seams& seams) : seams_(seams) {
  std::lock_guard<std::mutex> lock(seamsMutex);
  if (seams.installed_) std::abort();  // one guard per object: the chain would loop
  seams.installed_ = true;
  seams.below_ = installed;
  installed = &seams;
}

// Unlinks first so no new call reaches the fake, then waits, with the mutex released while
// waiting, until no call into any installed seams is under way; clearing below_ and installed_
// afterwards lets the object be installed again.
ScopedSeams::~ScopedSeams() {
  std::unique_lock<std::mutex> lock(seamsMutex);
  installed = seams_.below_;
  seamsIdle.wait(lock, [] { return callsUnderWay == 0; });
  seams_.below_ = nullptr;
  seams_.installed_ = false;
}

// Each default passes the call to the seams below, and from the bottom of the chain to the
// backend, so a fake overrides only what it plays.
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

// At the bottom false: no test plays the peer, so the caller connects over the network.
bool Seams::Connect(const std::string& host, std::uint16_t port,
                    std::unique_ptr<Transport>* stream, SocketAddress* peer) {
  return below_ ? below_->Connect(host, port, stream, peer) : false;
}

void Seams::FileEvent(const std::string& event, const std::string& path) {
  if (below_) below_->FileEvent(event, path);
}

FileError Seams::FileFailure(const std::string& event, const std::string& path) {
  return below_ ? below_->FileFailure(event, path) : FileError::kNone;
}

void Seams::Console(bool cleared, const std::string& text) {
  if (below_) return below_->Console(cleared, text);
  if (cleared)
    backend::ConsoleClear();
  else
    backend::ConsoleWrite(text);
}

// Formats "<tag>(<line>) : out Msg is <message>\n"; a null tag prints as empty and level is not
// printed.
void Seams::Trace(const char* sourceTag, int line, int level, const std::string& message) {
  if (below_) return below_->Trace(sourceTag, line, level, message);
  backend::TraceLine(std::string(sourceTag ? sourceTag : "") + "(" + std::to_string(line) +
                         ") : out Msg is " + message + "\n",
                     TraceToStderr());
}

// FileFailure is asked after FileEvent; its answer becomes the thread's file error, so a success
// also clears a stale error from an earlier call.
bool backend::FileEvent(const std::string& event, const std::string& path) {
  SeamsCall call;
  call->FileEvent(event, path);
  const FileError failure = call->FileFailure(event, path);
  SetFileError(failure);
  return failure == FileError::kNone;
}

void backend::SetFileError(FileError error) { lastFileError = error; }

FileError LastFileError() { return lastFileError; }

std::int64_t MonotonicMs() { return SeamsCall()->Now(); }

// The event names the path as the system knows it, or the handle's number ("7" for handle 7) when
// it cannot tell; a refused event skips the real flush through &&.
bool FlushFile(FileHandle file) {
  const std::string path = backend::PathOf(file);
  return backend::FileEvent("flush", path.empty() ? std::to_string(file) : path) &&
         backend::FlushFile(file);
}

bool FlushFolder(const std::string& path) {
  // An empty path becomes "." for both the event and the flush.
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

// The loop runs while the text is not longer than maxBytes, so at most one read past the limit
// shows an oversize file: with maxBytes 100 and 150 bytes, one read gives 150, the loop stops and
// the result is false; exactly 100 bytes reads once more, gets 0, and succeeds. A read failure
// leaves n at -1, also false.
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

FileHandle backend::CreateTemporary(const std::string& path, std::string* temp) {
  *temp = path + kTemporarySuffix;
  // What a crash left there (or anybody put there) goes; a link goes, never
  // its target.
  switch (GetPathKind(*temp)) {
    // Anything but a folder (a file, a link, something else) is removed so that CreateNewFile,
    // which fails on anything at the path, can make a fresh file.
    case PathKind::kMissing:
      break;
    case PathKind::kFolder:
      SetFileError(FileError::kFolderInWay);
      return kInvalidFile;
    default:
      if (!DeleteFile(*temp)) return kInvalidFile;
  }
  return CreateNewFile(*temp);
}

namespace {

// The temporary, written and flushed, takes the name in one rename; on any
// failure it goes, and the thread's file error stays the failure's.
bool PutInPlace(FileHandle file, bool written, const std::string& temp, const std::string& path) {
  // Flushes only written bytes and renames only a flushed file; the file is closed in every case.
  bool ok = written && FlushFile(file);
  CloseFile(file);
  ok = ok && RenameReplace(temp, path);
  if (!ok) {
    // Kept before the deletion, whose own result would overwrite the thread's file error.
    const FileError why = LastFileError();
    backend::DeleteFile(temp);
    backend::SetFileError(why);
  }
  return ok;
}

}  // namespace

// The "write" event comes before anything is touched, so a test that fails it leaves the disk as
// it was.
bool WriteWholeFile(const std::string& path, const std::string& text) {
  if (!backend::FileEvent("write", path)) return false;
  std::string temp;
  const FileHandle file = backend::CreateTemporary(path, &temp);
  if (file == kInvalidFile) return false;
  // Only a file that is ours alone hands on its permission bits.
  if (IsSingleLinkFile(path)) CopyPermissions(path, file);
  const bool written =
      WriteFile(file, text.data(), text.size()) == static_cast<std::int64_t>(text.size());
  if (!PutInPlace(file, written, temp, path)) return false;
  // The rename has already put the new file in place, so a failed folder flush does not change the
  // result.
  FlushFolder(SplitPath(path).folder);
  return true;
}

// Copies in 256 KiB pieces; a failed read (n < 0) or a short write marks the copy unwritten, and
// PutInPlace then removes the temporary.
bool CopyWholeFile(const std::string& from, const std::string& to) {
  if (!backend::FileEvent("copy", from + " -> " + to)) return false;
  const FileHandle source = OpenExistingForRead(from);
  if (source == kInvalidFile) return false;
  std::string temp;
  const FileHandle file = backend::CreateTemporary(to, &temp);
  if (file == kInvalidFile) {
    CloseFile(source);
    return false;
  }
  CopyPermissions(from, file);
  std::vector<char> buffer(256 * 1024);
  bool written = true;
  for (;;) {
    const std::int64_t n = ReadFile(source, buffer.data(), buffer.size());
    if (n <= 0) {
      written = n == 0;
      break;
    }
    if (WriteFile(file, buffer.data(), static_cast<std::size_t>(n)) != n) {
      written = false;
      break;
    }
  }
  CloseFile(source);
  return PutInPlace(file, written, temp, to);
}

// A missing path passes straight to OpenForAppend; anything else that is not a single-link regular
// file must be deleted first, and a failed deletion fails the append.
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

// Reset first: a test's resolver that fails without setting an error leaves kNone, turned into
// kNameNotFound below, while an error the backend sets is kept.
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

bool PlayedConnect(const std::string& host, std::uint16_t port,
                   std::unique_ptr<Transport>* stream, SocketAddress* peer) {
  return SeamsCall()->Connect(host, port, stream, peer);
}

void SleepMs(std::uint32_t milliseconds) { SeamsCall()->Sleep(milliseconds); }

void WaitSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                std::uint32_t milliseconds) {
  // The SeamsCall lives through the whole wait, so a ScopedSeams destructor also waits for a
  // thread blocked here.
  SeamsCall()->WaitSignal(signal, lock, milliseconds);
}

void ConsoleWrite(const std::string& text) { SeamsCall()->Console(false, text); }

void ConsoleClear() { SeamsCall()->Console(true, std::string()); }

// Marks the environment as read so a later first trace does not replace this choice with
// ORVONET_TRACE's.
void EnableTraceToStderr() {
  std::lock_guard<std::mutex> lock(seamsMutex);
  traceToStderr = true;
  traceEnvRead = true;
}

void Trace(const char* sourceTag, int line, int level, const std::string& message) {
  SeamsCall()->Trace(sourceTag, line, level, message);
}

namespace {

// RFC 4648 base64 as Base64Encode writes it: groups of four characters of
// the alphabet, the last group ending in at most two '='. The systems'
// decoders forgive more (white space, line breaks), each its own way.
bool IsBase64Text(const std::string& text) {
  // The length must be a multiple of four; at most two trailing '=' are set aside and every other
  // byte must be in the alphabet: "QQ==" passes, while for "Q===" two '=' are set aside, the '='
  // left at position 1 fails.
  if (text.size() % 4 != 0) return false;
  std::size_t end = text.size();
  for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad) --end;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

// The form is checked here because each system's decoder forgives different things; the backend
// only sees text already in this form.
bool Base64Decode(const std::string& text, std::string* bytes) {
  return IsBase64Text(text) && backend::DecodeBase64(text, bytes);
}

// High nibble first, so the byte 0xA5 becomes "a5".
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
