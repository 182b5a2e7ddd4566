// The proxy of each request as the system names it, for programs that are
// given none of their own. Where the system keeps the user's proxy settings
// for every program (Windows: the Internet settings, as WinHTTP reports
// them), those; elsewhere the environment's variables, read as curl reads
// them. The settings are read once (ProxySettings); one pure function
// decides each request's route from them (ProxyRouteFor), and one chooser
// applies it for the updater and orvo-fetch alike (ProxyChooser).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/transfer.h"
#include "platform/platform.h"

class ParsedUrl;

// The port of a SOCKS proxy that names none (curl's, for every kind).
constexpr std::int32_t kDefaultSocksPort = 1080;
// The port of an HTTP proxy of the user's settings that names none.
constexpr std::int32_t kDefaultHttpProxyPort = 80;

struct ProxyEndpoint {
  std::string host;
  std::int32_t port = 0;
  bool set = false;
};

// A proxy's place: "host:port", "[v6]:port" or "[v6]" (defaultPort); where
// bareHost, also "host" (a command line's options refuse it: a forgotten
// port would quietly become the default). An IPv6 address stands in
// brackets, as in a URL: in "::1:8080" the port cannot be told from the
// address.
bool ParseProxyEndpoint(const std::string& text, bool bareHost, ProxyEndpoint* out,
                        std::int32_t defaultPort = kDefaultSocksPort);

// How one request goes: directly, or through one proxy.
struct ProxyRoute {
  static constexpr std::int32_t kDirect = -1;
  std::int32_t type = kDirect;  // a TransferProxyType, or kDirect
  ProxyEndpoint endpoint;
  std::string user;
  std::string password;
  std::string source;  // what named it: "http_proxy", "the user's proxy settings"; why direct
  bool Direct() const { return type == kDirect; }
};

// "host:port", an IPv6 host in brackets.
std::string ProxyEndpointText(const ProxyEndpoint& endpoint);

// The route in words, never the password: "HTTP proxy 127.0.0.1:3128
// (http_proxy)", "SOCKS5 proxy [::1]:1080 (ALL_PROXY)", "direct", or with
// a note why direct.
std::string DescribeProxyRoute(const ProxyRoute& route);

// no_proxy as curl reads it: "*" for every host, otherwise host names
// (matching the host and its subdomains, a leading dot allowed) and
// addresses, separated by commas.
bool NoProxyMatches(const std::string& list, const std::string& host);

// The bypass list of the user's settings: entries separated by ';' (or ','
// or spaces), each a host with '*' for any run of characters, optionally
// with "scheme://" before and ":port" after it, without regard to case;
// "<local>" for every name without a dot.
bool BypassListMatches(const std::string& list, const ParsedUrl& url);

// What the system says of proxies, read once: the input of ProxyRouteFor.
struct ProxySettings {
  // The user's settings stand (where the system keeps them for every
  // program), else the variables.
  bool userSettings = false;
  platform::UserProxySettings user;
  // The proxy variables that are set, by name (http_proxy, no_proxy, ...).
  std::map<std::string, std::string> variables;
};

// The environment's proxy variables.
ProxySettings EnvironmentProxySettings();
// The system's: the user's settings where the system keeps them, the
// environment's variables elsewhere.
ProxySettings SystemProxySettings();

// The one decision: how a request for url goes under settings. False, with
// the reason in *problem (what named the proxy, never a password), for a
// proxy that names no host or a kind we do not speak: such a request is
// refused, never sent around the proxy.
//
// The variables, read as curl reads them: http_proxy (lower case only),
// https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY, each an http://,
// socks5://, socks5h://, socks4:// or socks4a:// URL; no_proxy or NO_PROXY
// lists hosts reached directly. An http:// proxy carries http:// and https://
// (tunnelled); ftp:// goes through a SOCKS proxy only.
//
// The user's settings: "host:port" (an HTTP proxy) serves every scheme; the
// per-scheme form takes "http=" for http://, "https=" for https:// and
// "socks=" for any scheme without its own entry. ftp:// goes through a
// "socks=" proxy only. A host the bypass list names goes directly; a direct
// route notes that automatic detection or a script, if asked for, is not
// followed.
bool ProxyRouteFor(const ParsedUrl& url, const ProxySettings& settings, ProxyRoute* route,
                   std::string* problem);

// The proxies of one file's requests, given to the transfer as its proxy
// chooser (SetTransferProxyChooser, asked again at every redirect): each
// request by its own address under settings, or by fixed routes.
class ProxyChooser {
 public:
  explicit ProxyChooser(ProxySettings settings) : settings_(std::move(settings)) {}

  // Routes for every request in place of the settings (a command line's),
  // applied in order: SOCKS last, since each call sets the SOCKS login too.
  std::vector<ProxyRoute> fixed;
  // A user name for routes that carry none, and a password that, when
  // given, stands for every route's.
  std::string user;
  bool passwordGiven = false;
  std::string password;
  // Told each request's route, or why it has none.
  std::function<void(const std::string&)> note;

  // The routes of url; false, with problem(), when they cannot be used.
  bool Decide(const ParsedUrl& url, std::vector<ProxyRoute>* routes);
  // Gives options the routes with the login above; false when a host, user
  // name or password does not fit its field.
  bool Apply(const std::vector<ProxyRoute>& routes, TransferOptions* options) const;
  // Makes this the chooser of options.
  void Install(TransferOptions* options);

  // The route last chosen (the proxy to name when it cannot be reached).
  const ProxyRoute& last() const { return last_; }
  const std::string& problem() const { return problem_; }

 private:
  static bool Choose(void* context, const ParsedUrl& url, TransferOptions* hop);

  ProxySettings settings_;
  ProxyRoute last_;
  std::string problem_;
};
