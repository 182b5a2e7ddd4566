#include "net/system_proxy.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "net/url.h"
#include "platform/text.h"

namespace {

constexpr char kSettingsSource[] = "the user's proxy settings";

// The first of the variables that is set and not empty.
std::string FirstSet(std::initializer_list<const char*> names, std::string* which) {
  for (const char* name : names) {
    std::string value;
    if (platform::GetEnvironment(name, &value) && !value.empty()) {
      *which = name;
      return value;
    }
  }
  return std::string();
}

// A proxy's text as a message may show it: without "user:password@".
std::string WithoutLogin(const std::string& proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = proxy.rfind('@', proxy.find('/', start));
  if (at == std::string::npos || at < start) return proxy;
  return proxy.substr(0, start) + proxy.substr(at + 1);
}

// The pieces of a list separated by any of the given bytes, empty ones left out.
std::vector<std::string> Entries(const std::string& list, std::string_view separators) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of(separators, start);
    if (end == std::string::npos) end = list.size();
    if (end > start) entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// pattern against text without regard to ASCII case, '*' standing for any
// run of bytes (the last '*' seen takes up what a later mismatch leaves).
bool WildcardMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               text::ToLowerAscii(pattern[p]) == text::ToLowerAscii(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

const char* SchemeName(ProtocolKind kind) {
  switch (kind) {
    case kProtocolHttp:
      return "http";
    case kProtocolHttps:
      return "https";
    case kProtocolFtp:
      return "ftp";
    default:
      return "";
  }
}

}  // namespace

bool ParseProxyEndpoint(const std::string& text, bool bareHost, ProxyEndpoint* out,
                        std::int32_t defaultPort) {
  std::string host, port;
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    platform::SocketAddress literal;
    if (!platform::ParseAddressLiteral(host, &literal) || literal.family != platform::kFamilyIPv6)
      return false;
    const std::string rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    hasPort = !rest.empty();
    if (hasPort) port = rest.substr(1);
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return false;
    hasPort = colon != std::string::npos;
    host = text.substr(0, colon);
    if (hasPort) port = text.substr(colon + 1);
    if (host.empty() || (!hasPort && !bareHost)) return false;
  }
  std::uint64_t value = static_cast<std::uint64_t>(defaultPort);
  if (hasPort && (!text::ParseDecimal(port, &value) || value < 1 || value > 65535)) return false;
  out->host = host;
  out->port = static_cast<std::int32_t>(value);
  out->set = true;
  return true;
}

std::string ProxyEndpointText(const ProxyEndpoint& endpoint) {
  return ParsedUrl::HostForUrl(endpoint.host) + ":" + std::to_string(endpoint.port);
}

std::string DescribeProxyRoute(const ProxyRoute& route) {
  const char* kind = nullptr;
  switch (route.type) {
    case kProxyHttp:
      kind = "HTTP proxy";
      break;
    case kProxySocks5:
      kind = "SOCKS5 proxy";
      break;
    case kProxySocks4:
      kind = "SOCKS4 proxy";
      break;
    case kProxySocks4a:
      kind = "SOCKS4a proxy";
      break;
    case kProxySocksAuto:
      kind = "SOCKS proxy";
      break;
    case kProxyFtp:
      kind = "FTP proxy";
      break;
    default:
      return route.source.empty() ? "direct" : "direct (" + route.source + ")";
  }
  std::string text = std::string(kind) + " " + ProxyEndpointText(route.endpoint);
  if (!route.source.empty()) text += " (" + route.source + ")";
  return text;
}

bool ApplyProxyRoute(const ProxyRoute& route, TransferOptions* options) {
  return route.Direct() ||
         SetTransferProxy(options, route.type, route.endpoint.host.c_str(), route.user.c_str(),
                          route.password.c_str(), route.endpoint.port);
}

bool NoProxyMatches(const std::string& list, const std::string& name) {
  const std::string host(text::TrimSpaceTab(name));
  for (const std::string& item : Entries(list, ",")) {
    std::string entry(text::TrimSpaceTab(item));
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (text::EqualsNoCase(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        text::EqualsNoCase(std::string_view(host).substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

bool BypassListMatches(const std::string& list, const ParsedUrl& url) {
  const std::string& host = url.GetHost();
  for (std::string entry : Entries(list, "; ,\t\r\n")) {
    // Names without a dot are the local network's (an IPv6 address is none).
    if (text::EqualsNoCase(entry, "<local>")) {
      if (host.find_first_of(".:") == std::string::npos) return true;
      continue;
    }
    if (entry.front() == '<') continue;  // another rule of the settings, none of ours
    const std::size_t scheme = entry.find("://");
    if (scheme != std::string::npos) {
      if (!text::EqualsNoCase(entry.substr(0, scheme), SchemeName(url.GetKind()))) continue;
      entry.erase(0, scheme + 3);
    }
    // A port after the host: after ']' for an IPv6 address, else after the one colon.
    const std::size_t close = entry.rfind(']');
    const std::size_t colon = entry.rfind(':');
    if (colon != std::string::npos && (close != std::string::npos ? colon > close
                                                                   : entry.find(':') == colon)) {
      std::uint64_t port = 0;
      if (!text::ParseDecimal(entry.substr(colon + 1), &port) ||
          port != static_cast<std::uint64_t>(url.GetPort()))
        continue;
      entry.erase(colon);
    }
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (WildcardMatches(entry, host)) return true;
  }
  return false;
}

bool EnvironmentProxyFor(const ParsedUrl& url, const std::string* noProxy, ProxyRoute* route,
                         std::string* problem) {
  *route = ProxyRoute();
  const ProtocolKind kind = url.GetKind();
  if (kind == kProtocolUnsupported) return true;
  std::string which;
  const std::string list = noProxy ? *noProxy : FirstSet({"no_proxy", "NO_PROXY"}, &which);
  if (NoProxyMatches(list, url.GetHost())) return true;
  // Only the lower-case http_proxy: a CGI server sets HTTP_PROXY from a
  // request's "Proxy:" header, which must not steer us.
  std::string proxy;
  if (kind == kProtocolHttp) proxy = FirstSet({"http_proxy"}, &which);
  if (kind == kProtocolHttps) proxy = FirstSet({"https_proxy", "HTTPS_PROXY"}, &which);
  if (proxy.empty()) proxy = FirstSet({"all_proxy", "ALL_PROXY"}, &which);
  if (proxy.empty()) return true;

  // scheme://[user:password@]host[:port][/]; no scheme means http://.
  std::string scheme = "http";
  std::string rest = proxy;
  const std::size_t separator = proxy.find("://");
  if (separator != std::string::npos) {
    scheme = proxy.substr(0, separator);
    rest = proxy.substr(separator + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string login = rest.substr(0, at);
    const std::size_t colon = login.find(':');
    route->user = ParsedUrl::DecodePercent(login.substr(0, colon));
    if (colon != std::string::npos) route->password = ParsedUrl::DecodePercent(login.substr(colon + 1));
    rest.erase(0, at + 1);
  }
  if (!ParseProxyEndpoint(rest, true, &route->endpoint)) {
    *problem = which + " names no proxy host and port: " + WithoutLogin(proxy);
    return false;
  }
  for (char& c : scheme) c = text::ToLowerAscii(c);
  if (scheme == "http") {
    route->type = kProxyHttp;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    route->type = kProxySocks5;
  } else if (scheme == "socks4") {
    route->type = kProxySocks4;
  } else if (scheme == "socks4a") {
    route->type = kProxySocks4a;
  } else {
    *problem = which + " names a proxy kind we do not speak: " + WithoutLogin(proxy);
    return false;
  }
  // An HTTP proxy carries HTTP (and HTTPS, tunnelled); FTP goes directly.
  if (route->type == kProxyHttp && kind == kProtocolFtp) {
    *route = ProxyRoute();
    return true;
  }
  route->source = which;
  return true;
}

bool SettingsProxyFor(const ParsedUrl& url, const platform::UserProxySettings& settings,
                      ProxyRoute* route, std::string* problem) {
  *route = ProxyRoute();
  const ProtocolKind kind = url.GetKind();
  if (kind == kProtocolUnsupported) return true;
  // The first entry of each kind counts.
  std::string everyScheme, ownScheme, socks;
  for (const std::string& entry : Entries(settings.proxy, "; \t\r\n")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (everyScheme.empty()) everyScheme = entry;
      continue;
    }
    const std::string name = entry.substr(0, equals);
    const std::string value = entry.substr(equals + 1);
    if (value.empty()) continue;
    if (text::EqualsNoCase(name, SchemeName(kind)) && kind != kProtocolFtp && ownScheme.empty())
      ownScheme = value;
    else if (text::EqualsNoCase(name, "socks") && socks.empty())
      socks = value;
  }
  std::string chosen;
  if (kind != kProtocolFtp && !(ownScheme.empty() && everyScheme.empty())) {
    chosen = ownScheme.empty() ? everyScheme : ownScheme;
    route->type = kProxyHttp;
  } else if (!socks.empty()) {
    chosen = socks;
    route->type = kProxySocksAuto;
  } else {
    return true;
  }
  if (BypassListMatches(settings.bypass, url)) {
    *route = ProxyRoute();
    return true;
  }
  // [scheme://]host[:port][/]: an HTTP proxy may be written as a URL.
  std::string place = chosen;
  const std::size_t separator = place.find("://");
  if (separator != std::string::npos) {
    const std::string scheme = place.substr(0, separator);
    if (!(route->type == kProxyHttp ? text::EqualsNoCase(scheme, "http")
                                    : text::StartsWithNoCase(scheme, "socks"))) {
      *problem = std::string(kSettingsSource) + " name a proxy kind we do not speak: " +
                 WithoutLogin(chosen);
      return false;
    }
    place.erase(0, separator + 3);
  }
  place = place.substr(0, place.find('/'));
  if (!ParseProxyEndpoint(place, true, &route->endpoint,
                          route->type == kProxyHttp ? kDefaultHttpProxyPort : kDefaultSocksPort)) {
    *problem = std::string(kSettingsSource) + " name no proxy host and port: " + WithoutLogin(chosen);
    return false;
  }
  route->source = kSettingsSource;
  return true;
}

bool SystemProxyFor(const ParsedUrl& url, ProxyRoute* route, std::string* problem) {
  const platform::UserProxySettings settings = platform::GetUserProxySettings();
  if (!settings.kept) return EnvironmentProxyFor(url, nullptr, route, problem);
  if (!SettingsProxyFor(url, settings, route, problem)) return false;
  // Said, so that a network reached only through a script's proxy shows why.
  if (route->Direct() && settings.automatic)
    route->source = "the user's settings: automatic detection and scripts are not followed";
  return true;
}
