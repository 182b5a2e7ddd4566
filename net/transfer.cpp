#include "net/transfer.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "net/error_text.h"
#include "net/ftp_base.h"
#include "net/http_base.h"
#include "net/url.h"

namespace {

thread_local std::int32_t openError = 0;
thread_local std::int32_t openCause = 0;
thread_local std::string openSystemCause;

// Destroys an object that failed to open, keeping its reason.
COrvoSocket* Failed(COrvoSocket* object) {
  openError = object->GetErrorCode();
  openCause = object->GetConnectCause();
  openSystemCause = GetTransferSystemCause(object);
  delete object;
  return nullptr;
}

COrvoSocket* Failed(std::int32_t reason) {
  openError = reason;
  openCause = 0;
  openSystemCause.clear();
  return nullptr;
}

// Copies text into a fixed field; false (field untouched) when it does not fit.
template <std::size_t N>
bool FitsField(const char* text) {
  return text == nullptr || std::strlen(text) < N;
}

template <std::size_t N>
void CopyField(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text) std::memcpy(field, text, std::strlen(text));
}

void ApplySocks(COrvoProxySocket* object, const TransferOptions* options) {
  if (options->useSocksProxy)
    object->SetProxy(options->socksHost, options->socksPort, options->proxyUser,
                     options->proxyPassword, options->socksMode);
}

// The open error of a URL the parser refused.
std::int32_t ParseError(ParsedUrl::Failure failure) {
  switch (failure) {
    case ParsedUrl::Failure::kTooLong: return transfer_error::kAddressTooLong;
    case ParsedUrl::Failure::kLogin: return transfer_error::kBadLogin;
    case ParsedUrl::Failure::kHost: return transfer_error::kBadHost;
    case ParsedUrl::Failure::kPort: return transfer_error::kBadPort;
    case ParsedUrl::Failure::kNoPath: return transfer_error::kNoPath;
    case ParsedUrl::Failure::kFolder: return transfer_error::kFolder;
    default: return transfer_error::kUnsupportedUrl;
  }
}

// The start that the one-request open makes with its open, and where it
// reports how that went (StartTransferAt's meaning).
struct OpeningStart {
  ResumeAsk ask;
  std::int64_t* started;
};

// The FTP start on the control connection that Open left logged in: the
// kept bytes belong to this file only when its size and MDTM still are
// those of the record (an unknown size cannot be checked), then REST.
std::int64_t StartFtp(COrvoFtpBase* ftp, const ResumeAsk& ask) {
  // Without SIZE and a listing Open started the retrieval from byte 0 (to
  // read the 150's length): the kept bytes cannot be continued on it.
  if (ask.offset > 0 && (ftp->IsRetrieving() ||
                         !FtpContinues(ask, ftp->GetFileSize(), GetTransferMarks(ftp)))) {
    ftp->Trace("another file than the kept bytes began,starting afresh", 1);
    return 0;
  }
  // From byte 0 the first read's RETR needs no REST before it.
  return ask.offset > 0 ? StartTransferAt(ftp, ask.offset) : 1;
}

// Opens one FTP object; null when it cannot be opened.
COrvoSocket* OpenFtp(const TransferOptions* options, const ParsedUrl& url,
                     const OpeningStart* start) {
  auto* ftp = new (std::nothrow)
      COrvoFtpBase(url, options->retryCount, options->retryWaitSeconds);
  if (!ftp) return Failed(transfer_error::kNoMemory);
  ftp->SetProtocolKind(kProtocolFtp);
  ftp->SetSession(options->session);
  ApplySocks(ftp, options);
  if (options->useFtpProxy) ftp->SetFtpProxy(options->ftpProxyHost, options->ftpProxyPort);
  if (!ftp->Open()) return Failed(ftp);
  if (start) *start->started = StartFtp(ftp, start->ask);
  return ftp;
}

// How the one GET of an opened HTTP object started (StartTransferAt's
// meaning); a 200 to the range already reads the file from byte 0.
std::int64_t HttpStarted(const COrvoHttpBase* http, std::int64_t offset) {
  if (http->IsStarted()) return http->StartedAt() == offset ? 1 : 0;
  return offset > 0 && http->CannotContinue() ? 0 : -1;
}

// Opens a URL of any kind we speak, following HTTP redirects by the scheme
// of each target, at most kMaxRedirects of them. Each request goes by the
// proxies its caller's chooser gives its own address. With start, the
// retrieval starts in the same request (a redirect keeps the range).
COrvoSocket* OpenUrl(const TransferOptions* caller, ParsedUrl url,
                     const OpeningStart* start = nullptr) {
  TransferOptions hop;
  for (int redirects = 0;; ++redirects) {
    if (!url.IsAccepted()) return Failed(ParseError(url.GetFailure()));
    const TransferOptions* options = caller;
    if (caller->proxyChooser) {
      hop = *caller;
      if (!caller->proxyChooser(caller->proxyChooserContext, url, &hop))
        return Failed(transfer_error::kNoUsableProxy);
      options = &hop;
    }
    if (url.GetKind() == kProtocolFtp) return OpenFtp(options, url, start);
    auto* http = new (std::nothrow)
        COrvoHttpBase(url, options->retryCount, options->retryWaitSeconds, "");
    if (!http) return Failed(transfer_error::kNoMemory);
    http->SetProtocolKind(url.GetKind());
    http->SetSession(options->session);
    http->SetCaFile(options->caFile);
    ApplySocks(http, options);
    if (options->useHttpProxy) http->SetHttpProxy(options->httpProxyHost, options->httpProxyPort);
    if (start) http->SetResumeCheck(start->ask.marks, start->ask.length, start->ask.marksRequired);
    if (!(start ? http->OpenAt(start->ask.offset) : http->Open())) return Failed(http);
    if (!http->IsRedirect()) {
      if (start) *start->started = HttpStarted(http, start->ask.offset);
      return http;
    }
    const std::string target = http->GetRedirectUrl();
    delete http;
    // Two addresses that redirect to each other must not keep us busy for ever.
    if (redirects >= kMaxRedirects) return Failed(transfer_error::kTooManyRedirects);
    ParsedUrl next = ParsedUrl::Of(target);
    // Once protected, the file never travels in the clear (a downgrade).
    if (url.GetKind() == kProtocolHttps && next.GetKind() != kProtocolHttps &&
        next.GetKind() != kProtocolUnsupported)
      return Failed(transfer_error::kDowngrade);
    url = std::move(next);
  }
}

}  // namespace

TransferOptions* CreateTransferOptions() {
  auto* options = new (std::nothrow) TransferOptions;
  if (options) std::memset(options, 0, sizeof *options);
  return options;
}

bool SetTransferProxy(TransferOptions* options, std::int32_t type, const char* host,
                      const char* user, const char* password, std::int32_t port) {
  if (!options) return false;
  if (!FitsField<sizeof options->socksHost>(host) ||
      !FitsField<sizeof options->proxyUser>(user) ||
      !FitsField<sizeof options->proxyPassword>(password))
    return false;
  switch (type) {
    case kProxySocksAuto:
    case kProxySocks5:
    case kProxySocks4:
    case kProxySocks4a:
      options->socksMode = type == kProxySocksAuto ? kSocksAuto
                           : type == kProxySocks5  ? kSocks5
                           : type == kProxySocks4  ? kSocks4
                                                   : kSocks4a;
      options->useSocksProxy = 1;
      CopyField(options->socksHost, host);
      break;
    case kProxyFtp:
      options->useFtpProxy = 1;
      options->ftpProxyPort = port;
      CopyField(options->ftpProxyHost, host);
      break;
    case kProxyHttp:
      options->useHttpProxy = 1;
      options->httpProxyPort = port;
      CopyField(options->httpProxyHost, host);
      break;
    default:
      break;
  }
  // Every call, whatever the type, sets what the SOCKS proxy gets.
  options->socksPort = port;
  CopyField(options->proxyUser, user);
  CopyField(options->proxyPassword, password);
  return true;
}

void SetTransferProxyChooser(TransferOptions* options, TransferProxyChooser chooser,
                             void* context) {
  if (!options) return;
  options->proxyChooser = chooser;
  options->proxyChooserContext = context;
}

void SetTransferRetries(TransferOptions* options, std::int32_t count) {
  if (options) options->retryCount = count;
}

bool SetTransferCaFile(TransferOptions* options, const char* path) {
  if (!options || !FitsField<sizeof options->caFile>(path)) return false;
  CopyField(options->caFile, path);
  return true;
}

void SetTransferSession(TransferOptions* options, TransferSession* session) {
  if (options) options->session = session;
}

void SetTransferResumeNeedsMarks(TransferOptions* options, bool needed) {
  if (options) options->resumeNeedsMarks = needed ? 1 : 0;
}

void FreeTransferOptions(TransferOptions* options) { delete options; }

TransferHandle OpenTransfer(const TransferOptions* options, const ParsedUrl& url) {
  openError = openCause = 0;
  if (!options) return Failed(transfer_error::kUnsupportedUrl);
  return OpenUrl(options, url);
}

TransferHandle OpenTransferAt(const TransferOptions* options, const ParsedUrl& url,
                              std::int64_t offset, const ReleaseMarks& marks,
                              std::int64_t expectedLength, std::int64_t* started) {
  openError = openCause = 0;
  std::int64_t ignored = -1;
  if (!started) started = &ignored;
  *started = -1;
  if (!options || offset < 0) return Failed(transfer_error::kUnsupportedUrl);
  const OpeningStart start{{offset, expectedLength, marks, options->resumeNeedsMarks != 0},
                           started};
  return OpenUrl(options, url, &start);
}

TransferHandle OpenTransfer(const TransferOptions* options, const char* url) {
  if (!url) return Failed(transfer_error::kUnsupportedUrl);
  return OpenTransfer(options, ParsedUrl::Of(url));
}

namespace {

// The object behind a handle of each kind (https:// is HTTP too); null for
// a handle of another kind.
COrvoHttpBase* AsHttp(TransferHandle handle) {
  const std::int32_t kind = handle ? handle->GetProtocolKind() : kProtocolUnsupported;
  return kind == kProtocolHttp || kind == kProtocolHttps ? static_cast<COrvoHttpBase*>(handle)
                                                         : nullptr;
}

COrvoFtpBase* AsFtp(TransferHandle handle) {
  return handle && handle->GetProtocolKind() == kProtocolFtp ? static_cast<COrvoFtpBase*>(handle)
                                                             : nullptr;
}

}  // namespace

std::int64_t GetTransferLength(TransferHandle handle) {
  if (COrvoHttpBase* http = AsHttp(handle)) return http->GetFileLength();
  if (COrvoFtpBase* ftp = AsFtp(handle)) return ftp->GetFileSize();
  return -1;
}

std::int64_t StartTransferAt(TransferHandle handle, std::int64_t offset) {
  if (COrvoHttpBase* http = AsHttp(handle))
    return http->StartAt(offset) ? 1 : http->CannotContinue() ? 0 : -1;
  if (COrvoFtpBase* ftp = AsFtp(handle)) {
    // A retrieval Open started runs from byte 0: a REST now would land in
    // the middle of it.
    if (ftp->IsRetrieving()) return offset == 0 ? 1 : 0;
    return ftp->SendRestart(offset) ? 1 : ftp->RestartRefused() ? 0 : -1;
  }
  return -1;
}

std::int64_t ReadTransfer(TransferHandle handle, char* buffer, std::int32_t size) {
  if (COrvoHttpBase* http = AsHttp(handle)) return http->Read(buffer, size);
  if (COrvoFtpBase* ftp = AsFtp(handle)) return ftp->Read(buffer, size);
  return -1;
}

std::int32_t GetTransferError(TransferHandle handle) {
  return handle ? handle->GetErrorCode() : -1;
}

std::int32_t GetTransferCause(TransferHandle handle) {
  return handle ? handle->GetConnectCause() : 0;
}

ReleaseMarks GetTransferMarks(TransferHandle handle) {
  if (COrvoHttpBase* http = AsHttp(handle)) return http->GetMarks();
  ReleaseMarks marks;
  if (COrvoFtpBase* ftp = AsFtp(handle)) marks.modified = ftp->GetValidator();
  return marks;
}

void SetTransferResumeCheck(TransferHandle handle, const ReleaseMarks& marks,
                            std::int64_t length) {
  if (COrvoHttpBase* http = AsHttp(handle)) http->SetResumeCheck(marks, length);
}

std::int32_t GetOpenTransferError() { return openError; }

std::int32_t GetOpenTransferCause() { return openCause; }

std::string GetTransferSystemCause(TransferHandle handle) {
  if (!handle) return std::string();
  return DescribeSystemCause(handle->GetErrorCode(), handle->GetConnectCause(),
                             handle->GetSystemCause());
}

std::string GetOpenTransferSystemCause() { return openSystemCause; }

void CloseTransfer(TransferHandle handle) {
  if (!handle) return;
  // A logged-in FTP control connection whose retrieval ended is kept for the
  // next file from the same server.
  if (COrvoFtpBase* ftp = AsFtp(handle)) ftp->PutBackIfDone();
  handle->Close();
  delete handle;  // virtual destructor: the HTTP or FTP object goes whole
}

bool GetTransferFileName(const ParsedUrl& url, std::string* name) {
  *name = url.GetTargetFileName();
  return ParsedUrl::IsSafeFileName(*name);
}

bool GetTransferFileName(const std::string& url, std::string* name) {
  return ParsedUrl::FileNameOf(url, name);
}
