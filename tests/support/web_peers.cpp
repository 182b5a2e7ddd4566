/*
 * Starts real HTTP servers and a squid proxy as child processes for tests, each from its own
 * temporary folder, and turns their logs into one WebLogEntry per request. Each Start picks a free
 * port, writes the configuration and launches the process, with a new port on each of up to three
 * attempts. LogEntries reads whichever log the server writes promptly, and WaitUntil polls for
 * lines that appear only after an answer.
 */
#include "support/web_peers.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace testsupport {
namespace {

// A port taken by someone else between FreePort and the start is retried.
constexpr int kStartAttempts = 3;

// Keeps empty fields and always returns at least one: Split("a\t\tb", '\t') gives "a", "", "b",
// and an empty line gives one empty field.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = line.find(separator, start);
    fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return fields;
    start = at + 1;
  }
}

// Compares only the first prefix.size() bytes with ASCII case folded, so "range: bytes=0-" matches
// "Range:".
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Folders the servers' unprivileged workers must reach.
void MakeReachable(const std::string& path) { ::chmod(path.c_str(), 0755); }

// lighttpd's traced heads ("... fd:9 rqst: GET /f HTTP/1.1", "... fd:9 resp:
// HTTP/1.1 206 Partial Content", each head ending with an empty line) as
// one entry per request, in the order the requests came.
std::vector<WebLogEntry> ParseTracedHeads(const std::string& log) {
  // Each connection, keyed by its fd text, goes from idle to request head, to awaiting the answer,
  // to answer head, and back to idle at the answer's closing empty line.
  enum class State { kIdle, kRequest, kAwaitingResponse, kResponse };
  struct Connection {
    State state = State::kIdle;
    std::size_t entry = 0;
  };
  std::vector<WebLogEntry> entries;
  std::map<std::string, Connection> connections;  // by fd
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t fdAt = line.find(" fd:");
    if (fdAt == std::string::npos) continue;
    const std::size_t fdEnd = line.find(' ', fdAt + 1);
    if (fdEnd == std::string::npos) continue;
    // For "... fd:9 rqst: GET /f HTTP/1.1", fd is "9", kind is "rqst: " and text is "GET /f
    // HTTP/1.1". The closing line "... fd:9 rqst:" has only five characters after the space, so
    // kind is "rqst:" and text is empty.
    const std::string fd = line.substr(fdAt + 4, fdEnd - fdAt - 4);
    const std::string kind = line.substr(fdEnd + 1, 6);
    const std::string text = line.size() > fdEnd + 7 ? line.substr(fdEnd + 7) : "";
    Connection& c = connections[fd];
    if (kind == "rqst: " || kind == "rqst:") {
      // A request line outside a request head opens a new entry with status 0 and range "-". A
      // request never answered keeps status 0, and an fd reused later simply starts a new entry.
      if (c.state != State::kRequest) {
        entries.push_back({text, 0, "-"});
        c.entry = entries.size() - 1;
        c.state = State::kRequest;
      } else if (text.empty()) {
        c.state = State::kAwaitingResponse;
      } else if (StartsWithNoCase(text, "Range:")) {
        // Skips the spaces after the six characters of "Range:", so "Range: bytes=300-" stores
        // "bytes=300-".
        entries[c.entry].range = text.substr(text.find_first_not_of(' ', 6));
      }
    } else if (kind == "resp: " || kind == "resp:") {
      if (c.state == State::kAwaitingResponse) {
        const std::vector<std::string> words = Split(text, ' ');
        // The status is the second word of the status line: "HTTP/1.1 206 Partial Content" gives
        // 206. Answer lines in any other state are ignored, apart from the closing empty one.
        if (words.size() >= 2) entries[c.entry].status = std::atoi(words[1].c_str());
        c.state = State::kResponse;
      } else if (c.state == State::kResponse && text.empty()) {
        c.state = State::kIdle;
      }
    }
  }
  return entries;
}

// webfs's -d trace, a line per step and connection ("004: GET "/f" HTTP/1.1",
// "004: 1 ranges: 300-1000 ok" for "bytes=300-", "004: 206, connection=...")
// as one entry per request.
std::vector<WebLogEntry> ParseWebfsTrace(const std::string& trace) {
  std::vector<WebLogEntry> entries;
  std::map<std::string, std::size_t> current;  // by connection
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string connection = line.substr(0, colon);
    const std::string text = line.substr(colon + 2);
    const std::vector<std::string> words = Split(text, ' ');
    // A request line is exactly three words with a quoted path: "GET "/f" HTTP/1.1" becomes "GET
    // /f HTTP/1.1". A path with a space splits into more words and is not taken as a request.
    if (words.size() == 3 && words[1].size() >= 2 && words[1].front() == '"' &&
        words[2].rfind("HTTP/", 0) == 0) {
      entries.push_back({words[0] + " " + words[1].substr(1, words[1].size() - 2) + " " + words[2],
                         0, "-"});
      current[connection] = entries.size() - 1;
      continue;
    }
    const auto at = current.find(connection);
    // Lines of a connection with no request seen yet are dropped.
    if (at == current.end()) continue;
    if (words.size() == 4 && words[1] == "ranges:") {
      // Only the start of the range is kept: "1 ranges: 300-1000 ok" gives "bytes=300-".
      entries[at->second].range = "bytes=" + words[2].substr(0, words[2].find('-')) + "-";
    } else if (words.size() >= 2 && text.size() > 4 && text[3] == ',' &&
               words[1].rfind("connection=", 0) == 0) {
      // In "206, connection=...", the comma at index 3 marks a three-digit status, and atoi stops
      // at the comma, giving 206.
      entries[at->second].status = std::atoi(text.c_str());
    }
  }
  return entries;
}

}  // namespace

std::unique_ptr<WebPeer> WebPeer::StartApache(const std::string& configText, std::string* error) {
  return Start(Kind::kApache, configText, error);
}

std::unique_ptr<WebPeer> WebPeer::StartLighttpd(const std::string& configText,
                                                std::string* error) {
  return Start(Kind::kLighttpd, configText, error);
}

std::unique_ptr<WebPeer> WebPeer::StartWebfs(std::string* error) {
  return Start(Kind::kWebfs, "", error);
}

std::unique_ptr<WebPeer> WebPeer::Start(Kind kind, const std::string& configText,
                                        std::string* error) {
  std::unique_ptr<WebPeer> peer(new WebPeer());
  peer->kind_ = kind;
  peer->name_ = kind == Kind::kApache ? "Apache" : kind == Kind::kLighttpd ? "lighttpd" : "webfs";
  const std::string& dir = peer->dir_.path();
  // The folder and its root and logs subfolders get mode 0755, so server workers running as
  // another user can reach them.
  MakeReachable(dir);
  peer->root_ = dir + "/root";
  peer->accessLog_ = dir + "/logs/access.log";
  peer->errorLog_ = dir + "/logs/error.log";
  for (const char* sub : {"/root", "/logs"}) {
    std::filesystem::create_directories(dir + sub);
    MakeReachable(dir + sub);
  }
  // Running as root matters only for Apache, which is then told to switch to nobody.
  const bool root = ::geteuid() == 0;

  std::string lastError;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Each attempt takes a new port, since a port FreePort reported may be taken before the server
    // binds it.
    peer->port_ = FreePort();
    const std::string port = std::to_string(peer->port_);
    std::ostringstream conf;
    std::vector<std::string> argv;
    std::string confPath;
    if (kind == Kind::kWebfs) {
      // -d traces each request and answer on standard error (its access log
      // writes a request again when the connection closes); -j: no listings.
      argv = {"webfsd", "-F", "-d", "-4", "-j", "-i", "127.0.0.1", "-p", port, "-r", peer->root_};
      // webfs has no configuration file, so it is launched directly, and a failed launch moves on
      // to the next attempt.
      if (peer->process_.Start(argv, peer->port_, dir + "/logs/stderr.log")) return peer;
      lastError = peer->process_.error();
      continue;
    }
    if (kind == Kind::kApache) {
      confPath = dir + "/httpd.conf";
      const std::string modules = "/usr/lib/apache2/modules/";
      // The access log line holds the request line, final status and Range header separated by
      // tabs, which are the three fields LogEntries splits for Apache.
      conf << "ServerRoot " << dir << "\n"
           << "LoadModule mpm_prefork_module " << modules << "mod_mpm_prefork.so\n"
           << "LoadModule authz_core_module " << modules << "mod_authz_core.so\n"
           << "Listen 127.0.0.1:" << port << "\n"
           << "ServerName 127.0.0.1\n"
           << "PidFile " << dir << "/httpd.pid\n"
           << "DefaultRuntimeDir " << dir << "\n"
           << "ErrorLog " << peer->errorLog_ << "\n"
           << "LogFormat \"%r\\t%>s\\t%{Range}i\" orvo\n"
           << "CustomLog " << peer->accessLog_ << " orvo\n"
           << "DocumentRoot " << peer->root_ << "\n"
           << "<Directory " << peer->root_ << ">\n  Require all granted\n</Directory>\n";
      // Apache will not serve as root: its one process drops to nobody.
      if (root) conf << "User nobody\nGroup nogroup\n";
      argv = {"apache2", "-X", "-d", dir, "-f", confPath};
    } else {
      confPath = dir + "/lighttpd.conf";
      // An access log is configured too, but this peer's entries are read from the header traces
      // in its error log.
      conf << "server.port = " << port << "\n"
           << "server.bind = \"127.0.0.1\"\n"
           << "server.document-root = \"" << peer->root_ << "\"\n"
           << "server.errorlog = \"" << peer->errorLog_ << "\"\n"
           << "server.pid-file = \"" << dir << "/lighttpd.pid\"\n"
           << "server.modules = ( \"mod_accesslog\" )\n"
           << "accesslog.filename = \"" << peer->accessLog_ << "\"\n"
           << "accesslog.format = \"%r\\t%>s\\t%{Range}i\"\n"
           // The error log is written at once: the heads traced there tell
           // what each request asked for and how it was answered.
           << "debug.log-request-header = \"enable\"\n"
           << "debug.log-response-header = \"enable\"\n";
      argv = {"lighttpd", "-D", "-f", confPath};
    }
    conf << configText << "\n";
    if (!WriteFile(confPath, conf.str())) {
      lastError = "cannot write " + confPath;
      // A configuration that cannot be written would fail on a later port as well, so the loop
      // stops.
      break;
    }
    if (peer->process_.Start(argv, peer->port_, dir + "/logs/stderr.log")) return peer;
    lastError = peer->process_.error();
  }
  // Only the last attempt's error is reported, and only when error is not null.
  if (error) *error = lastError;
  return nullptr;
}

// Stops the server in the destructor body, so this happens before the TempDir member holding its
// files is destroyed.
WebPeer::~WebPeer() { process_.Stop(); }

std::string WebPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool WebPeer::WriteRootFile(const std::string& relativePath, const std::string& content) const {
  const std::filesystem::path full = std::filesystem::path(root_) / relativePath;
  std::error_code ec;
  std::filesystem::create_directories(full.parent_path(), ec);
  // Opens every folder between the file and root_ to 0755, deepest first: for "a/b/f" that is
  // root/a/b, then root/a. Start already opened root itself. Errors from create_directories are
  // ignored and show up as a failed WriteFile.
  for (std::filesystem::path p = full.parent_path(); p.string().size() > root_.size();
       p = p.parent_path())
    MakeReachable(p.string());
  if (!WriteFile(full.string(), content)) return false;
  ::chmod(full.string().c_str(), 0644);
  return true;
}

std::vector<WebLogEntry> WebPeer::LogEntries() const {
  // lighttpd and webfs are read from their traces, and Apache from its tab-separated access log,
  // where lines with fewer than three fields are skipped.
  if (kind_ == Kind::kLighttpd) return ParseTracedHeads(ReadFile(errorLog_));
  if (kind_ == Kind::kWebfs) return ParseWebfsTrace(ReadFile(dir_.path() + "/logs/stderr.log"));
  std::vector<WebLogEntry> entries;
  std::istringstream log(ReadFile(accessLog_));
  std::string line;
  while (std::getline(log, line)) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() < 3) continue;
    entries.push_back({fields[0], std::atoi(fields[1].c_str()), fields[2]});
  }
  return entries;
}

std::string WebPeer::Log() const {
  return name_ + " error log:\n" + ReadFile(errorLog_) + "\nstandard error:\n" +
         ReadFile(dir_.path() + "/logs/stderr.log");
}

std::unique_ptr<SquidPeer> SquidPeer::Start(std::string* error) {
  std::unique_ptr<SquidPeer> peer(new SquidPeer());
  const std::string& dir = peer->dir_.path();
  // squid drops to its own user (proxy) before it opens its logs.
  ::chmod(dir.c_str(), 0777);
  peer->accessLog_ = dir + "/access.log";
  std::string lastError;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    peer->port_ = FreePort();
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << peer->port_ << "\n"
         << "visible_hostname orvo-test\n"
         << "pid_filename " << dir << "/squid.pid\n"
         << "logformat orvo %rm %ru %>Hs %{Range}>h\n"
         << "access_log stdio:" << peer->accessLog_ << " orvo\n"
         << "cache_log " << dir << "/cache.log\n"
         << "cache_store_log none\n"
         << "cache deny all\n"
         << "cache_mem 8 MB\n"
         // A pinger helper would outlive squid; a long shutdown grace would
         // make every test suite wait.
         << "pinger_enable off\n"
         << "shutdown_lifetime 0 seconds\n"
         << "coredump_dir " << dir << "\n"
         << "http_access allow localhost\n"
         << "http_access deny all\n";
    const std::string confPath = dir + "/squid.conf";
    if (!WriteFile(confPath, conf.str())) {
      lastError = "cannot write " + confPath;
      break;
    }
    if (peer->process_.Start({"squid", "-N", "-f", confPath}, peer->port_, dir + "/stderr.log"))
      return peer;
    // squid reports start-up trouble in cache.log, so that log's contents are added after the
    // process error.
    lastError = peer->process_.error() + ReadFile(dir + "/cache.log");
  }
  if (error) *error = lastError;
  return nullptr;
}

SquidPeer::~SquidPeer() { process_.Stop(); }

std::vector<WebLogEntry> SquidPeer::LogEntries() const {
  std::vector<WebLogEntry> entries;
  std::istringstream log(ReadFile(accessLog_));
  std::string line;
  while (std::getline(log, line)) {
    // The log format gives method, URL, status and Range separated by spaces, so request holds the
    // method and URL only, with no HTTP version.
    const std::vector<std::string> fields = Split(line, ' ');
    if (fields.size() < 4) continue;
    entries.push_back({fields[0] + " " + fields[1], std::atoi(fields[2].c_str()), fields[3]});
  }
  return entries;
}

std::string SquidPeer::Log() const {
  return "squid access log:\n" + ReadFile(accessLog_) + "\ncache log:\n" +
         ReadFile(dir_.path() + "/cache.log");
}

bool WaitUntil(const std::function<bool()>& condition, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The condition is checked before each wait, so one that already holds returns at once, and with
  // waitMs 0 it is tried exactly once. poll with no descriptors serves as a 5 ms sleep between
  // tries.
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 5);
  }
}

}  // namespace testsupport
