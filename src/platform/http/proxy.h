// Proxy choice: which proxy, if any, the environment or the system's settings name for a URL,
// and that proxy in the parts a transport that takes them apart needs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

// The proxy for `url` from HTTPS_PROXY/https_proxy (https) or HTTP_PROXY/http_proxy (http), else
// ALL_PROXY/all_proxy, else the system's settings for the current user (SystemProxyForUrl; on
// Windows only), with NO_PROXY/no_proxy for exceptions to either; nothing when none applies. Of
// each pair, the first that is set to something other than blanks counts. A proxy written without a
// scheme is taken as http, and one without a port gets its scheme's default (80 for http, 443 for
// https), so that every transport goes to the same port. NO_PROXY entries are host names (matching
// their subdomains too), IP addresses, networks in CIDR form, each with an optional port, or "*":
//   HTTPS_PROXY=proxy.test:3128              https://h.example/x  => "http://proxy.test:3128"
//   HTTPS_PROXY=http://proxy.test            https://h.example/x  => "http://proxy.test:80"
//   HTTPS_PROXY="" https_proxy=http://p:3128  https://h.example/x  => "http://p:3128"
//   HTTPS_PROXY=http://p:3128 NO_PROXY=example  https://h.example/x  => nothing
//   HTTPS_PROXY=http://p:3128 NO_PROXY=127.0.0.0/8  https://127.9.9.9/x  => nothing
//   HTTP_PROXY=http://p:3128                 https://h.example/x  => nothing (not for https)
//   ALL_PROXY=p:3128                         http://h.example/x   => "http://p:3128"
//   (no variable) system proxy "p:3128"      https://h.example/x  => "http://p:3128"
std::optional<std::string> ProxyForUrl(const std::string& url);

// ---- The system's proxy settings ----

// The current user's proxy settings, as the system keeps them:
//   proxy            "proxy.test:3128", "http=p:80;https=p:3128", or "" for none
//   bypass           "*.corp.test;<local>", or ""
//   auto_config_url  "http://config.test/proxy.pac", or "" for none
// Automatic discovery is never used: on a real network it can take seconds on every run, and a
// spoofed discovery server would be handed the URL.
struct SystemProxySettings {
  std::string proxy;
  std::string bypass;
  std::string auto_config_url;
};

// Runs the configuration script at `script_url` for `target` ("https://h.example/"): the proxy
// list it chose ("p:3128;q:8080"), "" for a direct connection, or an error when the script could
// not be had or run.
using AutoConfigRunner =
    std::function<Result<std::string>(const std::string& script_url, const std::string& target)>;

// Where the system's settings come from: the platform's (CurrentUserSystemProxy), or a test's.
struct SystemProxy {
  std::function<std::optional<SystemProxySettings>()> settings;  // nothing when there are none
  AutoConfigRunner run_script;
};

// The platform's: on Windows, the current user's settings and the system's script runner; on
// other systems, no settings.
SystemProxy CurrentUserSystemProxy();

// ProxyForUrl with the system's settings taken from `system`; read only when no proxy variable
// applies to the URL.
std::optional<std::string> ProxyForUrl(const std::string& url, const SystemProxy& system);

// The proxy that `settings` give for `url`, before NO_PROXY. A configuration script, when one is
// set, is handed only the URL's scheme, host and port (AutoConfigTarget), and what it chooses
// counts; when it cannot be run, the configured proxy counts. The configured proxy is skipped
// for a host on the bypass list (BypassListMatches).
std::optional<std::string> SystemProxyForUrl(const std::string& url,
                                             const SystemProxySettings& settings,
                                             const AutoConfigRunner& run_script);

// The proxy of a system proxy list for a URL of `scheme`: entries are separated by ';' or blanks,
// an entry "scheme=server" applies to that scheme only and wins over one without a scheme; the
// first that applies counts; nothing when none does. The server is as written:
//   "proxy.test:3128"                        http or https  => "proxy.test:3128"
//   "http=p:80;https=q:3128"                 https          => "q:3128"
//   "http=p:80"                              https          => nothing
//   "socks=s:1080 p:3128"                    https          => "p:3128"
std::optional<std::string> ProxyFromList(std::string_view list, std::string_view scheme);

// True when the bypass list names the URL's host. Entries are separated by ';' or blanks, case
// does not matter, '*' stands for any run of characters; an entry may have a scheme
// ("https://h.test") and a port ("h.test:8443") that must then match too; "<local>" names every
// host name without a dot:
//   "*.corp.test"   https://a.corp.test/x  => true;   https://corp.test/x  => false
//   "<local>"       http://buildbox/       => true;   http://h.test/       => false
//   "10.*"          http://10.1.2.3/       => true
bool BypassListMatches(std::string_view bypass, const std::string& url);

// What a configuration script is handed for `url`: its scheme, host and port as written, never
// its path, query or user information, which may hold a token:
//   "https://hooks.test:8443/services/T0/B0/secret?x=1" => "https://hooks.test:8443/"
//   "https://jdoe:pw@hooks.test/x"                      => "https://hooks.test/"
std::string AutoConfigTarget(const std::string& url);

// A proxy URL taken apart, its user name and password percent-decoded:
//   "http://us%40er:p%3Ass@proxy.test:3128" => http, "proxy.test", "3128", "us@er", "p:ss"
//   "http://[::1]"                          => http, "[::1]", "80", no user
struct ProxyServer {
  std::string scheme;  // lower case
  std::string host;    // as written; an IPv6 literal keeps its brackets
  std::string port;    // digits; the scheme's default when the URL has none
  std::string user;    // empty when the URL has no user information
  std::string password;
};

// Errors name what is wrong, never the URL, which may hold a password:
//   "proxy.test:3128" (no scheme) => "invalid proxy URL: no scheme and host"
Result<ProxyServer> ParseProxyServer(const std::string& proxy);

}  // namespace platform::http
