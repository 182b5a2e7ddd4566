/*
 * Starts nginx and tinyproxy as child processes for tests, each configured inside its own
 * temporary folder. Each Start builds configuration text, writes it, and asks PeerProcess to start
 * the program on a chosen port. On failure it picks a new port and rewrites the file, for up to
 * kStartAttempts tries; a failed write stops at once. The nginx access log uses a tab-separated
 * format whose field order LogEntries relies on when it parses lines back into NginxLogEntry
 * values.
 */
#include "support/http_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace testsupport {
namespace {

// A port taken by someone else between FreePort and the start is retried.
constexpr int kStartAttempts = 3;

// Splits at every tab and keeps empty fields: "a\t\tb" gives "a", "", "b", and a line without tabs
// is one field.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

std::unique_ptr<NginxPeer> NginxPeer::Start(const std::string& serverText, std::string* error) {
  NginxOptions options;
  options.serverText = serverText;
  return Start(options, error);
}

std::unique_ptr<NginxPeer> NginxPeer::Start(const NginxOptions& options, std::string* error) {
  std::unique_ptr<NginxPeer> peer(new NginxPeer());
  // A certificate alone switches TLS on; the key is only written into the configuration.
  peer->tls_ = !options.certificate.empty();
  const std::string ssl = peer->tls_ ? " ssl" : "";
  const std::string& prefix = peer->dir_.path();
  // The workers (user nobody unless we are root and say otherwise) must
  // reach the root through the mkdtemp folder.
  ::chmod(prefix.c_str(), 0755);
  peer->root_ = prefix + "/root";
  peer->accessLog_ = prefix + "/logs/access.log";
  peer->errorLog_ = prefix + "/logs/error.log";
  // Made once before the loop, since these folders do not depend on the port.
  for (const char* sub : {"/root", "/logs", "/temp"}) {
    std::filesystem::create_directories(prefix + sub);
    ::chmod((prefix + sub).c_str(), 0755);
  }

  std::string lastError;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (options.ipv6Only) {
      peer->closedV4_ = std::make_unique<ClosedPort>();
      peer->port_ = peer->closedV4_->port();
    } else {
      peer->port_ = FreePort();
    }
    std::ostringstream conf;
    // Under root, this keeps the workers as root instead of another user.
    if (::geteuid() == 0) conf << "user root;\n";
    // The log_format field order is what LogEntries parses: nine fields, plus two more over TLS.
    conf << "worker_processes 1;\n"
         << "pid " << prefix << "/nginx.pid;\n"
         << "error_log " << peer->errorLog_ << " info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format orvo '$request\\t$status\\t$http_range\\t$http_cookie\\t"
            "$http_referer\\t$body_bytes_sent\\t$http_if_range\\t$connection\\t$connection_requests"
         << (peer->tls_ ? "\\t$ssl_session_reused\\t$ssl_server_name" : "") << "';\n"
         << "  access_log " << peer->accessLog_ << " orvo;\n"
         << "  client_body_temp_path " << prefix << "/temp/client_body;\n"
         << "  proxy_temp_path " << prefix << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << prefix << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << prefix << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << prefix << "/temp/scgi;\n"
         << "  server {\n";
    if (!options.ipv6Only) conf << "    listen 127.0.0.1:" << peer->port_ << ssl << ";\n";
    if (options.ipv6 || options.ipv6Only)
      conf << "    listen [::1]:" << peer->port_ << ssl << ";\n";
    if (peer->tls_) {
      conf << "    ssl_certificate " << options.certificate << ";\n"
           << "    ssl_certificate_key " << options.key << ";\n"
           << "    ssl_session_cache shared:orvo:1m;\n";
      if (!options.protocols.empty()) conf << "    ssl_protocols " << options.protocols << ";\n";
    }
    conf << "    server_name localhost;\n"
         << "    root " << peer->root_ << ";\n"
         << options.serverText << "\n"
         << "  }\n"
         << "}\n";
    const std::string confPath = prefix + "/nginx.conf";
    // A failed write has nothing to do with the port, so it is not retried.
    if (!WriteFile(confPath, conf.str())) {
      lastError = "cannot write " + confPath;
      break;
    }
    // -p makes prefix nginx's prefix folder, and "daemon off;" keeps nginx in the foreground as
    // the child process.
    if (peer->process_.Start({"nginx", "-p", prefix, "-c", confPath, "-g", "daemon off;"},
                             peer->port_, prefix + "/logs/stderr.log",
                             options.ipv6Only ? Loopback::kIPv6 : Loopback::kIPv4)) {
      return peer;
    }
    // Kept so that a final failure reports the last attempt's reason.
    lastError = peer->process_.error();
  }
  // When error is null, the reason is dropped.
  if (error) *error = lastError;
  return nullptr;
}

NginxPeer::~NginxPeer() { process_.Stop(); }

std::string NginxPeer::Url(const std::string& path) const {
  const std::string host = closedV4_ ? "[::1]:" : "127.0.0.1:";
  return (tls_ ? "https://" : "http://") + host + std::to_string(port_) + path;
}

bool NginxPeer::WriteRootFile(const std::string& relativePath, const std::string& content) const {
  const std::filesystem::path full = std::filesystem::path(root_) / relativePath;
  std::error_code ec;
  // Folder errors go to ec instead of throwing; only WriteFile's result is returned.
  std::filesystem::create_directories(full.parent_path(), ec);
  return WriteFile(full.string(), content);
}

std::string NginxPeer::AccessLog() const { return ReadFile(accessLog_); }

std::vector<NginxLogEntry> NginxPeer::LogEntries() const {
  std::vector<NginxLogEntry> entries;
  std::istringstream log(AccessLog());
  std::string line;
  while (std::getline(log, line)) {
    const std::vector<std::string> fields = SplitTabs(line);
    // Lines with fewer than the six fields every peer logs are skipped.
    if (fields.size() < 6) continue;
    NginxLogEntry entry;
    entry.request = fields[0];
    // atoi and atoll give 0 for a field that is not a number, such as "-".
    entry.status = std::atoi(fields[1].c_str());
    entry.range = fields[2];
    entry.cookie = fields[3];
    entry.referer = fields[4];
    entry.bytesSent = std::atoll(fields[5].c_str());
    if (fields.size() >= 7) entry.ifRange = fields[6];
    // The connection fields are read only when both are present.
    if (fields.size() >= 9) {
      entry.connection = std::atoll(fields[7].c_str());
      entry.connectionRequests = std::atoi(fields[8].c_str());
    }
    // Only TLS peers log the two session fields.
    if (fields.size() >= 11) {
      entry.sessionReused = fields[9];
      entry.serverName = fields[10];
    }
    entries.push_back(entry);
  }
  return entries;
}

std::unique_ptr<TinyproxyPeer> TinyproxyPeer::Start(std::string* error) {
  std::unique_ptr<TinyproxyPeer> peer(new TinyproxyPeer());
  // The log path is fixed before the loop; only the port and the configuration change between
  // tries.
  peer->logPath_ = peer->dir_.File("tinyproxy.log");
  std::string lastError;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    peer->port_ = FreePort();
    const std::string confPath = peer->dir_.File("tinyproxy.conf");
    std::ostringstream conf;
    // Listens on loopback only, and Allow admits only clients from 127.0.0.1.
    conf << "Port " << peer->port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 60\n"
         << "Allow 127.0.0.1\n"
         << "LogLevel Info\n"
         << "MaxClients 50\n";
    if (!WriteFile(confPath, conf.str())) {
      lastError = "cannot write " + confPath;
      break;
    }
    // -d keeps tinyproxy in the foreground as the child process.
    if (peer->process_.Start({"tinyproxy", "-d", "-c", confPath}, peer->port_, peer->logPath_))
      return peer;
    lastError = peer->process_.error();
  }
  if (error) *error = lastError;
  return nullptr;
}

TinyproxyPeer::~TinyproxyPeer() { process_.Stop(); }

std::string TinyproxyPeer::Log() const { return ReadFile(logPath_); }

}  // namespace testsupport
