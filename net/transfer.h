// The transfer API: one handle over HTTP and FTP. Open a URL (connected,
// probed, HTTP redirects followed), ask for the length, start at an offset,
// read blocks, close. The handle is the transfer object itself; every
// operation dispatches on the protocol kind stored in it.
#pragma once

#include <cstdint>
#include <string>

#include "net/resume_check.h"
#include "net/transfer_errors.h"

class COrvoSocket;
class ParsedUrl;
class TransferSession;
struct TransferOptions;

// Chooses the proxy of one request; see SetTransferProxyChooser.
using TransferProxyChooser = bool (*)(void* context, const ParsedUrl& url, TransferOptions* hop);

// The caller's settings, copied into each transfer object when it is created.
struct TransferOptions {
  std::int32_t socksMode;       // 0 automatic (5, 4a, 4), 1 SOCKS4, 2 SOCKS4a, 3 SOCKS5
  std::int32_t useSocksProxy;
  std::int32_t useFtpProxy;
  std::int32_t useHttpProxy;
  char socksHost[30];
  char ftpProxyHost[30];
  char httpProxyHost[30];
  std::int32_t socksPort;
  std::int32_t ftpProxyPort;
  std::int32_t httpProxyPort;
  char proxyUser[30];
  char proxyPassword[22];
  std::int32_t retryCount;       // retry budget of each transfer object
  std::int32_t retryWaitSeconds; // sleep before each retry of a transfer object
  char caFile[1024];             // https: a PEM bundle trusted instead of the system's store
  TransferProxyChooser proxyChooser;  // null: the proxies above serve every request
  void* proxyChooserContext;
  // The run's kept connections and TLS sessions (net/session.h); null: each
  // transfer connects afresh and keeps nothing.
  TransferSession* session;
  // Non-zero: no digest checks a resumed file (SetTransferResumeNeedsMarks).
  std::int32_t resumeNeedsMarks;
};

// Proxy types of SetTransferProxy.
enum TransferProxyType : std::int32_t {
  kProxySocksAuto = 0,
  kProxySocks5 = 1,
  kProxyFtp = 2,
  kProxyHttp = 3,
  kProxySocks4 = 4,
  kProxySocks4a = 5,
};

// Redirects that OpenTransfer follows before it gives up.
constexpr int kMaxRedirects = 10;

using TransferHandle = COrvoSocket*;

TransferOptions* CreateTransferOptions();
// Fills the fields of the type, then socksPort, proxyUser and proxyPassword.
// A text longer than its field refuses the whole call (false, nothing changed):
// a cut host or password would silently name something else.
bool SetTransferProxy(TransferOptions* options, std::int32_t type, const char* host,
                      const char* user, const char* password, std::int32_t port);
// Proxies decided per request: before each transfer object is made, for the
// address opened and for every redirect target, chooser gets that address and
// a copy of the options (context as given here), which it may give proxies
// with SetTransferProxy; the object is made from the copy. False refuses the
// request (kNoUsableProxy). A redirect to another host or scheme may so go
// another way than the address that led there.
void SetTransferProxyChooser(TransferOptions* options, TransferProxyChooser chooser,
                             void* context);
void SetTransferRetries(TransferOptions* options, std::int32_t count);
// https: trust only the certificates of the PEM bundle at path (orvo-fetch's
// --cacert); false when the path does not fit its field. There is no way to
// switch the checks off.
bool SetTransferCaFile(TransferOptions* options, const char* path);
// Every transfer made with options shares session's connections; the caller
// keeps the session alive until those transfers are closed.
void SetTransferSession(TransferOptions* options, TransferSession* session);
// Set by a fetch whose file no digest will check: OpenTransferAt then
// continues kept bytes only on an answer whose marks (ETag, Last-Modified,
// MDTM) show their release; an answer without them starts the file afresh
// (ResumeAsk::marksRequired).
void SetTransferResumeNeedsMarks(TransferOptions* options, bool needed);
void FreeTransferOptions(TransferOptions* options);

// Opens the address that url holds, parsed where it entered; the text form
// parses it and forwards.
TransferHandle OpenTransfer(const TransferOptions* options, const ParsedUrl& url);
TransferHandle OpenTransfer(const TransferOptions* options, const char* url);
// The one-request open: opens url and starts its retrieval at offset at
// once, without a probe. HTTP sends one GET (from 0, or "Range: bytes=N-"
// with If-Range naming the release that marks name) whose answer gives the
// length (its Content-Length, or the total of its Content-Range) and the
// marks, redirects followed with the range kept. FTP logs in, finds the
// size and MDTM and sends REST on its one control connection. marks and
// expectedLength are the resume check of SetTransferResumeCheck (FTP
// compares them with SIZE and MDTM). *started says how the start went, as
// StartTransferAt does for offset: 1 the handle reads from offset (a 416
// "bytes */offset" of the same release: nothing is left to read); 0 the
// server proved it cannot continue there (the whole file to the range,
// another total or release, a range that can never continue the kept
// bytes) and the kept bytes must go: StartTransferAt with 0 then reads the
// file from its beginning (the body of a 200 that came already, without
// another request); -1 the start failed for now (a later StartTransferAt
// may try again). Null as for OpenTransfer; an HTTP answer that carries no
// file (204, another 2xx than 200 and 206, 304) fails the open.
TransferHandle OpenTransferAt(const TransferOptions* options, const ParsedUrl& url,
                              std::int64_t offset, const ReleaseMarks& marks,
                              std::int64_t expectedLength, std::int64_t* started);
// Total length, -1 when unknown or for no handle.
std::int64_t GetTransferLength(TransferHandle handle);
// 1 started at offset; 0 when the server proved it cannot continue there
// (the whole file to a ranged GET, another total or release, a range that
// can never continue the kept bytes, an FTP server refusing REST for good):
// the kept bytes must go; -1 for a start that
// failed for now (a busy server, a dropped connection; the kept bytes stay
// good) or for no handle.
std::int64_t StartTransferAt(TransferHandle handle, std::int64_t offset);
// Bytes placed in buffer, 0 when the server ended the transfer, -1 on failure.
std::int64_t ReadTransfer(TransferHandle handle, char* buffer, std::int32_t size);
std::int32_t GetTransferError(TransferHandle handle);
// For -3000/-3001 of the handle, the lower code behind it; 0 otherwise.
std::int32_t GetTransferCause(TransferHandle handle);
// What marks the release of the remote file, kept beside a staging file so
// that a resume never splices two releases: HTTP the ETag and Last-Modified
// (of the retrieval once started); FTP the MDTM time. Empty when the server
// gives none, or for no handle.
ReleaseMarks GetTransferMarks(TransferHandle handle);
// Makes the next StartTransferAt at an offset conditional: HTTP asks for the
// rest of the release that marks name (If-Range) and takes only a 206 of it
// whose Content-Range total is length (when not -1). FTP compares on its own.
void SetTransferResumeCheck(TransferHandle handle, const ReleaseMarks& marks,
                            std::int64_t length);
// The reason of the last failed OpenTransfer (0 after a successful one), and
// for -3000/-3001 the lower code behind it (why the peer could not be reached).
std::int32_t GetOpenTransferError();
std::int32_t GetOpenTransferCause();
// Why the operating system failed the socket step behind the handle's code,
// and behind the last failed OpenTransfer's: words such as "connection
// refused" or "name not found: nosuch.invalid"; "" when no system error lies
// behind the code, or for no handle.
std::string GetTransferSystemCause(TransferHandle handle);
std::string GetOpenTransferSystemCause();
void CloseTransfer(TransferHandle handle);

// The name of the file an address names: its last path segment, percent-
// decoded, without query or fragment. False when that name could not be
// created safely in a folder on every platform (see ParsedUrl::FileNameOf).
bool GetTransferFileName(const ParsedUrl& url, std::string* name);
bool GetTransferFileName(const std::string& url, std::string* name);
