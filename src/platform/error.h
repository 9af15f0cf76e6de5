// Errors are values that carry the text the user will read.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

enum class ErrorKind {
  other,
  not_exist,  // file-not-found, path-not-found or bad-network-path
  exists,     // the destination of a rename or a creation is already there
  // The storage or the network under it failed for a cause that may pass: a full disk or quota,
  // an I/O error, a network that is down or a server that does not answer, a lost connection to
  // a share. A later try may succeed.
  unavailable,
  // An HTTP request that could not be sent at all, for a cause that may pass: the name was not
  // resolved, the connection (to the server or the proxy) was refused or not made in time, the
  // TLS handshake did not finish in time, or the proxy refused the tunnel. The server cannot
  // have read the request. Certificate and protocol failures are not of this kind: a second try
  // would meet them again.
  not_sent,
  busy,         // a lock that another process, or another open of the file, holds
  unsupported,  // the file system cannot do what was asked (it cannot lock, for one)
  // A program that could not be started: missing, not allowed to run, or not a program the
  // system can run. One that started and then failed is of another kind.
  not_started,
  // The system refuses this user the change: permission denied, or a read-only file system. It
  // lasts until someone changes the permissions or the share, so a later try may succeed.
  denied,
  // A path that leads where it must not: a link, or something other than a folder, where only a
  // real folder may be used. It is never followed, and a later try would meet it again.
  unsafe,
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::other;
};

// A value or the error that kept it from being made.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or the error that stopped the operation; true on success, like Result<T>.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace platform
