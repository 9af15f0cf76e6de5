// End-to-end test that the webhook's secret stays secret: on every way the run can fail, and on
// the ways it succeeds, the token of the webhook URL shows nowhere the program writes to:
// standard output, standard error, the log file, the filed copy, or any other file in its
// workspace.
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
#include "log_lines.h"
#include "param_name.h"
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

enum class Proxy { none, down, refusing };

struct Path {
  const char* name = "";
  // The webhook URL's server: the webhook stand-in in this mode, where OTHER stands for the port
  // of the `redirect_to` server; "" for a loopback port where nothing listens.
  std::string mode = "ok";
  receiver::Certificate certificate = receiver::Certificate::none;
  // The second server a redirect leads to: a stand-in in this mode, or "" for a port where
  // nothing listens; none when the mode names no OTHER.
  std::string redirect_to = {};
  bool recorded = false;  // the webhook's server must get the POST at the token's path
  int exit_code = 0;
  // A piece of standard error showing that the run went this way; BASE stands for the webhook
  // URL's scheme, host and port, OTHER for the second server's port.
  std::string err = {};
  harness::EnvChanges env = {};
  Proxy proxy = Proxy::none;  // HTTPS_PROXY: a port where nothing listens, or a refusing proxy
  std::vector<std::string> options = {};
  Hooks hooks = Hooks::both;
  Route route = Route::environment;
  bool tool_fails = false;    // a dump in the crash folder, and the tool ends with status 3
  bool root_is_file = false;  // a file where the repository root should be
  // Why the path cannot be taken with the Windows program under Wine; nullptr when it can.
  const char* not_under_wine = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Path& path) { return out << path.name; }

// `text` with every `name` replaced by `value`.
std::string Fill(std::string text, const std::string& name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

const std::string kPost = "panic: Post \"";
const harness::EnvChanges kLimit = {{"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "2"}};
// A redirect to another server, by a Location that names the webhook's own path, token
// included, as a service might.
const std::string kToOther =
    std::string("redirect:302:http://localhost:OTHER") + kServicePath + "T0KEN-elsewhere";

const Path kPaths[] = {
    {.name = "accepted", .recorded = true, .exit_code = 0},
    {.name = "connection closed mid-headers",
     .mode = "close-mid-headers",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "BASE\": "},
    {.name = "connection closed mid-body", .mode = "close-mid-body", .recorded = true},
    {.name = "headers trickle",
     .mode = "slow-headers",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "BASE\": ",
     .env = kLimit},
    {.name = "no answer",
     .mode = "hang",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "BASE\": ",
     .env = kLimit},
    {.name = "redirect loop",
     .mode = "loop",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "BASE\": stopped after 10 redirects"},
    {.name = "enormous header",
     .mode = "huge-header",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "BASE\": ",
     .not_under_wine = "Wine's WinHTTP cuts long header lines short, so the answer is taken"},
    {.name = "invalid status line",
     .mode = "bad-status",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "BASE\": "},
    {.name = "429",
     .mode = "status:429",
     .recorded = true,
     .exit_code = 1,
     .err = "webhook answered 429 "},
    {.name = "503",
     .mode = "status:503",
     .recorded = true,
     .exit_code = 1,
     .err = "webhook answered 503 "},
    {.name = "connection refused", .mode = "", .exit_code = 2, .err = kPost + "BASE\": "},
    {.name = "untrusted certificate",
     .certificate = receiver::Certificate::unknown_ca,
     .exit_code = 2,
     .err = kPost + "BASE\": "},
    {.name = "proxy down",
     .certificate = receiver::Certificate::trusted,
     .exit_code = 2,
     .err = kPost + "BASE\": ",
     .proxy = Proxy::down},
    {.name = "proxy refuses the tunnel",
     .certificate = receiver::Certificate::trusted,
     .exit_code = 2,
     .err = kPost + "BASE\": ",
     .proxy = Proxy::refusing},
    {.name = "302 to another host",
     .mode = kToOther,
     .redirect_to = "status:503",
     .recorded = true,
     .exit_code = 1,
     .err = "webhook answered 503 "},
    {.name = "302 to another host that is down",
     .mode = kToOther,
     .redirect_to = "",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "http://localhost:OTHER\": "},
    {.name = "unparsable Location",
     .mode = "redirect:302:http://bad host/x",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "BASE\": failed to parse Location header"},
    // No automation webhook: the unattended crash goes to the default one.
    {.name = "automation webhook unset",
     .recorded = true,
     .exit_code = 0,
     .err = "",
     .options = {"-Unattended"},
     .hooks = Hooks::default_only},
    {.name = "default webhook missing",
     .exit_code = 2,
     .err = "panic: no webhook URL configured: set default_webhook_url",
     .hooks = Hooks::automation_only},
    {.name = "diagnostics tool fails",
     .recorded = true,
     .exit_code = 2,
     .err = "panic: exit status 3",
     .env = {{"STANDIN_EXIT", "3"}},
     .tool_fails = true},
    {.name = "repository root is a file",
     .recorded = true,
     .exit_code = 0,
     .err = "repository root ",
     .root_is_file = true},
    {.name = "in crashreport.ini, connection closed mid-headers",
     .mode = "close-mid-headers",
     .recorded = true,
     .exit_code = 2,
     .err = kPost + "BASE\": ",
     .route = Route::ini},
    {.name = "in crashreport.ini, 503",
     .mode = "status:503",
     .recorded = true,
     .exit_code = 1,
     .err = "webhook answered 503 ",
     .route = Route::ini},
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

class Secrets : public ::testing::TestWithParam<Path> {};

TEST_P(Secrets, TheWebhookTokenShowsNowhere) {
  const Path& path = GetParam();
  if (harness::ProgramIsWindows() && path.not_under_wine != nullptr) {
    GTEST_SKIP() << path.not_under_wine;
  }
  // The servers this path needs; a port where nothing listens stays so while `receivers` lives.
  receiver::Receivers receivers;
  std::string other_port;
  receiver::Server other;
  if (path.mode.find("OTHER") != std::string::npos) {
    if (path.redirect_to.empty()) {
      other_port = receivers.ClosedPort();
    } else {
      other = receivers.Start(path.redirect_to);
      other_port = other.port;
    }
  }
  receiver::Server webhook;
  if (path.mode.empty()) {
    webhook.base = "http://127.0.0.1:" + receivers.ClosedPort();
  } else {
    webhook = receivers.Start(Fill(path.mode, "OTHER", other_port), path.certificate);
  }
  receiver::Server refusing_proxy;  // a webhook stand-in, which answers CONNECT with 501
  harness::EnvChanges path_env = path.env;
  if (path.proxy == Proxy::down) {
    path_env.push_back({"HTTPS_PROXY", "http://127.0.0.1:" + receivers.ClosedPort()});
  } else if (path.proxy == Proxy::refusing) {
    refusing_proxy = receivers.Start("ok");
    path_env.push_back({"HTTPS_PROXY", refusing_proxy.base});
  }
  const std::string err = Fill(Fill(path.err, "BASE", webhook.base), "OTHER", other_port);

  const std::string marker = NewMarker();
  const std::string webhook_path = kServicePath + marker;
  const std::string url = webhook.base + webhook_path;
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  if (path.tool_fails) harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  if (path.root_is_file) {
    std::filesystem::remove(ws.repository);  // made empty by the workspace
    harness::WriteFile(ws.repository, "a file, not a folder\n");
  }

  // No trusted certificates but the system's.
  harness::EnvChanges env = {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
  env.insert(env.end(), path_env.begin(), path_env.end());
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

  std::vector<std::string> args = {ProgramPath(ws.crash_dir)};
  args.insert(args.end(), path.options.begin(), path.options.end());
  const auto timeout = std::chrono::seconds(40);
  const auto result = program.empty() ? harness::RunProgram(ws, args, env, timeout)
                                      : harness::RunProgramAt(program, ws, args, env, timeout);
  // A run that had to be killed ran no further than where it hung: what it wrote up to then
  // is still searched.
  EXPECT_FALSE(result.timed_out) << testutil::Clip(result.err);
  EXPECT_EQ(result.exit_code, path.exit_code) << testutil::Clip(result.err);
  EXPECT_NE(result.err.find(err), std::string::npos) << testutil::Clip(result.err);
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << testutil::Clip(result.err);
  if (path.recorded) {
    // The URL with the token was the one used, from the environment or from the file.
    const auto records = receiver::ReadRecords(webhook.record);
    EXPECT_FALSE(records.empty());
    if (!records.empty()) {
      EXPECT_EQ(records[0].at("method"), "POST");
      EXPECT_EQ(records[0].at("target"), webhook_path);
    }
  }

  // Nowhere: the token, and the path that leads to it.
  const std::vector<std::string> secrets = {marker, "TMARKER", "BMARKER"};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(result.out.find(secret), std::string::npos) << "standard output:\n"
                                                          << testutil::Clip(result.out);
    EXPECT_EQ(result.err.find(secret), std::string::npos) << "standard error:\n"
                                                          << testutil::Clip(result.err);
  }
  std::size_t copied = 0;
  std::size_t kept = 0;
  for (const fs::path& file : FilesUnder(ws.root.path(), written_by_test)) {
    const std::string content = harness::ReadFile(file.string());
    for (const std::string& secret : secrets) {
      EXPECT_EQ(file.string().find(secret), std::string::npos) << file;
      EXPECT_EQ(content.find(secret), std::string::npos) << file;
    }
    if (file.string().find(ws.repository + "/") == 0) ++copied;
    if (file.string().find(ws.outbox + "/") == 0) ++kept;
  }
  // The log file was among the files searched, with the run's lines in it.
  EXPECT_NE(harness::ReadFile(ws.log_file).find(" crash run: "), std::string::npos)
      << "no log file at " << ws.log_file;
  // A message kept for a later run was among the files searched: the outbox holds no secret.
  if (path.mode == "status:429" || path.mode == "status:503" || path.mode == "hang") {
    EXPECT_GE(kept, 1u) << "no message was kept in the outbox";
  }
  // The filed copy was among the files searched, when there is one.
  if (path.root_is_file) {
    EXPECT_EQ(copied, 0u);
  } else {
    // The game's log, and the report a failing tool wrote before it ended.
    EXPECT_EQ(copied, path.tool_fails ? 2u : 1u);
    EXPECT_EQ(harness::ReadFile(ws.repository + "/jdoe/C1/Game.log"), "the game's log\n");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, Secrets, ::testing::ValuesIn(kPaths), testutil::RowName());

}  // namespace
