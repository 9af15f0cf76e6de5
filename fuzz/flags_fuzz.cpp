// Fuzzes the option parser with the program's seven options against a model of its documented
// syntax. The input is the argument list, arguments separated by NUL bytes.
//
// Checked for every input:
//   - Parse succeeds exactly when the model does, with the same error text;
//   - on success the diagnostics are empty; on an error they are the error line and the usage
//     listing; for -h/-help they are the usage listing alone;
//   - every option holds the model's value (so the last occurrence wins, a refused boolean is
//     false, options after an error keep their defaults), and Remaining() is the model's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/flags.h"
#include "platform/text.h"
#include "run_state.h"
#include "usage.h"

namespace {

using Values = crashreport::RunOptions;

std::string Describe(const Values& v) {
  return "{BuildVersion=" + fuzz::Show(v.buildVersion) +
         " AutomationTest=" + std::to_string(v.isAutomationTest) +
         " AppName=" + fuzz::Show(v.appName) + " CrashGUID=" + fuzz::Show(v.crashGuid) +
         " DebugSymbols=" + fuzz::Show(v.debugSymbols) +
         " Unattended=" + std::to_string(v.isUnattended) +
         " nullrhi=" + std::to_string(v.isNullRhi) + "}";
}

using testutil::kUsage;

// What the model predicts for one argument list.
struct Outcome {
  Values values;
  std::optional<std::string> error;  // the error's text
  bool help = false;
  std::vector<std::string> remaining;
};

std::string* TextOption(Values& v, const std::string& name) {
  if (name == "BuildVersion") return &v.buildVersion;
  if (name == "AppName") return &v.appName;
  if (name == "CrashGUID") return &v.crashGuid;
  if (name == "DebugSymbols") return &v.debugSymbols;
  return nullptr;
}

bool* BoolOption(Values& v, const std::string& name) {
  if (name == "AutomationTest") return &v.isAutomationTest;
  if (name == "Unattended") return &v.isUnattended;
  if (name == "nullrhi") return &v.isNullRhi;
  return nullptr;
}

// The option syntax, written down one rule after the other as the parser's header states it.
Outcome Model(const std::vector<std::string>& args) {
  Outcome out;
  const auto rest = [&](std::size_t from) {
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string body = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      out.error = "bad flag syntax: " + arg;
      out.remaining = rest(i);
      return out;
    }
    std::optional<std::string> value;
    std::string name = body;
    if (const auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (bool* flag = BoolOption(out.values, name)) {
      if (!value) {
        *flag = true;
      } else if (*value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
                 *value == "true" || *value == "True") {
        *flag = true;
      } else if (*value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                 *value == "false" || *value == "False") {
        *flag = false;
      } else {
        *flag = false;
        out.error =
            "invalid boolean value " + platform::Quote(*value) + " for -" + name + ": parse error";
        out.remaining = rest(i);
        return out;
      }
      ++i;
    } else if (std::string* text = TextOption(out.values, name)) {
      if (value) {
        *text = *value;
        ++i;
      } else if (i + 1 < args.size()) {
        *text = args[i + 1];
        i += 2;
      } else {
        out.error = "flag needs an argument: -" + name;
        out.remaining = rest(i);
        return out;
      }
    } else if (name == "h" || name == "help") {
      out.error = "flag: help requested";
      out.help = true;
      out.remaining = rest(i);
      return out;
    } else {
      out.error = "flag provided but not defined: -" + name;
      out.remaining = rest(i);
      return out;
    }
  }
  out.remaining = rest(i);
  return out;
}

std::string ShowList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const std::string& s : list) out += (out.size() > 1 ? " " : "") + fuzz::Show(s);
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  std::vector<std::string> args;
  if (!input.empty()) args = fuzz::SplitAt(input, '\0');

  Values got;
  platform::FlagSet flags("flags");
  crashreport::DefineFlags(flags, got);
  FUZZ_CHECK(flags.Usage() == kUsage, flags.Usage());

  std::string diagnostics;
  const platform::Result<void> parsed = flags.Parse(args, diagnostics);
  const Outcome want = Model(args);
  const auto context = [&]() -> std::string {
    return "args " + ShowList(args) + "\nerror " +
           (parsed ? "none" : fuzz::Show(parsed.error().text)) + ", model " +
           (want.error ? fuzz::Show(*want.error) : "none") + "\nvalues " + Describe(got) +
           "\nmodel  " + Describe(want.values) + "\ndiagnostics " + fuzz::Show(diagnostics);
  };

  FUZZ_CHECK(!parsed.ok() == want.error.has_value(), context());
  if (parsed) {
    FUZZ_CHECK(diagnostics.empty(), context());
  } else {
    FUZZ_CHECK(parsed.error().text == *want.error, context());
    // The error line, then the usage listing; -h/-help give the listing alone.
    const std::string expected = want.help ? kUsage : parsed.error().text + "\n" + kUsage;
    FUZZ_CHECK(diagnostics == expected, context());
    FUZZ_CHECK(diagnostics.size() >= sizeof(kUsage) - 1 &&
                   diagnostics.compare(diagnostics.size() - (sizeof(kUsage) - 1), std::string::npos,
                                       kUsage) == 0,
               context());
  }
  FUZZ_CHECK(got == want.values, context());
  FUZZ_CHECK(flags.Remaining() == want.remaining, context() + "\nremaining " +
                                                      ShowList(flags.Remaining()) + "\nmodel     " +
                                                      ShowList(want.remaining));

  // The last occurrence wins: on success, the last argument read as -BuildVersion=<x> (one or
  // two dashes) before parsing stopped sets the value, unless a later -BuildVersion took the
  // next argument. The model covers this; the direct form is checked here once more.
  if (parsed) {
    const std::size_t parsed_count = args.size() - want.remaining.size();
    std::optional<std::string> last;
    for (std::size_t i = 0; i < parsed_count; ++i) {
      const std::string& arg = args[i];
      const bool option_here = arg.size() >= 2 && arg[0] == '-';
      if (!option_here) continue;
      std::string body = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
      const auto eq = body.find('=');
      const std::string name = body.substr(0, eq);
      if (name == "BuildVersion") {
        if (eq == std::string::npos) {
          if (i + 1 < parsed_count) last = args[i + 1];
          ++i;  // the next argument is the value, not an option
        } else {
          last = body.substr(eq + 1);
        }
      } else if (name == "AppName" || name == "CrashGUID" || name == "DebugSymbols") {
        if (eq == std::string::npos) ++i;
      }
    }
    FUZZ_CHECK(got.buildVersion == last.value_or("0"), context());
  }
  return 0;
}
