// orvo-fetch: downloads one URL to one file with the transfer API alone, for
// people who must find out why an update cannot get through, and for our
// benchmarks.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/error_text.h"
#include "net/socket.h"
#include "net/transfer.h"
#include "platform/platform.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Large blocks keep the per-call cost small at loopback speed; memory stays low.
constexpr std::int32_t kBlockSize = 256 * 1024;
constexpr std::int64_t kProgressEveryMs = 250;

const char kUsage[] =
    "usage: orvo-fetch [options] URL OUTPUT\n"
    "Downloads an http:// or ftp:// URL into OUTPUT.\n"
    "  --socks HOST:PORT          through a SOCKS proxy (SOCKS5, then 4a, then 4)\n"
    "  --socks5 HOST:PORT         through a SOCKS5 proxy only\n"
    "  --proxy-user USER          user name for the SOCKS proxy\n"
    "  --proxy-password-env NAME  the SOCKS password is in environment variable NAME\n"
    "  --http-proxy HOST:PORT     through an HTTP proxy\n"
    "  --ftp-proxy HOST:PORT      through an FTP proxy (USER user@host:port)\n"
    "  --retries N                attempts per transfer (default 3)\n"
    "  --continue                 resume from the size of OUTPUT\n"
    "  --trace                    protocol trace lines on standard error\n"
    "  --quiet                    no progress display\n"
    "  --help                     this text\n";

struct Endpoint {
  std::string host;
  std::int32_t port = 0;
  bool set = false;
};

struct Settings {
  Endpoint socks, http, ftp;
  bool socks5Only = false;
  std::string proxyUser, passwordEnv;
  std::int32_t retries = 3;
  bool resume = false, trace = false, quiet = false;
  std::string url, output;
};

void Say(const std::string& text) { platform::ErrorWrite(text); }

int UsageError(const std::string& why) {
  Say("orvo-fetch: " + why + "\n" + kUsage);
  return kExitUsage;
}

bool ParseEndpoint(const std::string& text, Endpoint* out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::strtol(port.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  out->host = text.substr(0, colon);
  out->port = static_cast<std::int32_t>(value);
  out->set = true;
  return true;
}

// 0 when the arguments were understood, otherwise the exit code.
int ParseArguments(int argc, char** argv, Settings* s) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help") {
      platform::ConsoleWrite(kUsage);
      return -1;
    } else if (arg == "--socks" || arg == "--socks5") {
      if (!value(&v) || !ParseEndpoint(v, &s->socks)) return UsageError(arg + " needs HOST:PORT");
      s->socks5Only = arg == "--socks5";
    } else if (arg == "--http-proxy") {
      if (!value(&v) || !ParseEndpoint(v, &s->http)) return UsageError(arg + " needs HOST:PORT");
    } else if (arg == "--ftp-proxy") {
      if (!value(&v) || !ParseEndpoint(v, &s->ftp)) return UsageError(arg + " needs HOST:PORT");
    } else if (arg == "--proxy-user") {
      if (!value(&s->proxyUser)) return UsageError(arg + " needs a user name");
    } else if (arg == "--proxy-password-env") {
      if (!value(&s->passwordEnv)) return UsageError(arg + " needs a variable name");
    } else if (arg == "--retries") {
      if (!value(&v) || v.empty() || v.size() > 3 ||
          v.find_first_not_of("0123456789") != std::string::npos)
        return UsageError("--retries needs a number from 1 to 999");
      s->retries = static_cast<std::int32_t>(std::strtol(v.c_str(), nullptr, 10));
      if (s->retries < 1) return UsageError("--retries needs a number from 1 to 999");
    } else if (arg == "--continue") {
      s->resume = true;
    } else if (arg == "--trace") {
      s->trace = true;
    } else if (arg == "--quiet") {
      s->quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return UsageError("give one URL and one OUTPUT file");
  s->url = positional[0];
  s->output = positional[1];
  return 0;
}

std::string Bytes(std::int64_t n) {
  char buf[64];
  if (n < 10 * 1024) std::snprintf(buf, sizeof buf, "%" PRId64 " B", n);
  else if (n < 10 * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024.0));
  return buf;
}

// A progress display on a terminal, redrawn a few times a second at most.
class Progress {
 public:
  Progress(bool on, std::int64_t length, std::int64_t start)
      : on_(on), length_(length), start_(start), began_(platform::MonotonicMs()) {}

  void Update(std::int64_t done, bool last = false) {
    if (!on_) return;
    const std::int64_t now = platform::MonotonicMs();
    if (!last && now - drawn_ < kProgressEveryMs) return;
    drawn_ = now;
    const double seconds = (now - began_) / 1000.0;
    const double rate = seconds > 0 ? (done - start_) / seconds : 0;
    std::string line = "\r" + Bytes(done);
    if (length_ > 0) {
      char pct[32];
      std::snprintf(pct, sizeof pct, " of %s (%d%%)", Bytes(length_).c_str(),
                    static_cast<int>(done * 100 / length_));
      line += pct;
    }
    line += "  " + Bytes(static_cast<std::int64_t>(rate)) + "/s   ";
    if (last) line += "\n";
    Say(line);
  }

 private:
  bool on_;
  std::int64_t length_, start_, began_, drawn_ = 0;
};

struct Resources {
  TransferOptions* options = nullptr;
  TransferHandle handle = nullptr;
  platform::FileHandle file = platform::kInvalidFile;
  ~Resources() {
    CloseTransfer(handle);
    FreeTransferOptions(options);
    platform::CloseFile(file);
  }
};

int Fail(const std::string& what, std::int32_t code, std::int32_t cause = 0) {
  std::string codes = "error code " + std::to_string(code);
  if (cause != 0) codes += ", cause " + std::to_string(cause);
  Say("orvo-fetch: " + what + ": " + DescribeTransferError(code, cause) + " (" + codes + ")\n");
  return kExitFailed;
}

int Fetch(const Settings& s) {
  Resources r;
  r.options = CreateTransferOptions();
  if (!r.options) return Fail("cannot start", transfer_error::kNoMemory);
  SetTransferRetries(r.options, s.retries);

  std::string password;
  if (!s.passwordEnv.empty() && !platform::GetEnvironment(s.passwordEnv, &password)) {
    Say("orvo-fetch: environment variable " + s.passwordEnv + " is not set\n");
    return kExitUsage;
  }
  const char* user = s.proxyUser.c_str();
  // Every proxy call also sets the SOCKS port and login, so SOCKS goes last.
  bool fits = true;
  if (s.http.set)
    fits &= SetTransferProxy(r.options, kProxyHttp, s.http.host.c_str(), user, password.c_str(), s.http.port);
  if (s.ftp.set)
    fits &= SetTransferProxy(r.options, kProxyFtp, s.ftp.host.c_str(), user, password.c_str(), s.ftp.port);
  if (s.socks.set)
    fits &= SetTransferProxy(r.options, s.socks5Only ? kProxySocks5 : kProxySocksAuto,
                             s.socks.host.c_str(), user, password.c_str(), s.socks.port);
  if (!fits) {
    Say("orvo-fetch: a proxy host, user name or password is too long (29, 29 and 21 characters at most)\n");
    return kExitUsage;
  }

  r.handle = OpenTransfer(r.options, s.url.c_str());
  if (!r.handle) return Fail("cannot open " + s.url, GetOpenTransferError(), GetOpenTransferCause());
  const std::int64_t length = GetTransferLength(r.handle);

  std::int64_t done = 0;
  if (s.resume) {
    r.file = platform::OpenExistingFile(s.output);
    if (r.file != platform::kInvalidFile) done = platform::FileSize(r.file);
    if (done < 0 || (length >= 0 && done > length)) {
      platform::CloseFile(r.file);
      r.file = platform::kInvalidFile;
      done = 0;
    }
  }
  if (r.file == platform::kInvalidFile) {
    r.file = platform::CreateFileAlways(s.output);
    done = 0;
  }
  if (r.file == platform::kInvalidFile) {
    Say("orvo-fetch: cannot write " + s.output + "\n");
    return kExitFailed;
  }
  if (done > 0 && done != length) {
    if (StartTransferAt(r.handle, done) <= 0) {
      // Appending the file's beginning behind what is there would corrupt it.
      Say("orvo-fetch: the server cannot continue at " + std::to_string(done) +
          " bytes; starting over\n");
      platform::CloseFile(r.file);
      r.file = platform::CreateFileAlways(s.output);
      done = 0;
      if (r.file == platform::kInvalidFile) {
        Say("orvo-fetch: cannot write " + s.output + "\n");
        return kExitFailed;
      }
    }
  }
  if (!platform::SetFilePosition(r.file, done)) {
    Say("orvo-fetch: cannot write " + s.output + "\n");
    return kExitFailed;
  }

  Progress progress(!s.quiet && platform::ErrorIsTerminal(), length, done);
  std::vector<char> block(kBlockSize);
  while (length < 0 || done < length) {
    std::int32_t ask = kBlockSize;
    if (length >= 0 && length - done < ask) ask = static_cast<std::int32_t>(length - done);
    const std::int64_t n = ReadTransfer(r.handle, block.data(), ask);
    if (n == 0) break;
    if (n < 0) {
      progress.Update(done, true);
      return Fail("transfer failed after " + std::to_string(done) + " bytes",
                  GetTransferError(r.handle), r.handle->GetConnectCause());
    }
    if (platform::WriteFile(r.file, block.data(), static_cast<std::size_t>(n)) != n) {
      Say("orvo-fetch: cannot write " + s.output + " (disk full?)\n");
      return kExitFailed;
    }
    done += n;
    progress.Update(done);
  }
  progress.Update(done, true);
  if (length >= 0 && done != length) {
    Say("orvo-fetch: the server ended the transfer after " + std::to_string(done) + " of " +
        std::to_string(length) + " bytes\n");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const int parsed = ParseArguments(argc, argv, &settings);
  if (parsed < 0) return kExitOk;  // --help
  if (parsed > 0) return parsed;
  if (settings.trace) platform::EnableTraceToStderr();
  return Fetch(settings);
}
