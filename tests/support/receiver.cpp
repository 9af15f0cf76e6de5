/*
 * Starts the tests' loopback servers as background Python processes and reads back what they
 * recorded. Launch runs a script, takes the port from the process's first output line and builds
 * the base URL. Start, StartProxy and StartSilent build the argument lists, and each record file
 * is numbered by count_ inside dir_. ClosedPort keeps a bound socket that never listens until the
 * Receivers object is destroyed. The free functions parse the JSON-lines record files, and
 * ListeningPort finds a process's listening port through /proc.
 */
#include "receiver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace receiver {

namespace {

std::string Script(const std::string& name) { return harness::SupportDir() + "/" + name; }

// The inodes of the sockets that the process `pid` holds open.
std::set<std::string> SocketInodes(int pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    char target[256] = {};
    const std::string link = fd_dir + "/" + entry->d_name;
    // readlink does not terminate its result, so its length n builds the string; a failed read (n
    // = -1) gives an empty text, which matches no socket.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    // "socket:[12345]"
    if (text.rfind("socket:[", 0) == 0 && text.back() == ']') {
      // Strips the 8-character "socket:[" prefix and the closing "]": "socket:[12345]" (14
      // characters) gives substr(8, 5) = "12345"; the prefix test runs first, so back() never sees
      // an empty text.
      inodes.insert(text.substr(8, text.size() - 9));
    }
  }
  ::closedir(dir);
  return inodes;
}

// The port of a listening socket among `inodes` in a /proc/net/tcp table; "" when none.
std::string ListeningPortIn(const std::string& table, const std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // State 0A in the kernel's TCP table is LISTEN.
    constexpr const char* kListen = "0A";
    if (state != kListen || inodes.count(inode) == 0) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The local address is hex "ADDR:PORT" and the port follows the last colon, so "0100007F:1F90"
    // gives 8080; rfind also suits the longer tcp6 addresses.
    return std::to_string(std::stoul(local.substr(colon + 1), nullptr, 16));
  }
  return "";
}

}  // namespace

const std::string& TestCertificates() {
  const harness::WineTls& wine = harness::WineTlsSetup();
  // These function-local statics are set up at most once per test program. When the Wine setup has
  // a folder, its certificates are used and none are made here.
  static const std::string wine_certs = wine.dir.empty() ? "" : wine.dir + "/certs";
  if (!wine_certs.empty()) return wine_certs;
  static harness::TempDir dir;
  // The certificates are made by the webhook script's make-certs mode, in a temporary folder that
  // lasts as long as the program; if the script fails, this throws with its standard error.
  static const std::string certs = [] {
    const std::string folder = dir / "certs";
    const auto made = harness::RunProcess(
        {harness::Python(), Script("webhook_server.py"), "make-certs", folder}, dir.path());
    if (made.exit_code != 0) throw std::runtime_error("cannot make test certificates: " + made.err);
    return folder;
  }();
  return certs;
}

Receivers::Receivers() = default;

Receivers::~Receivers() {
  for (int fd : held_sockets_) ::close(fd);
}

Server Receivers::Launch(const std::vector<std::string>& argv, const std::string& scheme,
                         const std::string& record) {
  Server server;
  server.record = record;
  server.process = std::make_unique<harness::BackgroundProcess>(argv);
  // The server prints its port as its first line. An empty port records a test failure, but the
  // server is still returned, with a base that has no port.
  server.port = server.process->FirstLine();
  EXPECT_FALSE(server.port.empty()) << "the server did not start: " << argv[1];
  server.base = scheme + "://127.0.0.1:" + server.port;
  return server;
}

Server Receivers::Start(const std::string& mode, bool tls) {
  return Start(mode, tls ? Certificate::trusted : Certificate::none);
}

Server Receivers::Start(const std::string& mode, Certificate certificate) {
  // ++count_ gives each server its own record file, receiver1.jsonl, receiver2.jsonl and so on;
  // proxies share the same count.
  const std::string record = dir_ / ("receiver" + std::to_string(++count_) + ".jsonl");
  std::vector<std::string> argv = {
      harness::Python(), Script("webhook_server.py"), "serve", "--record", record, "--mode", mode};
  if (certificate == Certificate::none) return Launch(argv, "http", record);
  const std::string& certs = TestCertificates();
  // All three certificates are served with the same server.key.
  const char* pem = certificate == Certificate::trusted      ? "/server.pem"
                    : certificate == Certificate::unknown_ca ? "/untrusted.pem"
                                                             : "/other-host.pem";
  argv.insert(argv.end(), {"--cert", certs + pem, "--key", certs + "/server.key"});
  Server server = Launch(argv, "https", record);
  // Wine checks the certificate's host names, not its addresses.
  if (harness::ProgramIsWindows()) server.base = "https://localhost:" + server.port;
  return server;
}

Server Receivers::StartProxy(int port) {
  const std::string record = dir_ / ("proxy" + std::to_string(++count_) + ".jsonl");
  std::vector<std::string> argv = {harness::Python(), Script("connect_proxy.py"), "--record",
                                   record};
  // With port 0, --port is left out and the script picks a port.
  if (port != 0) argv.insert(argv.end(), {"--port", std::to_string(port)});
  return Launch(argv, "http", record);
}

Server Receivers::StartSilent() {
  // A silent peer records nothing, so its record is empty.
  return Launch({harness::Python(), Script("webhook_server.py"), "silent"}, "https", "");
}

std::string Receivers::ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 asks the system for a free port; getsockname then reads back which one bind took.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot hold a loopback port: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return "";
  }
  // The socket stays bound but not listening until the destructor closes it, so no server can take
  // that port and connecting is refused.
  held_sockets_.push_back(fd);
  return std::to_string(ntohs(address.sin_port));
}

std::vector<nlohmann::json> ReadRecords(const std::string& file) {
  std::vector<nlohmann::json> records;
  std::istringstream in(harness::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    // Blank lines, such as one left by a trailing newline, are skipped; any other line that is not
    // JSON makes parse throw.
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

std::vector<std::string> MessageTexts(const std::string& file) {
  std::vector<std::string> texts;
  for (const nlohmann::json& request : ReadRecords(file)) {
    // Each record's body is itself a JSON string, parsed again to reach its text field; a body
    // without text makes at() throw.
    texts.push_back(nlohmann::json::parse(request.at("body").get<std::string>()).at("text"));
  }
  return texts;
}

std::string LinkInText(const std::string& text) {
  const auto start = text.find(" copy <");
  const auto end = text.find("|this link>");
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  return text.substr(start + 7, end - start - 7);
}

std::string ListeningPort(int pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::set<std::string> inodes = SocketInodes(pid);
    // Both the IPv4 and the IPv6 tables are searched, since a server may listen on either.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const std::string port = ListeningPortIn(table, inodes);
      if (!port.empty()) return port;
    }
    // Inodes are gathered again on each round, so sockets opened after the first look are still
    // found.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

}  // namespace receiver
