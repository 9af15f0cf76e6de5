// The shared half of the HTTP client: URL handling, proxy choice, the redirect loop with its
// overall deadline, and the response line. One round trip is the transport's (http_curl.cpp,
// http_winhttp.cpp).
#include "platform/http.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/system.h"
#include "platform/text.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// The loop in Do counts each redirect response it gets, and the tenth one ends the request with an
// error, so at most nine redirects are followed.
constexpr int kMaxRedirects = 10;

// These are the RFC 3986 unreserved characters. They may stand anywhere in a component without an
// escape.
bool IsUnreserved(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// These are the RFC 3986 sub-delimiters. EscapeComponent leaves them as they are, and
// ParseAuthority accepts them in a registered host name.
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// ---- URLs (RFC 3986) ----

struct Url {
  // Only ParseUrl sets this, and it lower-cases the scheme, so comparisons with "http" and "https"
  // elsewhere need no case folding.
  std::string scheme;  // lower case; empty for a relative reference
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;
  // BareHost strips the brackets and lower-cases the host when it is compared or looked up.
  std::string host;  // as written; an IPv6 literal keeps its brackets
  std::string port;  // digits; empty when none
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// Why a URL could not be parsed: `reason` alone says what is wrong without repeating any of
// the URL; `detail`, when set, quotes the offending piece.
struct ParseFailure {
  std::string reason;
  std::string detail;

  // For example, reason "invalid URL escape" with detail "\"%4\"" becomes "invalid URL escape
  // \"%4\"".
  std::string Text() const { return detail.empty() ? reason : reason + " " + detail; }
};

// Checks the percent-escapes of one component.
std::optional<ParseFailure> CheckEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two hex digits after it. For "a%4", i is 1, and i + 2 = 3 is not below the size
    // 3, so the escape is rejected and substr quotes the short tail "%4".
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
      return ParseFailure{"invalid URL escape", Quote(s.substr(i, 3))};
    }
  }
  return std::nullopt;
}

std::optional<ParseFailure> ParseAuthority(std::string_view authority, Url& url) {
  url.has_authority = true;
  // Taking the last '@' lets the user information hold an unescaped '@'. In "a@b@h", the userinfo
  // is "a@b" and the host is "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_part;  // ":digits" or empty
  // A bracketed literal ends at the first ']'. Anything after it must be empty or a ":port", so a
  // colon inside the brackets is never taken as the port separator.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return ParseFailure{"missing ']' in host", ""};
    host = authority.substr(0, close + 1);
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part.front() != ':') {
      return ParseFailure{"invalid port after host", Quote(port_part)};
    }
    // This checks only the characters between the brackets. '%' is allowed so that a zone such as
    // "fe80::1%25eth0" passes.
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsHexDigit(c) && c != ':' && c != '.' && c != '%' && !IsUnreserved(c)) {
        return ParseFailure{"invalid character in host name", Quote(std::string(1, c))};
      }
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // For an unbracketed host, the last colon starts the port. "h:8080" splits into host "h" and
    // port part ":8080", which is checked for digits below.
    host = authority.substr(0, colon);
    port_part = authority.substr(colon);
  }
  if (!port_part.empty()) {
    for (char c : port_part.substr(1)) {
      if (!IsAsciiDigit(c)) return ParseFailure{"invalid port after host", Quote(port_part)};
    }
    url.port = std::string(port_part.substr(1));
  }
  // Bytes of 0x80 and above are allowed so that a UTF-8 host name passes. Escapes in the host are
  // still checked for two hex digits.
  if (host.empty() || host.front() != '[') {
    for (char c : host) {
      const bool ok =
          IsUnreserved(c) || IsSubDelim(c) || c == '%' || static_cast<unsigned char>(c) >= 0x80;
      if (!ok) return ParseFailure{"invalid character in host name", Quote(std::string(1, c))};
    }
    if (auto failure = CheckEscapes(host)) return failure;
  }
  url.host = std::string(host);
  return std::nullopt;
}

// Splits a URL or relative reference into its components.
std::optional<ParseFailure> ParseUrl(std::string_view s, Url& url) {
  // The output is reset first, so no field from an earlier parse survives a failure partway
  // through.
  url = Url{};
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes below 0x20 and DEL are refused anywhere in the text. This includes CR and LF,
    // which could otherwise end a request line early.
    if (b < 0x20 || b == 0x7f) return ParseFailure{"invalid control character in URL", ""};
  }
  // The fragment is cut off first, so a '?', ':' or '/' inside it cannot be taken for the query,
  // scheme or path.
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  const auto colon = s.find(':');
  const auto first_delim = s.find_first_of("/?");
  // A colon starts a scheme only when it comes before any '/' or '?'. "a/b:c" is therefore a
  // relative path, while "mailto:x" has the scheme "mailto".
  if (colon != std::string_view::npos && colon < first_delim) {
    const std::string_view scheme = s.substr(0, colon);
    bool valid = !scheme.empty() && IsAsciiAlpha(scheme.front());
    for (char c : scheme) {
      if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') valid = false;
    }
    // ":x" fails here with a missing scheme. "1a:x" fails below, because a scheme must start with
    // a letter.
    if (scheme.empty()) return ParseFailure{"missing protocol scheme", ""};
    if (!valid) return ParseFailure{"first path segment in URL cannot contain colon", ""};
    url.scheme = ToLowerAscii(scheme);
    s.remove_prefix(colon + 1);
  }
  // The query is cut off before the authority is looked for, so a '/' in "?next=/x" does not end
  // the host.
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // An authority is present only after "//". Without one, as in "/x" or "mailto:x", has_authority
  // stays false and all of s is the path.
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    const auto slash = s.find('/');
    if (auto failure = ParseAuthority(s.substr(0, slash), url)) return failure;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  url.path = std::string(s);
  // The host was already checked in ParseAuthority. The port holds only digits, and the scheme
  // holds no '%', so these four components are the ones still to check.
  for (std::string_view part : {std::string_view(url.userinfo), std::string_view(url.path),
                                std::string_view(url.query), std::string_view(url.fragment)}) {
    if (auto failure = CheckEscapes(part)) return failure;
  }
  return std::nullopt;
}

// Writes the bytes that may not stand in a path, query or fragment as percent-escapes.
std::string EscapeComponent(std::string_view s) {
  // Each byte that is kept out becomes '%' plus two upper-case hex digits. A space (0x20) becomes
  // "%20", and the UTF-8 byte 0xC3 becomes "%C3".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // '%' is kept as it is, so escapes already in the text are not escaped twice. Serializing a
    // parsed URL therefore gives back its escapes unchanged.
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?' ||
        c == '%') {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

std::string Serialize(const Url& url, bool with_fragment) {
  std::string out;
  // The host and userinfo are written as parsed, without escaping. Only the path, query and
  // fragment pass through EscapeComponent.
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (url.has_userinfo) out += url.userinfo + "@";
    out += url.host;
    if (!url.port.empty()) out += ":" + url.port;
  } else if (url.path.starts_with("//")) {
    // Without an authority, "scheme://x" would read x as a host: "/." keeps it a path.
    out += "/.";
  } else if (url.scheme.empty() &&
             url.path.substr(0, url.path.find('/')).find(':') != std::string::npos) {
    // A first segment with a colon would read as a scheme: "./" keeps it a path.
    out += "./";
  }
  // The fragment is included only when with_fragment is set. Do serializes with false, so a
  // fragment is never sent in a request.
  out += EscapeComponent(url.path);
  if (url.has_query) out += "?" + EscapeComponent(url.query);
  if (with_fragment && url.has_fragment) out += "#" + EscapeComponent(url.fragment);
  return out;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  // Each pass removes a prefix of the input, either by moving a segment to the output or by
  // dropping a dot form, so the loop always ends. For example, "/a/b/../c" gives "/a", then
  // "/a/b", then "/a" when "/../" drops "/b", and finally "/a/c".
  while (!input.empty()) {
    // A leading "../" has no segment above it and is simply dropped. "../x" becomes "x".
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./" || input.substr(0, 3) == "/./") {
      input.remove_prefix(2);  // "./x" => "x", "/./x" => "/x"
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // A segment runs up to, but not including, the next '/'. The search starts past a leading
      // '/', so "/a/b" moves "/a" to the output.
      const auto next = input.find('/', input.front() == '/' ? 1 : 0);
      const auto segment = input.substr(0, next);
      output.append(segment);
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

// RFC 3986 section 5.2.2, with a strict parser.
Url Resolve(const Url& base, const Url& ref) {
  Url target;
  // A reference with its own scheme is taken whole. Only its dot segments are removed, even when
  // its scheme matches the base's.
  if (!ref.scheme.empty()) {
    target = ref;
    target.path = RemoveDotSegments(ref.path);
    return target;
  }
  target.scheme = base.scheme;
  if (ref.has_authority) {
    target.has_authority = true;
    target.has_userinfo = ref.has_userinfo;
    target.userinfo = ref.userinfo;
    target.host = ref.host;
    target.port = ref.port;
    target.path = RemoveDotSegments(ref.path);
    target.has_query = ref.has_query;
    target.query = ref.query;
  } else {
    target.has_authority = base.has_authority;
    target.has_userinfo = base.has_userinfo;
    target.userinfo = base.userinfo;
    target.host = base.host;
    target.port = base.port;
    // With an empty path, as in "?q" or "#f", the base path is kept. The base query survives
    // unless the reference brings its own.
    if (ref.path.empty()) {
      // RFC 3986 keeps the base path as is; without its dot segments the result is stable.
      target.path = RemoveDotSegments(base.path);
      target.has_query = ref.has_query || base.has_query;
      target.query = ref.has_query ? ref.query : base.query;
    } else {
      if (ref.path.front() == '/') {
        target.path = RemoveDotSegments(ref.path);
      } else if (base.has_authority && base.path.empty()) {
        target.path = RemoveDotSegments("/" + ref.path);
      } else {
        // The merge keeps the base path up to and including its last '/'. A base path with no '/'
        // contributes nothing.
        const auto last = base.path.rfind('/');
        const std::string merged =
            (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) + ref.path;
        target.path = RemoveDotSegments(merged);
      }
      target.has_query = ref.has_query;
      target.query = ref.query;
    }
  }
  target.has_fragment = ref.has_fragment;
  target.fragment = ref.fragment;
  return target;
}

// The host without IPv6 brackets, in lower case.
std::string BareHost(const Url& url) {
  // The host is lower-cased before the brackets come off, so "[FE80::1]" and "fe80::1" compare
  // equal. Both NO_PROXY matching and the same-origin check in Do rely on this.
  std::string host = ToLowerAscii(url.host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// An empty port for a scheme other than http or https never equals a digit port in a NO_PROXY
// entry. It still takes part in Do's origin comparison.
std::string PortOrDefault(const Url& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  return {};
}

// ---- IP addresses, for NO_PROXY ----

struct Ip {
  // An IPv4 address fills only the first four bytes, and Size tells the comparisons how many bytes
  // to use.
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  std::size_t Size() const { return v6 ? 16 : 4; }
};

// Dotted decimal "127.0.0.1" into four bytes at `out`.
bool ParseIpv4(std::string_view s, unsigned char* out) {
  // Writes exactly four bytes to out when it succeeds. It may write some bytes before it fails, so
  // callers write into buffers they can discard.
  int part = 0;
  std::size_t i = 0;
  for (; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    std::size_t digits = 0;
    int value = 0;
    // At most three digits are read per part. A fourth digit then fails on the missing '.', and a
    // value such as 256 fails on the range check.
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
  // A dotted quad is tried first, on the whole text. If it parses, the result is IPv4 and the IPv6
  // reading is skipped.
  if (ParseIpv4(s, ip.bytes.data())) return ip;
  // A zone such as "%eth0" in "fe80::1%eth0" is dropped before parsing, so addresses that differ
  // only by zone compare equal.
  if (const auto zone = s.find('%'); zone != std::string_view::npos) s = s.substr(0, zone);
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  ip.v6 = true;
  // Groups before and after "::".
  std::array<unsigned char, 16> head{};
  // Groups after "::" go into tail and are later copied to the end of the address. For
  // "2001:db8::1", head holds 20 01 0d b8 and tail holds 00 01, which become bytes 14 and 15.
  std::array<unsigned char, 16> tail{};
  std::size_t head_len = 0;
  std::size_t tail_len = 0;
  bool compressed = false;
  std::size_t i = 0;
  // A leading "::" switches straight to the tail. "::1" then has an empty head and a two-byte
  // tail.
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
    // A group must have one to four hex digits, and the side being filled must have room for two
    // more bytes. An empty group, as in "1:::2", fails here.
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
      // A second "::" would make the position of the groups ambiguous, so it is refused.
      if (compressed) return std::nullopt;
      compressed = true;
      i = end + 2;
    } else {
      i = end + 1;
      if (i == s.size()) return std::nullopt;  // a trailing single colon
    }
  }
  // With "::" at least one zero group must be left to it, so head and tail together can use at
  // most 14 bytes. Without "::" all 16 bytes must be written.
  if (compressed ? head_len + tail_len > 14 : head_len != 16) return std::nullopt;
  // bytes starts zeroed, so the gap between head and tail is the run of zeros that "::" stands
  // for.
  std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_len), ip.bytes.begin());
  std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(tail_len),
            ip.bytes.end() - static_cast<std::ptrdiff_t>(tail_len));
  return ip;
}

bool PrefixMatches(const Ip& network, std::size_t bits, const Ip& ip) {
  // An IPv4 network never matches an IPv6 host, even one that maps an IPv4 address.
  if (network.v6 != ip.v6) return false;
  for (std::size_t i = 0; i < ip.Size() && bits > 0; ++i) {
    const std::size_t take = std::min<std::size_t>(bits, 8);
    // This masks the top bits of one byte. With take = 3, 0xff00 >> 3 is 0x1fe0, which narrows to
    // 0xe0. With take = 8, the mask is 0xff.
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
  // The port is whatever follows "]:", and it is not checked here. An entry with a '[' but no ']'
  // leaves the whole entry as the host.
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (entry.size() > close + 1 && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  const auto colon = entry.find(':');
  // The text is split only when there is exactly one colon. A bare IPv6 address such as "::1" has
  // several colons and stays whole as the host.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// True when one NO_PROXY entry (lower case, trimmed) names the URL's host.
bool NoProxyEntryMatches(std::string_view entry, const std::string& host,
                         const std::optional<Ip>& host_ip, const std::string& port) {
  // The entry "*" turns the proxy off for every host.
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
    // The prefix length must not exceed the address width: 32 bits for IPv4 and 128 for IPv6.
    if (bits > network->Size() * 8) return false;
    return PrefixMatches(*network, bits, *host_ip);
  }
  std::string_view entry_host;
  std::string_view entry_port;
  SplitHostPort(entry, entry_host, entry_port);
  if (!entry_port.empty() && entry_port != port) return false;
  // An IP entry matches only the same address in the same family, compared byte for byte after
  // parsing, so "::1" and "0:0::1" match each other.
  if (const auto entry_ip = ParseIp(entry_host)) {
    return host_ip && entry_ip->v6 == host_ip->v6 && entry_ip->bytes == host_ip->bytes;
  }
  // A host given as an IP literal is never matched by a name entry, and a name host is never
  // matched by an IP entry.
  if (host_ip) return false;  // names match names, addresses match addresses
  // A leading "*" and then a leading "." are dropped, so "*.example.com", ".example.com" and
  // "example.com" all behave the same.
  if (entry_host.substr(0, 1) == "*") entry_host.remove_prefix(1);
  if (entry_host.substr(0, 1) == ".") entry_host.remove_prefix(1);
  if (entry_host.empty()) return false;
  if (host == entry_host) return true;
  // A suffix counts only at a label boundary. "a.example.com" matches "example.com", but
  // "badexample.com" does not, because the byte before the suffix must be a '.'.
  return host.size() > entry_host.size() &&
         std::string_view(host).substr(host.size() - entry_host.size()) == entry_host &&
         host[host.size() - entry_host.size() - 1] == '.';
}

std::optional<std::string> FirstEnv(const char* upper, const char* lower) {
  // The upper-case name is consulted first. The lower-case one is read only when GetEnv gives
  // nothing for the upper-case one.
  if (auto value = GetEnv(upper)) return value;
  return GetEnv(lower);
}

// ---- Do ----

std::string TitleCase(std::string_view method) {
  // "POST" becomes "Post", and an empty method becomes "Get". The result starts every error text
  // from Do.
  if (method.empty()) return "Get";
  std::string out = ToLowerAscii(method);
  out.front() = ToUpperAscii(out.front());
  return out;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  // The search resumes past the inserted text, so a replacement that contains what is being
  // replaced is not scanned again. Replacing "a" with "aa" in "a" gives "aa", not an endless loop.
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// A transport's cause text with any piece of the URL beyond its scheme and host, and any
// proxy credentials, taken out. Transports do not normally put them there; this makes sure.
std::string Scrub(std::string cause, const Url& url, const std::optional<std::string>& proxy) {
  const std::string redacted = RedactUrl(Serialize(url, false));
  // The form with the fragment goes first. The form without it is a prefix of it, so replacing
  // that first would leave the fragment behind.
  ReplaceAll(cause, Serialize(url, true), redacted);
  ReplaceAll(cause, Serialize(url, false), redacted);
  std::string rest = EscapeComponent(url.path);
  if (url.has_query) rest += "?" + EscapeComponent(url.query);
  // The condition skips a path of just "/" or empty, since replacing every "/" in the cause would
  // garble it.
  if (rest.size() > 1) ReplaceAll(cause, rest, "/...");
  if (url.path.size() > 1) ReplaceAll(cause, url.path, "/...");
  if (url.has_userinfo && !url.userinfo.empty()) ReplaceAll(cause, url.userinfo, "...");
  if (proxy) {
    Url proxy_url;
    // The proxy URL as configured is shown only by its scheme and host. Its userinfo, when it
    // parses, is also replaced wherever else it appears.
    ReplaceAll(cause, *proxy, RedactUrl(*proxy));
    if (!ParseUrl(*proxy, proxy_url) && proxy_url.has_userinfo && !proxy_url.userinfo.empty()) {
      ReplaceAll(cause, proxy_url.userinfo, "...");
    }
  }
  return cause;
}

// What an error may show of a Location value: at most its scheme and host. Its path and query
// may carry a token (a service redirecting to a path under its own), so they show as "/...".
//   http://h/services/T/B/X => http://h/...     /services/T/B/X => /...
std::string ShownLocation(const std::string& location) {
  // The text counts as absolute only when "://" comes before any '/', '?' or '#'. This is the same
  // test RedactUrl uses.
  const auto sep = location.find("://");
  const bool absolute =
      sep != std::string::npos && location.substr(0, sep).find_first_of("/?#") == std::string::npos;
  // An empty Location stays empty. Any other relative value shows as "/..." as a whole.
  if (!absolute) return location.empty() ? location : "/...";
  const std::string origin = RedactUrl(location);
  const bool more = location.find_first_of("/?#", sep + 3) != std::string::npos;
  return more ? origin + "/..." : origin;
}

bool IsRedirect(int status) {
  // These are the statuses that Do follows. 300, 304 and other 3xx statuses are returned to the
  // caller as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not follow a redirect to another host.
bool IsCredentialHeader(const std::string& name) {
  // The name is canonicalized first, so "authorization" and "AUTHORIZATION" are also recognized.
  const std::string canonical = CanonicalHeaderName(name);
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

// What RedactUrl shows for a text that is not a URL.
constexpr const char* kNotAUrl = "(invalid URL)";

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsScheme(std::string_view s) {
  // A scheme is a letter followed by letters, digits, '+', '-' or '.'. RedactUrl uses this test to
  // decide whether a "://" prefix is really a scheme.
  if (s.empty() || !IsAsciiAlpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// "name.example", "name.example:8443", "localhost:8080", "127.0.0.1", "[::1]:8080": a host
// name with a dot or a port, or an IP literal in brackets; the port, when there is one, digits.
bool LooksLikeHost(std::string_view s) {
  std::string_view host = s;
  std::string_view port;
  bool bracketed = false;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    // Empty brackets "[]" are refused, as is a '[' that is never closed.
    if (close == std::string_view::npos || close == 1) return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
    bracketed = true;
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; })) {
      return false;
    }
  } else if (const auto colon = s.find(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), IsAsciiDigit)) return false;
  }
  if (bracketed) return true;
  // A bare word such as "localhost" is taken as a host only when a port follows it. A dotted name
  // needs no port.
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  const bool name_chars = std::all_of(host.begin(), host.end(), [](char c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_';
  });
  // s.size() > host.size() holds only when a port was split off. "localhost:8080" passes, and
  // "token123" does not.
  return name_chars && (host.find('.') != std::string_view::npos || s.size() > host.size());
}

const std::string* FirstHeader(const Response& response, const std::string& name) {
  const auto it = response.headers.find(name);
  // A header present with no values counts as absent. The pointer refers into response and is
  // valid only while response lives and its headers do not change.
  if (it == response.headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

std::string RedactUrl(const std::string& url) {
  std::string_view rest(url);
  // An empty text redacts to an empty text, not to the invalid-URL marker.
  if (rest.empty()) return "";
  // A scheme only when "://" comes before any path, query or fragment: a "://" after them
  // ("/services/T/B/X?next=https://h") is part of them.
  std::string_view scheme;
  if (const auto sep = rest.find("://");
      sep != std::string_view::npos && rest.substr(0, sep).find_first_of("/?#") == rest.npos) {
    scheme = rest.substr(0, sep);
    if (!IsScheme(scheme)) return kNotAUrl;
    rest.remove_prefix(sep + 3);
  }
  // The authority runs to the path, query or fragment; the user information is everything up
  // to its last '@', whatever it holds (a Windows account "CORP\jdoe" has a backslash).
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Everything from the first backslash onward is dropped. A backslash that is left after the last
  // '@' therefore never shows.
  rest = rest.substr(0, rest.find('\\'));
  // With a scheme, the host and port are shown whatever they look like. LooksLikeHost is applied
  // only to text without a scheme.
  if (!scheme.empty()) return std::string(scheme) + "://" + std::string(rest);
  // Without a scheme, only what reads as a host name is shown ("hooks.example.com/services/..."
  // shows "hooks.example.com"); any other text may be a token.
  return LooksLikeHost(rest) ? std::string(rest) : kNotAUrl;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& location) {
  Url base_url;
  // Errors here give the full reason text, which may quote a piece of base or location.
  if (auto failure = ParseUrl(base, base_url)) return Error{failure->Text()};
  Url ref;
  if (auto failure = ParseUrl(location, ref)) return Error{failure->Text()};
  return Serialize(Resolve(base_url, ref), true);
}

void SettleBodyHeaders(Response& response, bool transport_unpacks) {
  const auto encoding = response.headers.find("Content-Encoding");
  // When the transport has already decoded a coded body, the coding header and the length are
  // removed. The length described the coded bytes, not the ones the caller reads.
  if (transport_unpacks && encoding != response.headers.end() &&
      std::any_of(encoding->second.begin(), encoding->second.end(),
                  [](const std::string& v) { return !v.empty() && v != "identity"; })) {
    response.uncompressed = true;
    response.headers.erase(encoding);
    response.headers.erase("Content-Length");
  }
  // After that removal no length header remains, so content_length keeps whatever value it had
  // before.
  const auto length = response.headers.find("Content-Length");
  if (length != response.headers.end() && !length->second.empty()) {
    const std::string& text = length->second.front();
    // At most 18 digits are read, so std::stoll cannot overflow: 999,999,999,999,999,999 is below
    // the long long maximum of about 9.22e18. A value such as "12, 12" is ignored.
    if (!text.empty() && text.size() < 19 && std::all_of(text.begin(), text.end(), IsAsciiDigit)) {
      response.content_length = std::stoll(text);
    }
  }
}

std::optional<std::string> ProxyForUrl(const std::string& url) {
  Url parsed;
  // A URL that fails to parse, or that has no host, goes without a proxy.
  if (ParseUrl(url, parsed) || !parsed.has_authority) return std::nullopt;
  std::optional<std::string> proxy;
  // Only http and https URLs look up a proxy, each in its own variable. Every other scheme gets
  // none.
  if (parsed.scheme == "https") {
    proxy = FirstEnv("HTTPS_PROXY", "https_proxy");
  } else if (parsed.scheme == "http") {
    proxy = FirstEnv("HTTP_PROXY", "http_proxy");
  }
  // A proxy variable that is set but holds only blanks counts as unset.
  if (!proxy || Trim(*proxy).empty()) return std::nullopt;
  const std::string host = BareHost(parsed);
  const std::string port = PortOrDefault(parsed);
  const auto host_ip = ParseIp(host);
  // NO_PROXY is a comma-separated list. Each entry is trimmed and lower-cased, and empty entries
  // such as those in "a,,b" are skipped. The first entry that matches turns the proxy off.
  if (const auto no_proxy = FirstEnv("NO_PROXY", "no_proxy")) {
    std::string_view list(*no_proxy);
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string entry = ToLowerAscii(Trim(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty() && NoProxyEntryMatches(entry, host, host_ip, port)) return std::nullopt;
    }
  }
  std::string value(Trim(*proxy));
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

std::string CanonicalHeaderName(const std::string& name) {
  // A name with any character outside the token set is returned unchanged, so only valid header
  // names are reshaped.
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    const bool token = IsAsciiAlpha(c) || IsAsciiDigit(c) ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token || b >= 0x80) return name;  // not a header name: left as it is
  }
  std::string out = name;
  bool upper = true;
  // A letter is upper-cased at the start and after each '-'. "content-type" becomes "Content-Type"
  // and "www-authenticate" becomes "Www-Authenticate".
  for (char& c : out) {
    c = upper ? ToUpperAscii(c) : ToLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

std::string DescribeResponse(const Response& response) {
  // Headers appear as "map[Name:[v1 v2] ...]" in the map's own iteration order, with
  // Transfer-Encoding left out here.
  std::string headers = "map[";
  std::string transfer_encodings = "[";
  bool first = true;
  for (const auto& [name, values] : response.headers) {
    if (name == "Transfer-Encoding") {
      // Shown apart, as the transfer's own detail.
      for (const auto& value : values) {
        if (transfer_encodings.size() > 1) transfer_encodings += " ";
        transfer_encodings += ToLowerAscii(value);
      }
      continue;
    }
    if (!first) headers += " ";
    first = false;
    headers += name + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) headers += " ";
      headers += values[i];
    }
    headers += "]";
  }
  headers += "]";
  transfer_encodings += "]";

  // HTTP/1.0 starts as closing the connection. A Connection header containing "close" sets it, and
  // one containing "keep-alive" clears it again only when the minor version is 0.
  bool close = response.proto_major == 1 && response.proto_minor == 0;
  if (const auto it = response.headers.find("Connection"); it != response.headers.end()) {
    for (const auto& value : it->second) {
      const std::string v = ToLowerAscii(value);
      if (v.find("close") != std::string::npos) close = true;
      if (v.find("keep-alive") != std::string::npos && response.proto_minor == 0) close = false;
    }
  }
  // "{tls}" is shown only when the final URL uses https.
  const bool tls = response.final_url.rfind("https:", 0) == 0;
  // The fields come in a fixed order separated by single spaces. The body, the request and the TLS
  // state show as placeholders, never as their contents.
  std::string out = "&{" + response.status_text + " " + std::to_string(response.status) + " " +
                    response.proto + " " + std::to_string(response.proto_major) + " " +
                    std::to_string(response.proto_minor) + " " + headers + " {body} " +
                    std::to_string(response.content_length) + " " + transfer_encodings + " " +
                    (close ? "true" : "false") + " " + (response.uncompressed ? "true" : "false") +
                    " map[] {request} " + (tls ? "{tls}" : "<nil>") + "}";
  return out;
}

Result<Response> Do(const Request& request, const Options& options) {
  const auto start = Clock::now();
  // A zero or negative overall timeout means no overall limit: the deadline is pushed to the
  // clock's maximum.
  const auto deadline = options.overall_timeout.count() > 0 ? start + options.overall_timeout
                                                            : Clock::time_point::max();
  const std::string op = TitleCase(request.method);
  // Every error has the form "<Method> \"<redacted URL>\": <cause>", so the URL appears only as
  // its scheme and host.
  const auto fail = [&op](const std::string& url, const std::string& cause) {
    return Error{op + " " + Quote(RedactUrl(url)) + ": " + cause};
  };

  Url url;
  if (auto failure = ParseUrl(request.url, url)) {
    // Only the reason: the detail would quote a piece of the URL, which may be secret.
    return fail(request.url, "invalid URL: " + failure->reason);
  }

  RoundTripOptions transport;
  transport.options = options;
  transport.ca_file = GetEnv("SSL_CERT_FILE");
  transport.ca_dir = GetEnv("SSL_CERT_DIR");
  // SSL_CERT_FILE or SSL_CERT_DIR set to an empty string is treated as not set.
  if (transport.ca_file && transport.ca_file->empty()) transport.ca_file.reset();
  if (transport.ca_dir && transport.ca_dir->empty()) transport.ca_dir.reset();
  transport.deadline = deadline;

  Request current = request;
  const std::string first_origin = BareHost(url) + " " + PortOrDefault(url);
  for (int redirects = 0;;) {
    // Each hop sends the URL as re-serialized, without its fragment. The scheme, host and deadline
    // checks below run again for every hop.
    current.url = Serialize(url, false);
    const std::string shown = current.url;
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(shown, "unsupported protocol scheme " + Quote(url.scheme));
    }
    if (!url.has_authority || url.host.empty()) return fail(shown, "no Host in request URL");
    // The deadline is checked before each hop and is also passed to the transport, so a slow round
    // trip is bounded as well.
    if (Clock::now() >= deadline) {
      return fail(shown, "timeout: the overall limit of " +
                             std::to_string(options.overall_timeout.count()) + " ms was reached");
    }
    // The proxy is chosen again for each hop, since a redirect may lead to a host that NO_PROXY
    // covers.
    transport.proxy = ProxyForUrl(current.url);
    auto answer = RoundTrip(current, transport);
    if (!answer) return fail(shown, Scrub(answer.error().text, url, transport.proxy));
    Response response = std::move(*answer);
    // final_url records the URL that gave this response, after any redirects.
    response.final_url = current.url;

    const int status = response.status;
    // A redirect status is returned to the caller as an ordinary response only when it cannot be
    // followed: a 307 or 308 without a Location header.
    if (!IsRedirect(status)) return response;
    const std::string* location = FirstHeader(response, "Location");
    if (location == nullptr || location->empty()) {
      // A 301, 302 or 303 without a Location header is an error, while a 307 or 308 without one is
      // handed back as it is.
      if (status == 307 || status == 308) return response;
      char text[64];
      std::snprintf(text, sizeof text, "%d response missing Location header", status);
      return fail(shown, text);
    }
    Url ref;
    if (auto failure = ParseUrl(*location, ref)) {
      return fail(shown, "failed to parse Location header " + Quote(ShownLocation(*location)) +
                             ": " + Scrub(failure->Text(), url, transport.proxy));
    }
    // The count rises only after Location has parsed, so an unparsable Location fails with its own
    // error first.
    if (++redirects >= kMaxRedirects) return fail(shown, "stopped after 10 redirects");

    // Location is resolved against the current URL, so a relative Location works from the latest
    // hop and not from the first request.
    url = Resolve(url, ref);
    // 301, 302 and 303 change any method other than HEAD to GET and drop the body. 307 and 308
    // keep both the method and the body.
    if (status == 301 || status == 302 || status == 303) {
      if (current.method != "HEAD") current.method = "GET";
      current.body.clear();
    }
    // The first request's headers go with every hop; credentials only to the same host and
    // port.
    current.headers.clear();
    // Headers are compared with the first origin, not with the previous hop. A chain that leaves
    // the first host and later comes back gets the credential headers again.
    const bool same_origin = BareHost(url) + " " + PortOrDefault(url) == first_origin;
    for (const auto& header : request.headers) {
      // Headers are copied from the caller's original request each time, so the credential headers
      // dropped on one hop are not lost for later hops.
      if (same_origin || !IsCredentialHeader(header.name)) current.headers.push_back(header);
    }
  }
}

}  // namespace platform::http
