#include "net/error_text.h"

#include <map>
#include <utility>

#include "net/ftp_errors.h"
#include "net/http_errors.h"
#include "net/proxy_errors.h"
#include "net/socket_errors.h"
#include "net/transfer_errors.h"

namespace {

// A socket code's words and the step that reports it.
struct SocketRow {
  std::int32_t code;
  SocketStep step;
  const char* words;
};
constexpr SocketRow kSocketRows[] = {
#define ORVO_SOCKET_ROW(name, value, step, when, words) {value, SocketStep::step, words},
    ORVO_SOCKET_ERRORS(ORVO_SOCKET_ROW)
#undef ORVO_SOCKET_ROW
};

// A SOCKS offset and the step whose socket codes it stacks.
struct StackedRow {
  std::int32_t offset;
  SocketStep step;
  const char* prefix;
};
constexpr StackedRow kStackedRows[] = {
#define ORVO_STACKED_ROW(name, value, step, when, prefix) {value, SocketStep::step, prefix},
    ORVO_SOCKS_STACKED_ERRORS(ORVO_STACKED_ROW)
#undef ORVO_STACKED_ROW
};

using Table = std::map<std::int32_t, std::string>;

// Every code any layer sets, with its words, from the rows of the layers.
Table MakeTable() {
  Table t;
#define ORVO_ADD_WORDS(name, value, when, words) t[value] = words;
  for (const SocketRow& row : kSocketRows) t[row.code] = row.words;
  for (const StackedRow& stacked : kStackedRows)
    for (const SocketRow& row : kSocketRows)
      if (row.step == stacked.step) t[stacked.offset + row.code] = stacked.prefix + t[row.code];
  ORVO_SOCKS_ERRORS(ORVO_ADD_WORDS)
#define ORVO_ADD_REPLY(reply, words) t[socks_error::kConnectReplyBad + 256 * (reply)] = words;
  ORVO_SOCKS5_REPLIES(ORVO_ADD_REPLY)
#undef ORVO_ADD_REPLY
  ORVO_PROTOCOL_ERRORS(ORVO_ADD_WORDS)
  ORVO_HTTP_ERRORS(ORVO_ADD_WORDS)
  ORVO_FTP_ERRORS(ORVO_ADD_WORDS)
  ORVO_TRANSFER_ERRORS(ORVO_ADD_WORDS)
#undef ORVO_ADD_WORDS
  return t;
}

const Table& Words() {
  static const Table table = MakeTable();
  return table;
}

bool IsProtocolConnect(std::int32_t code) {
  return code == protocol_error::kProxyConnect || code == protocol_error::kServerConnect;
}

// The socket code that code stands on: itself, the lower code of a stacked
// SOCKS code, or for -3000/-3001 that of the connect cause; 0 when none.
std::int32_t SocketCodeBehind(std::int32_t code, std::int32_t connectCause) {
  if (IsProtocolConnect(code)) return SocketCodeBehind(connectCause, 0);
  for (const SocketRow& row : kSocketRows) {
    if (row.code == code) return code;
    for (const StackedRow& stacked : kStackedRows)
      if (row.step == stacked.step && stacked.offset + row.code == code) return row.code;
  }
  return 0;
}

}  // namespace

std::string DescribeTransferError(std::int32_t code, std::int32_t connectCause) {
  const Table& words = Words();
  const auto found = words.find(code);
  if (found == words.end()) return "unknown error";
  if (IsProtocolConnect(code) && connectCause != 0)
    return found->second + ": " + DescribeTransferError(connectCause);
  // The server's own status, which the words of a retrieval name.
  if ((code == http_error::kRetrievalStatus || code == http_error::kNoFile) && connectCause != 0)
    return found->second + ", answering " + std::to_string(connectCause);
  // The proxy's own status, in words of its class.
  if (code == http_error::kTunnelRefused && connectCause != 0)
    return found->second + ", answering " + std::to_string(connectCause) +
           (connectCause == 407 ? " (proxy authentication required)"
            : connectCause == 403 ? " (forbidden)"
            : connectCause >= 500 ? " (proxy or target failure)"
                                  : "");
  return found->second;
}

bool IsProxyUnreachable(std::int32_t code, std::int32_t connectCause) {
  if (code == protocol_error::kProxyConnect) return true;
  const std::int32_t socks = IsProtocolConnect(code) ? connectCause : code;
  for (const SocketRow& row : kSocketRows)
    if (row.step == SocketStep::kConnect && socks == socks_error::kProxyConnectOffset + row.code)
      return true;
  return false;
}

std::string DescribeSystemCause(std::int32_t code, std::int32_t connectCause,
                                const SystemCause& cause) {
  if (cause.certificate != platform::CertProblem::kNone)
    return code == cause.socketCode ? platform::CertProblemText(cause.certificate) : std::string();
  if (cause.error == platform::NetError::kNone || cause.socketCode == 0 ||
      SocketCodeBehind(code, connectCause) != cause.socketCode)
    return std::string();
  std::string words = platform::NetErrorText(cause.error);
  if (!cause.host.empty()) words += ": " + cause.host;
  return words;
}
