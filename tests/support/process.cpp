/*
 * Starts, watches and stops external programs for tests on Linux. PeerProcess forks a server into
 * a process group of its own and sends its output to a log. It then polls until the server listens
 * on the given port, telling its own listener from a stranger's by matching the listening socket
 * inodes of /proc/net against the descriptors of the server's process tree. RunProgram runs a
 * program to its end and collects its stdout, stderr and exit code. ScopedEnv sets or removes a
 * variable for a scope, and MarkerFifo and OpenWatch let a test see that a program started or that
 * a file was opened.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/platform.h"
#include "support/loopback.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// poll with no descriptors only sleeps for ms milliseconds.
void WaitBriefly(int ms) { ::poll(nullptr, 0, ms); }

std::string Tail(const std::string& path) {
  std::string text = ReadFile(path);
  // Keeps only the last 2000 bytes of the log, enough for an error message without flooding the
  // test output.
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

// The inodes of the sockets listening on port of 127.0.0.1 or of every
// address (IPv4, or IPv6 taking IPv4 too), from /proc/net; for IPv6, of ::1
// or of every IPv6 address. False when the tables cannot be read.
bool ListeningInodes(std::uint16_t port, Loopback loopback, std::set<std::string>* inodes) {
  char portHex[8];
  // /proc/net prints the local port as four upper-case hex digits, e.g. port 8080 as "1F90"; the
  // buffer of 8 holds them and the terminator.
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  bool read = false;
  const std::vector<const char*> tables =
      loopback == Loopback::kIPv6 ? std::vector<const char*>{"/proc/net/tcp6"}
                                  : std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"};
  for (const char* path : tables) {
    std::ifstream table(path);
    if (!table) continue;
    // Records that at least one table could be opened, so an empty set can be told apart from an
    // unreadable /proc.
    read = true;
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.find(':');
      // State 0A is TCP LISTEN in these tables; local has the form address:port, both in hex.
      if (state != "0A" || colon == std::string::npos || local.substr(colon + 1) != portHex)
        continue;
      const std::string address = local.substr(0, colon);
      if (loopback == Loopback::kIPv6) {
        // ::1 (four words, each in host byte order), or every IPv6 address.
        if (address == "00000000000000000000000001000000" || address == std::string(32, '0'))
          inodes->insert(inode);
        continue;
      }
      // 127.0.0.1 in either byte order, or every address; IPv6 any, or
      // 127.0.0.1 mapped into IPv6.
      if (address == "0100007F" || address == "7F000001" || address == "00000000" ||
          address == std::string(32, '0') || address == "0000000000000000FFFF00000100007F")
        inodes->insert(inode);
    }
  }
  return read;
}

// pid and every process below it.
std::set<int> ProcessTree(int pid) {
  std::multimap<int, int> children;  // parent -> child
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = ReadFile("/proc/" + name + "/stat");
    // The last ')' ends the command name, so a name holding ") " cannot shift the fields that
    // follow it.
    const std::size_t close = stat.rfind(')');
    // A process that ended in the meantime leaves no readable stat and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent) children.emplace(parent, std::atoi(name.c_str()));
  }
  std::set<int> tree{pid};
  std::vector<int> todo{pid};
  // Walks the parent-to-child map depth first; the second of insert's result keeps a pid from
  // being visited twice.
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto range = children.equal_range(p);
    for (auto it = range.first; it != range.second; ++it)
      if (tree.insert(it->second).second) todo.push_back(it->second);
  }
  return tree;
}

enum class Listener { kNone, kOurs, kForeign };

// Who listens on the port: nobody, only pid's process tree, or someone else
// (a port that was free when chosen and taken before our peer bound it).
// Where /proc cannot tell, a port that accepts counts as ours.
Listener WhoListens(int pid, std::uint16_t port, Loopback loopback) {
  std::set<std::string> inodes;
  // Without /proc, a connect is the only probe left, and it cannot tell whose listener answers.
  if (!ListeningInodes(port, loopback, &inodes))
    return PortAccepts(port, loopback) ? Listener::kOurs : Listener::kNone;
  // No listening socket yet means the peer is still starting up.
  if (inodes.empty()) return Listener::kNone;
  std::set<std::string> ours;
  for (int member : ProcessTree(pid)) {
    std::error_code ec;
    const std::string fdDir = "/proc/" + std::to_string(member) + "/fd";
    for (std::filesystem::directory_iterator it(fdDir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code linkError;
      const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
      if (linkError || target.compare(0, 8, "socket:[") != 0) continue;
      // A link reads like "socket:[12345]"; dropping the 8-character prefix and the closing
      // bracket leaves the inode 12345.
      const std::string inode = target.substr(8, target.size() - 9);
      if (inodes.count(inode)) ours.insert(inode);
    }
  }
  // Every listening inode must belong to the tree; a listener of ours next to a stranger's on the
  // same port still counts as foreign.
  return ours.size() == inodes.size() ? Listener::kOurs : Listener::kForeign;
}

}  // namespace

bool PortAccepts(std::uint16_t port, Loopback loopback) {
  const bool six = loopback == Loopback::kIPv6;
  int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  addr6.sin6_port = htons(port);
  // Only the address family that was asked for is tried; both addresses are filled so that the
  // choice fits in one expression.
  const bool ok = six ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0
                      : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string FindProgram(const std::string& name) {
  // A name holding a slash is taken as a path and is only checked for being executable.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The sbin and bin folders are tried after PATH, so servers installed outside the user's PATH
  // are still found; empty entries are skipped.
  path += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// The proxy settings that HTTP clients read, in both lower- and upper-case spellings.
const std::vector<std::string> kProxyVariables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
    "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Remembers whether the variable existed, so the destructor can put back its value, an empty one
  // included, or remove it again.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(const std::vector<std::string>& argv, std::uint16_t port,
                        const std::string& logPath, Loopback loopback) {
  // Starting again first ends the previous peer, so the object never owns more than one process.
  Stop();
  error_.clear();
  std::string program = FindProgram(argv.at(0));
  if (program.empty()) {
    error_ = argv[0] + " is not installed";
    return false;
  }
  std::vector<char*> args;
  // execv takes char* const[]; the strings are not changed, and the list ends with the null
  // pointer that execv needs.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  // In the child: if exec fails it exits with 127, which the parent then reports as an early exit
  // together with the log's tail.
  if (pid == 0) {
    // The peer dies with the test process and forms its own group, so that
    // Stop() reaches its workers too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    // stdout and stderr both go to the log so that Tail can show why a start failed; stdin reads
    // /dev/null, so the peer never waits for input.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  // The parent sets the group too, so the group exists before Stop can signal it, even when the
  // child has not yet run its own setpgid.
  pid_ = pid;
  ::setpgid(pid, pid);

  auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < deadline) {
    int status = 0;
    // A peer that exits before it listens is reaped here; pid_ is cleared so that Stop does not
    // signal a pid that may since have been reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = argv[0] + " exited early: " + Tail(logPath);
      return false;
    }
    // Only a connection to our own listener: a stranger's server on the
    // port must not take our probe for one of its clients.
    const Listener listener = WhoListens(pid_, port, loopback);
    // Both checks are needed: the inode shows that the listener is ours, and the connect shows
    // that it already accepts.
    if (listener == Listener::kOurs && PortAccepts(port, loopback)) return true;
    if (listener == Listener::kForeign) {
      error_ = argv[0] + ": another process listens on port " + std::to_string(port);
      Stop();
      return false;
    }
    // Polls every 20 ms until kWaitMs runs out.
    WaitBriefly(20);
  }
  error_ = argv[0] + " never listened on its port: " + Tail(logPath);
  Stop();
  return false;
}

void PeerProcess::Stop() {
  // Does nothing when no peer runs. The kills below reach the whole group through the negative
  // pid, and the leader through its own pid.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Gives the peer 5 seconds to end after SIGTERM, then kills the group and the leader and waits
  // without a limit.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    WaitBriefly(20);
  }
  // Workers that outlived their master (same group) go too.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

}  // namespace testsupport

namespace testsupport {

MarkerFifo::MarkerFifo(const std::string& path) {
  // O_NONBLOCK lets the open return without a writer; fd_ stays negative when the FIFO cannot be
  // made, e.g. when the path already exists.
  if (::mkfifo(path.c_str(), 0600) == 0)
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

MarkerFifo::~MarkerFifo() {
  if (fd_ >= 0) ::close(fd_);
}

std::string MarkerFifo::Read(int waitMs) {
  std::string got;
  if (fd_ < 0) return got;
  pollfd p{fd_, POLLIN, 0};
  // Read until the writer closes, so that a multi-line write arrives whole.
  while (::poll(&p, 1, waitMs) > 0) {
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::unique_ptr<MarkerFifo> InstallStandInPlayer(const std::string& folder) {
  const std::string player = platform::JoinPath(folder, "Quovel.exe");
  EXPECT_TRUE(WriteFile(player, "#!/bin/sh\necho \"$0\" > \"$(dirname \"$0\")/player-started\"\n"));
  // owner_all gives the owner read, write and execute rights, which is enough for exec.
  std::filesystem::permissions(player, std::filesystem::perms::owner_all);
  auto marker = std::make_unique<MarkerFifo>(platform::JoinPath(folder, "player-started"));
  EXPECT_TRUE(marker->ok());
  return marker;
}

}  // namespace testsupport

namespace testsupport {

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv) {
  ProgramResult result;
  TempDir logs;
  const std::string outPath = logs.File("out"), errPath = logs.File("err");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // In the child only: an entry without '=' removes that variable, and one with '=' is set
    // through putenv, so the test's own environment stays as it is.
    for (const auto& e : extraEnv) {
      if (e.find('=') == std::string::npos)
        ::unsetenv(e.c_str());
      else
        ::putenv(const_cast<char*>(e.c_str()));
    }
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::dup2(null, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Retries waitpid when a signal interrupts it; a child killed by a signal leaves exitCode at its
  // default.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  // The output files live in logs, a TempDir that is removed on return, so they are read before
  // that.
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

}  // namespace testsupport

namespace testsupport {

OpenWatch::OpenWatch(const std::string& path) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // IN_OPEN reports every open of the watched path.
  if (fd_ >= 0) wd_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenWatch::Opened() {
  bool opened = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so EAGAIN ends the drain once every queued event has been
    // read.
    if (n <= 0) return opened;  // EAGAIN: no event (left)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->mask & IN_OPEN) opened = true;
      // Each event is a header followed by len bytes of name, so the next event starts after both.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace testsupport
