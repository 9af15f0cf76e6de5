// URLs (RFC 3986): parsing, reference resolution and serialising for the HTTP client, and the
// redacted forms of a URL that errors may show. Webhook URLs hold a secret token in their path,
// so nothing here that makes text for an error shows more than a scheme and a host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

// A URL or relative reference in its parts, as written (percent-escapes are kept):
//   "https://u@Hooks.Example:8443/a/b?q=1#f" => scheme "https", userinfo "u",
//   host "Hooks.Example", port "8443", path "/a/b", query "q=1", fragment "f"
//   "../x?y" => no scheme, no authority, path "../x", query "y"
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;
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
//   "http://host:8x0/" => reason "invalid port after host", detail "\":8x0\""
struct ParseFailure {
  std::string reason;
  std::string detail;

  std::string Text() const { return detail.empty() ? reason : reason + " " + detail; }
};

// Splits a URL or relative reference into `url`; nothing when it is well formed, else why not.
// Control characters, bad percent-escapes, a bad port, a bad host character or a missing ']'
// are refused.
std::optional<ParseFailure> ParseUrl(std::string_view s, Url& url);

// Whether the text of a URL carries its fragment.
enum class Fragment { drop, keep };

// The URL as text, with what may not stand in a path, query or fragment escaped:
//   {https, host "h", path "/a b", query "x"} => "https://h/a%20b?x"
std::string Serialize(const Url& url, Fragment fragment);

// The reference resolved against the base (RFC 3986 5.2.2), its dot segments removed:
//   base "http://a/b/c/d;p?q", reference "../g" => "http://a/b/g"
Url Resolve(const Url& base, const Url& ref);

// Escapes the bytes that may not stand in a path, query or fragment; '%' is kept, as the
// escape it starts is already checked:  "/a b/\xc3\xa9" => "/a%20b/%C3%A9"
std::string EscapeComponent(std::string_view s);

// Undoes the percent-escapes: "us%40er" => "us@er", "p%3Ass" => "p:ss", "a+b" => "a+b". A '%'
// without two hex digits after it stays as it is.
std::string PercentDecode(std::string_view s);

// The host without IPv6 brackets, in lower case: "[::1]" => "::1", "H.Example" => "h.example"
std::string BareHost(const Url& url);

// The port, or the scheme's default: "https://h" => "443", "http://h" => "80",
// "http://h:8080" => "8080"; empty for another scheme without a port.
std::string PortOrDefault(const Url& url);

// What an error may show of a URL, its scheme and host:
//   "https://example.com:8443/services/T/B/X" => "https://example.com:8443"
//   "https://user:secret@host/p"              => "https://host"
//   "hooks.example.com/services/T/B/X"        => "hooks.example.com"
//   "token=SECRET&next=https://h/"            => "(invalid URL)"
std::string RedactUrl(const std::string& url);

// What an error may show of a Location value: at most its scheme and host. Its path and query
// may carry a token (a service redirecting to a path under its own), so they show as "/...".
//   "http://h/services/T/B/X" => "http://h/..."     "/services/T/B/X" => "/..."
std::string ShownLocation(const std::string& location);

// Resolves a Location value against the URL of the answer that carried it (RFC 3986 5.2):
//   ("http://a/b/c/d;p?q", "../g") => "http://a/b/g"
//   ("https://h", "x/y")          => "https://h/x/y"
//   ("https://a/b", "/a%zzb")     => error "invalid URL escape \"%zz\""
Result<std::string> ResolveReference(const std::string& base, const std::string& location);

}  // namespace platform::http
