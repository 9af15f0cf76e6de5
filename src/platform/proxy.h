// Proxy choice: which proxy, if any, the environment names for a URL.
#pragma once

#include <optional>
#include <string>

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

}  // namespace platform::http
