// One HTTP exchange with libcurl: no redirects followed, nothing read from the environment by
// curl itself (the shared code chooses the proxy and the certificate roots), no cookies, no
// Referer, only the request's own headers besides what HTTP needs.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/text.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code == CURLE_OK;
}

// What the callbacks collect during one exchange.
struct Exchange {
  CURL* curl = nullptr;
  Response response;
  std::string last_header;    // for continuation lines
  bool headers_done = false;  // the final (non-1xx) header block has ended
  std::size_t max_body = 0;
  bool body_cut = false;  // reading stopped at max_body
  // The TLS handshake limit.
  bool check_handshake = false;
  std::vector<curl_socket_t> sockets;             // open, made by OnOpenSocket
  std::optional<Clock::time_point> connected_at;  // when the first TCP connection was seen
  std::chrono::milliseconds handshake_limit{0};
  bool handshake_timed_out = false;
};

// "HTTP/1.1 200 OK", "HTTP/2 200"
void ParseStatusLine(std::string_view line, Response& response) {
  const auto space = line.find(' ');
  std::string_view version = line.substr(5, space == std::string_view::npos ? 0 : space - 5);
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  response.proto_major = version.empty() ? 0 : version.front() - '0';
  response.proto_minor = version.size() >= 3 && version[1] == '.' ? version[2] - '0' : 0;
  response.proto =
      "HTTP/" + std::to_string(response.proto_major) + "." + std::to_string(response.proto_minor);
  const std::string_view code = rest.substr(0, 3);
  response.status = 0;
  for (char c : code) response.status = response.status * 10 + (c - '0');
  std::string_view reason = Trim(rest.size() > 3 ? rest.substr(4) : "");
  if (reason.empty()) reason = ReasonPhrase(response.status);
  response.status_text = std::string(code);
  if (!reason.empty()) response.status_text += " " + std::string(reason);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& response = exchange->response;
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: an interim 1xx answer is replaced by the one that follows it.
    response.headers.clear();
    exchange->last_header.clear();
    exchange->headers_done = false;
    ParseStatusLine(line, response);
  } else if (line.empty()) {
    if (response.status >= 200) exchange->headers_done = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    auto it = response.headers.find(exchange->last_header);
    if (it != response.headers.end() && !it->second.empty()) {
      it->second.back() += " " + std::string(Trim(line));
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = CanonicalHeaderName(std::string(Trim(line.substr(0, colon))));
    response.headers[name].emplace_back(Trim(line.substr(colon + 1)));
    exchange->last_header = name;
  }
  return total;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  std::string& body = exchange->response.body;
  const std::size_t room = exchange->max_body - std::min(exchange->max_body, body.size());
  body.append(data, std::min(room, total));
  if (total > room) {
    // Enough is kept: stop reading rather than wait for the rest.
    exchange->body_cut = true;
    return 0;
  }
  return total;
}

// libcurl has no separate limit for the TLS handshake: its connect timeout covers the TCP
// connection and the handshake together. The limit is approximated here: the sockets are made
// by OnOpenSocket, and the progress callback, which curl calls about once a second while
// nothing moves, notes when one of them is connected and stops the exchange when the handshake
// has not finished that long afterwards (through a proxy, the CONNECT exchange counts too).
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* exchange = static_cast<Exchange*>(user);
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) exchange->sockets.push_back(fd);
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* exchange = static_cast<Exchange*>(user);
  std::erase(exchange->sockets, fd);
  return ::close(fd);
}

bool AnyConnected(const std::vector<curl_socket_t>& sockets) {
  return std::any_of(sockets.begin(), sockets.end(), [](curl_socket_t fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
  });
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  if (!exchange->check_handshake) return 0;
  curl_off_t handshaken_us = 0;
  curl_easy_getinfo(exchange->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
  if (handshaken_us != 0) {
    exchange->check_handshake = false;
    return 0;
  }
  const auto now = Clock::now();
  if (!exchange->connected_at) {
    if (AnyConnected(exchange->sockets)) exchange->connected_at = now;
    return 0;
  }
  if (now - *exchange->connected_at <= exchange->handshake_limit) return 0;
  exchange->handshake_timed_out = true;
  return 1;
}

bool HasHeader(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const Header& h) { return EqualsIgnoreCaseAscii(h.name, name); });
}

// Whether an exchange that failed with `code` never sent the request, for a cause that may
// pass: the name was not resolved, no connection was made (to the server or to the proxy), or
// it ended before a connection was ready to carry the request (for https, before the TLS
// handshake, and any proxy tunnel, were done). A certificate refused is not such a cause.
bool NotSent(CURL* curl, CURLcode code, bool https) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // the TLS handshake limit
    case CURLE_PROXY:                // the proxy refused the tunnel
      break;
    default:
      return false;
  }
  curl_off_t ready_us = 0;
  const CURLINFO ready = https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T;
  return curl_easy_getinfo(curl, ready, &ready_us) == CURLE_OK && ready_us == 0;
}

std::string UserAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("crashreport (libcurl/") + (info ? info->version : "?") + ")";
}

}  // namespace

Result<Response> RoundTrip(const Request& request, const RoundTripOptions& options) {
  if (!GlobalInit()) return Error{"libcurl could not be initialised"};
  // Declared before the handle, which may still call OnCloseSocket when it is cleaned up.
  Exchange exchange;
  CurlHandle handle(curl_easy_init());
  if (!handle) return Error{"libcurl could not make a handle"};
  CURL* curl = handle.get();

  long timeout_ms = 0;  // none
  if (options.deadline != Clock::time_point::max()) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline - Clock::now())
            .count();
    if (remaining <= 0) return Error{"timeout: the overall time limit was reached"};
    timeout_ms = static_cast<long>(remaining);
  }

  exchange.curl = curl;
  exchange.max_body = options.options.max_body_bytes;
  exchange.check_handshake =
      request.url.rfind("https:", 0) == 0 && options.options.tls_handshake_timeout.count() > 0;
  exchange.handshake_limit = options.options.tls_handshake_timeout;

  Slist headers;
  const auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      static_cast<void>(headers.release());
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  for (const Header& header : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    if (!add_header(header.name + (header.value.empty() ? ";" : ": " + header.value))) {
      return Error{"out of memory"};
    }
  }
  // Headers curl would add of its own accord: none of them is wanted.
  if (!HasHeader(request, "Accept")) add_header("Accept:");
  if (!HasHeader(request, "Expect")) add_header("Expect:");
  const bool sends_body = request.method == "POST" || !request.body.empty();
  if (sends_body && !HasHeader(request, "Content-Type")) add_header("Content-Type:");

  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string user_agent = UserAgent();
  const std::string proxy = options.proxy.value_or("");
  const auto keep_alive_s = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(options.options.keep_alive_interval)
          .count());

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy and no-proxy list keep curl from reading the environment itself.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, options.ca_file->c_str());
  }
  if (options.ca_dir) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, options.ca_dir->c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, options.ca_dir->c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, keep_alive_s);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, keep_alive_s);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &exchange);

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (sends_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  const CURLcode code = curl_easy_perform(curl);
  // A failure after the whole header block arrived still leaves an answer: only its body is
  // cut short, as when reading stops at max_body.
  if (code != CURLE_OK && !exchange.headers_done) {
    if (exchange.handshake_timed_out) {
      return Error{"TLS handshake timeout: not done " +
                       std::to_string(options.options.tls_handshake_timeout.count()) +
                       " ms after connecting",
                   ErrorKind::not_sent};
    }
    std::string cause = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    if (code == CURLE_OUT_OF_MEMORY) {
      // What curl reports for a header line beyond its limit too.
      cause += " (or a response header larger than libcurl accepts)";
    } else if (code == CURLE_COULDNT_CONNECT && options.proxy) {
      cause = "proxyconnect: " + cause;  // curl connects to nothing but the proxy then
    }
    const bool https = request.url.rfind("https:", 0) == 0;
    return Error{cause, NotSent(curl, code, https) ? ErrorKind::not_sent : ErrorKind::other};
  }
  if (!exchange.headers_done) {
    // curl takes a connection closed in the middle of the header block for its end.
    return Error{"the server closed the connection before the end of the response headers"};
  }

  // curl unpacks what it asked to be packed.
  SettleBodyHeaders(exchange.response, /*transport_unpacks=*/true);
  return std::move(exchange.response);
}

}  // namespace platform::http
