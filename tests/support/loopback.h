// Scripted loopback servers for protocol tests: each accepted connection runs
// a script of the test's own, so a test can answer byte by byte, split replies,
// close early or say things no real server says.
//
// Every wait here is bounded (kWaitMs), so a client that never comes or never
// sends fails the test instead of hanging it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace testsupport {

constexpr int kWaitMs = 10000;

// A free TCP port on 127.0.0.1 at the time of the call. Nothing keeps it
// free afterwards: a test that needs a port where nothing answers takes a
// ClosedPort instead.
std::uint16_t FreePort();

// A port of 127.0.0.1 where connects are refused for the lifetime of the
// object: it is bound (not listening, and without address reuse), so no other
// socket of any process can listen there meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One accepted connection, as the script sees it.
class ScriptedConn {
 public:
  explicit ScriptedConn(int fd) : fd_(fd) {}
  ~ScriptedConn();
  ScriptedConn(const ScriptedConn&) = delete;
  ScriptedConn& operator=(const ScriptedConn&) = delete;

  // Sends all bytes; false when the peer is gone.
  bool Send(const std::string& bytes);
  // Sends the bytes one at a time (each its own segment as far as TCP allows).
  bool SendBytewise(const std::string& bytes);
  // Reads until the received text ends with delim (delim included); returns
  // what was read, shorter when the peer closed or the wait ran out.
  std::string ReadUntil(const std::string& delim);
  // Reads exactly n bytes unless the peer closes or the wait runs out.
  std::string ReadExact(std::size_t n);
  // Reads until the peer closes (or the wait runs out).
  std::string ReadToClose();
  // True when the peer has closed its side (reads 0) within the wait.
  bool WaitForClose();
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A listener on 127.0.0.1 (a free port) that runs script(conn, index) for each
// of the first `connections` accepted connections, one after another, on a
// thread of its own. The destructor waits for the script to end.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedConn& conn, int index)>;
  explicit ScriptedServer(Script script, int connections = 1);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // How many connections were accepted so far.
  int accepted() const { return accepted_.load(); }
  // Waits for the script thread to finish (the destructor does it too).
  void Join();
  // Accepts no further connection (a server that would answer for ever is
  // ended this way), lets the script running now finish, and joins.
  void Stop();

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A listener that accepts nothing: connects complete (the kernel's backlog)
// but no byte is ever answered. For time-out tests.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
};

// A temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // A path in the folder, joined with the platform's separator like the
  // paths the updater builds, so that the two compare equal.
  std::string File(const std::string& name) const {
    return path_ + platform::kPathSeparator + name;
  }

 private:
  std::string path_;
};

// Whole-file helpers for fixtures.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// The part of a file that an interrupted fetch left at path, with the
// record it wrote beside it: the release's length (-1 unknown) and its
// marks as record lines ("etag=...\n", "modified=...\n"), when it had any.
bool WriteKeptPart(const std::string& path, const std::string& bytes, std::int64_t length,
                   const std::string& marks = "");
// Deterministic pseudo-random content of the given size.
std::string PatternBytes(std::size_t size, std::uint32_t seed = 1);
// The line end of an INI file that the updater makes anew: Windows' profile
// writer ends its lines with CR LF, the POSIX writer with LF.
#if defined(_WIN32)
constexpr const char* kNewIniLineEnd = "\r\n";
#else
constexpr const char* kNewIniLineEnd = "\n";
#endif
// An INI text given with "\n" line ends, each of them made lineEnd.
std::string NewIniText(const std::string& text, const std::string& lineEnd = kNewIniLineEnd);

// Makes the current directory `dir` for the lifetime of the object.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& dir);
  ~ScopedCurrentDir();

 private:
  std::string old_;
};

}  // namespace testsupport
