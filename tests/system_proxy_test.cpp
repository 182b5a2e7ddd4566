// The proxy of each request as the environment's variables or the user's
// settings name it (the forms Windows keeps, read back by WinHTTP: one
// proxy for every scheme or one per scheme, and the bypass list). No
// network and no process: the decision alone.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/error_text.h"
#include "net/system_proxy.h"
#include "net/url.h"

namespace {

const std::string kSettings = " (the user's proxy settings)";

TEST(SystemProxy, TheUsersSettingsNameTheProxyOfEachAddress) {
  const struct Row {
    const char* proxy;
    const char* bypass;
    const char* url;
    std::string route;  // DescribeProxyRoute, or "" when the settings cannot be used
  } rows[] = {
      // One proxy for every scheme: an HTTP proxy, which tunnels https://
      // and carries no FTP.
      {"proxy.example:8080", "", "http://h.example/f", "HTTP proxy proxy.example:8080" + kSettings},
      {"proxy.example:8080", "", "https://h.example/f", "HTTP proxy proxy.example:8080" + kSettings},
      {"proxy.example:8080", "", "ftp://h.example/f", "direct"},
      {"proxy.example", "", "http://h.example/f", "HTTP proxy proxy.example:80" + kSettings},
      {"http://proxy.example:3128/", "", "http://h.example/f",
       "HTTP proxy proxy.example:3128" + kSettings},
      {"[::1]:3128", "", "http://h.example/f", "HTTP proxy [::1]:3128" + kSettings},
      {"", "", "http://h.example/f", "direct"},
      // One per scheme; SOCKS for a scheme without its own.
      {"http=hp:3128;https=sp:3129;socks=sk:1081", "", "http://h.example/f",
       "HTTP proxy hp:3128" + kSettings},
      {"http=hp:3128;https=sp:3129;socks=sk:1081", "", "https://h.example/f",
       "HTTP proxy sp:3129" + kSettings},
      {"http=hp:3128;https=sp:3129;socks=sk:1081", "", "ftp://h.example/f",
       "SOCKS proxy sk:1081" + kSettings},
      {"HTTP=hp:3128 socks=sk", "", "https://h.example/f", "SOCKS proxy sk:1080" + kSettings},
      {"http=hp:3128", "", "https://h.example/f", "direct"},
      {"ftp=fp:21", "", "ftp://h.example/f", "direct"},
      // The bypass list: <local> for names without a dot, '*' for any run,
      // a scheme or a port where given, any case, ';' ',' or spaces between.
      {"hp:3128", "<local>", "http://intranet/f", "direct"},
      {"hp:3128", "<local>", "http://h.example/f", "HTTP proxy hp:3128" + kSettings},
      {"hp:3128", "<local>", "http://[::1]/f", "HTTP proxy hp:3128" + kSettings},
      {"hp:3128", "*.example.org;10.*", "http://a.example.org/f", "direct"},
      {"hp:3128", "*.example.org;10.*", "http://example.org/f", "HTTP proxy hp:3128" + kSettings},
      {"hp:3128", "*.example.org;10.*", "http://10.1.2.3/f", "direct"},
      {"hp:3128", "*.example.org;10.*", "http://110.1.2.3/f", "HTTP proxy hp:3128" + kSettings},
      {"hp:3128", "https://secure.example", "https://secure.example/f", "direct"},
      {"hp:3128", "https://secure.example", "http://secure.example/f",
       "HTTP proxy hp:3128" + kSettings},
      {"hp:3128", "h.example:8080", "http://h.example:8080/f", "direct"},
      {"hp:3128", "h.example:8080", "http://h.example/f", "HTTP proxy hp:3128" + kSettings},
      {"hp:3128", "[::1]", "http://[::1]:81/f", "direct"},
      {"hp:3128", " a.example , H.EXAMPLE ", "http://h.example/f", "direct"},
      {"hp:3128", "<-loopback>", "http://h.example/f", "HTTP proxy hp:3128" + kSettings},
      // Settings we cannot follow are refused, never gone around.
      {"http=gopher://hp:70", "", "http://h.example/f", ""},
      {"hp:99999", "", "http://h.example/f", ""},
      {"hp:3128:1", "", "http://h.example/f", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.proxy) + " | " + row.bypass + " | " + row.url);
    ProxySettings settings;
    settings.userSettings = true;
    settings.user.kept = true;
    settings.user.proxy = row.proxy;
    settings.user.bypass = row.bypass;
    ProxyRoute route;
    std::string problem;
    const bool usable = ProxyRouteFor(ParsedUrl::Of(row.url), settings, &route, &problem);
    EXPECT_EQ(usable, !row.route.empty()) << problem;
    if (usable) {
      EXPECT_EQ(DescribeProxyRoute(route), row.route);
    } else {
      EXPECT_EQ(problem.rfind("the user's proxy settings name", 0), 0u) << problem;
      const std::string entry = std::string(row.proxy).substr(std::string(row.proxy).find('=') + 1);
      EXPECT_NE(problem.find(entry), std::string::npos) << problem;
    }
  }
}

// The variables as curl reads them: only the lower-case http_proxy, the
// scheme's own before all_proxy, no_proxy's hosts and their subdomains;
// a proxy of a kind we do not speak, or without a host, is refused.
TEST(SystemProxy, TheVariablesNameTheProxyOfEachAddressAsCurlReadsThem) {
  const struct Row {
    std::map<std::string, std::string> variables;
    const char* url;
    std::string route;  // DescribeProxyRoute, or "" when the variables cannot be used
    const char* login;  // user:password of the route
  } rows[] = {
      {{{"http_proxy", "http://sq:3128"}}, "http://h.example/f", "HTTP proxy sq:3128 (http_proxy)", ":"},
      {{{"http_proxy", "sq:3128"}}, "http://h.example/f", "HTTP proxy sq:3128 (http_proxy)", ":"},
      {{{"http_proxy", "http://user:s%40cret@sq:3128/"}}, "http://h.example/f",
       "HTTP proxy sq:3128 (http_proxy)", "user:s@cret"},
      {{{"http_proxy", "http://[::1]:3128"}}, "http://h.example/f",
       "HTTP proxy [::1]:3128 (http_proxy)", ":"},
      {{{"HTTP_PROXY", "http://sq:3128"}}, "http://h.example/f", "direct", ":"},
      {{{"HTTP_PROXY", "http://other:1"}, {"http_proxy", "http://sq:3128"}}, "http://h.example/f",
       "HTTP proxy sq:3128 (http_proxy)", ":"},
      {{{"https_proxy", "http://sq:3128"}, {"HTTPS_PROXY", "http://other:1"}}, "http://h.example/f",
       "direct", ":"},
      {{{"https_proxy", "http://sq:3128"}, {"HTTPS_PROXY", "http://other:1"}},
       "https://h.example/f", "HTTP proxy sq:3128 (https_proxy)", ":"},
      {{{"HTTPS_PROXY", "http://sq:3128"}}, "https://h.example/f",
       "HTTP proxy sq:3128 (HTTPS_PROXY)", ":"},
      {{{"http_proxy", "http://sq:3128"}}, "ftp://h.example/f", "direct", ":"},
      // all_proxy for any scheme, after the scheme's own.
      {{{"all_proxy", "socks5://sk:1081"}}, "http://h.example/f", "SOCKS5 proxy sk:1081 (all_proxy)",
       ":"},
      {{{"ALL_PROXY", "socks5h://u:p@sk"}}, "ftp://h.example/f",
       "SOCKS5 proxy sk:1080 (ALL_PROXY)", "u:p"},
      {{{"ALL_PROXY", "socks4://sk:1081"}}, "http://h.example/f", "SOCKS4 proxy sk:1081 (ALL_PROXY)",
       ":"},
      {{{"ALL_PROXY", "SOCKS4A://sk:1081"}}, "http://h.example/f",
       "SOCKS4a proxy sk:1081 (ALL_PROXY)", ":"},
      {{{"http_proxy", "http://sq:3128"}, {"ALL_PROXY", "socks5h://sk:1081"}}, "http://h.example/f",
       "HTTP proxy sq:3128 (http_proxy)", ":"},
      {{{"http_proxy", ""}, {"all_proxy", "socks5://sk:1081"}}, "http://h.example/f",
       "SOCKS5 proxy sk:1081 (all_proxy)", ":"},
      // no_proxy (or NO_PROXY): hosts and their subdomains, addresses, "*".
      {{{"http_proxy", "http://sq:3128"}, {"no_proxy", "127.0.0.1"}}, "http://127.0.0.1/f", "direct", ":"},
      {{{"http_proxy", "http://sq:3128"}, {"NO_PROXY", ".example.org, 127.0.0.1 ,localhost"}},
       "http://127.0.0.1/f", "direct", ":"},
      {{{"http_proxy", "http://sq:3128"}, {"no_proxy", "example.org"}}, "http://a.example.org/f",
       "direct", ":"},
      {{{"http_proxy", "http://sq:3128"}, {"no_proxy", "*"}}, "http://h.example/f", "direct", ":"},
      {{{"http_proxy", "http://sq:3128"}, {"no_proxy", "example.org,127.0.0.2"}},
       "http://127.0.0.1/f", "HTTP proxy sq:3128 (http_proxy)", ":"},
      {{{"http_proxy", "http://sq:3128"}, {"no_proxy", "[::1]"}}, "http://[::1]/f", "direct", ":"},
      // An entry ends at a dot: another name that ends alike goes through the proxy.
      {{{"http_proxy", "http://sq:3128"}, {"no_proxy", "example.org"}}, "http://badexample.org/f",
       "HTTP proxy sq:3128 (http_proxy)", ":"},
      {{{"http_proxy", "http://sq:3128"}, {"no_proxy", ".example.org"}}, "http://badexample.org/f",
       "HTTP proxy sq:3128 (http_proxy)", ":"},
      // Refused, never gone around.
      {{{"all_proxy", "ftp://p:1"}}, "http://h.example/f", "", ""},
      {{{"all_proxy", "socks9://p"}}, "ftp://h.example/f", "", ""},
      {{{"http_proxy", "ftp://p:1"}}, "http://h.example/f", "", ""},
      {{{"http_proxy", "gopher://sq:70"}}, "http://h.example/f", "", ""},
      {{{"all_proxy", "socks://sk:1080"}}, "http://h.example/f", "", ""},
      {{{"http_proxy", "http://"}}, "http://h.example/f", "", ""},
      {{{"http_proxy", "http://sq:99999"}}, "http://h.example/f", "", ""},
      {{}, "http://h.example/f", "direct", ":"},
  };
  for (const Row& row : rows) {
    std::string names;
    for (const auto& [name, value] : row.variables) names += name + "=" + value + " ";
    SCOPED_TRACE(names + "| " + row.url);
    ProxySettings settings;
    settings.variables = row.variables;
    ProxyRoute route;
    std::string problem;
    const bool usable = ProxyRouteFor(ParsedUrl::Of(row.url), settings, &route, &problem);
    EXPECT_EQ(usable, !row.route.empty()) << problem;
    if (usable) {
      EXPECT_EQ(DescribeProxyRoute(route), row.route);
      EXPECT_EQ(route.user + ":" + route.password, row.login);
    } else {
      EXPECT_TRUE(route.Direct());
      // The variable is named; its password never is.
      EXPECT_EQ(problem.find(row.variables.begin()->first), 0u) << problem;
    }
  }
}

// The words of a failure name the proxy only when the proxy itself could
// not be reached, for an HTTP proxy and a SOCKS one alike.
TEST(SystemProxy, AProxyThatCannotBeReachedIsToldApart) {
  const struct Row {
    std::int32_t code;
    std::int32_t cause;
    bool proxy;
  } rows[] = {
      {-3000, 4, true},    // the HTTP proxy refused the connection
      {-3000, 2, true},    // its name did not resolve
      {-3001, 260, true},  // the SOCKS proxy refused it
      {-3001, 4, false},   // the server refused it
      {-3001, 3072, false},  // the SOCKS proxy rejected the login: reached
      {4, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + ", cause " + std::to_string(row.cause));
    EXPECT_EQ(IsProxyUnreachable(row.code, row.cause), row.proxy);
  }
}

}  // namespace
