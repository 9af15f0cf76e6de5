// Failures where the request could not be sent at all carry ErrorKind::not_sent, so that a caller
// knows a second try cannot deliver it twice; failures after a server may have read the request
// do not. Against loopback servers made here: a closed port, a full listen queue, a server that
// reads and closes, one that reads and never answers, one that never speaks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace {

namespace http = platform::http;
using platform::ErrorKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A TCP socket on 127.0.0.1 with a port of the system's choosing; -1 on failure.
int ListenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A loopback port where nothing listens: bound, then closed.
int ClosedPort() {
  int port = 0;
  const int fd = ListenOnLoopback(1, port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Accepts connections and, by its behaviour, reads the request and closes, reads it and keeps
// the connection open without a word, or never reads nor writes. Everything it holds is closed
// when it is destroyed; its thread looks for that every 50 ms.
class QuietServer {
 public:
  enum class Behaviour { read_then_close, read_then_hold, silent };

  explicit QuietServer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = ListenOnLoopback(8, port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~QuietServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  QuietServer(const QuietServer&) = delete;
  QuietServer& operator=(const QuietServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::string Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/services/T/B/tok";
  }
  int requests_read() const { return requests_read_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd listening{listener_, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (behaviour_ != Behaviour::silent && ReadRequest(client)) ++requests_read_;
      if (behaviour_ == Behaviour::read_then_close) {
        ::close(client);
      } else {
        held_.push_back(client);
      }
    }
  }

  // Reads until the end of the header block and the body's first bytes; bounded in time.
  bool ReadRequest(int client) {
    std::string request;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos && request.size() > head_end + 4) return true;
    }
    return false;
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_read_{0};
  std::vector<int> held_;  // touched by the thread only, until it is joined
};

// Clears the proxy variables for a test, and puts them back afterwards.
class NoProxyFromTheMachine {
 public:
  NoProxyFromTheMachine() {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~NoProxyFromTheMachine() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  NoProxyFromTheMachine(const NoProxyFromTheMachine&) = delete;
  NoProxyFromTheMachine& operator=(const NoProxyFromTheMachine&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

http::Request Post(const std::string& url) {
  return {"POST", url, {{"Content-Type", "application/json"}}, R"({"text":"hi"})"};
}

class HttpNotSentTest : public ::testing::Test {
 protected:
  NoProxyFromTheMachine no_proxy_;
};

TEST_F(HttpNotSentTest, ConnectionRefusedIsNotSent) {
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(ClosedPort()) + "/services/x";
    http::Options options;
    options.overall_timeout = seconds(10);
    const auto response = http::Do(Post(url), options);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::not_sent) << response.error().text;
    // The cause still reads as it did.
    EXPECT_NE(response.error().text.find("onnect"), std::string::npos) << response.error().text;
  }
}

TEST_F(HttpNotSentTest, ProxyThatRefusesIsNotSent) {
  QuietServer server(QuietServer::Behaviour::read_then_close);
  ASSERT_TRUE(server.ok());
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), 1);
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), 1);
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    http::Options options;
    options.overall_timeout = seconds(10);
    const auto response = http::Do(Post(server.Url(scheme)), options);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::not_sent) << response.error().text;
    EXPECT_NE(response.error().text.find("proxyconnect: "), std::string::npos)
        << response.error().text;
  }
  EXPECT_EQ(server.requests_read(), 0);
}

// A listen queue of one, filled by a connection nobody accepts: Linux drops further
// connection requests, so connecting takes as long as it is allowed to.
TEST_F(HttpNotSentTest, ConnectTimeoutIsNotSent) {
  int port = 0;
  const int listener = ListenOnLoopback(0, port);
  ASSERT_GE(listener, 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    http::Options options;
    options.connect_timeout = milliseconds(500);
    options.overall_timeout = seconds(20);
    const auto start = std::chrono::steady_clock::now();
    const auto response =
        http::Do(Post(scheme + "://127.0.0.1:" + std::to_string(port) + "/x"), options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::not_sent) << response.error().text;
    EXPECT_LT(took, seconds(10));
  }
  ::close(filler);
  ::close(listener);
}

TEST_F(HttpNotSentTest, TlsHandshakeTimeoutIsNotSent) {
  QuietServer server(QuietServer::Behaviour::silent);
  ASSERT_TRUE(server.ok());
  http::Options options;
  options.tls_handshake_timeout = milliseconds(500);
  options.overall_timeout = seconds(20);
  const auto response = http::Do(Post(server.Url("https")), options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::not_sent) << response.error().text;
  EXPECT_NE(response.error().text.find("TLS handshake timeout"), std::string::npos)
      << response.error().text;
}

// The server may have read the request: whatever the failure, it is not "not sent".
TEST_F(HttpNotSentTest, NoAnswerAfterTheRequestWasReadIsNotNotSent) {
  struct Case {
    std::string what;
    QuietServer::Behaviour behaviour;
  };
  const Case cases[] = {
      {"read, then closed", QuietServer::Behaviour::read_then_close},
      {"read, then held until the overall limit", QuietServer::Behaviour::read_then_hold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuietServer server(c.behaviour);
    ASSERT_TRUE(server.ok());
    http::Options options;
    options.overall_timeout = milliseconds(1500);
    const auto response = http::Do(Post(server.Url("http")), options);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::other) << response.error().text;
    EXPECT_EQ(server.requests_read(), 1);
  }
}

// The kind survives the redirect that led to the server that could not be reached.
TEST_F(HttpNotSentTest, TheKindSurvivesARedirect) {
  const int closed = ClosedPort();
  int port = 0;
  const int listener = ListenOnLoopback(8, port);
  ASSERT_GE(listener, 0);
  std::thread redirector([listener, closed] {
    pollfd readable{listener, POLLIN, 0};
    if (::poll(&readable, 1, 10000) <= 0) return;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char buffer[4096];
    pollfd incoming{client, POLLIN, 0};
    if (::poll(&incoming, 1, 5000) > 0) {
      static_cast<void>(::read(client, buffer, sizeof buffer));
    }
    const std::string answer =
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" + std::to_string(closed) +
        "/next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static_cast<void>(::write(client, answer.data(), answer.size()));
    ::close(client);
  });
  http::Options options;
  options.overall_timeout = seconds(10);
  const auto response =
      http::Do(Post("http://127.0.0.1:" + std::to_string(port) + "/first"), options);
  redirector.join();
  ::close(listener);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::not_sent) << response.error().text;
  EXPECT_EQ(response.error().text.rfind("Post \"http://127.0.0.1:" + std::to_string(closed), 0), 0u)
      << response.error().text;
}

}  // namespace
