// The exchange: the redirect loop with its overall deadline, the body headers and the response
// line. One round trip is the transport's (http_curl.cpp, http_winhttp.cpp).
#include "platform/http/http.h"

#include <algorithm>
#include <cstdio>

#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/system/system.h"
#include "platform/text.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// The check in the loop increments before comparing, so the tenth redirect response ends the
// exchange with an error instead of being followed. The error text spells out 10 itself and does
// not follow this constant.
constexpr int kMaxRedirects = 10;

// Gives the method as it appears in error texts, for example "POST" becomes "Post". An empty
// method counts as a GET.
std::string TitleCase(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = ToLowerAscii(method);
  out.front() = ToUpperAscii(out.front());
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `what` is not matched
// again. An empty `what` would match at every position, so it returns at once.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// A transport's cause text with any piece of the URL beyond its scheme and host, and any
// proxy credentials, taken out. Transports do not normally put them there; this makes sure.
std::string Scrub(std::string cause, const Url& url, const std::optional<std::string>& proxy) {
  // The form with the fragment is replaced before the form without it. The shorter form is a
  // prefix of the longer one, so the reverse order would leave the fragment behind in the text.
  const std::string redacted = RedactUrl(Serialize(url, Fragment::drop));
  ReplaceAll(cause, Serialize(url, Fragment::keep), redacted);
  ReplaceAll(cause, Serialize(url, Fragment::drop), redacted);
  // The escaped path plus query is replaced before the raw path. A bare "/" (size 1) is skipped
  // because it would replace every slash in the cause.
  std::string rest = EscapeComponent(url.path);
  if (url.has_query) rest += "?" + EscapeComponent(url.query);
  if (rest.size() > 1) ReplaceAll(cause, rest, "/...");
  if (url.path.size() > 1) ReplaceAll(cause, url.path, "/...");
  if (url.has_userinfo && !url.userinfo.empty()) ReplaceAll(cause, url.userinfo, "...");
  // The whole proxy string becomes its redacted form first. Its userinfo is then removed wherever
  // it appears alone. ParseUrl returns a failure only on error, so `!ParseUrl` means the proxy
  // parsed.
  if (proxy) {
    Url proxy_url;
    ReplaceAll(cause, *proxy, RedactUrl(*proxy));
    if (!ParseUrl(*proxy, proxy_url) && proxy_url.has_userinfo && !proxy_url.userinfo.empty()) {
      ReplaceAll(cause, proxy_url.userinfo, "...");
    }
  }
  return cause;
}

// 300 and 304 are not here, so Do returns them as answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not follow a redirect to another host.
bool IsCredentialHeader(const std::string& name) {
  // The name is canonicalized first, so any spelling such as "cookie" or "COOKIE" matches.
  const std::string canonical = CanonicalHeaderName(name);
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

// The lookup is exact, so `name` must already be canonical. The result is null when the header is
// absent or has no values.
const std::string* FirstHeader(const Response& response, const std::string& name) {
  const auto it = response.headers.find(name);
  if (it == response.headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

// Headers are dropped only if some Content-Encoding value is neither empty nor "identity". For
// example, "gzip" drops them and "identity" keeps them. Because Content-Length is erased as well,
// content_length then stays -1.
void SettleBodyHeaders(Response& response, bool transport_unpacks) {
  const auto encoding = response.headers.find("Content-Encoding");
  if (transport_unpacks && encoding != response.headers.end() &&
      std::any_of(encoding->second.begin(), encoding->second.end(),
                  [](const std::string& v) { return !v.empty() && v != "identity"; })) {
    response.uncompressed = true;
    response.headers.erase(encoding);
    response.headers.erase("Content-Length");
  }
  const auto length = response.headers.find("Content-Length");
  if (length != response.headers.end() && !length->second.empty()) {
    const std::string& text = length->second.front();
    // Only the first value is read. At most 18 digits are accepted, so stoll cannot overflow
    // int64. A value like "12, 12" or "-1" leaves content_length at -1.
    if (!text.empty() && text.size() < 19 && std::all_of(text.begin(), text.end(), IsAsciiDigit)) {
      response.content_length = std::stoll(text);
    }
  }
}

// This is a linear scan of a small table. A status not listed yields an empty view.
std::string_view ReasonPhrase(int status) {
  struct Phrase {
    int status;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const Phrase& phrase : kPhrases) {
    if (phrase.status == status) return phrase.text;
  }
  return {};
}

// A name holding any non-token byte, such as a space or a byte of 0x80 or above, comes back
// unchanged. Otherwise the first letter and each letter after '-' are uppercased and the rest
// lowercased: "x-request-ID" becomes "X-Request-Id". An empty name stays empty.
std::string CanonicalHeaderName(const std::string& name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    const bool token = IsAsciiAlpha(c) || IsAsciiDigit(c) ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token || b >= 0x80) return name;  // not a header name: left as it is
  }
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    c = upper ? ToUpperAscii(c) : ToLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

// Headers appear in map (name) order. Transfer-Encoding values are left out of the map and listed
// lowercased in their own bracket.
std::string DescribeResponse(const Response& response) {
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

  // HTTP/1.0 starts as closing. Any Connection value containing "close" sets it. "keep-alive"
  // clears it only when the minor version is 0, so on HTTP/1.1 "keep-alive" never overrides a
  // "close".
  bool close = response.proto_major == 1 && response.proto_minor == 0;
  if (const auto it = response.headers.find("Connection"); it != response.headers.end()) {
    for (const auto& value : it->second) {
      const std::string v = ToLowerAscii(value);
      if (v.find("close") != std::string::npos) close = true;
      if (v.find("keep-alive") != std::string::npos && response.proto_minor == 0) close = false;
    }
  }
  // TLS is inferred only from the final URL's scheme. Body, request and TLS details are fixed
  // placeholders.
  const bool tls = response.final_url.rfind("https:", 0) == 0;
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
  // A zero or negative limit means no deadline. The same time point is passed to each round trip,
  // so all hops share one budget.
  const auto deadline = options.overall_timeout.count() > 0 ? start + options.overall_timeout
                                                            : Clock::time_point::max();
  // The method of the request being sent, for error texts: a GET after a 303.
  std::string op = TitleCase(request.method);
  const auto fail = [&op](const std::string& url, const std::string& cause) {
    return Error{op + " " + Quote(RedactUrl(url)) + ": " + cause};
  };

  Url url;
  // ParseUrl returns a failure only on error. An empty failure means `url` is filled.
  if (auto failure = ParseUrl(request.url, url)) {
    // Only the reason: the detail would quote a piece of the URL, which may be secret.
    return fail(request.url, "invalid URL: " + failure->reason);
  }

  RoundTripOptions transport;
  transport.options = options;
  transport.ca_file = GetEnv("SSL_CERT_FILE");
  transport.ca_dir = GetEnv("SSL_CERT_DIR");
  // An empty environment variable is treated as unset.
  if (transport.ca_file && transport.ca_file->empty()) transport.ca_file.reset();
  if (transport.ca_dir && transport.ca_dir->empty()) transport.ca_dir.reset();
  transport.deadline = deadline;

  Request current = request;
  // Host and port of the first URL. Each hop is compared against this origin, not against the
  // previous hop.
  const std::string first_origin = BareHost(url) + " " + PortOrDefault(url);
  // The first 303: the server has taken the request, so that answer is the one returned, whatever
  // becomes of the GET that follows it.
  std::optional<Response> taken;
  // Once a 303 has been taken, every exit returns that 303. An error, or a status outside
  // 200..299, from the follow-up is recorded in follow_up_failure. A 2xx follow-up leaves it
  // unset.
  const auto settle = [&taken](Result<Response> outcome) -> Result<Response> {
    if (!taken) return outcome;
    if (!outcome) {
      taken->follow_up_failure = outcome.error().text;
    } else if (outcome->status < 200 || outcome->status >= 300) {
      taken->follow_up_failure = "GET answered " + outcome->status_text;
    }
    return std::move(*taken);
  };
  // Each hop rechecks the scheme, the host and the deadline before sending. The URL sent never
  // carries the fragment.
  for (int redirects = 0;;) {
    current.url = Serialize(url, Fragment::drop);
    const std::string shown = current.url;
    if (url.scheme != "http" && url.scheme != "https") {
      return settle(fail(shown, "unsupported protocol scheme " + Quote(url.scheme)));
    }
    if (!url.has_authority || url.host.empty()) {
      return settle(fail(shown, "no Host in request URL"));
    }
    if (Clock::now() >= deadline) {
      return settle(fail(shown, "timeout: the overall limit of " +
                                    std::to_string(options.overall_timeout.count()) +
                                    " ms was reached"));
    }
    // The proxy is chosen anew on each hop, because a redirect may change the host.
    transport.proxy = ProxyForUrl(current.url);
    auto answer = RoundTrip(current, transport);
    if (!answer) {
      // The transport's error kind is kept, and its text is scrubbed before the method and
      // redacted URL are prefixed.
      return settle(Error{fail(shown, Scrub(answer.error().text, url, transport.proxy)).text,
                          answer.error().kind});
    }
    Response response = std::move(*answer);
    response.final_url = current.url;

    const int status = response.status;
    if (!IsRedirect(status)) return settle(std::move(response));
    // Only the first 303 is kept. A later 303 in the GET chain is followed like any other
    // redirect, though it still turns the request into a bodiless GET.
    const bool first_see_other = status == 303 && !taken;
    if (first_see_other) taken = response;
    const std::string* location = FirstHeader(response, "Location");
    if (location == nullptr || location->empty()) {
      // A 303 says the request was taken; with nowhere to go on to, it is the answer.
      if (first_see_other) return std::move(*taken);
      // For a later 303 or a 307/308 without Location, settle returns the taken 303 if there is
      // one, else this response. Only 301 and 302 without Location fail.
      if (status == 303 || status == 307 || status == 308) return settle(std::move(response));
      char text[64];
      std::snprintf(text, sizeof text, "%d response missing Location header", status);
      return settle(fail(shown, text));
    }
    Url ref;
    if (auto failure = ParseUrl(*location, ref)) {
      return settle(fail(shown, "failed to parse Location header " +
                                    Quote(ShownLocation(*location)) + ": " +
                                    Scrub(failure->Text(), url, transport.proxy)));
    }
    if (++redirects >= kMaxRedirects) return settle(fail(shown, "stopped after 10 redirects"));

    // A relative Location is resolved against the URL of the hop that answered.
    url = Resolve(url, ref);
    // A 303 says the server has taken the request: what follows is a GET. Every other redirect
    // sends the same request, body included, to the new location, so that a POST moved from
    // http to https still arrives.
    if (status == 303) {
      // A HEAD stays a HEAD. From here on, error texts show the new method, for example "Get".
      if (current.method != "HEAD") current.method = "GET";
      current.body.clear();
      op = TitleCase(current.method);
    }
    // The first request's headers go with every hop; credentials only to the same host and
    // port.
    current.headers.clear();
    // Headers are rebuilt from the original request on every hop. Credentials dropped on a hop to
    // another host return if a later hop comes back to the first host and port.
    const bool same_origin = BareHost(url) + " " + PortOrDefault(url) == first_origin;
    for (const auto& header : request.headers) {
      if (same_origin || !IsCredentialHeader(header.name)) current.headers.push_back(header);
    }
  }
}

}  // namespace platform::http
