// Proxy choice: which proxy, if any, the environment names for a URL, and that proxy in the
// parts a transport that takes them apart needs.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace platform::http {

// The proxy for `url` from HTTPS_PROXY/https_proxy (https) or HTTP_PROXY/http_proxy (http),
// with NO_PROXY/no_proxy for exceptions; nothing when none applies. Of each pair, the first
// that is set to something other than blanks counts. A proxy written without a scheme is taken
// as http, and one without a port gets its scheme's default (80 for http, 443 for https), so
// that every transport goes to the same port. NO_PROXY entries are host names (matching their
// subdomains too), IP addresses, networks in CIDR form, each with an optional port, or "*":
//   HTTPS_PROXY=proxy.test:3128              https://h.example/x  => "http://proxy.test:3128"
//   HTTPS_PROXY=http://proxy.test            https://h.example/x  => "http://proxy.test:80"
//   HTTPS_PROXY="" https_proxy=http://p:3128  https://h.example/x  => "http://p:3128"
//   HTTPS_PROXY=http://p:3128 NO_PROXY=example  https://h.example/x  => nothing
//   HTTPS_PROXY=http://p:3128 NO_PROXY=127.0.0.0/8  https://127.9.9.9/x  => nothing
//   HTTP_PROXY=http://p:3128                 https://h.example/x  => nothing (not for https)
std::optional<std::string> ProxyForUrl(const std::string& url);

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
