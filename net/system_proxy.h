// The proxy of each request as the system names it, for programs that are
// given none of their own. Where the system keeps the user's proxy settings
// for every program (Windows: the Internet settings, as WinHTTP reports
// them), those; elsewhere the environment's variables, read as curl reads
// them: http_proxy (lower case only), https_proxy or HTTPS_PROXY, all_proxy
// or ALL_PROXY, and no_proxy or NO_PROXY. One reader for the updater and
// orvo-fetch; each request (a redirect's too) is decided by its own address
// through the transfer options' proxy chooser.
#pragma once

#include <cstdint>
#include <string>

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

// Gives options the route's proxy (nothing for a direct route); false when
// a host, user name or password does not fit its field.
bool ApplyProxyRoute(const ProxyRoute& route, TransferOptions* options);

// no_proxy as curl reads it: "*" for every host, otherwise host names
// (matching the host and its subdomains, a leading dot allowed) and
// addresses, separated by commas.
bool NoProxyMatches(const std::string& list, const std::string& host);

// The bypass list of the user's settings: entries separated by ';' (or ','
// or spaces), each a host with '*' for any run of characters, optionally
// with "scheme://" before and ":port" after it, without regard to case;
// "<local>" for every name without a dot.
bool BypassListMatches(const std::string& list, const ParsedUrl& url);

// The environment's proxy for url. noProxy, when not null, stands in for
// no_proxy and NO_PROXY. An http:// proxy carries http:// and https://
// (tunnelled); ftp:// goes through a SOCKS proxy only. False, with the
// reason in *problem (the variable named, never a password), for a
// variable that names no host or a kind of proxy we do not speak.
bool EnvironmentProxyFor(const ParsedUrl& url, const std::string* noProxy, ProxyRoute* route,
                         std::string* problem);

// The proxy the user's settings name for url: "host:port" (an HTTP proxy)
// serves every scheme; the per-scheme form takes "http=" for http://,
// "https=" for https:// and "socks=" for any scheme without its own entry.
// ftp:// goes through a "socks=" proxy only (an HTTP proxy carries no FTP
// here). A host the bypass list names goes directly. False, with *problem,
// for an entry we cannot use.
bool SettingsProxyFor(const ParsedUrl& url, const platform::UserProxySettings& settings,
                      ProxyRoute* route, std::string* problem);

// The system's proxy for url: the user's settings where the system keeps
// them (a direct route notes that their automatic detection or script, if
// asked for, is not followed), the environment's variables elsewhere.
bool SystemProxyFor(const ParsedUrl& url, ProxyRoute* route, std::string* problem);
