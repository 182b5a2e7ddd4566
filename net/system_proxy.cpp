/*
 * Decides, for each request URL, whether it goes directly or through one proxy, and passes that
 * choice to a transfer's options. SystemProxySettings reads the inputs once: the user's stored
 * settings when the platform keeps them, otherwise the proxy environment variables. ProxyRouteFor
 * then picks SettingsRoute or VariablesRoute by userSettings, and resets the route to direct
 * whenever either one fails. The helpers above them parse proxy addresses, endpoints and the
 * no_proxy and bypass lists. ProxyChooser registers its static Choose with itself as context; each
 * call runs Decide, records the route, reports it through note and writes it into the hop's
 * options with Apply.
 */
#include "net/system_proxy.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "net/url.h"
#include "platform/text.h"

namespace {

// Used both as a route's source and as the subject of its problem messages, hence the plural
// "name" in those texts.
constexpr char kSettingsSource[] = "the user's proxy settings";

// The variables a route may depend on.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The kinds of proxy a variable's scheme names.
struct SchemeKind {
  const char* scheme;
  std::int32_t type;
};
// Compared exactly against the lower-cased scheme. socks5h gets the same type as socks5. A scheme
// missing here, such as https, leaves the route direct, and VariablesRoute turns that into a
// problem.
constexpr SchemeKind kVariableSchemes[] = {
    {"http", kProxyHttp},     {"socks5", kProxySocks5},   {"socks5h", kProxySocks5},
    {"socks4", kProxySocks4}, {"socks4a", kProxySocks4a},
};

// The first of the variables that is set and not empty.
std::string FirstSet(const std::map<std::string, std::string>& variables,
                     std::initializer_list<const char*> names, std::string* which) {
  // Names are tried in the order given. Variables that are present but empty are skipped. *which
  // changes only when a value is found, and the result is "" when none is.
  for (const char* name : names) {
    const auto found = variables.find(name);
    if (found != variables.end() && !found->second.empty()) {
      *which = name;
      return found->second;
    }
  }
  return std::string();
}

// A proxy as a variable or the user's settings write it:
// [scheme://][user:password@]host[:port][/...].
struct ProxyAddress {
  std::string scheme;  // lower case; "" when none is written
  std::string user, password;
  std::string place;   // host[:port], for ParseProxyEndpoint
};

ProxyAddress ParseProxyAddress(const std::string& text) {
  ProxyAddress address;
  std::string rest = text;
  const std::size_t separator = text.find("://");
  if (separator != std::string::npos) {
    address.scheme = text.substr(0, separator);
    for (char& c : address.scheme) c = text::ToLowerAscii(c);
    rest = text.substr(separator + 3);
  }
  // The path is cut off before the '@' search, so an '@' in the path is never read as a login.
  rest = rest.substr(0, rest.find('/'));
  // The last '@' ends the login and the first ':' inside it splits user from password. For
  // example, "u:p@ss@h:8" gives user "u", password "p@ss" and place "h:8", with both parts
  // percent-decoded.
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string login = rest.substr(0, at);
    const std::size_t colon = login.find(':');
    address.user = ParsedUrl::DecodePercent(login.substr(0, colon));
    if (colon != std::string::npos)
      address.password = ParsedUrl::DecodePercent(login.substr(colon + 1));
    rest.erase(0, at + 1);
  }
  address.place = rest;
  return address;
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
    // Adjacent separators, or one at either end, give empty pieces, and those are dropped here.
    if (end > start) entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// pattern against text without regard to ASCII case, '*' standing for any
// run of bytes (the last '*' seen takes up what a later mismatch leaves).
bool WildcardMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // star is the position of the last '*' seen and resume is the text position it has absorbed up
  // to. On a mismatch the pattern restarts after the star, and the star takes up one more byte.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Example: "*.b.com" against "a.b.com". The star first absorbs nothing, '.' fails against 'a',
    // and resume moves to 1. From there ".b.com" matches the rest, so p reaches the end.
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
  // A bracketed host must parse as an IPv6 literal. After ']' there may be only nothing or
  // ":port", so "[::1]" takes defaultPort and "[::1]x" is refused.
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
    // Two colons outside brackets mean an unbracketed IPv6 address, where port and address cannot
    // be told apart, so the text is refused.
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return false;
    hasPort = colon != std::string::npos;
    host = text.substr(0, colon);
    if (hasPort) port = text.substr(colon + 1);
    // A host with no port is accepted only when bareHost is set, and then it takes defaultPort.
    if (host.empty() || (!hasPort && !bareHost)) return false;
  }
  // With no port written, value keeps defaultPort. A written port must be decimal and lie within
  // 1..65535, so ":0" and ":70000" both fail.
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
  // Only the endpoint and the source are written out, never the user or the password.
  std::string text = std::string(kind) + " " + ProxyEndpointText(route.endpoint);
  if (!route.source.empty()) text += " (" + route.source + ")";
  return text;
}

bool NoProxyMatches(const std::string& list, const std::string& name) {
  const std::string host(text::TrimSpaceTab(name));
  for (const std::string& item : Entries(list, ",")) {
    std::string entry(text::TrimSpaceTab(item));
    if (entry == "*") return true;
    // A leading dot is dropped and brackets are stripped from an address, so ".example.com" and
    // "[::1]" compare by their bare names.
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
  // Entries are never empty (Entries drops empty pieces), so front() is safe to read below.
  for (std::string entry : Entries(list, "; ,\t\r\n")) {
    // Names without a dot are the local network's (an IPv6 address is none).
    if (text::EqualsNoCase(entry, "<local>")) {
      // A host containing neither '.' nor ':' counts as local, so IPv6 literals never match
      // "<local>".
      if (host.find_first_of(".:") == std::string::npos) return true;
      continue;
    }
    if (entry.front() == '<') continue;  // another rule of the settings, none of ours
    const std::size_t scheme = entry.find("://");
    if (scheme != std::string::npos) {
      // An entry with a scheme applies only to URLs of that scheme. SchemeName gives "" for other
      // kinds, and such entries then never match.
      if (!text::EqualsNoCase(entry.substr(0, scheme), SchemeName(url.GetKind()))) continue;
      entry.erase(0, scheme + 3);
    }
    // A port after the host: after ']' for an IPv6 address, else after the one colon.
    const std::size_t close = entry.rfind(']');
    const std::size_t colon = entry.rfind(':');
    // "host:8080" has its single colon read as a port. "[::1]:8080" has a colon after ']' and is
    // read the same way. A bare "::1" has more than one colon, so nothing is cut from it.
    if (colon != std::string::npos && (close != std::string::npos ? colon > close
                                                                   : entry.find(':') == colon)) {
      std::uint64_t port = 0;
      // A port that does not parse, or differs from the URL's port, skips the entry. A matching
      // port is removed before the host is compared.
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

namespace {

// The route the variables name for url.
bool VariablesRoute(const ParsedUrl& url, const std::map<std::string, std::string>& variables,
                    ProxyRoute* route, std::string* problem) {
  const ProtocolKind kind = url.GetKind();
  std::string which;
  // A match on no_proxy leaves the route direct and returns without reading the proxy variables at
  // all.
  if (NoProxyMatches(FirstSet(variables, {"no_proxy", "NO_PROXY"}, &which), url.GetHost()))
    return true;
  // Only the lower-case http_proxy: a CGI server sets HTTP_PROXY from a
  // request's "Proxy:" header, which must not steer us.
  std::string proxy;
  if (kind == kProtocolHttp) proxy = FirstSet(variables, {"http_proxy"}, &which);
  if (kind == kProtocolHttps) proxy = FirstSet(variables, {"https_proxy", "HTTPS_PROXY"}, &which);
  // all_proxy is consulted only when the scheme-specific variable is absent or empty. FTP has no
  // variable of its own, so it always falls through to all_proxy.
  if (proxy.empty()) proxy = FirstSet(variables, {"all_proxy", "ALL_PROXY"}, &which);
  if (proxy.empty()) return true;
  // No scheme means http://.
  const ProxyAddress address = ParseProxyAddress(proxy);
  // The login is stored before any check runs. When a check fails, ProxyRouteFor clears the route
  // afterwards.
  route->user = address.user;
  route->password = address.password;
  if (!ParseProxyEndpoint(address.place, true, &route->endpoint)) {
    *problem = which + " names no proxy host and port: " + WithoutLogin(proxy);
    return false;
  }
  const std::string scheme = address.scheme.empty() ? "http" : address.scheme;
  for (const SchemeKind& row : kVariableSchemes)
    if (scheme == row.scheme) route->type = row.type;
  if (route->Direct()) {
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

// The entry of the user's settings that serves kind ("" for none), and
// the kind of proxy it names.
std::string SettingsEntry(const std::string& proxies, ProtocolKind kind, std::int32_t* type) {
  // The first entry of each kind counts.
  std::string everyScheme, ownScheme, socks;
  for (const std::string& entry : Entries(proxies, "; \t\r\n")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (everyScheme.empty()) everyScheme = entry;
      continue;
    }
    const std::string name = entry.substr(0, equals);
    const std::string value = entry.substr(equals + 1);
    if (value.empty()) continue;
    // FTP never takes an entry of its own scheme. Only the first non-empty value of each kind is
    // kept.
    if (text::EqualsNoCase(name, SchemeName(kind)) && kind != kProtocolFtp && ownScheme.empty())
      ownScheme = value;
    else if (text::EqualsNoCase(name, "socks") && socks.empty())
      socks = value;
  }
  // Example: "http=a:80;socks=s:1080" for https has neither an https entry nor a bare one, so the
  // result is "s:1080" with type SocksAuto. For FTP, even a bare "host:port" is ignored.
  if (kind != kProtocolFtp && !(ownScheme.empty() && everyScheme.empty())) {
    *type = kProxyHttp;
    return ownScheme.empty() ? everyScheme : ownScheme;
  }
  *type = kProxySocksAuto;
  return socks;
}

// The route the user's settings name for url.
bool SettingsRoute(const ParsedUrl& url, const platform::UserProxySettings& settings,
                   ProxyRoute* route, std::string* problem) {
  std::int32_t type = ProxyRoute::kDirect;
  const std::string chosen = SettingsEntry(settings.proxy, url.GetKind(), &type);
  // Both "no entry" and "bypassed" lead to direct. The note about automatic detection is attached
  // only to such a direct route.
  if (chosen.empty() || BypassListMatches(settings.bypass, url)) {
    // Said, so that a network reached only through a script's proxy shows why.
    if (settings.automatic)
      route->source = "the user's settings: automatic detection and scripts are not followed";
    return true;
  }
  // An HTTP proxy may be written as a URL; the settings carry no login.
  const ProxyAddress address = ParseProxyAddress(chosen);
  if (!address.scheme.empty() &&
      !(type == kProxyHttp ? address.scheme == "http" : text::StartsWithNoCase(address.scheme, "socks"))) {
    *problem = std::string(kSettingsSource) + " name a proxy kind we do not speak: " +
               WithoutLogin(chosen);
    return false;
  }
  if (!ParseProxyEndpoint(address.place, true, &route->endpoint,
                          type == kProxyHttp ? kDefaultHttpProxyPort : kDefaultSocksPort)) {
    *problem = std::string(kSettingsSource) + " name no proxy host and port: " + WithoutLogin(chosen);
    return false;
  }
  route->type = type;
  route->source = kSettingsSource;
  return true;
}

}  // namespace


ProxySettings EnvironmentProxySettings() {
  ProxySettings settings;
  for (const char* name : kProxyVariables) {
    std::string value;
    // A variable that is set but empty is still stored. FirstSet skips empty values later.
    if (platform::GetEnvironment(name, &value)) settings.variables[name] = value;
  }
  return settings;
}

ProxySettings SystemProxySettings() {
  ProxySettings settings;
  settings.user = platform::GetUserProxySettings();
  // When kept is false, the settings that were read are kept in user all the same, but
  // userSettings stays false, so only the variables are used.
  if (settings.user.kept) {
    settings.userSettings = true;
    return settings;
  }
  settings.variables = EnvironmentProxySettings().variables;
  return settings;
}

bool ProxyRouteFor(const ParsedUrl& url, const ProxySettings& settings, ProxyRoute* route,
                   std::string* problem) {
  *route = ProxyRoute();
  // Unsupported schemes get the default direct route and count as success.
  if (url.GetKind() == kProtocolUnsupported) return true;
  if (!(settings.userSettings ? SettingsRoute(url, settings.user, route, problem)
                              : VariablesRoute(url, settings.variables, route, problem))) {
    *route = ProxyRoute();
    return false;
  }
  return true;
}

bool ProxyChooser::Decide(const ParsedUrl& url, std::vector<ProxyRoute>* routes) {
  // Fixed routes stand for every request regardless of the URL, and the settings are never
  // consulted.
  if (!fixed.empty()) {
    *routes = fixed;
    return true;
  }
  routes->assign(1, ProxyRoute());
  return ProxyRouteFor(url, settings_, &routes->front(), &problem_);
}

bool ProxyChooser::Apply(const std::vector<ProxyRoute>& routes, TransferOptions* options) const {
  bool fits = true;
  for (const ProxyRoute& route : routes) {
    if (route.Direct()) continue;
    // A route's own user wins over the chooser's user. The chooser's password, once given,
    // replaces every route's own password.
    const std::string& login = route.user.empty() ? user : route.user;
    const std::string& secret = passwordGiven ? password : route.password;
    // &= keeps applying the later routes after one fails. The order matters because each
    // SetTransferProxy call also overwrites socksPort and the login fields.
    fits &= SetTransferProxy(options, route.type, route.endpoint.host.c_str(), login.c_str(),
                             secret.c_str(), route.endpoint.port);
  }
  return fits;
}

void ProxyChooser::Install(TransferOptions* options) { SetTransferProxyChooser(options, Choose, this); }

bool ProxyChooser::Choose(void* context, const ParsedUrl& url, TransferOptions* hop) {
  ProxyChooser& chooser = *static_cast<ProxyChooser*>(context);
  const std::string request = "request " + url.GetTextWithoutLogin() + ": ";
  std::vector<ProxyRoute> routes;
  if (!chooser.Decide(url, &routes)) {
    if (chooser.note) chooser.note(request + chooser.problem_);
    return false;
  }
  // Only the last route is remembered and described, even when fixed holds several.
  chooser.last_ = routes.back();
  if (chooser.note)
    chooser.note(request + (chooser.last_.Direct() ? "direct"
                                                   : "through " + DescribeProxyRoute(chooser.last_)));
  if (chooser.Apply(routes, hop)) return true;
  // By now note has already reported the route. This message is left for problem() to read, and
  // note is not called with it.
  chooser.problem_ = "the proxy's host, user name or password is too long";
  return false;
}
