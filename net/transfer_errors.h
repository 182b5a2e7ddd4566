// The transfer API's own reasons for a failed OpenTransfer, one row each (see
// socket_errors.h for the columns), with their constants; net/error_text.cpp
// makes the words.
#pragma once

#include "net/socket_errors.h"

// X(name, value, when, words)
#define ORVO_TRANSFER_ERRORS(X)                                                                  \
  X(kUnsupportedUrl, -4000, "not http://, https:// or ftp:// (also a redirect target)",          \
    "not an http://, https:// or ftp:// address")                                                \
  X(kTooManyRedirects, -4001, "more than kMaxRedirects redirects", "too many redirects")         \
  X(kNoMemory, -4002, "no transfer object could be made", "out of memory")                       \
  X(kAddressTooLong, -4003, "the URL parser refuses an address beyond 8192 bytes",               \
    "address too long (8192 bytes at most)")                                                     \
  X(kBadLogin, -4004, "the URL parser refuses a user:password@ malformed or too long",           \
    "the address's user name or password is malformed or too long")                              \
  X(kBadHost, -4005, "the URL parser refuses a host malformed (an IPv6 literal needs brackets)", \
    "the address's host is malformed (an IPv6 address needs brackets)")                          \
  X(kBadPort, -4006, "the URL parser refuses a port not a number of at most 5 digits",           \
    "the address's port is not a number")                                                        \
  X(kNoPath, -4007, "the URL parser refuses an address with nothing after the host",             \
    "the address names no file (nothing after the host)")                                        \
  X(kFolder, -4008, "the URL parser refuses an ftp:// address of a folder",                      \
    "the address names a folder, not a file")                                                    \
  X(kDowngrade, -4009,                                                                           \
    "a redirect from https:// to http:// or ftp://: the file would travel unprotected",          \
    "refused a redirect from https:// to an unprotected address")                                \
  X(kNoUsableProxy, -4010,                                                                       \
    "the caller's proxy chooser refused an address (its proxy setting cannot be used)",          \
    "no usable proxy for the address")

// Why the last OpenTransfer of this thread returned null: the last-error code
// of the transfer object that failed to open, or one of these.
namespace transfer_error {
ORVO_TRANSFER_ERRORS(ORVO_ERROR_CONSTANT)
}  // namespace transfer_error
