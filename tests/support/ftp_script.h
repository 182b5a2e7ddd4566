// A scripted FTP server for protocol tests: a control listener that answers
// each command line from a table, and a data listener whose port the 227
// reply announces. Tests override single replies to play a server that
// refuses SIZE, answers 125, sends "150" and "226" in one packet, points the
// client at another address, closes early, and so on.
//
// Reply lookup for a command line, first match wins, where N is the index of
// the control connection (0 for the first) and K how often that very line
// has come on it (1 for the first time):
//   "N:<line>#K", "N:<line>", "<line>", "N:<word>", "<word>", then the
//   defaults below.
// The greeting is looked up the same way under the key "greeting".
// In a reply text:
//   %P      the data port as "p1,p2"
//   %E      the data port as a number (for EPSV's 229)
//   <data>  send what comes before, wait until the next data connection has
//           sent its bytes and closed, then send the rest ("150 ...<data>226 ...")
//   <close> (the whole reply) close the control connection without answering;
//           (at the end of a reply) send what comes before, then close
// Defaults: greeting "220", USER 331, PASS 230, TYPE 200, SIZE 550, REST 350,
// EPSV "229 ... (|||%E|)", PASV "227 ... (127,0,0,1,%P)", RETR and LIST
// "150...<data>226", QUIT 221 (then close), anything else 502.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace testsupport {

class ScriptedFtpServer {
 public:
  struct Options {
    std::map<std::string, std::string> replies;
    // What each data connection sends before it closes, in order of acceptance.
    std::vector<std::string> data;
    // Control connections to serve (a retried open makes several).
    int controlConnections = 1;
  };

  explicit ScriptedFtpServer(Options options);
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  std::uint16_t port() const { return control_->port(); }
  std::uint16_t dataPort() const { return data_->port(); }
  // "ftp://" + login ("user:pw@" or "") + "127.0.0.1:PORT" + path.
  std::string Url(const std::string& path, const std::string& login = "") const;

  // Every command line received so far, without CR LF, in order.
  std::vector<std::string> commands() const;
  int controlAccepted() const { return control_->accepted(); }
  // Waits until the control connections are served (the client has closed).
  void Join() { control_->Join(); }
  int dataAccepted() const { return data_->accepted(); }

 private:
  void RunControl(ScriptedConn& conn, int index);
  void RunData(ScriptedConn& conn, int index);
  std::string Lookup(int index, const std::string& line, int times) const;
  std::string Expand(const std::string& reply) const;
  bool WaitForData(int count);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable dataClosed_;
  int dataFinished_ = 0;
  int dataWaits_ = 0;
  std::vector<std::string> commands_;
  std::unique_ptr<ScriptedServer> data_;
  std::unique_ptr<ScriptedServer> control_;
};

}  // namespace testsupport
