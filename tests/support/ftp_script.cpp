/*
 * Serves a scripted FTP exchange over two loopback listeners. Control connections run RunControl,
 * which sends a looked-up reply, reads one CR LF line, records it in commands_ and looks up the
 * next reply. Data connections run RunData, which sends their fixed bytes and counts themselves
 * finished. A <data> marker in a control reply ties the two together: the control thread sends the
 * first part, waits on dataClosed_ under mutex_ until one more data connection has closed, then
 * sends the rest. The data listener is made first so that Expand can put its port into 227 and 229
 * replies.
 */
#include "support/ftp_script.h"

#include <chrono>

namespace testsupport {
namespace {

// Fallback replies by command word, used only after every key in options_.replies misses; built
// once on first use.
const std::map<std::string, std::string>& DefaultReplies() {
  static const std::map<std::string, std::string> replies = {
      {"greeting", "220 scripted server ready\r\n"},
      {"USER", "331 password please\r\n"},
      {"PASS", "230 logged in\r\n"},
      {"TYPE", "200 type set\r\n"},
      {"SIZE", "550 no size here\r\n"},
      {"REST", "350 restarting\r\n"},
      {"EPSV", "229 Entering Extended Passive Mode (|||%E|)\r\n"},
      {"PASV", "227 Entering Passive Mode (127,0,0,1,%P)\r\n"},
      {"RETR", "150 opening data connection\r\n<data>226 transfer complete\r\n"},
      {"LIST", "150 here comes the listing\r\n<data>226 listing sent\r\n"},
      {"QUIT", "221 bye\r\n"},
  };
  return replies;
}

// Everything before the first space, or the whole line when it has none ("RETR /f" gives "RETR").
std::string WordOf(const std::string& line) { return line.substr(0, line.find(' ')); }

}  // namespace

ScriptedFtpServer::ScriptedFtpServer(Options options) : options_(std::move(options)) {
  // Made before control, since control threads call Expand, which reads data_->port(); its
  // connection count is the number of entries in options_.data.
  data_ = std::make_unique<ScriptedServer>(
      [this](ScriptedConn& conn, int index) { RunData(conn, index); },
      static_cast<int>(options_.data.size()));
  control_ = std::make_unique<ScriptedServer>(
      [this](ScriptedConn& conn, int index) { RunControl(conn, index); },
      options_.controlConnections);
}

// Control is torn down before data, since control threads read data_ in Expand.
ScriptedFtpServer::~ScriptedFtpServer() {
  control_.reset();
  data_.reset();
}

std::string ScriptedFtpServer::Url(const std::string& path, const std::string& login) const {
  return "ftp://" + login + "127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> ScriptedFtpServer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

// Tries keys from most to least specific: on connection 0, the second "RETR /f" tries "0:RETR
// /f#2", "0:RETR /f", "RETR /f", "0:RETR" and "RETR", then the default for "RETR", else 502.
std::string ScriptedFtpServer::Lookup(int index, const std::string& line, int times) const {
  const std::string prefix = std::to_string(index) + ":";
  const std::string word = WordOf(line);
  for (const std::string& key :
       {prefix + line + "#" + std::to_string(times), prefix + line, line, prefix + word, word}) {
    auto it = options_.replies.find(key);
    if (it != options_.replies.end()) return it->second;
  }
  auto it = DefaultReplies().find(word);
  return it != DefaultReplies().end() ? it->second : "502 not implemented\r\n";
}

std::string ScriptedFtpServer::Expand(const std::string& reply) const {
  // High byte, comma, low byte: port 50000 gives "195,80", because 195*256+80 = 50000.
  const std::string port =
      std::to_string(data_->port() / 256) + "," + std::to_string(data_->port() % 256);
  std::string out = reply;
  // The search resumes at the replaced text, which holds only digits and a comma, so it cannot
  // match there again.
  for (std::size_t at = out.find("%P"); at != std::string::npos; at = out.find("%P", at))
    out.replace(at, 2, port);
  const std::string number = std::to_string(data_->port());
  for (std::size_t at = out.find("%E"); at != std::string::npos; at = out.find("%E", at))
    out.replace(at, 2, number);
  return out;
}

bool ScriptedFtpServer::WaitForData(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Gives false after kWaitMs if the count is not reached; RunControl ignores the result, so a
  // missing data connection only delays the rest of the reply.
  return dataClosed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                              [&] { return dataFinished_ >= count; });
}

void ScriptedFtpServer::RunData(ScriptedConn& conn, int index) {
  // index is the order of acceptance and picks that connection's entry of options_.data.
  conn.Send(options_.data[static_cast<std::size_t>(index)]);
  // Closed before it is counted, so a waiting control thread resumes only after the client can see
  // the end of the data.
  conn.Close();
  std::lock_guard<std::mutex> lock(mutex_);
  ++dataFinished_;
  dataClosed_.notify_all();
}

void ScriptedFtpServer::RunControl(ScriptedConn& conn, int index) {
  // The greeting goes through the same lookup as commands, with times 1, so a test can override it
  // per connection.
  std::string reply = Expand(Lookup(index, "greeting", 1));
  std::map<std::string, int> seen;  // how often each line came on this connection
  const std::string closing = "<close>";
  for (;;) {
    // A reply that is exactly "<close>" ends the connection and sends nothing.
    if (reply == closing) return;
    // A longer reply ending in "<close>" is sent without the marker, then the connection ends
    // without reading another line.
    const bool closeAfter = reply.size() > closing.size() &&
                            reply.compare(reply.size() - closing.size(), closing.size(), closing) == 0;
    if (closeAfter) reply.resize(reply.size() - closing.size());
    const std::size_t split = reply.find("<data>");
    if (split == std::string::npos) {
      if (!conn.Send(reply)) return;
    } else {
      if (!conn.Send(reply.substr(0, split))) return;
      // dataWaits_ counts <data> markers across all control connections, so each marker waits for
      // one more finished data connection than the last: the second RETR waits for dataFinished_
      // >= 2.
      WaitForData(++dataWaits_);
      // 6 is the length of "<data>".
      if (!conn.Send(reply.substr(split + 6))) return;
    }
    if (closeAfter) return;

    std::string line = conn.ReadUntil("\r\n");
    // A line not ended by CR LF ends the connection without being recorded.
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) return;
    line.resize(line.size() - 2);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
    }
    // times counts this exact line on this connection, so a repeated command can get a different
    // reply through a "#K" key.
    reply = Expand(Lookup(index, line, ++seen[line]));
    // QUIT is answered whatever its reply text says, and then the connection ends; <data> and
    // <close> markers are not honoured here.
    if (WordOf(line) == "QUIT") {
      conn.Send(reply);
      return;
    }
  }
}

}  // namespace testsupport
