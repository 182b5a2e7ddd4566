// A scripted HTTP server that answers by what each request asks: the test
// gives one handler, and every connection (any number, one after another,
// until the server is stopped) has its request head read and recorded, then
// the handler answers it however it likes: a real-looking reply, a reply cut
// short, or nothing. For servers that decide by method, path, query or
// header, such as an object store with signed addresses or a server that
// drops connections.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace testsupport {

struct HttpRequest {
  std::string head;    // the request as received, up to and including its empty line
  std::string method;  // "GET"
  std::string target;  // "/path?query" as sent
  std::string path;    // target up to '?'
  std::string query;   // after '?', "" when none
  // The value of the first field of that name (any case), spaces trimmed;
  // "" when there is none (Has tells the two apart).
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const;
};

class RoutedHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest& request, ScriptedConn& conn)>;
  explicit RoutedHttpServer(Handler handler);
  ~RoutedHttpServer();
  RoutedHttpServer(const RoutedHttpServer&) = delete;
  RoutedHttpServer& operator=(const RoutedHttpServer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" followed by path.
  std::string Url(const std::string& path) const;
  // The requests so far, in order.
  std::vector<HttpRequest> Requests() const;
  // Connections accepted so far (a connection that sent no request counts).
  int accepted() const { return server_.accepted(); }
  // Serves no further connection; the one being answered is finished first.
  void Stop() { server_.Stop(); }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  ScriptedServer server_;  // last: its thread uses the members above
};

// A reply head: the status line, the fields (each "Name: value") and the
// empty line, lines ended with CR LF.
std::string ReplyHead(const std::string& statusLine, const std::vector<std::string>& fields);

}  // namespace testsupport
