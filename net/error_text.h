// Words for the library's last-error codes, for people reading an error line.
#pragma once

#include <cstdint>
#include <string>

// A short English description of a last-error code of any layer (socket,
// SOCKS, HTTP, FTP, transfer API); "unknown error" for codes no layer sets.
// For -3000 and -3001 a connect cause other than 0 says why the peer could
// not be reached.
std::string DescribeTransferError(std::int32_t code, std::int32_t connectCause = 0);
