/*
 * Drives the transfer API step by step as a download would and records each step's result. FetchAt
 * opens a URL with its own options, starts at an offset and gathers the body. KeepPartOf fetches a
 * whole file through FetchToFile and then cuts it to its first kept bytes, so a test can resume
 * from it.
 */
#include "support/transfer_fetch.h"

#include <filesystem>
#include <system_error>

#include "net/fetch.h"
#include "net/socket.h"
#include "platform/platform.h"

namespace testsupport {

Fetched FetchAt(const std::string& url, std::int64_t offset,
                void (*configure)(TransferOptions*, std::uint16_t), std::uint16_t proxyPort) {
  Fetched result;
  TransferOptions* options = CreateTransferOptions();
  SetTransferRetries(options, 3);
  if (configure) configure(options, proxyPort);
  TransferHandle handle = OpenTransfer(options, url.c_str());
  result.opened = handle != nullptr;
  // The open error and cause are read even when the open succeeded, so a test can check them
  // either way.
  result.openError = GetOpenTransferError();
  result.openCause = GetOpenTransferCause();
  if (handle) {
    result.length = GetTransferLength(handle);
    result.started = StartTransferAt(handle, offset);
    result.peer = platform::AddressText(handle->GetPeerAddress());
    char block[10240];
    for (;;) {
      const std::int64_t got = ReadTransfer(handle, block, sizeof block);
      // A zero read ends the loop as the end of data and a negative one as a failure; either value
      // is kept in last.
      if (got <= 0) {
        result.last = got;
        break;
      }
      result.bytes.append(block, static_cast<std::size_t>(got));
    }
    CloseTransfer(handle);
  }
  FreeTransferOptions(options);
  return result;
}

bool KeepPartOf(const std::string& url, const std::string& path, std::int64_t kept) {
  FetchObserver quiet;
  const bool whole =
      FetchToFile(RealTransferApi(), url, path, FetchRhythm(), quiet).end == FetchEnd::kComplete;
  if (!whole) return false;
  std::error_code ec;
  std::filesystem::resize_file(std::filesystem::u8path(path), static_cast<std::uintmax_t>(kept), ec);
  return !ec;
}

}  // namespace testsupport
