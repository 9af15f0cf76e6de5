// WinHTTP: a request that could not be sent at all carries ErrorKind::not_sent; a failure after
// a server may have read it does not. Against loopback servers made here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_win.h"
#include "platform/http/http.h"
#include "temp_dir_win.h"

namespace {

namespace http = platform::http;
using platform::ErrorKind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using wintest::ListenOnLoopback;

int ClosedPort() {
  int port = 0;
  SOCKET s = ListenOnLoopback(port, 1);
  if (s != INVALID_SOCKET) ::closesocket(s);
  return port;
}

// Accepts, reads the request, then closes or keeps the connection open without a word. It
// stops by itself when destroyed: its thread looks every 50 ms.
class QuietServer {
 public:
  explicit QuietServer(bool hold) : hold_(hold) {
    listener_ = ListenOnLoopback(port_);
    if (listener_ != INVALID_SOCKET) thread_ = std::thread([this] { Serve(); });
  }
  ~QuietServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (SOCKET s : held_) ::closesocket(s);
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
  }
  QuietServer(const QuietServer&) = delete;
  QuietServer& operator=(const QuietServer&) = delete;

  bool ok() const { return listener_ != INVALID_SOCKET; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/services/x"; }
  int requests_read() const { return requests_read_; }

 private:
  static bool Readable(SOCKET s) {
    WSAPOLLFD poll{s, POLLRDNORM, 0};
    return ::WSAPoll(&poll, 1, 50) > 0;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listener_)) continue;
      SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) continue;
      std::string request;
      char buffer[4096];
      const auto deadline = std::chrono::steady_clock::now() + seconds(5);
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        if (!Readable(client)) continue;
        const int n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos && request.size() > head_end + 4) {
          ++requests_read_;
          break;
        }
      }
      if (hold_) {
        held_.push_back(client);
      } else {
        ::closesocket(client);
      }
    }
  }

  bool hold_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_read_{0};
  std::vector<SOCKET> held_;  // the thread's, until it is joined
};

http::Request Post(const std::string& url) {
  return {"POST", url, {{"Content-Type", "application/json"}}, R"({"text":"hi"})"};
}

class HttpNotSentWinTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(winsock_.ok()); }

  wintest::Winsock winsock_;
  wintest::ScopedEnv https_proxy_{L"HTTPS_PROXY", nullptr};
  wintest::ScopedEnv http_proxy_{L"HTTP_PROXY", nullptr};
};

TEST_F(HttpNotSentWinTest, ConnectionRefusedIsNotSent) {
  http::Options options;
  options.overall_timeout = seconds(20);
  const auto response =
      http::Do(Post("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x"), options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::not_sent) << response.error().text;
}

TEST_F(HttpNotSentWinTest, ProxyThatRefusesIsNotSent) {
  QuietServer server(false);
  ASSERT_TRUE(server.ok());
  wintest::ScopedEnv proxy(L"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(ClosedPort()));
  http::Options options;
  options.overall_timeout = seconds(20);
  const auto response = http::Do(Post(server.Url()), options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::not_sent) << response.error().text;
  EXPECT_EQ(server.requests_read(), 0);
}

// A listen queue of one, filled by a connection nobody accepts: further connection requests
// are dropped, so connecting takes as long as it is allowed to. Only the status callback tells
// this time limit from one after the request went out.
TEST_F(HttpNotSentWinTest, ConnectTimeoutIsNotSent) {
  int port = 0;
  SOCKET listener = ListenOnLoopback(port, 0);
  ASSERT_NE(listener, INVALID_SOCKET);
  SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  http::Options options;
  options.connect_timeout = milliseconds(500);
  options.overall_timeout = seconds(20);
  const auto start = std::chrono::steady_clock::now();
  const auto response = http::Do(Post("http://127.0.0.1:" + std::to_string(port) + "/x"), options);
  const auto took = std::chrono::steady_clock::now() - start;
  ::closesocket(filler);
  ::closesocket(listener);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::not_sent) << response.error().text;
  EXPECT_LT(took, seconds(10));
}

TEST_F(HttpNotSentWinTest, NoAnswerAfterTheRequestWasReadIsNotNotSent) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "read, then held until the overall limit" : "read, then closed");
    QuietServer server(hold);
    ASSERT_TRUE(server.ok());
    http::Options options;
    options.overall_timeout = milliseconds(1500);
    const auto response = http::Do(Post(server.Url()), options);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::other) << response.error().text;
    EXPECT_EQ(server.requests_read(), 1);
  }
}

}  // namespace
