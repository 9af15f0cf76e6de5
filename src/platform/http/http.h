// An HTTP(S) client for one request: redirects, the proxy choice (platform/proxy.h) and the
// overall time limit are handled here, in shared code; one round trip is the transport's
// (libcurl or WinHTTP). URLs are platform/url.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "POST", "GET"
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 0;           // 200
  std::string status_text;  // "200 OK"
  std::string proto;        // "HTTP/1.1", "HTTP/2.0"
  int proto_major = 0;
  int proto_minor = 0;
  // Canonical names ("Content-Type") in name order, each with its values in arrival order.
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;                  // decoded (gzip unpacked), at most max_body_bytes kept
  std::int64_t content_length = -1;  // from the header; -1 when unknown
  bool uncompressed = false;         // the transport unpacked a compressed answer
  std::string final_url;             // the URL that gave this answer
  // For a 303, which says the request was taken and is returned as the answer: why the GET that
  // followed it got no answer or one other than 2xx ("GET answered 404 Not Found"); nothing when
  // it went well or none was made.
  std::optional<std::string> follow_up_failure;
};

struct Options {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::milliseconds keep_alive_interval{30000};
  // The whole exchange, redirects included; zero means no limit.
  std::chrono::milliseconds overall_timeout{120000};
  std::size_t max_body_bytes = 64 * 1024;
};

// Sends the request and follows redirects:
//   301 302      the same request, with its body and headers, to the new location;
//   303          the request was taken: the 303 is the answer returned. With a Location, a GET
//                without a body goes on to it (following further redirects), and its failure is
//                only noted in the 303's follow_up_failure; without one, no GET is made;
//   307 308      the same request with the same body; without Location the answer is returned;
//   a relative Location is resolved against the current URL; the first request's headers are
//   carried over; no Referer, no cookies.
// Errors (no response): `<Method> "<scheme>://<host>": <cause>`, where the cause is the
// transport's text or one of "%d response missing Location header",
// "failed to parse Location header %q: %v", "stopped after 10 redirects". The URL's path and
// query never appear in an error.
Result<Response> Do(const Request& request, const Options& options = {});

// The standard reason phrase of a status, for answers that carry none (HTTP/2 has none):
//   200 => "OK", 429 => "Too Many Requests"; "" for a status without one (299).
std::string_view ReasonPhrase(int status);

// "content-type" => "Content-Type"
std::string CanonicalHeaderName(const std::string& name);

// The response line: "&{200 OK 200 HTTP/1.1 1 1 map[Content-Type:[application/json]] ...}".
std::string DescribeResponse(const Response& response);

// ---- The transport: one exchange, no redirects followed. ----

struct RoundTripOptions {
  Options options;
  std::optional<std::string> proxy;                // "http://host:port"; nothing for a direct one
  std::optional<std::string> ca_file;              // SSL_CERT_FILE
  std::optional<std::string> ca_dir;               // SSL_CERT_DIR
  std::chrono::steady_clock::time_point deadline;  // overall limit; max() when none
};

// Makes the headers describe the body held: when the transport unpacked a compressed answer,
// Content-Encoding and Content-Length (which describe the packed form) go and `uncompressed` is
// set; `content_length` is taken from Content-Length when it is a plain number.
void SettleBodyHeaders(Response& response, bool transport_unpacks);

// The transport's error is the bare cause ("connection refused", "timeout ..."); Do adds the
// method and the redacted URL.
Result<Response> RoundTrip(const Request& request, const RoundTripOptions& options);

}  // namespace platform::http
