// End-to-end test that the webhook's secret stays secret: on every way the run can fail, and on
// the ways it succeeds, the token of the webhook URL shows nowhere the program writes to:
// standard output, standard error, the filed copy, or any other file in its workspace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "receiver.h"

namespace {

namespace fs = std::filesystem;
using harness::ProgramPath;
using harness::Workspace;

constexpr const char* kServicePath = "/services/TMARKER/BMARKER/";

// "T0KEN-" and 16 random hex digits: a text that nothing but the webhook URL holds.
std::string NewMarker() {
  static std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string marker = "T0KEN-";
  std::uint64_t bits = random();
  for (int i = 0; i < 16; ++i, bits >>= 4) marker.push_back(kHex[bits & 0xf]);
  return marker;
}

enum class Hooks { both, default_only, automation_only };
enum class Route { environment, ini };

struct Path {
  const char* name = "";
  std::string url_base = {};  // scheme, host and port of the webhook URL
  // The record of the receiver that must get the POST at the token's path; "" when none.
  std::string record = {};
  int exit_code = 0;
  std::string err = {};  // a piece of standard error showing that the run went this way
  harness::EnvChanges env = {};
  std::vector<std::string> options = {};
  Hooks hooks = Hooks::both;
  Route route = Route::environment;
  bool tool_fails = false;    // a dump in the crash folder, and the tool ends with status 3
  bool root_is_file = false;  // a file where the repository root should be
  // Why the path cannot be taken with the Windows program under Wine; nullptr when it can.
  const char* not_under_wine = nullptr;
};

// Every regular file under `root`, except those in `skip`.
std::vector<fs::path> FilesUnder(const fs::path& root, const std::vector<fs::path>& skip) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    bool skipped = false;
    for (const fs::path& s : skip) skipped = skipped || fs::equivalent(s, entry.path());
    if (!skipped) files.push_back(entry.path());
  }
  return files;
}

TEST(Secrets, TheWebhookTokenShowsNowhere) {
  receiver::Receivers receivers;
  // Receivers for the paths that need one; a redirect leads to `other` or to a closed port, by
  // a Location that names the webhook's own path, token included, as a service might. The
  // closed ports are taken once the receivers hold theirs.
  const receiver::Receiver ok = receivers.Start("ok");
  const receiver::Receiver other = receivers.Start("status:503");
  const receiver::Receiver mid_headers = receivers.Start("close-mid-headers");
  const receiver::Receiver mid_body = receivers.Start("close-mid-body");
  const receiver::Receiver slow = receivers.Start("slow-headers");
  const receiver::Receiver hang = receivers.Start("hang");
  const receiver::Receiver loop = receivers.Start("loop");
  const receiver::Receiver huge = receivers.Start("huge-header");
  const receiver::Receiver bad_status = receivers.Start("bad-status");
  const receiver::Receiver too_many = receivers.Start("status:429");
  const receiver::Receiver unavailable = receivers.Start("status:503");
  const receiver::Receiver tls = receivers.Start("ok", /*tls=*/true);
  const receiver::Receiver refusing_proxy = receivers.Start("ok");  // answers CONNECT with 501
  const std::string closed = "http://127.0.0.1:" + receivers.FreePort();
  const std::string closed_port = receivers.FreePort();
  const receiver::Receiver to_other_host = receivers.Start(
      "redirect:302:http://localhost:" + other.port + kServicePath + "T0KEN-elsewhere");
  const receiver::Receiver to_closed_host = receivers.Start(
      "redirect:302:http://localhost:" + closed_port + kServicePath + "T0KEN-elsewhere");
  const receiver::Receiver bad_location = receivers.Start("redirect:302:http://bad host/x");

  const std::string post = "panic: Post \"";
  const harness::EnvChanges limit = {{"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "2"}};
  const std::vector<Path> paths = {
      {.name = "accepted", .url_base = ok.base, .record = ok.record, .exit_code = 0},
      {.name = "connection closed mid-headers",
       .url_base = mid_headers.base,
       .record = mid_headers.record,
       .exit_code = 2,
       .err = post + mid_headers.base + "\": "},
      {.name = "connection closed mid-body",
       .url_base = mid_body.base,
       .record = mid_body.record,
       .exit_code = 0},
      {.name = "headers trickle",
       .url_base = slow.base,
       .record = slow.record,
       .exit_code = 2,
       .err = post + slow.base + "\": ",
       .env = limit},
      {.name = "no answer",
       .url_base = hang.base,
       .record = hang.record,
       .exit_code = 2,
       .err = post + hang.base + "\": ",
       .env = limit},
      {.name = "redirect loop",
       .url_base = loop.base,
       .record = loop.record,
       .exit_code = 2,
       .err = post + loop.base + "\": stopped after 10 redirects"},
      {.name = "enormous header",
       .url_base = huge.base,
       .record = huge.record,
       .exit_code = 2,
       .err = post + huge.base + "\": ",
       .not_under_wine = "Wine's WinHTTP cuts long header lines short, so the answer is taken"},
      {.name = "invalid status line",
       .url_base = bad_status.base,
       .record = bad_status.record,
       .exit_code = 2,
       .err = post + bad_status.base + "\": "},
      {.name = "429",
       .url_base = too_many.base,
       .record = too_many.record,
       .exit_code = 1,
       .err = "webhook refused the message: 429 "},
      {.name = "503",
       .url_base = unavailable.base,
       .record = unavailable.record,
       .exit_code = 1,
       .err = "webhook refused the message: 503 "},
      {.name = "connection refused",
       .url_base = closed,
       .exit_code = 2,
       .err = post + closed + "\": "},
      {.name = "untrusted certificate",
       .url_base = tls.base,
       .exit_code = 2,
       .err = post + tls.base + "\": "},
      {.name = "proxy down",
       .url_base = tls.base,
       .exit_code = 2,
       .err = post + tls.base + "\": ",
       .env = {{"HTTPS_PROXY", "http://127.0.0.1:" + receivers.FreePort()}}},
      {.name = "proxy refuses the tunnel",
       .url_base = tls.base,
       .exit_code = 2,
       .err = post + tls.base + "\": ",
       .env = {{"HTTPS_PROXY", refusing_proxy.base}}},
      {.name = "302 to another host",
       .url_base = to_other_host.base,
       .record = to_other_host.record,
       .exit_code = 1,
       .err = "webhook refused the message: 503 "},
      {.name = "302 to another host that is down",
       .url_base = to_closed_host.base,
       .record = to_closed_host.record,
       .exit_code = 2,
       .err = post + "http://localhost:" + closed_port + "\": "},
      {.name = "unparsable Location",
       .url_base = bad_location.base,
       .record = bad_location.record,
       .exit_code = 2,
       .err = post + bad_location.base + "\": failed to parse Location header"},
      {.name = "automation webhook missing",
       .url_base = ok.base,
       .exit_code = 2,
       .err = "panic: no webhook URL configured: set automation_webhook_url",
       .options = {"-Unattended"},
       .hooks = Hooks::default_only},
      {.name = "default webhook missing",
       .url_base = ok.base,
       .exit_code = 2,
       .err = "panic: no webhook URL configured: set default_webhook_url",
       .hooks = Hooks::automation_only},
      {.name = "diagnostics tool fails",
       .url_base = ok.base,
       .exit_code = 2,
       .err = "panic: exit status 3",
       .env = {{"STANDIN_EXIT", "3"}},
       .tool_fails = true},
      {.name = "repository root is a file",
       .url_base = ok.base,
       .record = ok.record,
       .exit_code = 0,
       .err = "copy to ",
       .root_is_file = true},
      {.name = "in crashreport.ini, connection closed mid-headers",
       .url_base = mid_headers.base,
       .record = mid_headers.record,
       .exit_code = 2,
       .err = post + mid_headers.base + "\": ",
       .route = Route::ini},
      {.name = "in crashreport.ini, 503",
       .url_base = unavailable.base,
       .record = unavailable.record,
       .exit_code = 1,
       .err = "webhook refused the message: 503 ",
       .route = Route::ini},
  };

  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    if (harness::ProgramIsWindows() && path.not_under_wine != nullptr) {
      std::cout << "[ SKIPPED  ] path \"" << path.name << "\": " << path.not_under_wine << "\n";
      continue;
    }
    const std::string marker = NewMarker();
    const std::string webhook_path = kServicePath + marker;
    const std::string url = path.url_base + webhook_path;
    Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
    if (path.tool_fails) harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
    if (path.root_is_file) harness::WriteFile(ws.repository, "a file, not a folder\n");

    // No trusted certificates but the system's.
    harness::EnvChanges env = {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
    env.insert(env.end(), path.env.begin(), path.env.end());
    std::vector<fs::path> written_by_test;
    std::string program;  // a copy of the program, for the settings file route
    if (path.route == Route::environment) {
      if (path.hooks != Hooks::automation_only) {
        env.push_back({"CRASHREPORT_DEFAULT_WEBHOOK_URL", url});
      }
      if (path.hooks != Hooks::default_only) {
        env.push_back({"CRASHREPORT_AUTOMATION_WEBHOOK_URL", url});
      }
    } else {
      // A copy of the program with its settings file beside it; the environment names no URL.
      // The file also holds a mistyped key and a pasted URL, whose reports must not repeat it.
      const std::string bin = ws.root / "bin";
      harness::MakeDirs(bin);
      const std::string built = harness::ProgramCommand().back();
      program = bin + "/" + fs::path(built).filename().string();
      fs::copy_file(built, program);
      fs::permissions(program, fs::perms::owner_all);
      const std::string ini = bin + "/crashreport.ini";
      harness::WriteFile(ini, "# webhooks\ndefault_webhook_url = " + url +
                                  "\nautomation_webhook_url = " + url +
                                  "\nautomaton_webhook_url = " + url + "\n" + url + "\n");
      written_by_test.push_back(ini);
    }

    const std::size_t records_before =
        path.record.empty() ? 0 : receiver::ReadRecords(path.record).size();
    std::vector<std::string> args = {ProgramPath(ws.crash_dir)};
    args.insert(args.end(), path.options.begin(), path.options.end());
    const auto timeout = std::chrono::seconds(40);
    const auto result = program.empty() ? harness::RunProgram(ws, args, env, timeout)
                                        : receiver::RunProgramAt(program, ws, args, env, timeout);
    // A run that had to be killed ran no further than where it hung: what it wrote up to then
    // is still searched.
    EXPECT_FALSE(result.timed_out) << receiver::Clip(result.err);
    EXPECT_EQ(result.exit_code, path.exit_code) << receiver::Clip(result.err);
    EXPECT_NE(result.err.find(path.err), std::string::npos) << receiver::Clip(result.err);
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << receiver::Clip(result.err);
    if (!path.record.empty()) {
      // The URL with the token was the one used, from the environment or from the file.
      const auto records = receiver::ReadRecords(path.record);
      EXPECT_GT(records.size(), records_before);
      if (records.size() > records_before) {
        EXPECT_EQ(records[records_before].at("method"), "POST");
        EXPECT_EQ(records[records_before].at("target"), webhook_path);
      }
    }

    // Nowhere: the token, and the path that leads to it.
    const std::vector<std::string> secrets = {marker, "TMARKER", "BMARKER"};
    for (const std::string& secret : secrets) {
      EXPECT_EQ(result.out.find(secret), std::string::npos) << "standard output:\n"
                                                            << receiver::Clip(result.out);
      EXPECT_EQ(result.err.find(secret), std::string::npos) << "standard error:\n"
                                                            << receiver::Clip(result.err);
    }
    std::size_t copied = 0;
    for (const fs::path& file : FilesUnder(ws.root.path(), written_by_test)) {
      const std::string content = harness::ReadFile(file.string());
      for (const std::string& secret : secrets) {
        EXPECT_EQ(file.string().find(secret), std::string::npos) << file;
        EXPECT_EQ(content.find(secret), std::string::npos) << file;
      }
      if (file.string().find(ws.repository + "/") == 0) ++copied;
    }
    // The filed copy was among the files searched, when there is one.
    if (path.tool_fails || path.root_is_file) {
      EXPECT_EQ(copied, 0u);
    } else {
      EXPECT_EQ(copied, 1u);
      EXPECT_EQ(harness::ReadFile(ws.repository + "/jdoe/C1/Game.log"), "the game's log\n");
    }
  }
}

}  // namespace
