// Why a release or one of its files is refused, one row each (see
// net/socket_errors.h for the columns), with their constants;
// DescribeReleaseError (release/release.h) gives the words. A list gets one
// of these before anything is fetched, a file after it came whole; nothing
// of a refused release is installed. (-5004, a signature of another file,
// went with the signatures made file by file.)
#pragma once

#include "net/socket_errors.h"

// X(name, value, when, words)
#define ORVO_RELEASE_ERRORS(X)                                                                   \
  X(kUnsigned, -5000, "a release key is present and an address carries no sig=",                \
    "the address carries no signature, and the release key asks for one")                        \
  X(kSignatureMalformed, -5001,                                                                  \
    "sig= is not base64url (no padding) of a DER ECDSA signature, or stands twice",              \
    "the address's signature is malformed")                                                      \
  X(kSignatureWrong, -5002,                                                                      \
    "the signature holds neither for the statement of the list's files and the version under "   \
    "the release key, nor for the installed version: a file left out, added or renamed, "        \
    "another size or digest, another key, or a version not installed",                           \
    "the release's signature does not hold for this list of files and version under the "        \
    "release key (a file left out, added or renamed, or another size or digest)")                 \
  X(kSignedForOtherVersion, -5003,                                                               \
    "the signature holds for the list's files under the installed version, not the one given",   \
    "the signature is for another version")                                                      \
  X(kOtherBytes, -5005,                                                                          \
    "the file's size or SHA-256 is not the one its address names (size=, sha256=); the file is "  \
    "deleted",                                                                                   \
    "the file's bytes are not the ones its address names")                                       \
  X(kSignaturesDiffer, -5006, "the addresses of a list carry different sig= texts",              \
    "the addresses carry different signatures: a release has one")                              \
  X(kRetiredForm, -5007,                                                                         \
    "a release key is present and a signed address carries no size= or no sha256=",              \
    "the address names no size= and sha256= for its file: a list signed file by file, a form "   \
    "no longer taken")                                                                           \
  X(kLineMalformed, -5008,                                                                       \
    "size= is no decimal, sha256= no 64 hex digits, either stands twice, or two addresses of "    \
    "one file name other bytes",                                                                 \
    "the address's size= or sha256= is malformed, or differs from another address of its file")  \
  X(kNotListed, -5009, "a fetched file's name is not one of the checked list's",                 \
    "the file is not one the checked list names")                                                \
  X(kVersionUnorderable, -5010,                                                                  \
    "a release key is present and the version given or installed is not dotted numbers, "        \
    "optionally with a pre-release part",                                                        \
    "the version cannot be ordered (dotted numbers, optionally with a pre-release part)")

namespace release_error {
// Each row of the table becomes a constant under release_error, through ORVO_ERROR_CONSTANT from
// net/socket_errors.h, so code here writes release_error::kUnsigned and so on. Every value is
// negative, which keeps 0 free for no refusal: CheckList's code and CheckedRelease::Accepts return
// 0 when a list or file holds, and quovel-sign tests for exactly that. A code turns back into
// words through DescribeReleaseError, so a new row needs a value that no other row uses.
ORVO_RELEASE_ERRORS(ORVO_ERROR_CONSTANT)
}  // namespace release_error
