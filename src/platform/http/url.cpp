// URLs (RFC 3986): parsing, reference resolution, serialising, and the redacted forms that
// errors may show.
#include "platform/http/url.h"

#include <algorithm>

#include "platform/text.h"

namespace platform::http {
namespace {

bool IsUnreserved(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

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

// Checks the percent-escapes of one component.
std::optional<ParseFailure> CheckEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
      return ParseFailure{"invalid URL escape", Quote(s.substr(i, 3))};
    }
  }
  return std::nullopt;
}

std::optional<ParseFailure> ParseAuthority(std::string_view authority, Url& url) {
  url.has_authority = true;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_part;  // ":digits" or empty
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return ParseFailure{"missing ']' in host", ""};
    host = authority.substr(0, close + 1);
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part.front() != ':') {
      return ParseFailure{"invalid port after host", Quote(port_part)};
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsHexDigit(c) && c != ':' && c != '.' && c != '%' && !IsUnreserved(c)) {
        return ParseFailure{"invalid character in host name", Quote(std::string(1, c))};
      }
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_part = authority.substr(colon);
  }
  if (!port_part.empty()) {
    for (char c : port_part.substr(1)) {
      if (!IsAsciiDigit(c)) return ParseFailure{"invalid port after host", Quote(port_part)};
    }
    url.port = std::string(port_part.substr(1));
  }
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

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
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
      const auto next = input.find('/', input.front() == '/' ? 1 : 0);
      const auto segment = input.substr(0, next);
      output.append(segment);
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

// What RedactUrl shows for a text that is not a URL.
constexpr const char* kNotAUrl = "(invalid URL)";

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsScheme(std::string_view s) {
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
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  const bool name_chars = std::all_of(host.begin(), host.end(), [](char c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_';
  });
  return name_chars && (host.find('.') != std::string_view::npos || s.size() > host.size());
}

}  // namespace

std::optional<ParseFailure> ParseUrl(std::string_view s, Url& url) {
  url = Url{};
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return ParseFailure{"invalid control character in URL", ""};
  }
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  const auto colon = s.find(':');
  const auto first_delim = s.find_first_of("/?");
  if (colon != std::string_view::npos && colon < first_delim) {
    const std::string_view scheme = s.substr(0, colon);
    bool valid = !scheme.empty() && IsAsciiAlpha(scheme.front());
    for (char c : scheme) {
      if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') valid = false;
    }
    if (scheme.empty()) return ParseFailure{"missing protocol scheme", ""};
    if (!valid) return ParseFailure{"first path segment in URL cannot contain colon", ""};
    url.scheme = ToLowerAscii(scheme);
    s.remove_prefix(colon + 1);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    const auto slash = s.find('/');
    if (auto failure = ParseAuthority(s.substr(0, slash), url)) return failure;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  url.path = std::string(s);
  for (std::string_view part : {std::string_view(url.userinfo), std::string_view(url.path),
                                std::string_view(url.query), std::string_view(url.fragment)}) {
    if (auto failure = CheckEscapes(part)) return failure;
  }
  return std::nullopt;
}

std::string EscapeComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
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

std::string Serialize(const Url& url, Fragment fragment) {
  std::string out;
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
  out += EscapeComponent(url.path);
  if (url.has_query) out += "?" + EscapeComponent(url.query);
  if (fragment == Fragment::keep && url.has_fragment) out += "#" + EscapeComponent(url.fragment);
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Url Resolve(const Url& base, const Url& ref) {
  Url target;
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

std::string BareHost(const Url& url) {
  std::string host = ToLowerAscii(url.host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string PortOrDefault(const Url& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  return {};
}

std::string RedactUrl(const std::string& url) {
  std::string_view rest(url);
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
  rest = rest.substr(0, rest.find('\\'));
  if (!scheme.empty()) return std::string(scheme) + "://" + std::string(rest);
  // Without a scheme, only what reads as a host name is shown ("hooks.example.com/services/..."
  // shows "hooks.example.com"); any other text may be a token.
  return LooksLikeHost(rest) ? std::string(rest) : kNotAUrl;
}

std::string ShownLocation(const std::string& location) {
  const auto sep = location.find("://");
  const bool absolute =
      sep != std::string::npos && location.substr(0, sep).find_first_of("/?#") == std::string::npos;
  if (!absolute) return location.empty() ? location : "/...";
  const std::string origin = RedactUrl(location);
  const bool more = location.find_first_of("/?#", sep + 3) != std::string::npos;
  return more ? origin + "/..." : origin;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& location) {
  Url base_url;
  if (auto failure = ParseUrl(base, base_url)) return Error{failure->Text()};
  Url ref;
  if (auto failure = ParseUrl(location, ref)) return Error{failure->Text()};
  return Serialize(Resolve(base_url, ref), Fragment::keep);
}

}  // namespace platform::http
