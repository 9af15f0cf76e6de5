// Proxy choice: the proxy variables for the URL's scheme, else the system's settings (a proxy
// list with its bypass list, or a configuration script), and the NO_PROXY exceptions by host
// name, IP address, network and port; and a proxy URL taken apart.
#include "platform/http/proxy.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/url.h"
#include "platform/system/system.h"
#include "platform/text.h"

namespace platform::http {
namespace {

struct Ip {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  std::size_t Size() const { return v6 ? 16 : 4; }
};

// Dotted decimal "127.0.0.1" into four bytes at `out`.
bool ParseIpv4(std::string_view s, unsigned char* out) {
  int part = 0;
  std::size_t i = 0;
  for (; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    std::size_t digits = 0;
    int value = 0;
    while (i < s.size() && IsAsciiDigit(s[i]) && digits < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    out[part] = static_cast<unsigned char>(value);
  }
  return i == s.size();
}

std::optional<Ip> ParseIp(std::string_view s) {
  Ip ip;
  if (ParseIpv4(s, ip.bytes.data())) return ip;
  if (const auto zone = s.find('%'); zone != std::string_view::npos) s = s.substr(0, zone);
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  ip.v6 = true;
  // Groups before and after "::".
  std::array<unsigned char, 16> head{};
  std::array<unsigned char, 16> tail{};
  std::size_t head_len = 0;
  std::size_t tail_len = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  }
  while (i < s.size()) {
    auto& buffer = compressed ? tail : head;
    auto& len = compressed ? tail_len : head_len;
    const auto end = s.find(':', i);
    const auto group = s.substr(i, end == std::string_view::npos ? s.size() - i : end - i);
    if (group.find('.') != std::string_view::npos && end == std::string_view::npos) {
      if (len + 4 > 16 || !ParseIpv4(group, buffer.data() + len)) return std::nullopt;
      len += 4;
      i = s.size();
      break;
    }
    if (group.empty() || group.size() > 4 || len + 2 > 16) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      if (!IsHexDigit(c)) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(HexDigitValue(c));
    }
    buffer[len++] = static_cast<unsigned char>(value >> 8);
    buffer[len++] = static_cast<unsigned char>(value & 0xff);
    if (end == std::string_view::npos) {
      i = s.size();
    } else if (s.substr(end, 2) == "::") {
      if (compressed) return std::nullopt;
      compressed = true;
      i = end + 2;
    } else {
      i = end + 1;
      if (i == s.size()) return std::nullopt;  // a trailing single colon
    }
  }
  if (compressed ? head_len + tail_len > 14 : head_len != 16) return std::nullopt;
  std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_len), ip.bytes.begin());
  std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(tail_len),
            ip.bytes.end() - static_cast<std::ptrdiff_t>(tail_len));
  return ip;
}

bool PrefixMatches(const Ip& network, std::size_t bits, const Ip& ip) {
  if (network.v6 != ip.v6) return false;
  for (std::size_t i = 0; i < ip.Size() && bits > 0; ++i) {
    const std::size_t take = std::min<std::size_t>(bits, 8);
    const auto mask = static_cast<unsigned char>(0xff00u >> take);
    if ((network.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]", "v6" or "host" of a NO_PROXY entry.
void SplitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (entry.size() > close + 1 && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  const auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// True when one NO_PROXY entry (lower case, trimmed) names the URL's host.
bool NoProxyEntryMatches(std::string_view entry, const std::string& host,
                         const std::optional<Ip>& host_ip, const std::string& port) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = ParseIp(entry.substr(0, slash));
    const auto bits_text = entry.substr(slash + 1);
    if (!network || !host_ip || bits_text.empty() || bits_text.size() > 3) return false;
    std::size_t bits = 0;
    for (char c : bits_text) {
      if (!IsAsciiDigit(c)) return false;
      bits = bits * 10 + static_cast<std::size_t>(c - '0');
    }
    if (bits > network->Size() * 8) return false;
    return PrefixMatches(*network, bits, *host_ip);
  }
  std::string_view entry_host;
  std::string_view entry_port;
  SplitHostPort(entry, entry_host, entry_port);
  if (!entry_port.empty() && entry_port != port) return false;
  if (const auto entry_ip = ParseIp(entry_host)) {
    return host_ip && entry_ip->v6 == host_ip->v6 && entry_ip->bytes == host_ip->bytes;
  }
  if (host_ip) return false;  // names match names, addresses match addresses
  if (entry_host.substr(0, 1) == "*") entry_host.remove_prefix(1);
  if (entry_host.substr(0, 1) == ".") entry_host.remove_prefix(1);
  if (entry_host.empty()) return false;
  if (host == entry_host) return true;
  return host.size() > entry_host.size() &&
         std::string_view(host).substr(host.size() - entry_host.size()) == entry_host &&
         host[host.size() - entry_host.size() - 1] == '.';
}

// The first of the two variables that holds more than blanks, trimmed: an empty HTTPS_PROXY
// does not hide https_proxy.
std::optional<std::string> FirstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const auto value = GetEnv(name)) {
      if (const std::string_view trimmed = Trim(*value); !trimmed.empty()) {
        return std::string(trimmed);
      }
    }
  }
  return std::nullopt;
}

// "http://p" => "http://p:80", "https://u@p/" => "https://u@p:443/", "http://p:" => "http://p:80";
// a proxy that does not parse, or has a port, stays as it is.
std::string WithPort(std::string proxy) {
  Url url;
  if (ParseUrl(proxy, url) || !url.has_authority || url.host.empty() || !url.port.empty()) {
    return proxy;
  }
  const std::string port = PortOrDefault(url);
  if (port.empty()) return proxy;
  const std::size_t start = proxy.find("//") + 2;
  std::size_t end = proxy.find_first_of("/?#", start);
  if (end == std::string::npos) end = proxy.size();
  proxy.insert(end, proxy[end - 1] == ':' ? port : ":" + port);
  return proxy;
}

// The entries of a system list, separated by ';' or blanks: "a;b c" => "a", "b", "c".
std::vector<std::string_view> SystemListEntries(std::string_view list) {
  std::vector<std::string_view> entries;
  while (!list.empty()) {
    const auto end = list.find_first_of("; \t\r\n");
    if (end != 0) entries.push_back(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return entries;
}

// `pattern` (lower case, '*' for any run of characters) against all of `text` (lower case).
bool WildcardMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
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

// True when one bypass entry (lower case) names the URL.
bool BypassEntryMatches(std::string_view entry, const Url& url, const std::string& host,
                        const std::string& port) {
  if (entry == "<local>") return host.find('.') == std::string::npos && !ParseIp(host);
  if (const auto scheme_end = entry.find("://"); scheme_end != std::string_view::npos) {
    if (entry.substr(0, scheme_end) != url.scheme) return false;
    entry.remove_prefix(scheme_end + 3);
  }
  std::string_view entry_host;
  std::string_view entry_port;
  SplitHostPort(entry, entry_host, entry_port);
  if (entry_host.empty()) return false;
  if (!entry_port.empty() && entry_port != "*" && entry_port != port) return false;
  return WildcardMatches(entry_host, host);
}

}  // namespace

std::optional<std::string> ProxyFromList(std::string_view list, std::string_view scheme) {
  std::optional<std::string> general;
  for (const std::string_view entry : SystemListEntries(list)) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!general) general = std::string(entry);
      continue;
    }
    const std::string_view server = entry.substr(equals + 1);
    if (!server.empty() && ToLowerAscii(entry.substr(0, equals)) == ToLowerAscii(scheme)) {
      return std::string(server);
    }
  }
  return general;
}

bool BypassListMatches(std::string_view bypass, const std::string& url) {
  Url parsed;
  if (ParseUrl(url, parsed) || !parsed.has_authority) return false;
  const std::string host = BareHost(parsed);
  const std::string port = PortOrDefault(parsed);
  for (const std::string_view entry : SystemListEntries(bypass)) {
    if (BypassEntryMatches(ToLowerAscii(entry), parsed, host, port)) return true;
  }
  return false;
}

std::string AutoConfigTarget(const std::string& url) {
  Url parsed;
  if (ParseUrl(url, parsed) || !parsed.has_authority) return "";
  return parsed.scheme + "://" + ToLowerAscii(parsed.host) +
         (parsed.port.empty() ? "" : ":" + parsed.port) + "/";
}

std::optional<std::string> SystemProxyForUrl(const std::string& url,
                                             const SystemProxySettings& settings,
                                             const AutoConfigRunner& run_script) {
  Url parsed;
  if (ParseUrl(url, parsed) || !parsed.has_authority) return std::nullopt;
  if (!Trim(settings.auto_config_url).empty() && run_script) {
    const Result<std::string> chosen =
        run_script(std::string(Trim(settings.auto_config_url)), AutoConfigTarget(url));
    if (chosen) return ProxyFromList(*chosen, parsed.scheme);
  }
  if (BypassListMatches(settings.bypass, url)) return std::nullopt;
  return ProxyFromList(settings.proxy, parsed.scheme);
}

std::optional<std::string> ProxyForUrl(const std::string& url) {
  return ProxyForUrl(url, CurrentUserSystemProxy());
}

std::optional<std::string> ProxyForUrl(const std::string& url, const SystemProxy& system) {
  Url parsed;
  if (ParseUrl(url, parsed) || !parsed.has_authority) return std::nullopt;
  std::optional<std::string> proxy;
  if (parsed.scheme == "https") {
    proxy = FirstEnv("HTTPS_PROXY", "https_proxy");
  } else if (parsed.scheme == "http") {
    proxy = FirstEnv("HTTP_PROXY", "http_proxy");
  } else {
    return std::nullopt;
  }
  if (!proxy) proxy = FirstEnv("ALL_PROXY", "all_proxy");
  if (!proxy && system.settings) {
    if (const auto settings = system.settings()) {
      proxy = SystemProxyForUrl(url, *settings, system.run_script);
    }
  }
  if (!proxy) return std::nullopt;
  const std::string host = BareHost(parsed);
  const std::string port = PortOrDefault(parsed);
  const auto host_ip = ParseIp(host);
  if (const auto no_proxy = FirstEnv("NO_PROXY", "no_proxy")) {
    std::string_view list(*no_proxy);
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string entry = ToLowerAscii(Trim(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty() && NoProxyEntryMatches(entry, host, host_ip, port)) return std::nullopt;
    }
  }
  if (proxy->find("://") == std::string::npos) proxy = "http://" + *proxy;
  return WithPort(std::move(*proxy));
}

Result<ProxyServer> ParseProxyServer(const std::string& proxy) {
  Url url;
  // Only the reason: the detail would quote a piece of the URL, which may be a password.
  if (auto failure = ParseUrl(proxy, url)) return Error{"invalid proxy URL: " + failure->reason};
  if (url.scheme.empty() || !url.has_authority || url.host.empty()) {
    return Error{"invalid proxy URL: no scheme and host"};
  }
  ProxyServer server;
  server.scheme = url.scheme;
  server.host = url.host;
  server.port = PortOrDefault(url);
  if (url.has_userinfo) {
    const std::string_view userinfo(url.userinfo);
    const auto colon = userinfo.find(':');
    server.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos)
      server.password = PercentDecode(userinfo.substr(colon + 1));
  }
  return server;
}

}  // namespace platform::http
