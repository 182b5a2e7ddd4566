// The scripted HTTP server of http_peers.h, on every platform (the real
// peers beside it in http_peers.cpp are Linux programs).
#include "support/http_peers.h"

namespace testsupport {

ScriptedHttpServer::ScriptedHttpServer(std::vector<HttpStep> steps)
    : steps_(std::move(steps)),
      requests_(steps_.size()),
      server_(
          [this](ScriptedConn& conn, int index) {
            const HttpStep& step = steps_[static_cast<std::size_t>(index)];
            requests_[static_cast<std::size_t>(index)] = conn.ReadUntil("\r\n\r\n");
            if (step.bytewise)
              conn.SendBytewise(step.reply);
            else
              conn.Send(step.reply);
          },
          static_cast<int>(steps_.size())) {}

std::string ScriptedHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> ScriptedHttpServer::Requests() {
  server_.Join();
  return requests_;
}

}  // namespace testsupport
