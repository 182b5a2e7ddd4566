// Why a file of a signed release is refused, one row each (see
// net/socket_errors.h for the columns), with their constants;
// DescribeReleaseError (release/release.h) gives the words. A file gets one
// of these only after it was fetched whole; nothing of a refused release is
// installed.
#pragma once

#include "net/socket_errors.h"

// X(name, value, when, words)
#define ORVO_RELEASE_ERRORS(X)                                                                   \
  X(kUnsigned, -5000, "a release key is present and the address carries no sig=",               \
    "the address carries no signature, and the release key asks for one")                        \
  X(kSignatureMalformed, -5001,                                                                  \
    "sig= is not base64url (no padding) of a DER ECDSA signature, or stands twice",              \
    "the address's signature is malformed")                                                      \
  X(kSignatureWrong, -5002,                                                                      \
    "the signature holds neither for the file (its name, size and SHA-256) and the version "     \
    "under the release key, nor for another file of the list or the installed version: other "   \
    "bytes, another key, or a version not installed",                                           \
    "the signature does not hold for this file and version under the release key")               \
  X(kSignedForOtherVersion, -5003,                                                               \
    "the signature holds for the file under the installed version, not the one given",           \
    "the signature is for another version")                                                      \
  X(kSignedForOtherFile, -5004, "the signature holds for another file of the list",             \
    "the signature is for another file")                                                         \
  X(kOtherBytes, -5005,                                                                          \
    "the file's SHA-256 is not the one its address names (sha256=); the file is deleted",        \
    "the file's bytes are not the ones its address names")

namespace release_error {
ORVO_RELEASE_ERRORS(ORVO_ERROR_CONSTANT)
}  // namespace release_error
