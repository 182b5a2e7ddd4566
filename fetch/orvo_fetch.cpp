// orvo-fetch: downloads URLs to files with the transfer API alone, for
// people who must find out why an update cannot get through, and for our
// benchmarks. Several URL OUTPUT pairs share kept connections, and run side
// by side with --parallel.
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "net/error_text.h"
#include "net/fetch.h"
#include "net/fetch_pool.h"
#include "net/release.h"
#include "net/session.h"
#include "net/system_proxy.h"
#include "net/url.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Blocks large enough to keep the per-call cost small, small enough that the
// buffer, the socket's data and the page-cache pages stay in the CPU's cache
// (256 KiB measured slower and less steady than 128 KiB on 1 GiB).
constexpr std::int32_t kBlockSize = 128 * 1024;
constexpr std::int64_t kProgressEveryMs = 250;

const char kUsage[] =
    "usage: orvo-fetch [options] URL OUTPUT [URL OUTPUT]...\n"
    "Downloads each http://, https:// or ftp:// URL into its OUTPUT, reusing\n"
    "connections between them; the exit code is 1 when any of them failed.\n"
    "  --parallel N               fetch up to N pairs at once (default 1; 1 to 16)\n"
    "  --socks HOST:PORT          through a SOCKS proxy (SOCKS5, then 4a, then 4)\n"
    "  --socks5 HOST:PORT         through a SOCKS5 proxy only\n"
    "  --proxy-user USER          user name for the SOCKS proxy\n"
    "  --proxy-password-env NAME  the SOCKS password is in environment variable NAME\n"
    "  --http-proxy HOST:PORT     through an HTTP proxy\n"
    "  --ftp-proxy HOST:PORT      through an FTP proxy (USER user@host:port)\n"
    "  --noproxy LIST             hosts reached directly (commas; * for all)\n"
    "  --sha256 HEX               the file's SHA-256 (as a URL's #sha256=HEX pins it);\n"
    "                             on a mismatch nothing is left in OUTPUT\n"
    "  --cacert FILE              https: trust the CA certificates of this PEM file\n"
    "                             instead of the system's (checks stay on)\n"
    "  --release-key PEM          check each URL's signature (#sig= or #sha256=HEX&sig=)\n"
    "  --release-version V        under this ECDSA P-256 public key, as the updater does\n"
    "                             for release V; a file that fails leaves nothing in OUTPUT\n"
    "  --retries N                attempts per transfer (default 3)\n"
    "  --continue                 resume OUTPUT where an earlier run left it\n"
    "                             (by OUTPUT.resume; without one, OUTPUT is fetched whole)\n"
    "  --trace                    protocol trace lines on standard error\n"
    "  --quiet                    no progress display\n"
    "  --help                     this text\n"
    "Without proxy options the proxy comes from the environment as curl reads it:\n"
    "http_proxy (http://), https_proxy or HTTPS_PROXY (https://), all_proxy or\n"
    "ALL_PROXY (any), each an http://, socks5://, socks5h://, socks4:// or socks4a://\n"
    "URL; no_proxy or NO_PROXY (or --noproxy) lists hosts reached directly. Each\n"
    "request, a redirect's too, goes by the variables for its own address. A proxy's\n"
    "HOST may be an IPv6 address in brackets: [::1]:1080, or [::1] for port 1080.\n";

struct Settings {
  ProxyEndpoint socks, http, ftp;
  std::int32_t socksType = kProxySocksAuto;
  std::string proxyUser, passwordEnv;
  std::string proxyPassword;  // from a proxy URL in the environment
  bool noProxySet = false;
  std::string noProxy;
  std::string caFile;
  std::string sha256;
  std::string releaseKey, releaseVersion;  // both or neither
  std::int32_t retries = 3;
  bool resume = false, trace = false, quiet = false;
  std::size_t parallel = 1;
  std::string output;  // of the one pair that a fetch serves
  std::vector<std::string> pairs;  // URL, OUTPUT, URL, OUTPUT, ...
};

void Say(const std::string& text) { platform::ErrorWrite(text); }

int UsageError(const std::string& why) {
  Say("orvo-fetch: " + why + "\n" + kUsage);
  return kExitUsage;
}

// 0 when the arguments were understood, otherwise the exit code.
int ParseArguments(const std::vector<std::string>& argv, Settings* s) {
  const int argc = static_cast<int>(argv.size());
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
      if (!value(&v) || !ParseProxyEndpoint(v, false, &s->socks))
        return UsageError(arg + " needs HOST:PORT or [IPv6]:PORT");
      s->socksType = arg == "--socks5" ? kProxySocks5 : kProxySocksAuto;
    } else if (arg == "--sha256") {
      if (!value(&s->sha256)) return UsageError(arg + " needs 64 hex digits");
    } else if (arg == "--release-key") {
      if (!value(&s->releaseKey) || s->releaseKey.empty()) return UsageError(arg + " needs a file");
    } else if (arg == "--release-version") {
      if (!value(&s->releaseVersion) || s->releaseVersion.empty() ||
          text::HoldsControlByte(s->releaseVersion))
        return UsageError(arg + " needs the release's version");
    } else if (arg == "--cacert") {
      if (!value(&s->caFile) || s->caFile.empty()) return UsageError(arg + " needs a file");
    } else if (arg == "--noproxy") {
      if (!value(&s->noProxy)) return UsageError(arg + " needs a list of hosts");
      s->noProxySet = true;
    } else if (arg == "--http-proxy") {
      if (!value(&v) || !ParseProxyEndpoint(v, false, &s->http))
        return UsageError(arg + " needs HOST:PORT or [IPv6]:PORT");
    } else if (arg == "--ftp-proxy") {
      if (!value(&v) || !ParseProxyEndpoint(v, false, &s->ftp))
        return UsageError(arg + " needs HOST:PORT or [IPv6]:PORT");
    } else if (arg == "--proxy-user") {
      if (!value(&s->proxyUser)) return UsageError(arg + " needs a user name");
    } else if (arg == "--proxy-password-env") {
      if (!value(&s->passwordEnv)) return UsageError(arg + " needs a variable name");
    } else if (arg == "--retries") {
      std::uint64_t retries = 0;
      if (!value(&v) || !text::ParseDecimal(v, &retries) || retries < 1 || retries > 999)
        return UsageError("--retries needs a number from 1 to 999");
      s->retries = static_cast<std::int32_t>(retries);
    } else if (arg == "--parallel") {
      std::uint64_t parallel = 0;
      if (!value(&v) || !text::ParseDecimal(v, &parallel) || parallel < 1 || parallel > 16)
        return UsageError("--parallel needs a number from 1 to 16");
      s->parallel = static_cast<std::size_t>(parallel);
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
  if (positional.empty() || positional.size() % 2 != 0)
    return UsageError("give a URL and an OUTPUT file, or several such pairs");
  if (s->releaseKey.empty() != s->releaseVersion.empty())
    return UsageError("--release-key and --release-version go together");
  // Two pairs writing one file would mix their bytes in it.
  for (std::size_t i = 1; i < positional.size(); i += 2) {
    for (std::size_t j = i + 2; j < positional.size(); j += 2) {
      if (platform::NameTheSameFile(positional[i], positional[j]))
        return UsageError("OUTPUT " + positional[j] + " names the same file as " + positional[i]);
    }
  }
  s->pairs = positional;
  return 0;
}

std::string Bytes(std::int64_t n) {
  char buf[64];
  if (n < 10 * 1024) std::snprintf(buf, sizeof buf, "%" PRId64 " B", n);
  else if (n < 10 * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024.0));
  return buf;
}

// One line: the failure's words, what the operating system saw (as curl
// adds it), and the codes.
int Fail(const std::string& what, std::int32_t code, std::int32_t cause = 0,
         const std::string& systemCause = std::string()) {
  std::string codes = "error code " + std::to_string(code);
  if (cause != 0) codes += ", cause " + std::to_string(cause);
  const std::string system = systemCause.empty() ? std::string() : " (" + systemCause + ")";
  Say("orvo-fetch: " + what + ": " + DescribeTransferError(code, cause) + system + " (" + codes +
      ")\n");
  return kExitFailed;
}

// The progress display on a terminal, redrawn a few times a second at most,
// and the word when the server cannot continue.
class FetchWatcher : public FetchObserver {
 public:
  explicit FetchWatcher(bool display) : display_(display) {}
  void Opened(std::int64_t length, std::int64_t offset) override {
    opened_ = true;
    length_ = length;
    start_ = offset;
    began_ = platform::MonotonicMs();
  }
  void StartingOver(std::int64_t offset) override {
    // Appending the file's beginning behind what is there would corrupt it.
    Say("orvo-fetch: the server cannot continue at " + std::to_string(offset) +
        " bytes; starting over\n");
  }
  void Received(std::int64_t, std::int64_t done, std::int64_t) override { Draw(done, false); }
  void Finish(std::int64_t done) { Draw(done, true); }

 private:
  void Draw(std::int64_t done, bool last) {
    if (!display_ || !opened_) return;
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

  bool display_;
  bool opened_ = false;
  std::int64_t length_ = -1, start_ = 0, began_ = 0, drawn_ = 0;
};

// Without proxy options, the proxy that the environment names for the URL,
// read as curl reads it. 0, or an exit code for a proxy we cannot use.
int ProxyFromEnvironment(const ParsedUrl& target, Settings* s) {
  if (s->socks.set || s->http.set || s->ftp.set) return 0;  // the command line wins
  ProxyRoute route;
  std::string problem;
  if (!EnvironmentProxyFor(target, s->noProxySet ? &s->noProxy : nullptr, &route, &problem)) {
    Say("orvo-fetch: " + problem + "\n");
    return kExitUsage;
  }
  if (route.Direct()) return 0;
  if (route.type == kProxyHttp) {
    s->http = route.endpoint;
  } else {
    s->socks = route.endpoint;
    s->socksType = route.type;
  }
  // A login in the variable's URL stands in for --proxy-user's.
  if (!route.user.empty()) s->proxyUser = route.user;
  if (!route.password.empty()) s->proxyPassword = route.password;
  return 0;
}

// Gives options the proxies that s names; false when a text does not fit its
// field. Every proxy call also sets the SOCKS port and login, so SOCKS goes
// last.
bool ApplyProxies(const Settings& s, const std::string& password, TransferOptions* options) {
  const char* user = s.proxyUser.c_str();
  bool fits = true;
  if (s.http.set)
    fits &= SetTransferProxy(options, kProxyHttp, s.http.host.c_str(), user, password.c_str(),
                             s.http.port);
  if (s.ftp.set)
    fits &= SetTransferProxy(options, kProxyFtp, s.ftp.host.c_str(), user, password.c_str(),
                             s.ftp.port);
  if (s.socks.set)
    fits &= SetTransferProxy(options, s.socksType, s.socks.host.c_str(), user, password.c_str(),
                             s.socks.port);
  return fits;
}

// What decides the proxies of each request: the command line, then the
// variables for the request's own address (a redirect may lead from a host
// that no_proxy names to one that it does not).
struct ProxyChoice {
  Settings commandLine;
  bool passwordFromEnv = false;  // --proxy-password-env, read once
  std::string password;

  // The password that goes with the proxies of s.
  const std::string& PasswordOf(const Settings& s) const {
    return passwordFromEnv ? password : s.proxyPassword;
  }
};

// The transfer's chooser: the proxies of one request.
bool ChooseProxies(void* context, const ParsedUrl& url, TransferOptions* hop) {
  const ProxyChoice& choice = *static_cast<const ProxyChoice*>(context);
  Settings s = choice.commandLine;
  return ProxyFromEnvironment(url, &s) == 0 && ApplyProxies(s, choice.PasswordOf(s), hop);
}

int Fetch(const ParsedUrl& url, Settings s, TransferSession& session, FetchResult* result) {
  // A signature that cannot be checked is refused before anything is fetched.
  std::string name, der;
  const bool signedRelease = !s.releaseKey.empty();
  if (signedRelease) {
    if (!GetTransferFileName(url, &name)) {
      Say("orvo-fetch: " + url.GetTextWithoutLogin() + " names no file a release can have\n");
      return kExitFailed;
    }
    if (const std::int32_t code = release::SignatureOf(url, &der))
      return Fail(url.GetTextWithoutLogin(), code);
  }
  ProxyChoice choice;
  choice.commandLine = s;
  // The first request's proxies: a variable we cannot use is a usage error
  // before anything is sent.
  if (const int code = ProxyFromEnvironment(url, &s)) return code;
  choice.passwordFromEnv = !s.passwordEnv.empty();
  if (choice.passwordFromEnv && !platform::GetEnvironment(s.passwordEnv, &choice.password)) {
    Say("orvo-fetch: environment variable " + s.passwordEnv + " is not set\n");
    return kExitUsage;
  }
  const auto configure = [&](TransferOptions* options) {
    // The first request's texts are checked here, where one too long is
    // refused with its limits; the chooser then decides every request.
    TransferOptions first = *options;
    bool fits = ApplyProxies(s, choice.PasswordOf(s), &first);
    if (!s.caFile.empty()) fits &= SetTransferCaFile(options, s.caFile.c_str());
    SetTransferProxyChooser(options, ChooseProxies, &choice);
    SetTransferSession(options, &session);
    return fits;
  };

  FetchRhythm rhythm;
  rhythm.retries = s.retries;
  rhythm.blockSize = kBlockSize;
  rhythm.gatherBytes = kBlockSize;
  rhythm.resume = s.resume;
  rhythm.sha256 = s.sha256;
  rhythm.digest = signedRelease;
  FetchWatcher watcher(!s.quiet && platform::ErrorIsTerminal());
  const FetchResult r = FetchToFile(RealTransferApi(), url, s.output, rhythm, watcher, configure);
  *result = r;
  watcher.Finish(r.done);
  switch (r.end) {
    case FetchEnd::kComplete:
      DiscardResumeRecord(s.output);
      return kExitOk;
    case FetchEnd::kBadPin:
      Say("orvo-fetch: the SHA-256 to check (--sha256 or #sha256= in the URL) must be 64 hex digits\n");
      return kExitUsage;
    case FetchEnd::kDigestMismatch:
      Say("orvo-fetch: " + url.GetTextWithoutLogin() + ": the file's SHA-256 is not the one pinned; " + s.output +
          " was deleted\n");
      return kExitFailed;
    case FetchEnd::kNoOptions:
      return Fail("cannot start", transfer_error::kNoMemory);
    case FetchEnd::kRefusedOptions:
      Say("orvo-fetch: a proxy host, user name or password, or the CA file's path, is too long "
          "(29, 29, 21 and 1023 characters at most)\n");
      return kExitUsage;
    case FetchEnd::kOpenFailed:
      return Fail("cannot open " + url.GetTextWithoutLogin(), r.error, r.cause,
                  r.systemCause);
    case FetchEnd::kFileFailed:
      Say("orvo-fetch: cannot write " + s.output + "\n");
      return kExitFailed;
    case FetchEnd::kWriteFailed:
      Say("orvo-fetch: cannot write " + s.output + " (disk full?)\n");
      return kExitFailed;
    case FetchEnd::kIncomplete:
      break;
  }
  if (r.serverEnded) {
    Say("orvo-fetch: the server ended the transfer after " + std::to_string(r.done) + " of " +
        std::to_string(r.length) + " bytes\n");
    return kExitFailed;
  }
  return Fail("transfer failed after " + std::to_string(r.done) + " bytes", r.error, r.cause,
              r.systemCause);
}

// The signatures of the pairs that came whole, checked as the updater checks
// a release's (another pair's signature is named as such); a file that
// fails is deleted. The pairs' exit codes are updated.
void CheckSignatures(const Settings& settings, const std::vector<ParsedUrl>& urls,
                     const platform::SignatureKey& key, const std::vector<FetchResult>& results,
                     std::vector<int>* codes) {
  std::vector<release::SignedFile> files;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < codes->size(); ++i) {
    if ((*codes)[i] != kExitOk) continue;
    const ParsedUrl& url = urls[i];
    release::SignedFile file;
    GetTransferFileName(url, &file.name);
    file.size = results[i].done;
    file.sha256 = results[i].sha256;
    file.signature = release::SignatureOf(url, &file.der);
    files.push_back(file);
    which.push_back(i);
  }
  release::CheckSignatures(key, settings.releaseVersion, std::string(), &files);
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (files[k].verdict == 0) continue;
    const std::size_t i = which[k];
    const std::string& output = settings.pairs[2 * i + 1];
    platform::DeleteFile(output);
    DiscardResumeRecord(output);
    // Without the fragment: the signature's text says nothing to a reader.
    const std::string& address = urls[i].GetUrlWithoutLogin();
    (*codes)[i] = Fail(address + " (" + output + " was deleted)", files[k].verdict);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // UTF-8 arguments: a file name or address in any alphabet, also on Windows.
  const int parsed = ParseArguments(platform::ProgramArguments(argc, argv), &settings);
  if (parsed < 0) return kExitOk;  // --help
  if (parsed > 0) return parsed;
  if (settings.trace) platform::EnableTraceToStderr();
  std::unique_ptr<platform::SignatureKey> releaseKey;
  if (!settings.releaseKey.empty()) {
    std::string pem;
    if (!platform::ReadSmallFile(settings.releaseKey, 64 * 1024, &pem)) {
      Say("orvo-fetch: cannot read the release key " + settings.releaseKey +
          " (missing, a link, or not readable)\n");
      return kExitUsage;
    }
    releaseKey = platform::ImportSignatureKey(pem);
    if (!releaseKey) {
      Say("orvo-fetch: " + settings.releaseKey + " holds no ECDSA P-256 public key\n");
      return kExitUsage;
    }
  }
  const std::size_t count = settings.pairs.size() / 2;
  // Progress lines of files side by side would overwrite each other.
  if (settings.parallel > 1 && count > 1) settings.quiet = true;
  // Each address parsed once, here, for everything that follows.
  std::vector<ParsedUrl> urls;
  for (std::size_t i = 0; i < count; ++i) urls.push_back(ParsedUrl::Of(settings.pairs[2 * i]));
  std::vector<int> codes(count, kExitOk);
  std::vector<FetchResult> results(count);
  // The pairs share kept connections, as many to one server as run at once.
  TransferSession session(settings.parallel);
  RunSideBySide(count, settings.parallel, [&](std::size_t i) {
    Settings one = settings;
    one.output = settings.pairs[2 * i + 1];
    codes[i] = Fetch(urls[i], one, session, &results[i]);
  });
  session.Close();
  if (releaseKey) CheckSignatures(settings, urls, *releaseKey, results, &codes);
  int code = kExitOk;
  for (const int each : codes) code = each > code ? each : code;
  return code;
}
