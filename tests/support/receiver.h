// Loopback servers for the tests, each taking its port by binding port 0 and reporting the port it
// got: the webhook stand-in (tests/support/webhook_server.py) in any of its modes, plain or with
// TLS, a peer that never answers, a forward proxy (tests/support/connect_proxy.py), and a port
// where nothing listens. Their record files live in a folder of their own, apart from the
// program's workspace, so that a test can tell what the program wrote. Every server is ended by
// its process id when the test is done with it.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace receiver {

struct Server {
  std::unique_ptr<harness::BackgroundProcess> process;
  std::string record;  // one JSON line for each request received ("" for a silent peer)
  std::string port;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"; "https://localhost:PORT" for the
  // Windows program under Wine, which checks a certificate's host names only
  std::string base;
};
// The name the end-to-end tests give a webhook stand-in.
using Receiver = Server;

// The test certificate authority and a server certificate signed by it, for 127.0.0.1, ::1 and
// localhost: ca.pem, server.pem and server.key in the folder returned, with the certificates of
// Certificate below. Made once for the whole test program, the first time it is asked for; for
// the Windows program under Wine, those of harness::WineTlsSetup(), which Wine trusts.
const std::string& TestCertificates();

// The certificate a webhook stand-in shows.
enum class Certificate {
  none,        // plain http
  trusted,     // signed by the test authority, for 127.0.0.1, ::1 and localhost (server.pem)
  unknown_ca,  // for the same names, signed by an authority nobody trusts (untrusted.pem)
  other_host,  // signed by the test authority for other-host.invalid only (other-host.pem)
};

class Receivers {
 public:
  Receivers();
  ~Receivers();
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  // A webhook stand-in answering by `mode` ("ok", "status:429", "hang", ...); with `tls`, https
  // with the test certificate authority's server certificate.
  Server Start(const std::string& mode = "ok", bool tls = false);
  Server Start(const std::string& mode, Certificate certificate);
  // A forward proxy for loopback destinations, recording each request line; on `port` when one
  // is given, else on one the system picks.
  Server StartProxy(int port = 0);
  // A peer that accepts connections and never reads or writes (base is https).
  Server StartSilent();
  // A loopback port where nothing listens and nothing will while this object lives: a socket
  // bound to it that never listens holds it, so connecting is refused.
  std::string ClosedPort();

  // The folder of the record files and anything else a test wants kept apart.
  const harness::TempDir& dir() const { return dir_; }

 private:
  Server Launch(const std::vector<std::string>& argv, const std::string& scheme,
                const std::string& record);

  harness::TempDir dir_;
  std::vector<int> held_sockets_;
  int count_ = 0;
};

// The requests a server recorded in `file`, one JSON object each, in order.
std::vector<nlohmann::json> ReadRecords(const std::string& file);

// The text of each message a webhook stand-in recorded in `file`, decoded, in order.
std::vector<std::string> MessageTexts(const std::string& file);
// The link in a message text "... copy <LINK|this link> ..."; "" when it has none.
std::string LinkInText(const std::string& text);

// The loopback TCP port on which the process `pid` listens, as the system reports it; "" when it
// listens on none within `timeout`. For servers that take port 0 and do not say what they got.
std::string ListeningPort(int pid, std::chrono::seconds timeout = std::chrono::seconds(20));

}  // namespace receiver
