// The whole run on a small crash folder against a loopback receiver, compared with the same work
// done by `cp -r`, `sync` and one `curl` POST of the same body, in the same run. Also reports
// the program's start-up time and peak memory, and what grouping by call stack costs a run whose
// share is a local folder: off, on for the first crash of a window, on for a counted one.
//
//   run_bench <path to crashreport> <path to the stand-in tool>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;

// Answers every request with 200 "ok" until stopped; reads the request headers and body.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Receiver() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[8192];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        auto end = request.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          auto cl = request.find("Content-Length: ");
          if (cl == std::string::npos) cl = request.find("content-length: ");
          std::size_t length = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
          need = end + 4 + length;
        }
      }
      const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\nok";
      (void)!write(client, answer, sizeof answer - 1);
      close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Write(const fs::path& path, std::size_t size, char fill) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: run_bench <crashreport> <stand-in tool>\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const fs::path work = bench::MakeRunFolder("run-bench", argv[2]);
  fs::path crash = work / "Crashes/C1";
  Write(crash / "Minidump.dmp", 2 << 20, 'd');
  Write(crash / "Game.log", 256 << 10, 'l');
  Write(crash / "Logs/Launch.log", 64 << 10, 'x');
  Write(crash / "CrashContext.runtime-xml", 16 << 10, 'c');

  Receiver receiver;
  std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/services/B/E/NCH";
  setenv("CRASHREPORT_DEFAULT_WEBHOOK_URL", url.c_str(), 1);
  setenv("USERNAME", "bench", 1);
  setenv("COMPUTERNAME", "BENCH", 1);
  setenv("STANDIN_REPORT", "none", 1);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  // The log file in the work folder, also for the runs with the outbox off.
  setenv("CRASHREPORT_LOG_FILE", (work / "crashreport.log").c_str(), 1);
  if (chdir((work / "Game/Binaries/Win64").c_str()) != 0) return 1;

  // A body of the size the program sends, for curl.
  std::string body_file = (work / "body.json").string();
  std::ofstream(body_file) << "{\"username\": \"auto-crashreporter\", \"text\": \""
                           << std::string(600, 'x') << "\"}";

  const int runs = 10;
  bench::Measure ours;
  bench::Measure no_outbox;
  bench::Measure pipeline;
  bench::Measure grouping_off;
  bench::Measure grouping_lead;
  bench::Measure grouping_counted;
  // A second crash of the same call stack, counted in the first one's window.
  const fs::path second_crash = work / "Crashes/C2";
  fs::create_directories(second_crash);
  fs::copy(crash, second_crash, fs::copy_options::recursive);
  const std::string outbox = (work / "outbox").string();
  for (int i = 0; i < runs; ++i) {
    // The root is there, as a share's is: the run makes only the user folder in it.
    fs::remove_all(work / "repo");
    fs::create_directories(work / "repo");
    fs::remove_all(work / "copy");
    setenv("CRASHREPORT_REPOSITORY_ROOT", (work / "repo").c_str(), 1);
    // With an empty outbox, as every run that delivers its message has.
    setenv("CRASHREPORT_OUTBOX_DIR", outbox.c_str(), 1);
    bench::Measure m = bench::RunMeasured({program, crash.string()});
    if (m.exit_code != 0) std::fprintf(stderr, "warning: crashreport ended with %d\n", m.exit_code);
    if (i == 0 || m.seconds < ours.seconds) ours = m;
    if (!fs::exists(work / "repo/bench/C1/Game.log")) {
      std::fprintf(stderr, "warning: the run did not file the crash folder\n");
    }
    // The same run with the outbox turned off: what an empty outbox costs.
    fs::remove_all(work / "repo");
    fs::create_directories(work / "repo");
    setenv("CRASHREPORT_OUTBOX_DIR", "", 1);
    bench::Measure off = bench::RunMeasured({program, crash.string()});
    if (i == 0 || off.seconds < no_outbox.seconds) no_outbox = off;

    // The same work by standard tools: copy without the dump, flush, post.
    std::string script = "mkdir -p '" + (work / "copy").string() + "' && cp -r '" + crash.string() +
                         "' '" + (work / "copy/C1").string() + "' && rm '" +
                         (work / "copy/C1/Minidump.dmp").string() +
                         "' && sync && curl -s -o /dev/null -H 'Content-Type: application/json' "
                         "--data-binary @" +
                         body_file + " " + url;
    bench::Measure p = bench::RunMeasured({"sh", "-c", script});
    if (i == 0 || p.seconds < pipeline.seconds) pipeline = p;

    // Grouping, on a crash with a call stack (the tool's own report), each run with an outbox
    // of its own: off; on, the first crash of its window, posted in full; on, a later crash of
    // that window, counted and not posted.
    unsetenv("STANDIN_REPORT");
    const auto grouped_run = [&](const char* window, const fs::path& folder, bool fresh_share) {
      if (fresh_share) {
        fs::remove_all(work / "repo");
        fs::create_directories(work / "repo");
      }
      fs::remove_all(work / "outbox-grouping");
      setenv("CRASHREPORT_OUTBOX_DIR", (work / "outbox-grouping").c_str(), 1);
      setenv("CRASHREPORT_GROUP_WINDOW_MINUTES", window, 1);
      bench::Measure measured = bench::RunMeasured({program, folder.string()});
      if (measured.exit_code != 0) {
        std::fprintf(stderr, "warning: crashreport ended with %d\n", measured.exit_code);
      }
      return measured;
    };
    const bench::Measure off_grouping = grouped_run("0", crash, true);
    if (i == 0 || off_grouping.seconds < grouping_off.seconds) grouping_off = off_grouping;
    const bench::Measure lead = grouped_run("10", crash, true);
    if (i == 0 || lead.seconds < grouping_lead.seconds) grouping_lead = lead;
    if (!fs::exists(work / "repo/.groups")) {
      std::fprintf(stderr, "warning: the run with grouping on did not join a group\n");
    }
    const bench::Measure counted = grouped_run("10", second_crash, false);
    if (i == 0 || counted.seconds < grouping_counted.seconds) grouping_counted = counted;
    unsetenv("CRASHREPORT_GROUP_WINDOW_MINUTES");
    setenv("STANDIN_REPORT", "none", 1);
  }
  bench::Measure startup = bench::BestOf(runs, {program});

  std::printf("whole run (best of %d):        %.1f ms, peak memory %.1f MiB\n", runs,
              ours.seconds * 1e3, static_cast<double>(ours.peak_kib) / 1024);
  std::printf(
      "the same, outbox off:           %.1f ms; the outbox (its checks and the run's work "
      "written ahead, with their flushes) costs %.2f ms\n",
      no_outbox.seconds * 1e3, (ours.seconds - no_outbox.seconds) * 1e3);
  std::printf("cp -r + sync + curl (best of %d): %.1f ms\n", runs, pipeline.seconds * 1e3);
  std::printf("ratio: %.2fx (target 1.2x)\n", ours.seconds / pipeline.seconds);
  std::printf(
      "with a call stack, grouping off: %.1f ms; on (a local share), the first crash of its "
      "window, posted in full: %.1f ms (%+.1f ms); a later one, counted and not posted: %.1f ms "
      "(%+.1f ms) (target: grouping adds at most 10 ms)\n",
      grouping_off.seconds * 1e3, grouping_lead.seconds * 1e3,
      (grouping_lead.seconds - grouping_off.seconds) * 1e3, grouping_counted.seconds * 1e3,
      (grouping_counted.seconds - grouping_off.seconds) * 1e3);
  std::printf("start-up (no arguments, best of %d): %.1f ms, peak memory %.1f MiB\n", runs,
              startup.seconds * 1e3, static_cast<double>(startup.peak_kib) / 1024);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(work);
  return 0;
}
