// The FTP client's last-error codes, one row each (see socket_errors.h for
// the columns), with their constants; net/error_text.cpp makes the words.
#pragma once

#include "net/proxy_errors.h"

// X(name, value, when, words)
#define ORVO_FTP_ERRORS(X)                                                                       \
  X(kUnsafeText, -300,                                                                           \
    "Open: the user name, password, host or path holds CR, LF or NUL, which would smuggle a "    \
    "command of its own onto the control connection; nothing is sent",                          \
    "FTP: the address holds line breaks or NUL bytes")                                           \
  X(kCommandRefused, -301,                                                                       \
    "A command: the composed line does not fit its buffer, or holds CR or LF before its end; "   \
    "nothing is sent", "FTP: a command too long or unsafe to send")                              \
  X(kGreeting, -302, "Open: the greeting was not 220", "FTP: the server did not greet with 220") \
  X(kLoginRefused, -303, "Open: the server refused the user name or password",                   \
    "FTP: the server refused the login")                                                         \
  X(kTypeRefused, -304, "The server refused TYPE I (binary), which every retrieval needs",       \
    "FTP: the server refused binary mode (TYPE I)")                                              \
  X(kPassiveRefused, -305, "PASV was refused", "FTP: the server refused passive mode (PASV)")    \
  X(kBadPassiveReply, -306, "The 227 reply names no usable address and port",                    \
    "FTP: a malformed answer to PASV")                                                           \
  X(kRetrieveRefused, -307, "RETR was refused (no such file, or no access)",                     \
    "FTP: the server refused to send the file (RETR)")                                           \
  X(kRestartRefused, -308, "REST was refused: the server cannot continue at the offset",         \
    "FTP: the server cannot continue at the offset (REST)")                                      \
  X(kReplyTooLong, -309, "A reply line longer than 1000 bytes, or a reply of more than 1000 "    \
    "lines", "FTP: a reply too long or of too many lines")                                       \
  X(kTransferFailed, -310,                                                                       \
    "After the data connection ended the server reported a failed transfer (426, 451, ...): "    \
    "the file was cut short", "FTP: the server reported the transfer failed")                    \
  X(kListFailed, -311, "LIST was refused or its listing gave no size",                           \
    "FTP: the listing gave no size (LIST)")                                                      \
  X(kFileChanged, -312,                                                                          \
    "A broken transfer could not go on: the file's modification time changed",                   \
    "FTP: the file changed on the server during the transfer")                                  \
  X(kTransferShort, -313,                                                                        \
    "The data connection closed short of the file's known length (SIZE, the listing, or the "   \
    "150 reply's byte count), whatever reply followed",                                          \
    "FTP: the data connection closed before the whole file came")

// Each is set (replacing the old code) where named, when that step fails.
namespace ftp_error {
// Connect: the connection to the FTP proxy failed (replaces every lower code).
constexpr std::int32_t kProxyConnect = protocol_error::kProxyConnect;
// Connect: the direct connection failed: to the server, or for a data
// connection to the passive port (replaces every lower code).
constexpr std::int32_t kServerConnect = protocol_error::kServerConnect;
// ReadData: no buffer, or a size of 0 or less (the socket layer's own value).
constexpr std::int32_t kReadArguments = socket_error::kReceiveArguments;
ORVO_FTP_ERRORS(ORVO_ERROR_CONSTANT)
}  // namespace ftp_error
