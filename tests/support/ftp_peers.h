// Real FTP peers on loopback: vsftpd (anonymous), pyftpdlib (user name and
// password) and ftp-proxy (the "USER user@host:port" kind) in front of
// either. Each listens on a free port of 127.0.0.1 with a passive port range
// of its own, keeps its configuration and logs in one TempDir, and is stopped
// when the object goes.
//
// What a client meets (see also the peers notes): vsftpd answers RETR and
// LIST with 150; pyftpdlib with 125, and refuses SIZE after TYPE A;
// ftp-proxy loses commands that arrive together in one packet, and its 227
// names its own address and port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

namespace testsupport {

// Consecutive ports, each free on 127.0.0.1 and ::1 at the time of the call,
// below the kernel's ephemeral range so that no client port lands in them.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};
PortRange FreePortRange(int count);

class FtpPeer {
 public:
  FtpPeer() = default;
  ~FtpPeer();
  FtpPeer(const FtpPeer&) = delete;
  FtpPeer& operator=(const FtpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  PortRange passivePorts() const { return passive_; }
  // "ftp://" + login ("user:pw@" or "") + "127.0.0.1:PORT" (or "[::1]:PORT")
  // + path.
  std::string Url(const std::string& path, const std::string& login = "") const;
  // The server's own log (vsftpd: the protocol log; pyftpdlib: its debug
  // output with every command and reply; ftp-proxy: its log file).
  std::string Log() const;
  const TempDir& dir() const { return dir_; }

 private:
  friend struct FtpPeerStarter;
  TempDir dir_;
  std::uint16_t port_ = 0;
  Loopback loopback_ = Loopback::kIPv4;
  PortRange passive_;
  std::string logPath_;  // the server's own log
  std::string outPath_;  // its standard output and error
  PeerProcess process_;
};

// vsftpd serving root anonymously, read-only. root is made 0755 (the
// anonymous session runs as the ftp user, chrooted there); its files must be
// readable by all. With askPassword the server answers USER with 331 and
// wants a PASS (any text); without, USER anonymous is answered 230 at once.
// With maxPerIp, it takes no more sessions than that from one address: the
// next one is greeted "421 There are too many connections from your
// internet address." and closed.
std::unique_ptr<FtpPeer> StartVsftpd(const std::string& root, bool askPassword = false,
                                     std::string* error = nullptr, int maxPerIp = 0);

// vsftpd as above (USER anonymous answered 230), listening on ::1 alone.
std::unique_ptr<FtpPeer> StartVsftpdOnIpv6(const std::string& root, std::string* error = nullptr);

// pyftpdlib serving root, read-only, to one user with a password.
std::unique_ptr<FtpPeer> StartPyftpdlib(const std::string& root, const std::string& user,
                                        const std::string& password,
                                        std::string* error = nullptr);

// pyftpdlib from a script of ours: on ::1 if asked, and with a handler that
// answers the refused commands "502 ... not implemented here.", standing in
// for servers without them (no PASV on IPv6-only or NAT set-ups, no EPSV on
// old ones). Its log shows every command and reply ("<- EPSV", "-> 229 ...").
struct PyftpdlibOptions {
  Loopback loopback = Loopback::kIPv4;
  std::vector<std::string> refused;  // command words, e.g. "PASV"
};
std::unique_ptr<FtpPeer> StartPyftpdlib(const std::string& root, const std::string& user,
                                        const std::string& password,
                                        const PyftpdlibOptions& options,
                                        std::string* error = nullptr);

// ftp-proxy in front of 127.0.0.1:ftpPort (its default destination; a login
// "user@host:port" picks any other), passive towards both sides.
std::unique_ptr<FtpPeer> StartFtpProxy(std::uint16_t ftpPort, std::string* error = nullptr);

}  // namespace testsupport
