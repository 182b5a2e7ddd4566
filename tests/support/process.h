// Real peers (nginx, vsftpd, dante, ...) started as child processes on
// loopback for the tests that meet them. Each runs in the foreground, is
// stopped with SIGTERM (then SIGKILL) by the destructor, and never outlives
// the test that started it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The loopback address a peer listens on.
enum class Loopback { kIPv4, kIPv6 };  // 127.0.0.1, ::1

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv[0] (searched in PATH) with its output going to logPath, then
  // waits until it (or a process it started) listens on 127.0.0.1:port (or
  // [::1]:port) and the port accepts a connection (at most kWaitMs). False,
  // with the log's tail in error(), when it exits early or never listens;
  // also when another process holds the port, so that the caller can start
  // again on another.
  bool Start(const std::vector<std::string>& argv, std::uint16_t port,
             const std::string& logPath, Loopback loopback = Loopback::kIPv4);
  void Stop();
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  const std::string& error() const { return error_; }

 private:
  int pid_ = -1;
  std::string error_;
};

// True when 127.0.0.1:port (or [::1]:port) accepts a TCP connection now.
bool PortAccepts(std::uint16_t port, Loopback loopback = Loopback::kIPv4);

// Full path of a program found in PATH or the usual sbin folders; "" when absent.
std::string FindProgram(const std::string& name);

// Every variable that may name a proxy, in each spelling: a test removes
// them all before it sets the ones its case names.
extern const std::vector<std::string> kProxyVariables;

// Sets (value not null) or removes an environment variable for the lifetime
// of the object, for the code under test in this process (POSIX).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport

namespace testsupport {

// A named pipe that a child program writes a line into: the test waits for
// the child's own write, with a bound, instead of for a clock.
class MarkerFifo {
 public:
  explicit MarkerFifo(const std::string& path);
  ~MarkerFifo();
  bool ok() const { return fd_ >= 0; }
  // What was written, or "" when nothing came within waitMs.
  std::string Read(int waitMs);

 private:
  int fd_ = -1;
  std::string path_;  // Windows, which has no named pipe at a path: a marker file
};

// Puts a stand-in player at folder/Quovel.exe that, once started, writes
// its own path into the returned marker (folder/player-started).
std::unique_ptr<MarkerFifo> InstallStandInPlayer(const std::string& folder);

}  // namespace testsupport

namespace testsupport {

struct ProgramResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs a program to its end (argv[0] is its path) with NAME=VALUE texts added
// to the environment (a NAME alone removes that variable), and returns its
// exit code and output.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {});

}  // namespace testsupport

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>

namespace testsupport {

// Caps the size of the files this process writes, as a full disk would, with
// SIGXFSZ ignored so that a write past the cap fails instead of ending the
// test; both come back as they were.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ok_ = ::sigaction(SIGXFSZ, &ignore, &oldAction_) == 0 && ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    if (!ok_) return;
    rlimit cap = old_;
    cap.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  rlimit old_{};
  struct sigaction oldAction_ {};
};


// Tells whether a file was opened since the watch was set: running a program
// opens its file before the start returns, so a program that a call did not
// start is proven not started the moment the call returns, with no wait.
// (Linux inotify.)
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool ok() const { return wd_ >= 0; }
  // True when the file was opened since the watch was set (or the last call).
  bool Opened();

 private:
  int fd_ = -1;
  int wd_ = -1;
};

}  // namespace testsupport
#endif
