// Test support on Windows: Winsock for the life of a test, and listening sockets on loopback, so
// that the HTTP tests can stand up their own servers without the code under test.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace wintest {

// Starts Winsock and stops it again.
class Winsock {
 public:
  Winsock() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ok_) ::WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A socket listening on 127.0.0.1 and `port`, or on a port of its own choosing when `port` is 0;
// `port` is set to the port it got. INVALID_SOCKET when that fails.
inline SOCKET ListenOnLoopback(int& port, int backlog = 8) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  int size = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  port = ntohs(address.sin_port);
  return s;
}

}  // namespace wintest
