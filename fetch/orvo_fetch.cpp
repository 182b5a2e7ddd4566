// orvo-fetch: downloads URLs to files with the transfer API alone, for
// people who must find out why an update cannot get through, and for our
// benchmarks. Several URL OUTPUT pairs share kept connections, and run side
// by side with --parallel.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/fetch.h"
#include "net/fetch_pool.h"
#include "net/session.h"
#include "net/system_proxy.h"
#include "net/url.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "release/release.h"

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
    "  --release-key PEM          check the URLs as one signed release (#size=N&sha256=HEX\n"
    "  --release-version V        &sig=) under this ECDSA P-256 public key, as the updater\n"
    "                             does for release V, before fetching anything; a file\n"
    "                             without its size and digest leaves nothing in OUTPUT\n"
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
  bool noProxySet = false;
  std::string noProxy;
  std::string caFile;
  std::string sha256;
  std::string releaseKey, releaseVersion;  // both or neither
  std::int32_t retries = 3;
  bool resume = false, trace = false, quiet = false;
  std::size_t parallel = 1;
  std::vector<std::string> pairs;  // URL, OUTPUT, URL, OUTPUT, ...
};

void Say(const std::string& text) { platform::ErrorWrite(text); }

int UsageError(const std::string& why) {
  Say("orvo-fetch: " + why + "\n" + kUsage);
  return kExitUsage;
}

// What the arguments ask as a whole: 0, or the exit code.
int CheckTogether(const Settings& s) {
  if (s.pairs.empty() || s.pairs.size() % 2 != 0)
    return UsageError("give a URL and an OUTPUT file, or several such pairs");
  if (s.releaseKey.empty() != s.releaseVersion.empty())
    return UsageError("--release-key and --release-version go together");
  // Two pairs writing one file would mix their bytes in it.
  for (std::size_t i = 1; i < s.pairs.size(); i += 2) {
    for (std::size_t j = i + 2; j < s.pairs.size(); j += 2) {
      if (platform::NameTheSameFile(s.pairs[i], s.pairs[j]))
        return UsageError("OUTPUT " + s.pairs[j] + " names the same file as " + s.pairs[i]);
    }
  }
  return 0;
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
  s->pairs = positional;
  return CheckTogether(*s);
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
  Say("orvo-fetch: " + what + ": " + release::DescribeReleaseError(code, cause) + system + " (" + codes +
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

// The proxies of each request: the command line's, else the variables for
// the request's own address (a redirect may lead from a host that no_proxy
// names to one that it does not); --proxy-user for a route without a user
// (a login in a variable's URL stands in for it).
void TakeCommandLine(const Settings& s, ProxyChooser* chooser) {
  const auto fixed = [chooser](const ProxyEndpoint& endpoint, std::int32_t type) {
    if (!endpoint.set) return;
    ProxyRoute route;
    route.type = type;
    route.endpoint = endpoint;
    chooser->fixed.push_back(route);
  };
  fixed(s.http, kProxyHttp);
  fixed(s.ftp, kProxyFtp);
  fixed(s.socks, s.socksType);
  chooser->user = s.proxyUser;
}

// --proxy-password-env: the password of every proxy; false, said, when
// its variable is not set.
bool TakeProxyPassword(const Settings& s, ProxyChooser* chooser) {
  chooser->passwordGiven = !s.passwordEnv.empty();
  if (!chooser->passwordGiven || platform::GetEnvironment(s.passwordEnv, &chooser->password))
    return true;
  Say("orvo-fetch: environment variable " + s.passwordEnv + " is not set\n");
  return false;
}

// The variables as this run reads them: --noproxy stands for no_proxy.
ProxySettings VariablesOf(const Settings& s) {
  ProxySettings settings = EnvironmentProxySettings();
  if (s.noProxySet) {
    settings.variables.erase("NO_PROXY");
    settings.variables["no_proxy"] = s.noProxy;
  }
  return settings;
}

// How each end of a fetch is reported: its exit code and words, where %a
// stands for the address, %o for the output file and %d for the bytes that
// came, and which code follows the words.
enum class Code { kNone, kTransfer, kNoMemory };
struct EndReport {
  FetchEnd end;
  int exit;
  const char* words;
  Code code;
};
constexpr EndReport kEndReports[] = {
    {FetchEnd::kComplete, kExitOk, "", Code::kNone},
    {FetchEnd::kBadPin, kExitUsage,
     "the SHA-256 to check (--sha256 or #sha256= in the URL) must be 64 hex digits", Code::kNone},
    {FetchEnd::kDigestMismatch, kExitFailed,
     "%a: the file's SHA-256 is not the one pinned; %o was deleted", Code::kNone},
    {FetchEnd::kNoOptions, kExitFailed, "cannot start", Code::kNoMemory},
    {FetchEnd::kRefusedOptions, kExitUsage,
     "a proxy host, user name or password, or the CA file's path, is too long (29, 29, 21 and "
     "1023 characters at most)",
     Code::kNone},
    {FetchEnd::kOpenFailed, kExitFailed, "cannot open %a", Code::kTransfer},
    {FetchEnd::kFileFailed, kExitFailed, "cannot write %o", Code::kNone},
    {FetchEnd::kWriteFailed, kExitFailed, "cannot write %o (disk full?)", Code::kNone},
    {FetchEnd::kIncomplete, kExitFailed, "transfer failed after %d bytes", Code::kTransfer},
};

// The exit code of a fetch's result, said.
int Report(const FetchResult& r, const ParsedUrl& url, const std::string& output) {
  if (r.end == FetchEnd::kIncomplete && r.serverEnded) {
    Say("orvo-fetch: the server ended the transfer after " + std::to_string(r.done) + " of " +
        std::to_string(r.length) + " bytes\n");
    return kExitFailed;
  }
  const EndReport* row = std::find_if(std::begin(kEndReports), std::end(kEndReports),
                                      [&r](const EndReport& each) { return each.end == r.end; });
  std::string words = row->words;
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%a", url.GetTextWithoutLogin()},
                                    {"%o", output},
                                    {"%d", std::to_string(r.done)}})
    if (const std::size_t at = words.find(mark); at != std::string::npos) words.replace(at, 2, value);
  switch (row->code) {
    case Code::kTransfer:
      return Fail(words, r.error, r.cause, r.systemCause);
    case Code::kNoMemory:
      return Fail(words, transfer_error::kNoMemory);
    case Code::kNone:
      break;
  }
  if (row->exit != kExitOk) Say("orvo-fetch: " + words + "\n");
  return row->exit;
}

int Fetch(const ParsedUrl& url, const Settings& s, const std::string& output,
          TransferSession& session, FetchResult* result) {
  ProxyChooser chooser(VariablesOf(s));
  TakeCommandLine(s, &chooser);
  // The first request's proxies: a variable we cannot use is a usage error
  // before anything is sent.
  std::vector<ProxyRoute> first;
  if (!chooser.Decide(url, &first)) {
    Say("orvo-fetch: " + chooser.problem() + "\n");
    return kExitUsage;
  }
  if (!TakeProxyPassword(s, &chooser)) return kExitUsage;
  const auto configure = [&](TransferOptions* options) {
    // The first request's texts are checked here, where one too long is
    // refused with its limits; the chooser then decides every request.
    TransferOptions firstHop = *options;
    bool fits = chooser.Apply(first, &firstHop);
    if (!s.caFile.empty()) fits &= SetTransferCaFile(options, s.caFile.c_str());
    chooser.Install(options);
    SetTransferSession(options, &session);
    return fits;
  };
  FetchRhythm rhythm;
  rhythm.retries = s.retries;
  rhythm.blockSize = kBlockSize;
  rhythm.gatherBytes = kBlockSize;
  rhythm.resume = s.resume;
  rhythm.sha256 = s.sha256;
  rhythm.digest = !s.releaseKey.empty();
  FetchWatcher watcher(!s.quiet && platform::ErrorIsTerminal());
  *result = FetchToFile(RealTransferApi(), url, output, rhythm, watcher, configure);
  watcher.Finish(result->done);
  if (result->end == FetchEnd::kComplete) DiscardResumeRecord(output);
  return Report(*result, url, output);
}

// With --release-key: the pairs' addresses checked as the updater checks a
// release's list, before anything is fetched; nothing, said, when refused.
std::optional<release::CheckedRelease> CheckBeforeFetch(const Settings& settings,
                                                        const std::vector<ParsedUrl>& urls,
                                                        const platform::SignatureKey& key) {
  release::ListCheck check = release::CheckList(urls, settings.releaseVersion, &key, std::string());
  // Without the fragment: the signature's text says nothing to a reader.
  if (check.code != 0)
    Fail((check.address < urls.size() ? urls[check.address].GetUrlWithoutLogin() : "the list") +
             " (nothing was fetched)",
         check.code);
  return check.release;
}

// After the fetch, each pair that came whole must have its line's size and
// digest; a file that has not is deleted. The pairs' exit codes are updated.
void CheckAfterFetch(const Settings& settings, const std::vector<ParsedUrl>& urls,
                     const release::CheckedRelease& checked,
                     const std::vector<FetchResult>& results, std::vector<int>* codes) {
  for (std::size_t i = 0; i < codes->size(); ++i) {
    std::string name;
    if ((*codes)[i] != kExitOk || !GetTransferFileName(urls[i], &name)) continue;
    const std::int32_t code = checked.Accepts(name, results[i].done, results[i].sha256);
    if (code == 0) continue;
    const std::string& output = settings.pairs[2 * i + 1];
    platform::DeleteFile(output);
    DiscardResumeRecord(output);
    (*codes)[i] = Fail(urls[i].GetUrlWithoutLogin() + " (" + output + " was deleted)", code);
  }
}

// The key of --release-key; false, said, when it cannot be used.
bool ReadReleaseKey(const std::string& path, std::unique_ptr<platform::SignatureKey>* key) {
  switch (release::ReadKeyFile(path, key)) {
    case release::KeyFile::kUnreadable:
      Say("orvo-fetch: cannot read the release key " + path + " (missing, a link, or not readable)\n");
      return false;
    case release::KeyFile::kNotAKey:
      Say("orvo-fetch: " + path + " holds no ECDSA P-256 public key\n");
      return false;
    case release::KeyFile::kRead:
      break;
  }
  return true;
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
  if (!settings.releaseKey.empty() && !ReadReleaseKey(settings.releaseKey, &releaseKey))
    return kExitUsage;
  const std::size_t count = settings.pairs.size() / 2;
  // Progress lines of files side by side would overwrite each other.
  if (settings.parallel > 1 && count > 1) settings.quiet = true;
  // Each address parsed once, here, for everything that follows.
  std::vector<ParsedUrl> urls;
  for (std::size_t i = 0; i < count; ++i) urls.push_back(ParsedUrl::Of(settings.pairs[2 * i]));
  std::optional<release::CheckedRelease> checked;
  if (releaseKey && !(checked = CheckBeforeFetch(settings, urls, *releaseKey))) return kExitFailed;
  std::vector<int> codes(count, kExitOk);
  std::vector<FetchResult> results(count);
  // The pairs share kept connections, as many to one server as run at once.
  TransferSession session(settings.parallel);
  RunSideBySide(count, settings.parallel, [&](std::size_t i) {
    codes[i] = Fetch(urls[i], settings, settings.pairs[2 * i + 1], session, &results[i]);
  });
  session.Close();
  if (checked) CheckAfterFetch(settings, urls, *checked, results, &codes);
  int code = kExitOk;
  for (const int each : codes) code = each > code ? each : code;
  return code;
}
