/*
 * Starts SOCKS proxies on loopback as child processes, and provides a relay that records what
 * clients send through it. Each Start function builds a SocksPeer through SocksPeerStarter,
 * handing Run a lambda that writes any configuration for a given port and returns the argv, so
 * each retry gets a fresh port. A SocksPeer stops its processes newest first, then runs its
 * cleanup. RecordingRelay copies each accepted connection, on its own thread, to a fixed target
 * port.
 */
#include "support/socks_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

// The argv of a proxy that listens on the given port (its configuration
// written first), or an empty one, with the reason in *error, when it cannot
// be made.
using ArgvForPort =
    std::function<std::vector<std::string>(std::uint16_t port, std::string* error)>;

// Builds SocksPeer objects; a friend, so that the class keeps no setters.
struct SocksPeerStarter {
  // Attempts per peer; when all fail, the caller sees the last attempt's error.
  static constexpr int kStartAttempts = 3;

  static std::unique_ptr<SocksPeer> Make() { return std::make_unique<SocksPeer>(); }
  // Starts the process of argvFor on a free port; a port taken by another
  // process between the choice and the start is retried with another.
  static bool Run(SocksPeer& peer, const ArgvForPort& argvFor, const std::string& logName,
                  std::string* error, Loopback loopback = Loopback::kIPv4) {
    std::string lastError;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      // A new port on each attempt, so a port lost to another process between choice and start is
      // not tried again.
      const std::uint16_t port = FreePort();
      const std::vector<std::string> argv = argvFor(port, &lastError);
      // An empty argv means the lambda could not prepare this port, with its reason already in
      // lastError, and a retry would meet the same cause.
      if (argv.empty()) break;
      auto process = std::make_unique<PeerProcess>();
      // Set before Start, so that Log() shows a failed attempt's output as well.
      peer.logPath_ = peer.dir_.File(logName);
      if (process->Start(argv, port, peer.logPath_, loopback)) {
        // A peer may hold several processes (sshd and its ssh client), and port_ becomes that of
        // the latest one started.
        peer.processes_.push_back(std::move(process));
        peer.port_ = port;
        return true;
      }
      lastError = process->error();
    }
    if (error) *error = lastError;
    return false;
  }
  static void OnStop(SocksPeer& peer, std::function<void()> cleanup) {
    // Run by the destructor after the processes stop, also when a failed start drops the peer.
    peer.cleanup_ = std::move(cleanup);
  }
};

namespace {

// Runs a helper program (searched in PATH) to its end; true when it exits with 0.
bool RunToEnd(std::vector<std::string> argv, std::string* error) {
  const std::string name = argv.at(0);
  // RunProgram wants a path in argv[0], so the name is resolved here, and a missing program is
  // reported as not installed instead of as a failed run.
  argv[0] = FindProgram(name);
  if (argv[0].empty()) {
    if (error) *error = name + " is not installed";
    return false;
  }
  ProgramResult result = RunProgram(argv);
  if (result.exitCode == 0) return true;
  if (error) *error = name + " failed: " + result.err;
  return false;
}

std::string DanteConfig(std::uint16_t port, const std::string& pamService, bool ipv6) {
  const bool password = !pamService.empty();
  std::string conf =
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
      "external: 127.0.0.1\n" +
      std::string(ipv6 ? "external: ::1\n" : "") +
      "clientmethod: none\n" +
      std::string(password ? "socksmethod: pam.username\n" : "socksmethod: none\n") +
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass {\n"
      "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
      "}\n"
      "socks pass {\n"
      "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
      "    command: connect\n";
  // A non-empty PAM service turns on username authentication through that service in the pass
  // rule.
  if (password) {
    conf += "    socksmethod: pam.username\n"
            "    pam.servicename: " + pamService + "\n";
  }
  conf += "    log: connect disconnect error\n"
          "}\n";
  if (ipv6) {
    conf += "socks pass {\n"
            "    from: 127.0.0.0/8 to: ::/0\n"
            "    command: connect\n"
            "    log: connect disconnect error\n"
            "}\n";
  }
  return conf;
}

std::unique_ptr<SocksPeer> StartDanteWith(const std::string& pamService,
                                          std::function<void()> cleanup, bool ipv6,
                                          std::string* error) {
  auto peer = SocksPeerStarter::Make();
  // Set before Run, so that a failed start still runs the cleanup when the peer is dropped on
  // return.
  if (cleanup) SocksPeerStarter::OnStop(*peer, std::move(cleanup));
  const std::string conf = peer->dir().File("danted.conf");
  const std::string pid = peer->dir().File("danted.pid");
  // Rewrites the configuration with each attempt's port.
  const auto argvFor = [&](std::uint16_t port, std::string* why) {
    if (!WriteFile(conf, DanteConfig(port, pamService, ipv6))) {
      *why = "cannot write " + conf;
      return std::vector<std::string>{};
    }
    return std::vector<std::string>{"danted", "-f", conf, "-p", pid};
  };
  if (!SocksPeerStarter::Run(*peer, argvFor, "danted.log", error)) return nullptr;
  return peer;
}

}  // namespace

SocksPeer::~SocksPeer() {
  // Newest first, so a client such as ssh stops before the sshd it is connected to.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->Stop();
  processes_.clear();
  if (cleanup_) cleanup_();
}

std::string SocksPeer::Log() const { return logPath_.empty() ? "" : ReadFile(logPath_); }

std::unique_ptr<SocksPeer> StartDante(std::string* error) {
  return StartDanteWith("", nullptr, false, error);
}

std::unique_ptr<SocksPeer> StartDanteToBothFamilies(std::string* error) {
  return StartDanteWith("", nullptr, true, error);
}

std::unique_ptr<SocksPeer> StartDanteWithPassword(const std::string& user,
                                                  const std::string& password,
                                                  std::string* error) {
  // pam_userdb reads a Berkeley DB hash of user -> password; perl's DB_File
  // writes one. The PAM service file must live in /etc/pam.d, so it gets a
  // name of this process's own and is removed with the proxy.
  static std::atomic<int> counter{0};
  // The pid and the counter keep service names apart across parallel test processes and repeated
  // calls, because /etc/pam.d is shared.
  const std::string service =
      "orvo-socks-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string pamFile = "/etc/pam.d/" + service;

  // Shared, so that the cleanup lambda keeps the database folder alive. An early return drops it
  // at once.
  auto keep = std::make_shared<TempDir>();  // outlives the proxy (see cleanup)
  const std::string db = keep->File("users");
  // perl creates db + ".db", while the PAM line below names db without that suffix.
  if (!RunToEnd({"perl", "-MDB_File", "-MFcntl", "-e",
                 "tie my %h, 'DB_File', $ARGV[0], O_RDWR|O_CREAT, 0600, $DB_HASH or die $!;"
                 " $h{$ARGV[1]} = $ARGV[2]; untie %h;",
                 db + ".db", user, password},
                error)) {
    return nullptr;
  }
  // Writing into /etc/pam.d needs the rights to do so; without them the start fails with this
  // reason.
  if (!WriteFile(pamFile, "auth required pam_userdb.so db=" + db +
                              "\naccount required pam_permit.so\n")) {
    if (error) *error = "cannot write " + pamFile;
    return nullptr;
  }
  // The lambda only removes the service file; the TempDir goes when the last copy of the lambda is
  // destroyed.
  return StartDanteWith(service, [pamFile, keep] { std::remove(pamFile.c_str()); }, false, error);
}

namespace {

std::unique_ptr<SocksPeer> StartMicrosocksOn(Loopback loopback, const std::string& user,
                                             const std::string& password, std::string* error) {
  auto peer = SocksPeerStarter::Make();
  const auto argvFor = [&](std::uint16_t port, std::string*) {
    // Always -i: microsocks listens on every interface by default.
    std::vector<std::string> argv = {"microsocks", "-i",
                                     loopback == Loopback::kIPv6 ? "::1" : "127.0.0.1", "-p",
                                     std::to_string(port)};
    // Credentials are passed only when a user is given.
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    return argv;
  };
  // The family goes to Run too, so that Start waits on the address microsocks was told to use.
  if (!SocksPeerStarter::Run(*peer, argvFor, "microsocks.log", error, loopback)) return nullptr;
  return peer;
}

}  // namespace

std::unique_ptr<SocksPeer> StartMicrosocks(const std::string& user, const std::string& password,
                                           std::string* error) {
  return StartMicrosocksOn(Loopback::kIPv4, user, password, error);
}

std::unique_ptr<SocksPeer> StartMicrosocksOnIPv6(std::string* error) {
  return StartMicrosocksOn(Loopback::kIPv6, "", "", error);
}

std::unique_ptr<SocksPeer> StartSshSocks(std::string* error) {
  auto peer = SocksPeerStarter::Make();
  const TempDir& dir = peer->dir();
  const std::string hostKey = dir.File("host_key");
  const std::string clientKey = dir.File("client_key");
  // Both keys have an empty passphrase, so neither side ever prompts.
  for (const std::string& key : {hostKey, clientKey}) {
    if (!RunToEnd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "orvo-test", "-f", key},
                  error)) {
      return nullptr;
    }
  }
  const std::string authorized = dir.File("authorized_keys");
  // Only the client's public key is authorized, for the root login the ssh client makes below.
  if (!WriteFile(authorized, ReadFile(clientKey + ".pub"))) {
    if (error) *error = "cannot write " + authorized;
    return nullptr;
  }
  ::mkdir("/run/sshd", 0755);  // privilege separation folder; may exist

  // sshd re-executes itself and so wants its absolute path.
  const std::string sshd = FindProgram("sshd");
  if (sshd.empty()) {
    if (error) *error = "sshd is not installed";
    return nullptr;
  }
  const std::string conf = dir.File("sshd_config");
  // -D keeps sshd in the foreground, as PeerProcess needs, and -e sends its log to standard error,
  // into sshd.log.
  const auto sshdFor = [&](std::uint16_t port, std::string* why) {
    if (!WriteFile(conf,
                   "Port " + std::to_string(port) + "\n"
                   "ListenAddress 127.0.0.1\n"
                   "HostKey " + hostKey + "\n"
                   "AuthorizedKeysFile " + authorized + "\n"
                   "PidFile none\n"
                   "UsePAM no\n"
                   "PasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\n"
                   "StrictModes no\n"
                   "AllowTcpForwarding yes\n")) {
      *why = "cannot write " + conf;
      return std::vector<std::string>{};
    }
    return std::vector<std::string>{sshd, "-D", "-e", "-f", conf};
  };
  if (!SocksPeerStarter::Run(*peer, sshdFor, "sshd.log", error)) return nullptr;

  // Read now, before the second Run sets port_ to the ssh client's SOCKS port.
  const std::uint16_t sshPort = peer->port();
  const auto sshFor = [&](std::uint16_t port, std::string*) {
    // ssh -D opens a SOCKS forward on the new port through the sshd. ExitOnForwardFailure makes
    // ssh exit when that port cannot be bound, so Run can retry with another.
    return std::vector<std::string>{
        "ssh", "-N", "-F", "/dev/null", "-D", "127.0.0.1:" + std::to_string(port), "-p",
        std::to_string(sshPort), "-i", clientKey, "-o", "BatchMode=yes", "-o",
        "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
        "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "root@127.0.0.1"};
  };
  if (!SocksPeerStarter::Run(*peer, sshFor, "ssh.log", error)) return nullptr;
  return peer;
}

}  // namespace testsupport

namespace testsupport {

RecordingRelay::RecordingRelay(std::uint16_t target) : target_(target) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so bind takes a free one, which getsockname reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // Any failing step throws, so a constructed relay always has a port and a stop pipe.
    throw std::runtime_error("relay: no listener on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // The acceptor waits on both the listener and the stop pipe, so the destructor can end it
  // without closing the socket under it.
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // Any poll error other than EINTR ends the acceptor, while connections already accepted go
        // on.
        return;
      }
      if (fds[1].revents) return;
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Slot and thread are added under mutex_, and sent_.size() - 1 is this connection's place in
      // accept order.
      sent_.emplace_back();
      relays_.emplace_back(&RecordingRelay::Relay, this, client, sent_.size() - 1);
    }
  });
}

RecordingRelay::~RecordingRelay() {
  // The byte is never read, so the pipe stays readable and wakes every poll on it, in the acceptor
  // and in each relay alike. A failed write is ignored.
  if (stopPipe_[1] >= 0 && ::write(stopPipe_[1], "x", 1) < 0) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& relay : relays_) relay.join();
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> RecordingRelay::Sent() {
  // Threads are moved out under the lock and joined without it, because each relay takes mutex_ to
  // record. The result therefore waits for every connection accepted so far to end.
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running.swap(relays_);
  }
  for (std::thread& relay : running) relay.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Entry i holds the bytes that the i-th accepted client sent.
  return sent_;
}

void RecordingRelay::Relay(int client, std::size_t index) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(target_);
  // When the target cannot be reached, the client is closed at once and its entry stays empty.
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  // Each direction until its sender ends it; the end is passed on as a
  // half-close, so that a proxy sees the client's close and the other way.
  bool clientOpen = true, upstreamOpen = true;
  char buffer[16384];
  while (clientOpen || upstreamOpen) {
    pollfd fds[3] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                     {upstream, static_cast<short>(upstreamOpen ? POLLIN : 0), 0},
                     {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 3, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    // A poll error, kWaitMs without traffic, or the stop byte ends the relay and closes both
    // sockets.
    if (ready <= 0 || fds[2].revents) break;
    for (int side = 0; side < 2; ++side) {
      if (!fds[side].revents) continue;
      const int from = side == 0 ? client : upstream;
      const int to = side == 0 ? upstream : client;
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      // End or error on one side becomes a write shutdown of the other, which keeps carrying its
      // own direction.
      if (got <= 0) {
        ::shutdown(to, SHUT_WR);
        (side == 0 ? clientOpen : upstreamOpen) = false;
        continue;
      }
      if (side == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_[index].append(buffer, static_cast<std::size_t>(got));
      }
      for (ssize_t at = 0; at < got;) {
        // Loops over partial sends, and MSG_NOSIGNAL turns a closed peer into an error return
        // instead of SIGPIPE.
        const ssize_t n = ::send(to, buffer + at, static_cast<std::size_t>(got - at), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
      }
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace testsupport
