// Loopback receivers for the end-to-end tests of the delivery stage: the webhook stand-in
// (tests/support/webhook_server.py) in any of its modes, plain or with TLS, and a port where
// nothing listens. Their record files and the test certificates live in a folder of their own,
// apart from the program's workspace, so that a test can tell what the program wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace receiver {

struct Receiver {
  std::unique_ptr<harness::BackgroundProcess> process;
  std::string record;  // one JSON line for each request received
  std::string port;
  std::string base;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
};

class Receivers {
 public:
  // A webhook stand-in answering by `mode` ("ok", "status:429", "hang", ...).
  Receiver Start(const std::string& mode, bool tls = false) {
    Receiver receiver;
    receiver.record = dir_ / ("receiver" + std::to_string(++count_) + ".jsonl");
    std::vector<std::string> argv = {harness::Python(), Script(), "serve", "--record",
                                     receiver.record,   "--mode", mode};
    if (tls) {
      argv.insert(argv.end(),
                  {"--cert", Certs() + "/server.pem", "--key", Certs() + "/server.key"});
    }
    receiver.process = std::make_unique<harness::BackgroundProcess>(argv);
    receiver.port = receiver.process->FirstLine();
    EXPECT_FALSE(receiver.port.empty()) << "the webhook stand-in did not start";
    receiver.base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + receiver.port;
    return receiver;
  }

  // The test certificate authority and a server certificate signed by it (ca.pem, server.pem).
  const std::string& Certs() {
    if (certs_.empty()) {
      certs_ = dir_ / "certs";
      const auto made =
          harness::RunProcess({harness::Python(), Script(), "make-certs", certs_}, dir_.path());
      EXPECT_EQ(made.exit_code, 0) << made.err;
    }
    return certs_;
  }

  // A loopback port where nothing listened a moment ago.
  std::string FreePort() {
    const auto result =
        harness::RunProcess({harness::Python(), Script(), "free-port"}, dir_.path());
    std::string port = result.out.substr(0, result.out.find('\n'));
    EXPECT_FALSE(port.empty()) << result.err;
    return port;
  }

 private:
  static std::string Script() { return harness::SupportDir() + "/webhook_server.py"; }

  harness::TempDir dir_;
  std::string certs_;
  int count_ = 0;
};

inline std::vector<nlohmann::json> ReadRecords(const std::string& file) {
  std::vector<nlohmann::json> records;
  std::istringstream in(harness::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

// `text` cut to its first 2000 bytes, for a failure message.
inline std::string Clip(const std::string& text) {
  constexpr std::size_t kShown = 2000;
  if (text.size() <= kShown) return text;
  return text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " bytes)";
}

// `text` with every character that means something in a regular expression escaped.
inline std::string RegexEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The lines of standard error as the run's outcome shows in them: a log line without its
// "yyyy/mm/dd hh:mm:ss " stamp, any other line as it is.
inline std::vector<std::string> UnstampedLines(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
  }
  return lines;
}

// The line of standard error that tells how the run ended: the "panic: " line of a fatal stop,
// otherwise the last log line after the start-up one (the automation flag); "" when there is
// none.
inline std::string OutcomeLine(const std::string& err) {
  const std::vector<std::string> lines = UnstampedLines(err);
  for (const std::string& line : lines) {
    if (line.rfind("panic: ", 0) == 0) return line;
  }
  if (lines.size() >= 2 && lines.back() != "true" && lines.back() != "false") return lines.back();
  return "";
}

// Runs the program at `program` (a host path), a copy of the built one such as one with a
// crashreport.ini beside it, exactly as harness::RunProgram runs the built program.
inline harness::ProcessResult RunProgramAt(const std::string& program, const harness::Workspace& ws,
                                           const std::vector<std::string>& args,
                                           const harness::EnvChanges& env,
                                           std::chrono::seconds timeout) {
  constexpr const char* kVariable = "CRASHREPORT_E2E_PROGRAM";
  std::vector<std::string> command = harness::ProgramCommand();
  command.back() = program;
  std::string joined;
  for (const std::string& word : command) joined += (joined.empty() ? "" : " ") + word;
  const char* old = std::getenv(kVariable);
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv(kVariable, joined.c_str(), 1);
  harness::ProcessResult result = harness::RunProgram(ws, args, env, timeout);
  if (saved) {
    ::setenv(kVariable, saved->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
  return result;
}

}  // namespace receiver
