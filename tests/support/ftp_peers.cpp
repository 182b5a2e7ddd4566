#include "support/ftp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

namespace testsupport {

// Builds FtpPeer objects; a friend, so that the class keeps no setters.
struct FtpPeerStarter {
  // Writes the configuration that makeConfig gives for a fresh port and
  // passive range, and starts argv; a port taken between the choice and the
  // start is retried with another.
  template <typename MakeConfig, typename MakeArgv>
  static std::unique_ptr<FtpPeer> Start(const std::string& name, const std::string& logName,
                                        MakeConfig makeConfig, MakeArgv makeArgv,
                                        std::string* error,
                                        Loopback loopback = Loopback::kIPv4);
};

namespace {

// Each attempt draws a new control port and passive range, so a port someone takes between the
// choice and the start is not tried again.
constexpr int kStartAttempts = 3;
constexpr int kPassivePorts = 10;
// Below Linux's default ephemeral range (32768 and up).
constexpr int kRangeLow = 15000;
// Start draws the first port from kRangeLow to kRangeHigh - count, so the last port stays below
// kRangeHigh; for count 10, first is at most 31990 and last at most 31999.
constexpr int kRangeHigh = 32000;

// A port counts as free only if it binds on IPv4 loopback and is not in use on IPv6 loopback; each
// socket is closed at once, so the answer holds only at the time of the call.
bool PortBindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without an IPv4 socket there is no proof, so the port is treated as taken.
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  // ::1 too, where the IPv6 peers take their passive ports; a machine
  // without IPv6 has nobody there.
  fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No IPv6 socket: the IPv4 answer stands alone.
  if (fd < 0) return ok;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  addr6.sin6_port = htons(port);
  // Only EADDRINUSE marks the port taken; any other IPv6 bind failure, such as ::1 not being
  // configured, leaves the IPv4 answer.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) != 0 && errno == EADDRINUSE)
    ok = false;
  ::close(fd);
  return ok;
}

}  // namespace

// Tries up to 100 random first ports and returns the first range in which every port binds; the
// inner loop stops at the first taken port.
PortRange FreePortRange(int count) {
  // Parallel test processes pick different ranges: seeded by pid and time.
  static std::atomic<unsigned> calls{0};
  // Mixing in a call counter and the steady clock makes repeated calls within one process differ
  // as well.
  std::mt19937 random(static_cast<unsigned>(::getpid()) * 7919u + ++calls +
                      static_cast<unsigned>(
                          std::chrono::steady_clock::now().time_since_epoch().count()));
  // count must stay at most kRangeHigh - kRangeLow (17000), or the distribution's bounds are
  // inverted.
  std::uniform_int_distribution<int> pick(kRangeLow, kRangeHigh - count);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int first = pick(random);
    bool free = true;
    for (int port = first; port < first + count && free; ++port)
      free = PortBindable(static_cast<std::uint16_t>(port));
    if (free) {
      return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(first + count - 1)};
    }
  }
  // A zeroed range (first 0) is what Start reads as "no range found".
  return {};
}

template <typename MakeConfig, typename MakeArgv>
std::unique_ptr<FtpPeer> FtpPeerStarter::Start(const std::string& name,
                                               const std::string& logName,
                                               MakeConfig makeConfig, MakeArgv makeArgv,
                                               std::string* error, Loopback loopback) {
  // The peer is made once, outside the loop, so its TempDir, log path and output path stay the
  // same across attempts.
  auto peer = std::make_unique<FtpPeer>();
  peer->loopback_ = loopback;
  ::chmod(peer->dir_.path().c_str(), 0755);
  peer->logPath_ = peer->dir_.File(logName);
  peer->outPath_ = peer->dir_.File(name + ".out");
  std::string lastError = name + " did not start";
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    peer->port_ = FreePort();
    peer->passive_ = FreePortRange(kPassivePorts);
    // A failed range search uses up an attempt but does not end the loop.
    if (peer->passive_.first == 0) {
      lastError = "no free passive port range";
      continue;
    }
    // The configuration names the chosen ports, so it is rebuilt on every attempt.
    const std::string config = makeConfig(*peer);
    const std::string configPath = peer->dir_.File(name + ".conf");
    // An empty configuration writes no file; configPath is still handed to makeArgv, which may
    // ignore it.
    if (!config.empty() && !WriteFile(configPath, config)) {
      lastError = "cannot write " + configPath;
      // A write failure ends the attempts, since other ports would not help.
      break;
    }
    if (peer->process_.Start(makeArgv(*peer, configPath), peer->port_, peer->outPath_,
                             loopback)) {
      return peer;
    }
    lastError = peer->process_.error();
  }
  // error is optional, and only the last attempt's reason is reported.
  if (error) *error = lastError;
  return nullptr;
}

// Runs before any member is destroyed, so the server stops before its TempDir is removed.
FtpPeer::~FtpPeer() { process_.Stop(); }

std::string FtpPeer::Url(const std::string& path, const std::string& login) const {
  const std::string host = loopback_ == Loopback::kIPv6 ? "[::1]:" : "127.0.0.1:";
  return "ftp://" + login + host + std::to_string(port_) + path;
}

std::string FtpPeer::Log() const {
  // For pyftpdlib, "pyftpdlib.out" is both the log and name + ".out", so the file is read once
  // rather than twice.
  return logPath_ == outPath_ ? ReadFile(logPath_) : ReadFile(logPath_) + ReadFile(outPath_);
}

namespace {

// Shared by both vsftpd starters. The lambdas capture root, askPassword, six and maxPerIp by
// reference, which holds because Start calls them before returning.
std::unique_ptr<FtpPeer> StartVsftpdOn(const std::string& root, bool askPassword,
                                       Loopback loopback, std::string* error, int maxPerIp = 0) {
  // The chroot of the anonymous session: owned by root, not writable by the
  // ftp user, reachable by it.
  ::chmod(root.c_str(), 0755);
  const bool six = loopback == Loopback::kIPv6;
  return FtpPeerStarter::Start(
      "vsftpd", "vsftpd.log",
      [&](FtpPeer& peer) {
        // The secure_chroot_dir vsftpd is given: an empty folder inside the peer's TempDir.
        const std::string empty = peer.dir().File("empty");
        std::filesystem::create_directories(empty);
        ::chmod(empty.c_str(), 0755);
        // pasv_address is written only for IPv4, and max_per_ip is left out when maxPerIp is 0.
        std::ostringstream conf;
        // IPv6 needs the other listener: listen=YES serves IPv4 alone.
        conf << (six ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n"
                     : "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n")
             << "listen_port=" << peer.port() << "\n"
             << "background=NO\n"
             << "anonymous_enable=YES\n"
             << "no_anon_password=" << (askPassword ? "NO" : "YES") << "\n"
             << "anon_root=" << root << "\n"
             << "local_enable=NO\n"
             << "write_enable=NO\n"
             << "pasv_enable=YES\n"
             << (six ? "" : "pasv_address=127.0.0.1\n")
             << "pasv_min_port=" << peer.passivePorts().first << "\n"
             << "pasv_max_port=" << peer.passivePorts().last << "\n"
             << (maxPerIp > 0 ? "max_per_ip=" + std::to_string(maxPerIp) + "\n" : "")
             << "secure_chroot_dir=" << empty << "\n"
             << "seccomp_sandbox=NO\n"
             // The protocol log: every command and reply, for the tests to read.
             << "xferlog_enable=YES\n"
             << "xferlog_std_format=NO\n"
             << "log_ftp_protocol=YES\n"
             << "vsftpd_log_file=" << peer.dir().File("vsftpd.log") << "\n";
        return conf.str();
      },
      [](FtpPeer&, const std::string& configPath) {
        // vsftpd takes the configuration file's path as its only argument.
        return std::vector<std::string>{"vsftpd", configPath};
      },
      error, loopback);
}

// The handler of StartPyftpdlib with options: argv is host, port, user,
// password, root, passive range "LO-HI", refused commands (comma-separated).
const char kPyftpdlibScript[] = R"(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer

host, port, user, password, root, ports, refused = sys.argv[1:8]
config_logging(level=logging.DEBUG)
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")

class Handler(FTPHandler):
    pass

def refuse(self, line):
    self.respond("502 Command not implemented here.")

for command in filter(None, refused.split(",")):
    setattr(Handler, "ftp_" + command, refuse)
Handler.authorizer = authorizer
low, high = ports.split("-")
Handler.passive_ports = range(int(low), int(high) + 1)
FTPServer((host, int(port)), Handler).serve_forever()
)";

}  // namespace

std::unique_ptr<FtpPeer> StartVsftpd(const std::string& root, bool askPassword,
                                     std::string* error, int maxPerIp) {
  return StartVsftpdOn(root, askPassword, Loopback::kIPv4, error, maxPerIp);
}

// The IPv6 variant always answers USER anonymous without a password and has no session limit.
std::unique_ptr<FtpPeer> StartVsftpdOnIpv6(const std::string& root, std::string* error) {
  return StartVsftpdOn(root, false, Loopback::kIPv6, error);
}

// The module's own command line carries every setting, so the empty configuration writes no file
// and the path is ignored.
std::unique_ptr<FtpPeer> StartPyftpdlib(const std::string& root, const std::string& user,
                                        const std::string& password, std::string* error) {
  return FtpPeerStarter::Start(
      "pyftpdlib", "pyftpdlib.out",
      [](FtpPeer&) { return std::string(); },
      [&](FtpPeer& peer, const std::string&) {
        // Debian's python: the module is installed for it, not for others in PATH.
        return std::vector<std::string>{
            "/usr/bin/python3", "-m", "pyftpdlib", "-D", "-i", "127.0.0.1",
            "-p", std::to_string(peer.port()), "-u", user, "-P", password, "-d", root,
            "-r", std::to_string(peer.passivePorts().first) + "-" +
                      std::to_string(peer.passivePorts().last)};
      },
      error);
}

std::unique_ptr<FtpPeer> StartPyftpdlib(const std::string& root, const std::string& user,
                                        const std::string& password,
                                        const PyftpdlibOptions& options, std::string* error) {
  // Joins the refused commands with commas: {"PASV", "EPSV"} gives "PASV,EPSV", and an empty list
  // gives "", which the script's filter skips.
  std::string refused;
  for (const std::string& command : options.refused)
    refused += (refused.empty() ? "" : ",") + command;
  // The script text is the "configuration": it is written to pyftpdlib.conf and run by that path,
  // with arguments in the order the script unpacks sys.argv[1:8].
  return FtpPeerStarter::Start(
      "pyftpdlib", "pyftpdlib.out",
      [](FtpPeer&) { return std::string(kPyftpdlibScript); },
      [&](FtpPeer& peer, const std::string& scriptPath) {
        // There is no -D flag here because the script sets DEBUG logging itself.
        return std::vector<std::string>{
            "/usr/bin/python3", scriptPath,
            options.loopback == Loopback::kIPv6 ? "::1" : "127.0.0.1",
            std::to_string(peer.port()), user, password, root,
            std::to_string(peer.passivePorts().first) + "-" +
                std::to_string(peer.passivePorts().last),
            refused};
      },
      error, options.loopback);
}

std::unique_ptr<FtpPeer> StartFtpProxy(std::uint16_t ftpPort, std::string* error) {
  return FtpPeerStarter::Start(
      "ftp-proxy", "ftp-proxy.log",
      [&](FtpPeer& peer) {
        std::ostringstream conf;
        // Both passive settings share the peer's one range, and the log and pid files go into the
        // peer's TempDir.
        conf << "[-Global-]\n"
             << "ServerType              standalone\n"
             << "Listen                  127.0.0.1\n"
             << "Port                    " << peer.port() << "\n"
             << "DestinationAddress      127.0.0.1\n"
             << "DestinationPort         " << ftpPort << "\n"
             << "AllowMagicUser          yes\n"
             << "DestinationTransferMode passive\n"
             << "PassiveMinDataPort      " << peer.passivePorts().first << "\n"
             << "PassiveMaxDataPort      " << peer.passivePorts().last << "\n"
             << "LogDestination          " << peer.dir().File("ftp-proxy.log") << "\n"
             << "PidFile                 " << peer.dir().File("ftp-proxy.pid") << "\n"
             << "ForkLimit               1000\n";
        return conf.str();
      },
      [](FtpPeer&, const std::string& configPath) {
        // The configuration file's path follows -f.
        return std::vector<std::string>{"ftp-proxy", "-d", "-n", "-f", configPath};
      },
      error);
}

}  // namespace testsupport
