// Words for the library's last-error codes, for people reading an error line.
#pragma once

#include <cstdint>
#include <string>

struct SystemCause;

// A short English description of a last-error code of any layer (socket,
// SOCKS, HTTP, FTP, transfer API); "unknown error" for codes no layer sets.
// For -3000 and -3001 a connect cause other than 0 says why the peer could
// not be reached.
std::string DescribeTransferError(std::int32_t code, std::int32_t connectCause = 0);

// True when the code (with its connect cause) says that the proxy itself
// could not be reached: an HTTP or FTP proxy, or a SOCKS proxy.
bool IsProxyUnreachable(std::int32_t code, std::int32_t connectCause);

// Why the operating system failed the socket step behind a code, in words
// ("connection refused", "name not found: nosuch.invalid"): the words of
// cause when the code (with its connect cause) stands on the socket code that
// cause explains, "" otherwise (no system error behind it, or a cause left
// from an earlier failure).
std::string DescribeSystemCause(std::int32_t code, std::int32_t connectCause,
                                const SystemCause& cause);
