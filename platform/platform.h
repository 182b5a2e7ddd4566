// The operating system, as the updater and the network library see it.
//
// Everything that touches files, sockets, processes, the console, time or the
// trace sink goes through this header; nothing else includes a system header
// for those. Each declaration says what its backend must deliver. The POSIX
// backend lives in platform/posix_*.cpp; a Win32 backend implements the same
// contract with the Windows calls it stands in for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------- paths

// The separator this platform writes between folder and name.
extern const char kPathSeparator;

// True for every character that separates path components here ('/' on
// POSIX; '/', '\\' and ':' on Windows). A downloaded file's name must hold none.
bool IsPathSeparator(char c);

// The process's current directory, of any length, without a trailing
// separator (except for the root itself). Empty when it cannot be read.
std::string CurrentDirectory();

// folder + separator + name.
std::string JoinPath(const std::string& folder, const std::string& name);

// A path split like the C run time's _splitpath: the folder with its trailing
// separator, the name, and the extension with its dot ("" when there is none).
struct PathParts {
  std::string folder;
  std::string name;
  std::string ext;
};
PathParts SplitPath(const std::string& path);

// True when the paths a and b name one entry of one folder: their folders
// are the same folder as the system finds it ("./a" and "a", "d/../a", a
// linked folder and its target) and their last names are equal as the
// system compares names (on Windows without regard to case). A folder that
// cannot be found compares by its text.
bool NameTheSameFile(const std::string& a, const std::string& b);

// ---------------------------------------------------------------- files

using FileHandle = std::intptr_t;
constexpr FileHandle kInvalidFile = -1;

// No file operation here follows a link in the last component of its path:
// a symbolic link (POSIX) or a reparse point (Windows) there gives a failure,
// so that nobody can point a file of ours at one of theirs.

// Opens an existing regular file for reading and writing, shared for reading
// and writing by others. A directory, a link or a missing file gives kInvalidFile.
FileHandle OpenExistingFile(const std::string& path);

// Creates a file for reading and writing (an existing one is emptied; on
// POSIX a file with bytes is replaced by a new one under its name), shared
// for reading and writing. kInvalidFile when it cannot be created, and when
// the name is a regular file with a second hard link: emptying it would
// empty the other name's file too.
FileHandle CreateFileAlways(const std::string& path);

// Opens an existing regular file for reading only, shared for reading.
FileHandle OpenExistingForRead(const std::string& path);

// Reads up to length bytes at the current position: the bytes read, 0 at
// the end of the file, -1 on failure. Interrupted reads are resumed.
std::int64_t ReadFile(FileHandle file, void* buffer, std::size_t length);

// Forces the file's bytes to the disk (fsync, FlushFileBuffers), so that a
// power cut after a rename cannot leave an empty file under the new name.
// Its event names the file's path as the system knows it (the handle's
// number when the system cannot tell).
bool FlushFile(FileHandle file);

// Tells the disk about the bytes just written at [offset, offset + length):
// each 8 MiB span of the file they complete starts going to the disk without
// waiting for it (sync_file_range on Linux; nothing elsewhere), so that a
// later FlushFile finds little left to do.
void StartWriteBack(FileHandle file, std::int64_t offset, std::int64_t length);

// Forces a folder's entries (the renames in it) to the disk: fsync of the
// folder on POSIX; true at once on Windows, whose metadata is journalled.
// An empty path is the current folder.
bool FlushFolder(const std::string& path);

// What stands at path, a link not followed.
enum class PathKind { kMissing, kFile, kFolder, kLink, kOther };
PathKind GetPathKind(const std::string& path);

// Gives the open file the permission bits of the file at from (POSIX: the
// execute bits of a replaced program stay); nothing to do on Windows.
bool CopyPermissions(const std::string& from, FileHandle to);

// An exclusive lock on the file at path (made when missing), held until the
// handle is closed; kInvalidFile when another process holds it (*busy true)
// or the file cannot be opened (*busy false). Never waits.
FileHandle TryLockFile(const std::string& path, bool* busy);

// Size of an open file in bytes (64-bit); -1 on failure.
std::int64_t FileSize(FileHandle file);

// Moves the file position to offset bytes from the beginning.
bool SetFilePosition(FileHandle file, std::int64_t offset);

// Writes length bytes at the current position. Returns the number of bytes
// written: length on success, fewer (possibly 0) when the disk refused the rest,
// -1 when nothing could be written. Interrupted writes are resumed.
std::int64_t WriteFile(FileHandle file, const void* data, std::size_t length);

// Closes a file; kInvalidFile is accepted.
void CloseFile(FileHandle file);

// Creates one directory. False when it exists already or cannot be made.
bool CreateDirectory(const std::string& path);

// Deletes one file (not a directory).
bool DeleteFile(const std::string& path);

// Moves a file to a new path; fails when the new path is taken.
bool MoveFile(const std::string& from, const std::string& to);

// Renames a file, never replacing an existing file at the new path (like the
// Windows C run time's rename). Atomic: no moment without the file.
bool RenameNoReplace(const std::string& from, const std::string& to);

// Makes to a second name of the regular file at from (a hard link): the old
// copy of a file keeps a name while its own name takes the new one. Fails
// when to is taken or the file system has no hard links.
bool LinkFile(const std::string& from, const std::string& to);

// Renames a file over whatever file or link stands at to, in one step (a
// link there goes, its target stays): rename(2); MoveFileEx with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows, where a file
// at to that is still in use (a sharing violation; access denied on a file
// that is neither read-only nor a folder: a running program, a file another
// program holds) fails at once with FileError::kInUse. Whether to wait or to
// move that copy aside is the caller's choice: Windows lets a running
// program's file, or one held with FILE_SHARE_DELETE, take another name.
bool RenameReplace(const std::string& from, const std::string& to);

// True when a and b name one entry of a folder as this system sees names:
// byte for byte on POSIX; on Windows also when they differ in case only, as
// the file system compares them (CompareStringOrdinal, ignoring case).
bool SameFileName(const std::string& a, const std::string& b);

// The names of the entries of a folder ("." and ".." left out), in no
// particular order; false when it cannot be read.
bool ListFolder(const std::string& path, std::vector<std::string>* names);

// True when path names a regular file, not a link, with exactly one name:
// no second hard link through which a write would reach another file.
bool IsSingleLinkFile(const std::string& path);

// The whole content of a small file of ours (at most maxBytes), false when it
// is missing, a link, a name with more hard links, longer, or unreadable.
bool ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string* text);

// The one temporary name of a file that is written whole: path followed by
// this. A crash leaves at most this one beside the file, and the next whole
// write of the file replaces it (whatever stands there, a link included, is
// removed first, never written through).
constexpr char kTemporarySuffix[] = ".orvo-tmp";

// Makes text the whole content of the file at path: written under its
// temporary name (path + kTemporarySuffix), flushed, renamed over path, the
// folder flushed. Whatever stood at path (a link, a name with more hard
// links) is replaced, never written through; a crash leaves the old file or
// the new. A regular file's permission bits stay.
bool WriteWholeFile(const std::string& path, const std::string& text);

// Makes to a copy of the regular file at from with its permission bits:
// written under to's temporary name, flushed, renamed over to. The caller
// flushes to's folder. For a second name where the file system has no hard
// links (LinkFile failed).
bool CopyWholeFile(const std::string& from, const std::string& to);

// Appends text to the file at path, made when missing. A link or a name with
// more than one hard link there is replaced by a fresh file first.
bool AppendToFile(const std::string& path, const std::string& text);

// Each flush, rename, link, deletion, whole write, copy and append above is
// shown to Seams::FileEvent first, and fails when Seams::FileFailure says so.

// Why the calling thread's last file operation above failed, in words of no
// one system, so that the updater can name the obstacle and tell a file
// still in use (which a later attempt may get past) from one that fails for
// good. Each operation that fails sets it; those shown to Seams::FileEvent
// set kNone when they succeed. Per thread, like LastNetError.
enum class FileError {
  kNone,
  kInUse,         // another program holds the file (Windows sharing)
  kNoRoom,        // the disk or the quota is full, or the file too large for it
  kNoPermission,  // access denied, a read-only file system, no hard links allowed
  kFolderInWay,   // a folder stands where a file is meant to go
  kNameTaken,     // something else already has the name
  kMissing,       // the file or its folder is not there
  kOther,
};
FileError LastFileError();

// Writes key=value into [section] of the INI file at path, like Windows'
// WritePrivateProfileString: section and key are matched without regard to
// case; every other section, key, comment and line stays as it was; a missing
// section or key is added; a missing file is created. The file is replaced
// atomically (a temporary file in the same folder, then a rename), so a crash
// leaves either the old or the new file, never a truncated one, and at most
// the one temporary (path + kTemporarySuffix) that the next write replaces.
// The new file reaches the disk before it replaces the old; the folder is
// flushed after. A link or a name with more hard links at path is never read
// nor written through: it is replaced by a file that holds the one entry.
bool WriteIniValue(const std::string& section, const std::string& key,
                   const std::string& value, const std::string& path);

// The value of key in [section] of the INI file at path, as Windows'
// GetPrivateProfileString reads it (in UTF-8 here; a file without a
// byte-order mark is read in the ANSI code page there): section and key
// matched without regard to case, the spaces around the value dropped.
// False when the file is missing, a link or a name with more hard links,
// or holds no such key or an empty value.
bool ReadIniValue(const std::string& section, const std::string& key, const std::string& path,
                  std::string* value);

// True when every character of a UTF-8 text has a form in the system's ANSI
// code page, so that a file the player reads as ANSI (quovel.ini) can hold
// it without question marks; false too for bytes that are no UTF-8. Always
// true on POSIX, whose files take the bytes as they are.
bool HasAnsiForm(const std::string& text);

// ---------------------------------------------------------------- processes

// The program's arguments in UTF-8, argv[0] first. On Windows from the
// UTF-16 command line (the run time's argv holds them in the ANSI code page,
// which cannot spell every name); on POSIX argv as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Starts the program at path with no arguments, detached: not waited for, no
// shell involved, no descriptor of ours inherited. True when it was started.
bool StartProgram(const std::string& path);

// ---------------------------------------------------------------- console

// Writes a text (UTF-8 in the source) to standard output in the console's
// encoding: at once on a terminal; buffered (and flushed at exit, or before
// a program is started) when standard output is a file or a pipe.
void ConsoleWrite(const std::string& text);

// Clears the console. Does nothing when standard output is not a terminal.
void ConsoleClear();

// Writes a text to standard error and flushes it (a tool's errors and progress).
void ErrorWrite(const std::string& text);

// True when standard error is a terminal (progress displays only go there).
bool ErrorIsTerminal();

// The value of an environment variable; false when it is not set.
bool GetEnvironment(const std::string& name, std::string* value);

// The proxy the user's settings name for every program, where the system
// keeps such settings: on Windows the user's Internet settings as WinHTTP
// reports them (WinHttpGetIEProxyConfigForCurrentUser). POSIX keeps none
// (there the environment's variables are the convention): kept stays false.
struct UserProxySettings {
  bool kept = false;
  // "host:port" for every scheme, or per scheme "http=host:port;https=...;
  // socks=host:port", as the settings spell it; "" for no proxy.
  std::string proxy;
  // The hosts reached directly: "<local>;*.example.org;10.*"; "" for none.
  std::string bypass;
  // Automatic detection or a configuration script is asked for as well.
  bool automatic = false;
};
UserProxySettings GetUserProxySettings();

// ---------------------------------------------------------------- time

// Milliseconds on a clock that only moves forward: rates, and the deadlines
// of steps that must finish as a whole. Tests replace it (Seams::Now).
std::int64_t MonotonicMs();

// Sleeps for the given milliseconds. Tests replace it (Seams::Sleep).
void SleepMs(std::uint32_t milliseconds);

// A sleep that another thread may end early: waits on signal, with lock
// held as std::condition_variable::wait_for wants it, until it is notified
// or the milliseconds have passed (or spuriously); the caller then looks at
// what it waits for again, and at MonotonicMs for its bound. Tests replace
// it (Seams::WaitSignal), so that a bounded wait runs on their clock.
void WaitSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                std::uint32_t milliseconds);

// ---------------------------------------------------------------- tracing

// The debug-report channel of the network library. sourceTag names the
// reporting class ("src\\orvonet\\orvohttpbase"), line the reporting
// statement, level how grave it is (not printed). The sink writes
// "<tag>(<line>) : out Msg is <message>\n"; on POSIX it is off unless the
// environment variable ORVONET_TRACE is 1, and then writes to standard error.
void Trace(const char* sourceTag, int line, int level, const std::string& message);

// Sends trace lines to standard error from now on (a tool's --trace switch).
void EnableTraceToStderr();

// ---------------------------------------------------------------- sockets

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
extern const SocketHandle kInvalidSocket;

// Why a socket call failed, in words of no one system, so that an error line
// can say what the operating system saw. X(name, words)
#define PLATFORM_NET_ERRORS(X)                                  \
  X(kNone, "no error")                                          \
  X(kRefused, "connection refused")                             \
  X(kTimedOut, "timed out")                                     \
  X(kHostUnreachable, "no route to host")                       \
  X(kNetworkUnreachable, "network unreachable")                 \
  X(kReset, "connection reset")                                 \
  X(kAborted, "connection aborted")                             \
  X(kClosed, "connection closed")                               \
  X(kNotPermitted, "not permitted")                             \
  X(kAddressUnavailable, "address not available")               \
  X(kAddressFamily, "address family not supported")             \
  X(kNoResources, "out of sockets or memory")                   \
  X(kNameNotFound, "name not found")                            \
  X(kNameLookupFailed, "name lookup failed")                    \
  X(kOther, "system error")
enum class NetError {
#define PLATFORM_NET_ERROR_NAME(name, words) name,
  PLATFORM_NET_ERRORS(PLATFORM_NET_ERROR_NAME)
#undef PLATFORM_NET_ERROR_NAME
};
const char* NetErrorText(NetError error);

// Why the calling thread's last socket call of those below that can fail
// (CreateTcpSocket, StartConnect, WaitConnects, WaitReadable, PendingError,
// Send, Receive, ResolveHost) failed: each sets it, kNone when it succeeded.
// A wait that ran out is kTimedOut; a PendingError other than 0 is its error;
// a ResolveHost that a test's hook failed is kNameNotFound (a test's hook for
// the wait for connects sets nothing). Per thread, like
// errno and WSAGetLastError, so read it right after the call.
NetError LastNetError();

// The socket library's start-up and clean-up (WSAStartup 2.0 / WSACleanup on
// Windows). Each start-up is paired with one clean-up; the library stays usable
// while the count is above zero. Counted no-ops on POSIX.
void SocketLibraryStartup();
void SocketLibraryCleanup();
int SocketLibraryUsers();

// Address families of SocketAddress.
constexpr int kFamilyIPv4 = 2;
constexpr int kFamilyIPv6 = 23;

// One IPv4 or IPv6 socket address, the portable form of sockaddr_storage.
struct SocketAddress {
  int family = 0;                 // kFamilyIPv4 or kFamilyIPv6
  std::uint8_t bytes[16] = {};    // network order; the first 4 for IPv4
  std::uint16_t port = 0;         // host order
  std::uint32_t scopeId = 0;      // the zone of a link-local IPv6 address
};

// "192.0.2.1" or "2001:db8::1" (no brackets, no port).
std::string AddressText(const SocketAddress& address);
// An IPv4 or IPv6 literal (no brackets) into *address (port 0); false for
// anything else, names included. Never asks a resolver.
bool ParseAddressLiteral(const std::string& text, SocketAddress* address);

// The host lookup (getaddrinfo with AF_UNSPEC for stream sockets; Winsock's
// getaddrinfo on Windows): every address of the host, IPv4 and IPv6, in the
// resolver's order, without duplicates, each with the given port. A literal
// resolves to itself. False when nothing resolves.
bool ResolveHost(const std::string& host, std::uint16_t port,
                 std::vector<SocketAddress>* addresses);

// A TCP stream socket of the family, close-on-exec (non-inheritable on
// Windows), with Nagle's delay off; kInvalidSocket on failure.
SocketHandle CreateTcpSocket(int family);

// Switches between non-blocking and blocking mode.
bool SetNonBlocking(SocketHandle socket, bool nonBlocking);

// Starts a connect of a socket of the address's family. kInProgress while a
// non-blocking connect is under way (EINPROGRESS, or an interrupted connect,
// which the kernel goes on with).
enum class ConnectStart { kConnected, kInProgress, kFailed };
ConnectStart StartConnect(SocketHandle socket, const SocketAddress& address);

// Waits at most the given milliseconds until connects under way finish:
// *finished (resized to the number of sockets) marks each that connected or
// failed; PendingError tells which. Returns how many finished, 0 on
// time-out, below 0 when the wait failed. Interruptions resume the wait for
// the time that is left. No limit on a descriptor's value (poll on POSIX).
int WaitConnects(const std::vector<SocketHandle>& sockets, std::uint32_t milliseconds,
                 std::vector<bool>* finished);

// Waits until the socket has bytes to read (or the peer closed), at most the
// given milliseconds. Above 0 when readable, 0 on time-out, below 0 when the
// wait failed. Interruptions resume the wait for the time that is left.
int WaitReadable(SocketHandle socket, std::uint32_t milliseconds);

// The socket's pending error (SO_ERROR): 0 when the connect succeeded.
int PendingError(SocketHandle socket);

// Puts the send and the receive time-out on the socket (SO_SNDTIMEO, SO_RCVTIMEO).
void SetIoTimeouts(SocketHandle socket, std::uint32_t milliseconds);

// One send: bytes sent (0 only when length is 0), or -1 on failure, the
// send time-out included. Never raises SIGPIPE; an interrupted send is resumed.
std::int64_t Send(SocketHandle socket, const void* data, std::size_t length);

// One receive: bytes received, 0 when the peer closed, -1 on failure, the
// receive time-out included. An interrupted receive is resumed.
std::int64_t Receive(SocketHandle socket, void* buffer, std::size_t size);

// Shuts down the receiving direction; the result is ignored.
void ShutdownReceive(SocketHandle socket);

// Closes the socket handle.
void CloseSocket(SocketHandle socket);

// Two connected local stream sockets (socketpair(AF_UNIX, SOCK_STREAM) on
// POSIX): bytes sent on one end arrive on the other, in order, and closing
// one end makes the other's Receive return 0. Both ends are blocking and
// close-on-exec and take Send, Receive, SetIoTimeouts, ShutdownReceive and
// CloseSocket. Lets tests and fuzz targets feed a connection object from
// the same process, without a listener. False, with both handles
// kInvalidSocket, when no pair could be made.
bool CreateLocalSocketPair(SocketHandle* first, SocketHandle* second);

// The byte stream under the readers of one connection: plain TCP or a TLS
// stream (net/socket.h), or a peer that a test plays (Seams::Connect).
class Transport {
 public:
  virtual ~Transport() = default;
  // One send: bytes sent (above 0), or -1 on failure, time-out included.
  virtual std::int64_t Send(const char* data, std::size_t length) = 0;
  // One receive: bytes (above 0), 0 when the peer ended the stream, -1 on
  // failure. waitMs above 0 bounds the wait further than the socket's own
  // receive time-out (a step deadline); a wait that runs out is a failure.
  virtual std::int64_t Receive(char* buffer, std::size_t size, std::uint32_t waitMs) = 0;
  // For a stream without a socket of its own (a test's): false once the peer
  // closed it while it was idle, so that it may not carry another request.
  // A socket's stream is asked through the socket instead.
  virtual bool StillIdle() const { return true; }
};

// A connect to host:port that a test plays (Seams::Connect): true with the
// peer's stream in *stream (null when the connect is refused) and the
// address it reached in *peer; false when the network is to connect.
bool PlayedConnect(const std::string& host, std::uint16_t port,
                   std::unique_ptr<Transport>* stream, SocketAddress* peer);

// ---------------------------------------------------------------- test seams

// What a test may play instead of the operating system: sleeping, the clock,
// the host lookup, the wait for connects, the peers of connects, the view of
// flushes and renames, the console and the trace sink. Nothing else of this layer can be replaced,
// and production code never installs seams: only tests and fuzz targets do.
//
// A test derives a fake, overrides what it plays, and installs the fake for a
// scope with ScopedSeams. Each method it does not override passes the call on
// to the seams installed before it, and at the bottom to the real backend, so
// fakes nest: a recorder of sleeps stays in force under a scripted clock.
//
// The methods may be called from any thread (tests run server threads), also
// at once from several; a fake guards its own state.
class Seams {
 public:
  Seams() = default;
  virtual ~Seams() = default;
  Seams(const Seams&) = delete;
  Seams& operator=(const Seams&) = delete;

  // SleepMs.
  virtual void Sleep(std::uint32_t milliseconds);
  // WaitSignal.
  virtual void WaitSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                          std::uint32_t milliseconds);
  // MonotonicMs.
  virtual std::int64_t Now();
  // ResolveHost.
  virtual bool Resolve(const std::string& host, std::uint16_t port,
                       std::vector<SocketAddress>* addresses);
  // WaitConnects: with Now, tests run the choice between addresses without
  // waiting for real.
  virtual int WaitConnects(const std::vector<SocketHandle>& sockets, std::uint32_t milliseconds,
                           std::vector<bool>* finished);
  // PlayedConnect: a test puts whole flows on peers in memory (net's
  // ScopedConnector). At the bottom false: the network connects.
  virtual bool Connect(const std::string& host, std::uint16_t port,
                       std::unique_ptr<Transport>* stream, SocketAddress* peer);
  // Sees every file mutation, in order, before it is done ("flush" with the
  // file's path, "flush folder", "rename", "link" and "copy" with
  // "from -> to", "delete", "write", "append" with the path). Nothing at the
  // bottom.
  virtual void FileEvent(const std::string& event, const std::string& path);
  // Asked right after FileEvent: anything but kNone makes that file
  // operation fail undone with that error (a test freezes the disk as a
  // crash would, or plays a full disk). Defaults to the seams below, at the
  // bottom kNone.
  virtual FileError FileFailure(const std::string& event, const std::string& path);
  // ConsoleWrite (cleared false) and ConsoleClear (cleared true, text empty).
  virtual void Console(bool cleared, const std::string& text);
  // The trace sink.
  virtual void Trace(const char* sourceTag, int line, int level, const std::string& message);

 private:
  friend class ScopedSeams;
  Seams* below_ = nullptr;  // what the defaults pass calls on to; nullptr: the backend
  bool installed_ = false;
};

// Installs seams for the guard's lifetime; the destructor puts back what was
// installed before and returns once no call into the seams is under way on
// any thread, so the fake may go right after. Guards end in the reverse order
// of their making; one object is installed by one guard at a time.
class ScopedSeams {
 public:
  explicit ScopedSeams(Seams& seams);
  ~ScopedSeams();
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;

 private:
  Seams& seams_;
};

}  // namespace platform
