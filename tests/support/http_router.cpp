/*
 * Runs a loopback HTTP server in which each connection reads one request head, parses the method,
 * target, path and query from its request line, records it under mutex_, and passes it to the
 * test's handler with the connection. Header lookups scan the recorded head on demand instead of
 * storing parsed fields. ReplyHead builds reply heads for handlers.
 */
#include "support/http_router.h"

#include <cctype>

namespace testsupport {
namespace {

// More connections than any test makes: Stop() ends the server before.
constexpr int kMaxConnections = 100000;

// The cast through unsigned char keeps negative char values away from tolower.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// method and target come from the first and last space of the request line; with fewer than two
// spaces both stay empty, and so do path and query.
HttpRequest ParseRequest(const std::string& head) {
  HttpRequest request;
  request.head = head;
  const std::size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const std::size_t space1 = line.find(' ');
  const std::size_t space2 = line.rfind(' ');
  if (space1 != std::string::npos && space2 != std::string::npos && space2 > space1) {
    request.method = line.substr(0, space1);
    request.target = line.substr(space1 + 1, space2 - space1 - 1);
  }
  const std::size_t question = request.target.find('?');
  // Without '?', substr(0, npos) takes the whole target: "/a?b=1" gives path "/a" and query "b=1",
  // while "/a" gives path "/a" and query "".
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  return request;
}

// The field line of that name, its value trimmed; false when there is none.
bool FindField(const std::string& head, const std::string& name, std::string* value) {
  // The name plus colon is compared without case, so "Range" finds "range: bytes=0-".
  const std::string wanted = Lower(name) + ":";
  std::size_t start = head.find("\r\n");
  // Starts after the request line and steps from one CR LF to the next; the first matching field
  // wins, and the empty final line matches nothing.
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    if (Lower(line.substr(0, wanted.size())) == wanted) {
      std::string v = line.substr(wanted.size());
      // Trims spaces and tabs at both ends; an all-blank value becomes "", because npos + 1 wraps
      // to 0.
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t") + 1);
      *value = v;
      return true;
    }
    start = end;
  }
  return false;
}

}  // namespace

// Gives "" both for a missing field and for an empty value.
std::string HttpRequest::Header(const std::string& name) const {
  std::string value;
  FindField(head, name, &value);
  return value;
}

bool HttpRequest::Has(const std::string& name) const {
  std::string value;
  return FindField(head, name, &value);
}

RoutedHttpServer::RoutedHttpServer(Handler handler)
    : handler_(std::move(handler)),
      server_(
          [this](ScriptedConn& conn, int) {
            // An empty result means the client sent nothing before closing.
            const std::string head = conn.ReadUntil("\r\n\r\n");
            if (head.empty()) return;  // a connection that asked nothing
            const HttpRequest request = ParseRequest(head);
            {
              std::lock_guard<std::mutex> lock(mutex_);
              // Recorded before the handler runs, so Requests shows it even when the handler never
              // replies.
              requests_.push_back(request);
            }
            handler_(request, conn);
          },
          kMaxConnections) {}

// Stopped before the members are destroyed, since the server thread uses handler_, mutex_ and
// requests_.
RoutedHttpServer::~RoutedHttpServer() { server_.Stop(); }

std::string RoutedHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<HttpRequest> RoutedHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string ReplyHead(const std::string& statusLine, const std::vector<std::string>& fields) {
  // For example, "HTTP/1.1 200 OK" with {"Content-Length: 0"} gives "HTTP/1.1 200
  // OK\r\nContent-Length: 0\r\n\r\n".
  std::string head = statusLine + "\r\n";
  for (const std::string& field : fields) head += field + "\r\n";
  return head + "\r\n";
}

}  // namespace testsupport
