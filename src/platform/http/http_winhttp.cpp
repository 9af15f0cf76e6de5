// One HTTP exchange with WinHTTP: no redirects followed (the shared code follows them), the
// proxy that the shared code chose for this hop or none (proxy.h: the proxy variables, else the
// current user's system settings read in proxy_win.cpp; the session itself is opened with a
// named proxy or none, so WinHTTP applies no setting of its own), no cookies, gzip unpacked by
// WinHTTP, HTTP/2 where the system offers it. Error causes come from WinHTTP's own
// message table and never hold the URL.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/proxy.h"
#include "platform/text.h"
#include "platform/utf16_win.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using ScopedInternet = std::unique_ptr<void, InternetCloser>;

// WinHTTP's message for its own error codes (12001 and up), the system's for the others. Where
// winhttp.dll carries no message table (Wine's does not), the common causes read as they do on
// Windows.
std::string Cause(DWORD code) {
  std::string text = win::ErrorText(code, ::GetModuleHandleW(L"winhttp.dll"));
  if (text.rfind("system error ", 0) != 0) return text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:  // Wine's for any refused certificate
      return "An error occurred in the secure channel support";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

Error LastCause() { return Error{Cause(::GetLastError())}; }

// The most of a response header block that is taken, as with libcurl's limit.
constexpr DWORD kMaxHeaderBytes = 256 * 1024;

constexpr char kTimedOut[] = "timeout: no complete answer within the time limit";

// What the exchange, run on a thread of its own, shares with the caller who waits for it.
//
// WinHTTP's receive timeouts start again with every byte, so a server that trickles its answer
// would hold a blocked WinHttpSendRequest, WinHttpReceiveResponse or WinHttpReadData for ever.
// The caller therefore waits only until the deadline. Then it closes the request handle, which
// makes the blocked call fail on Windows, and returns without waiting for the exchange: Wine's
// WinHTTP does not let a close end a call in progress, so the exchange may go on until its socket
// read ends; it owns everything it uses, and its result is dropped.
//
// The request handle is closed exactly once, under the lock: by the caller at the deadline or
// by the exchange when it is done with it, whichever comes first. A call on it after the
// deadline fails with ERROR_INVALID_HANDLE, and Failure() tells the reason.
struct SharedExchange {
  std::mutex mutex;
  std::condition_variable finished_cv;
  HINTERNET request = nullptr;  // open; nullptr once closed
  bool cancelled = false;       // the deadline passed
  bool finished = false;
  std::optional<Result<Response>> result;
  std::optional<Response> partial;  // the answer once its header block is complete
  // Whether WinHTTP reports, through the status callback, when it starts to send the request;
  // and whether it has.
  std::atomic<bool> watching{false};
  std::atomic<bool> sending{false};

  // Whether a failure with `code` left the request unsent, for a cause that may pass: the name
  // was not resolved, or no connection was made (to the server or the proxy) in time. A time
  // limit counts only where the callback tells that sending had not begun.
  bool NotSent(DWORD code) const {
    if (sending) return false;
    switch (code) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return true;
      case ERROR_WINHTTP_TIMEOUT:
        return watching;
      default:
        return false;
    }
  }

  // Closes the request handle if it is still open. Called with the lock held.
  void CloseRequest() {
    if (request != nullptr) ::WinHttpCloseHandle(request);
    request = nullptr;
  }

  // The cause of the failure of the last call on the request handle. The error code is taken
  // first: locking may change it.
  Error Failure() {
    const DWORD code = ::GetLastError();
    std::lock_guard<std::mutex> lock(mutex);
    if (cancelled) return TimedOut();
    return Error{Cause(code), NotSent(code) ? ErrorKind::not_sent : ErrorKind::other};
  }

  // The deadline passed; unsent when the request had not begun to go out.
  Error TimedOut() const {
    return Error{kTimedOut, watching && !sending ? ErrorKind::not_sent : ErrorKind::other};
  }

  bool Cancelled() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
  }
};

// Notes when WinHTTP starts to send the request: the context is the exchange's SharedExchange.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && context != 0) {
    reinterpret_cast<SharedExchange*>(context)->sending = true;
  }
}

// The request handle, as the exchange holds it: given to the shared state when opened, closed
// at the end unless the deadline closed it first.
class RequestHandle {
 public:
  RequestHandle(SharedExchange& shared, HINTERNET handle) : shared_(shared), handle_(handle) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.request = handle;
    if (shared_.cancelled) shared_.CloseRequest();  // the deadline came while it was opened
  }
  ~RequestHandle() {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.CloseRequest();
  }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;

  HINTERNET get() const { return handle_; }

 private:
  SharedExchange& shared_;
  HINTERNET handle_;
};

// A header of the answer as text; nothing when it is absent.
std::optional<std::wstring> QueryText(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// "HTTP/1.1" => 1.1, "HTTP/2" and "HTTP/2.0" => 2.0
void SetProtocol(std::string_view version, Response& response) {
  if (version.substr(0, 5) == "HTTP/") version.remove_prefix(5);
  response.proto_major =
      !version.empty() && version[0] >= '0' && version[0] <= '9' ? version[0] - '0' : 1;
  response.proto_minor =
      version.size() >= 3 && version[1] == '.' && version[2] >= '0' && version[2] <= '9'
          ? version[2] - '0'
          : 0;
  response.proto =
      "HTTP/" + std::to_string(response.proto_major) + "." + std::to_string(response.proto_minor);
}

// The header block as received (status line first), one "Name: value" per line; a line that
// begins with a blank or a tab continues the one before it.
void ParseHeaders(std::string_view block, Response& response) {
  std::string last;
  bool status_line = true;
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (status_line) {
      status_line = false;
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      auto it = response.headers.find(last);
      if (it != response.headers.end() && !it->second.empty()) {
        it->second.back() += " " + std::string(Trim(line));
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    last = CanonicalHeaderName(std::string(Trim(line.substr(0, colon))));
    response.headers[last].emplace_back(Trim(line.substr(colon + 1)));
  }
}

// The WinHTTP form of a proxy URL: "http://us%40er:p%3Ass@proxy:3128" => "proxy:3128" and the
// decoded credentials "us@er" and "p:ss" apart. WinHTTP talks to proxies in plain HTTP only.
struct ProxySetting {
  std::wstring server;
  std::wstring user;
  std::wstring password;
};
Result<ProxySetting> ParseProxy(const std::string& proxy) {
  Result<ProxyServer> server = ParseProxyServer(proxy);
  if (!server) return server.error();
  if (server->scheme != "http") {
    return Error{"proxy scheme " + server->scheme + " is not supported by WinHTTP"};
  }
  return ProxySetting{win::Widen(server->host + ":" + server->port), win::Widen(server->user),
                      win::Widen(server->password)};
}

// WinHTTP takes its time limits as milliseconds in an int.
int Milliseconds(std::chrono::milliseconds value) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(value.count(), 1, INT_MAX));
}

bool SetDword(HINTERNET handle, DWORD option, DWORD value) {
  return ::WinHttpSetOption(handle, option, &value, sizeof value) != 0;
}

// One exchange on the calling thread; the deadline is enforced by the caller (RoundTrip).
Result<Response> Exchange(const Request& request, const RoundTripOptions& options,
                          SharedExchange& shared) {
  // What is left of the overall limit bounds every wait; no limit leaves the waits unbounded,
  // except for connecting.
  std::optional<std::chrono::milliseconds> remaining;
  if (options.deadline != Clock::time_point::max()) {
    remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline - Clock::now());
    if (remaining->count() <= 0) return Error{"timeout: the overall time limit was reached"};
  }

  const std::wstring url = win::Widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return LastCause();
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // An IPv6 literal comes with its brackets, which WinHttpConnect does not want.
  if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') {
    host = host.substr(1, host.size() - 2);
  }
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty() || target.front() != L'/') target.insert(target.begin(), L'/');
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  std::optional<ProxySetting> proxy;
  if (options.proxy) {
    Result<ProxySetting> parsed = ParseProxy(*options.proxy);
    if (!parsed) return parsed.error();
    proxy = std::move(*parsed);
  }

  ScopedInternet session(::WinHttpOpen(
      L"crashreport (WinHTTP)",
      proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      proxy ? proxy->server.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return LastCause();

  const int connect_ms =
      Milliseconds(remaining ? std::min(*remaining, options.options.connect_timeout)
                             : options.options.connect_timeout);
  const int wait_ms = remaining ? Milliseconds(*remaining) : -1;  // -1: no limit
  if (!::WinHttpSetTimeouts(session.get(), remaining ? wait_ms : 0, connect_ms, wait_ms, wait_ms)) {
    return LastCause();
  }
  // HTTP/2 where this version of Windows has it; older ones refuse the option and speak 1.1.
  SetDword(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);

  ScopedInternet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return LastCause();

  const std::wstring method = win::Widen(request.method);
  // The URL comes already encoded from the shared code: WinHTTP must send it as it is.
  HINTERNET opened =
      ::WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                               WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (opened == nullptr) return LastCause();
  // Declared after the session and the connection: the request handle is closed before them.
  RequestHandle handle(shared, opened);
  HINTERNET req = handle.get();

  if (!SetDword(req, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER) ||
      !SetDword(req, WINHTTP_OPTION_DISABLE_FEATURE,
                WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS)) {
    return shared.Failure();
  }
  // A larger header block is an error rather than memory spent on it.
  SetDword(req, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, kMaxHeaderBytes);
  // Asks for gzip and unpacks the answer; without this option the body would stay packed.
  const bool decompresses =
      SetDword(req, WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_GZIP);
  if (remaining) {
    SetDword(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(wait_ms));
  }
  if (proxy && !proxy->user.empty()) {
    ::WinHttpSetOption(req, WINHTTP_OPTION_PROXY_USERNAME, proxy->user.data(),
                       static_cast<DWORD>(proxy->user.size()));
    ::WinHttpSetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, proxy->password.data(),
                       static_cast<DWORD>(proxy->password.size()));
  }

  std::wstring headers;
  for (const Header& header : request.headers) {
    headers += win::Widen(header.name) + L": " + win::Widen(header.value) + L"\r\n";
  }
  if (!headers.empty() &&
      !::WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return shared.Failure();
  }

  const DWORD body_size = static_cast<DWORD>(request.body.size());
  LPVOID body =
      request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
  shared.watching = ::WinHttpSetStatusCallback(req, OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                               0) != WINHTTP_INVALID_STATUS_CALLBACK;
  if (!::WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size,
                            reinterpret_cast<DWORD_PTR>(&shared)) ||
      !::WinHttpReceiveResponse(req, nullptr)) {
    return shared.Failure();
  }

  Response response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return shared.Failure();
  }
  response.status = static_cast<int>(status);
  std::string reason(Trim(win::Narrow(QueryText(req, WINHTTP_QUERY_STATUS_TEXT).value_or(L""))));
  if (reason.empty()) reason = ReasonPhrase(response.status);
  response.status_text = std::to_string(response.status);
  if (!reason.empty()) response.status_text += " " + reason;

  DWORD used = 0;
  size = sizeof used;
  if (::WinHttpQueryOption(req, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
      (used & WINHTTP_PROTOCOL_FLAG_HTTP2)) {
    SetProtocol("HTTP/2.0", response);
  } else {
    SetProtocol(win::Narrow(QueryText(req, WINHTTP_QUERY_VERSION).value_or(L"HTTP/1.1")), response);
  }
  const std::string raw = win::Narrow(QueryText(req, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L""));
  if (shared.Cancelled()) return Error{kTimedOut};
  // Where WinHTTP does not apply the header limit itself (Wine), it is checked here.
  if (raw.size() > kMaxHeaderBytes) {
    return Error{"the response headers are larger than " + std::to_string(kMaxHeaderBytes) +
                 " bytes"};
  }
  // An HTTP/1 header block ends with a blank line. Wine's WinHTTP hands back the lines that came
  // before a connection closed in the middle of the block as if they were all of it.
  if (response.proto_major < 2 &&
      (raw.size() < 4 || raw.compare(raw.size() - 4, 4, "\r\n\r\n") != 0)) {
    return Error{"the server closed the connection before the end of the response headers"};
  }
  ParseHeaders(raw, response);
  SettleBodyHeaders(response, decompresses);

  // The body, up to the limit, kept in the shared state: the whole header block makes an answer,
  // and a failure or the deadline after it leaves the answer with what came of the body.
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.cancelled) return Error{kTimedOut};
    shared.partial = std::move(response);
  }
  const std::size_t max_body = options.options.max_body_bytes;
  std::vector<char> buffer(16 * 1024);
  std::size_t kept = 0;
  while (kept < max_body) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(buffer.size(), max_body - kept));
    if (!::WinHttpReadData(req, buffer.data(), want, &got) || got == 0) break;
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.cancelled) break;  // the caller took the answer as it was
    shared.partial->body.append(buffer.data(), got);
    kept += got;
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.cancelled) return Error{kTimedOut};  // dropped: the caller has returned
  return std::move(*shared.partial);
}

}  // namespace

Result<Response> RoundTrip(const Request& request, const RoundTripOptions& options) {
  if (options.deadline != Clock::time_point::max() && options.deadline <= Clock::now()) {
    return Error{"timeout: the overall time limit was reached"};
  }
  auto shared = std::make_shared<SharedExchange>();
  // The exchange gets copies: it may outlive this call.
  std::thread exchange([shared, request, options] {
    Result<Response> result = Exchange(request, options, *shared);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->result.emplace(std::move(result));
    shared->finished = true;
    shared->finished_cv.notify_all();
  });

  std::unique_lock<std::mutex> lock(shared->mutex);
  const auto finished = [&shared] { return shared->finished; };
  if (options.deadline == Clock::time_point::max()) {
    shared->finished_cv.wait(lock, finished);
  } else if (!shared->finished_cv.wait_until(lock, options.deadline, finished)) {
    shared->cancelled = true;
    shared->CloseRequest();
    std::optional<Response> partial = std::move(shared->partial);
    lock.unlock();
    exchange.detach();
    if (partial) return std::move(*partial);
    return shared->TimedOut();
  }
  Result<Response> result = std::move(*shared->result);
  lock.unlock();
  exchange.join();
  return result;
}

}  // namespace platform::http
