/*
 * Records system calls of the program under strace, turns the trace into calls with their process,
 * strings, descriptor paths and results, and picks kill points among the calls that change files
 * under given roots or send an HTTP request. KillWrapper then reruns the program so that strace
 * kills it at one of those calls, named by call and ordinal. The ordinal is counted per process
 * and call name, and only calls of the first process are chosen when processes are numbered, since
 * the kill run traces without -f. The remaining helpers probe for strace and faketime, shift the
 * clock, build crash folders and outbox entries, and read back what a run left behind.
 */
#include "fault_injection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "files.h"
#include "log_lines.h"
#include "receiver.h"

namespace fault {

namespace stdfs = std::filesystem;

namespace {

// Every system call that a kill point may be chosen from, and those that show what the program
// works on (open, connect).
constexpr const char* kTracedCalls =
    "mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,link,linkat,fsync,fdatasync,"
    "syncfs,ftruncate,write,pwrite64,writev,pwritev,copy_file_range,sendfile,open,openat,creat,"
    "connect,"
    "sendto,sendmsg";

// Calls that change or flush the file system; each is a kill point when it names a path under a
// root.
const std::set<std::string_view> kSteps = {
    "mkdir", "mkdirat", "rename", "renameat", "renameat2", "unlink", "unlinkat",
    "rmdir", "link",    "linkat", "fsync",    "fdatasync", "syncfs", "ftruncate",
};
// Data writes: their string argument is a buffer, so only their descriptor paths are read as
// paths.
const std::set<std::string_view> kWrites = {
    "write", "pwrite64", "writev", "pwritev", "copy_file_range", "sendfile",
};
// An open counts as a step only when it creates, as set in `Call::creates`.
const std::set<std::string_view> kOpens = {"open", "openat", "creat"};
// `write` and `writev` are here and in `kWrites`; a call counts as a request only when its first
// string starts with "POST ".
const std::set<std::string_view> kSends = {"sendto", "sendmsg", "write", "writev"};

// The first line of what `argv` prints, or why it could not run.
std::string Probe(const std::vector<std::string>& argv, const std::string& expected) {
  // An empty result means the command exited 0 and printed `expected`; otherwise the message
  // carries the status and the clipped output.
  const harness::ProcessResult result = harness::RunProcess(argv, "", {}, std::chrono::seconds(30));
  if (result.exit_code == 0 && result.out.find(expected) != std::string::npos) return "";
  return "`" + argv[0] + "` did not run here (status " + std::to_string(result.exit_code) +
         "): " + testutil::Clip(result.err + result.out);
}

// The text of a strace string argument, its escapes undone.
std::string Unescape(std::string_view quoted) {
  std::string text;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // A backslash at the very end is kept as it is.
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      text += quoted[i];
      continue;
    }
    const char c = quoted[++i];
    if (c == 'n') {
      text += '\n';
    } else if (c == 'r') {
      text += '\r';
    } else if (c == 't') {
      text += '\t';
    } else if (c == 'x' && i + 2 < quoted.size()) {
      text += static_cast<char>(std::stoi(std::string(quoted.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c >= '0' && c <= '7') {
      // Up to three octal digits, so "\12" becomes byte 10 and the scan resumes after the last
      // digit.
      std::size_t end = i;
      while (end < quoted.size() && end < i + 3 && quoted[end] >= '0' && quoted[end] <= '7') ++end;
      text += static_cast<char>(std::stoi(std::string(quoted.substr(i, end - i)), nullptr, 8));
      i = end - 1;
    } else {
      // Any other escape, such as \" or \\, yields the character itself.
      text += c;
    }
  }
  return text;
}

// Reads the name, arguments and result of one call, "name(args) = result".
bool ParseCall(std::string_view text, Call& call) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0) return false;
  call.name = std::string(text.substr(0, open));
  // Rejects lines whose text before '(' is not a plain name, such as signal or exit lines.
  if (!std::all_of(call.name.begin(), call.name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      })) {
    return false;
  }
  std::size_t result_at = std::string_view::npos;
  bool quoted = false;
  std::size_t string_start = 0;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The escaped character is skipped so that \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
        call.strings.push_back(Unescape(text.substr(string_start, i - string_start)));
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      string_start = i + 1;
    } else if (c == '<' && i > 0 &&
               (std::isdigit(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == 'D')) {
      const std::size_t close = text.find('>', i);
      if (close == std::string_view::npos) break;
      call.files.emplace_back(text.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == ' ' && text.substr(i, 3) == " = ") {
      result_at = i + 3;
    }
  }
  if (result_at == std::string_view::npos) return false;
  const std::string_view result = text.substr(result_at);
  // A "?" result marks a call that never returned, as when the process was killed.
  call.finished = !result.starts_with("?");
  // Base 0 reads "-1 ENOENT (...)" as -1 and also accepts hexadecimal results.
  call.result = call.finished ? std::strtoll(std::string(result).c_str(), nullptr, 0) : 0;
  call.creates = call.name == "creat" ||
                 (kOpens.count(call.name) > 0 && text.find("O_CREAT") != std::string_view::npos);
  return true;
}

// `path` with ids and stamps left out: each run of digits, and of hexadecimal digits with a
// digit among them, becomes "#"; and what lies inside a staging folder becomes "...", since the
// copy does the same for each of its files.
std::string Normalized(std::string path) {
  // "/o/c.partial-9/Data/a" becomes "/o/c.partial-9/..." before the digit pass.
  if (const std::size_t staging = path.find(".partial-"); staging != std::string::npos) {
    if (const std::size_t inside = path.find('/', staging); inside != std::string::npos) {
      path = path.substr(0, inside) + "/...";
    }
  }
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t end = i;
    bool digit = false;
    // Only lowercase hex letters and digits join a run, and a run without a digit gives back one
    // character; "part3.bin" becomes "part#.bin" and "cafe" stays.
    while (end < path.size() && std::isxdigit(static_cast<unsigned char>(path[end])) &&
           !std::isupper(static_cast<unsigned char>(path[end]))) {
      digit = digit || std::isdigit(static_cast<unsigned char>(path[end]));
      ++end;
    }
    if (digit) {
      out += '#';
      i = end;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// The last two elements of `path`, for a message.
std::string Short(const std::string& path) {
  const std::size_t last = path.rfind('/');
  // "/c" is returned whole; "/a/b/c" gives "b/c", and "a/b" is returned whole because no second
  // slash exists.
  if (last == std::string::npos || last == 0) return path;
  const std::size_t before = path.rfind('/', last - 1);
  return before == std::string::npos ? path : path.substr(before + 1);
}

using harness::Stamp;

}  // namespace

std::string WhyNoStrace() {
  // The static keeps the probe to one run per process.
  static const std::string why =
      Probe({"strace", "-qq", "-o", "/dev/null", "echo", "traced"}, "traced");
  return why;
}

std::string WhyNoFaketime() {
  static const std::string why = Probe({"faketime", "-f", "+2h", "echo", "shifted"}, "shifted");
  return why;
}

harness::EnvChanges TracedEnv() { return {{"ASAN_OPTIONS", "detect_leaks=0"}}; }

harness::EnvChanges ClockEnv() {
  return {{"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

// `offset` uses faketime's -f syntax, such as "+2h".
std::vector<std::string> ClockWrapper(const std::string& offset) {
  return {"faketime", "-f", offset};
}

// Reads the first stderr line that starts with a "%Y/%m/%d %H:%M:%S" stamp as local time, letting
// mktime decide daylight saving, and returns its distance from `started` truncated to minutes. A
// start of 10:00:00 and a stamp of 12:00:30 give 120; no such line gives nullopt.
std::optional<std::chrono::minutes> ClockOffset(const std::string& err,
                                                std::chrono::system_clock::time_point started) {
  // Wine may say something first, as when it updates its prefix.
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::tm local{};
    std::istringstream in(line);
    in >> std::get_time(&local, "%Y/%m/%d %H:%M:%S");
    if (in.fail()) continue;
    local.tm_isdst = -1;
    const auto logged = std::chrono::system_clock::from_time_t(std::mktime(&local));
    return std::chrono::duration_cast<std::chrono::minutes>(logged - started);
  }
  return std::nullopt;
}

// -f follows children, -y prints descriptor paths for ParseCall, and -s 4096 keeps paths and
// request heads whole.
std::vector<std::string> TraceWrapper(const std::string& file) {
  return {"strace", "-f", "-y", "-s", "4096",
          "-qq",    "-o", file, "-e", std::string("trace=") + kTracedCalls};
}

std::vector<std::string> SlowShareWrapper(std::chrono::milliseconds delay) {
  // The delay goes in as microseconds: 250 ms becomes delay_enter=250000; the trace itself is
  // discarded.
  const long long micros = std::chrono::microseconds(delay).count();
  return {"strace",
          "-f",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=fsync,fdatasync,syncfs,fchmod",
          "-e",
          "inject=fsync,fdatasync,syncfs,fchmod:delay_enter=" + std::to_string(micros)};
}

// Without -f only the started process is traced, and strace sends SIGKILL at the
// `point.ordinal`-th `point.call`.
std::vector<std::string> KillWrapper(const KillPoint& point, const std::string& file) {
  return {"strace",
          "-y",
          "-s",
          "4096",
          "-qq",
          "-o",
          file,
          "-e",
          std::string("trace=") + kTracedCalls,
          "-e",
          "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.ordinal)};
}

Trace ReadTrace(const std::string& file) {
  Trace trace;
  std::ifstream in(file);
  std::map<int, std::string> unfinished;
  std::map<std::pair<int, std::string>, int> counts;
  bool first = true;
  // Lines from strace -f start with a pid; without it the pid stays 0.
  for (std::string line; std::getline(in, line);) {
    std::string_view rest = line;
    int pid = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
      ++digits;
    }
    if (digits > 0 && digits < rest.size() && rest[digits] == ' ') {
      pid = std::stoi(std::string(rest.substr(0, digits)));
      rest = rest.substr(digits + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    // The first line's pid is taken as the main process.
    if (first) {
      trace.main_pid = pid;
      first = false;
    }
    if (rest.starts_with("+++ killed by")) {
      // Only the main process being killed marks the whole run as killed.
      if (pid == trace.main_pid) trace.killed = true;
      continue;
    }
    if (rest.starts_with("+++") || rest.starts_with("---")) continue;
    std::string text(rest);
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (text.ends_with(kUnfinished)) {
      // An interrupted call is held per pid until its "<... name resumed>" line arrives.
      unfinished[pid] = text.substr(0, text.size() - kUnfinished.size());
      continue;
    }
    if (text.starts_with("<... ")) {
      const std::size_t resumed = text.find(" resumed>");
      if (resumed == std::string::npos) continue;
      // Nine is the length of " resumed>", so the held start and the resumed tail form one call.
      text = unfinished[pid] + text.substr(resumed + 9);
      unfinished.erase(pid);
    }
    Call call;
    call.pid = pid;
    call.line = line;
    if (!ParseCall(text, call)) continue;
    // Only calls that parse take an ordinal, counted per pid and call name.
    call.ordinal = ++counts[{pid, call.name}];
    trace.calls.push_back(std::move(call));
  }
  // A call that the kill interrupted before strace could write its end.
  for (const auto& [pid, text] : unfinished) {
    Call call;
    call.pid = pid;
    call.line = text;
    if (!ParseCall(text + " = ?", call)) continue;
    call.ordinal = ++counts[{pid, call.name}];
    trace.calls.push_back(std::move(call));
  }
  return trace;
}

bool Under(const std::string& path, const std::string& root) {
  // The character after the root must be '/', so "/a/bc" is not under "/a/b".
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::vector<std::string> PathsUnder(const Call& call, const std::vector<std::string>& roots) {
  std::vector<std::string> paths;
  const auto add = [&](const std::string& path) {
    for (const std::string& root : roots) {
      // A path is added at most once however many roots hold it, though it may repeat across
      // strings and files.
      if (Under(path, root)) {
        paths.push_back(path);
        return;
      }
    }
  };
  // A write's buffer is not a path: only the calls that take paths name them in strings.
  if (kWrites.count(call.name) == 0 && kSends.count(call.name) == 0) {
    for (const std::string& s : call.strings) add(s);
  }
  for (const std::string& f : call.files) add(f);
  return paths;
}

bool Creates(const Call& call, const std::string& mark) {
  // Only mkdir, mkdirat or an open that creates can count.
  if (call.name != "mkdir" && call.name != "mkdirat" && !call.creates) return false;
  return std::any_of(call.strings.begin(), call.strings.end(),
                     [&](const std::string& s) { return s.find(mark) != std::string::npos; });
}

bool SendsRequestWith(const Call& call, const std::string& text) {
  if (kSends.count(call.name) == 0 || call.strings.empty()) return false;
  const std::string& buffer = call.strings.front();
  // An empty `text` matches any POST request, as ChooseKillPoints uses it.
  return buffer.starts_with("POST ") && buffer.find(text) != std::string::npos;
}

std::string Describe(const KillPoint& point) {
  return point.call + " #" + std::to_string(point.ordinal) + " (" + point.where + ")";
}

std::vector<KillPoint> ChooseKillPoints(const Trace& trace, const std::vector<std::string>& roots,
                                        std::size_t from, std::size_t limit) {
  std::vector<KillPoint> all;
  std::map<std::string, std::vector<std::size_t>> by_kind;
  for (std::size_t i = from; i < trace.calls.size(); ++i) {
    const Call& call = trace.calls[i];
    // A `main_pid` of 0 means the trace had no pids, so every call is kept.
    if (trace.main_pid != 0 && call.pid != trace.main_pid) continue;
    KillPoint point{call.name, call.ordinal, "", i};
    std::string kind;
    if (SendsRequestWith(call, "")) {
      point.where = "an HTTP request";
      kind = call.name + " request";
    } else {
      const bool step = kSteps.count(call.name) > 0 || kWrites.count(call.name) > 0 ||
                        (kOpens.count(call.name) > 0 && call.creates);
      const std::vector<std::string> paths = PathsUnder(call, roots);
      if (!step || paths.empty()) continue;
      point.where = Short(paths.front());
      // The kind joins the call name with the normalized path, so the same step on every file of a
      // crash is one kind.
      kind = call.name + " " + Normalized(paths.front());
    }
    by_kind[kind].push_back(all.size());
    all.push_back(point);
  }
  std::vector<bool> keep(all.size(), false);
  // The first and last call of each kind are kept, in trace order.
  for (const auto& [kind, positions] : by_kind) {
    keep[positions.front()] = true;
    keep[positions.back()] = true;
  }
  std::vector<KillPoint> kept;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) kept.push_back(all[i]);
  }
  if (kept.size() <= limit) return kept;
  std::vector<KillPoint> spread;
  // Spreads evenly over the kept points: 10 kept with a limit of 4 gives indexes 0, 2, 5 and 7; a
  // limit of 0 gives none.
  for (std::size_t k = 0; k < limit; ++k) spread.push_back(kept[k * kept.size() / limit]);
  return spread;
}

// Each data part holds 300 copies of a letter that cycles a to z, so parts differ in content.
std::string MakeCrash(const harness::Workspace& ws, const std::string& name, int files) {
  const std::string dir = ws.root / ("Crashes/" + name);
  testutil::WriteFile(dir + "/Minidump.dmp", "MDMP dump bytes of " + name);
  testutil::WriteFile(dir + "/Game.log", "log of " + name + "\n");
  for (int i = 0; i < files; ++i) {
    testutil::WriteFile(
        dir + "/Data/part" + std::to_string(i) + ".bin",
        name + " part " + std::to_string(i) + std::string(300, static_cast<char>('a' + i % 26)));
  }
  return dir;
}

std::string FiledAt(const harness::Workspace& ws, const std::string& name) {
  // The place in the repository where a filed crash is looked for.
  return ws.repository + "/jdoe/" + name;
}

void ExpectWhole(const std::string& source, const std::string& dest) {
  SCOPED_TRACE("the copy of " + source + " at " + dest);
  std::vector<std::string> expected;
  for (const std::string& line : testutil::Tree(source)) {
    const std::string name = line.substr(0, line.find('='));
    // Entries whose name ends in "dmp" are left out of what the copy must hold; order counts, as
    // the vectors are compared whole.
    if (!name.ends_with("dmp")) expected.push_back(line);
  }
  EXPECT_EQ(testutil::Tree(dest), expected);
}

std::vector<std::string> StagingLeft(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder gives an empty list through the error code instead of throwing.
  for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".partial-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> OutboxFiles(const harness::Workspace& ws) {
  return harness::FilesInOutbox(ws);
}

std::vector<std::string> OutboxFilesFor(const harness::Workspace& ws, const std::string& name) {
  std::vector<std::string> names;
  for (const std::string& file : OutboxFiles(ws)) {
    // Files ending in ".tmp" are skipped, and the rest match by content, not by name.
    if (file.ends_with(".tmp")) continue;
    if (testutil::ReadFile(ws.outbox + "/" + file).find(name) != std::string::npos) {
      names.push_back(file);
    }
  }
  return names;
}

std::vector<std::string> BadFiles(const harness::Workspace& ws) {
  std::vector<std::string> names;
  std::error_code ec;
  // Names are not sorted; no "bad" folder gives an empty list.
  for (auto it = stdfs::directory_iterator(ws.outbox + "/bad", ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

void WriteKeptMessage(const harness::Workspace& ws, const std::string& name, int serial) {
  // Two hours ago: the first pass that sees it writes down how long it waited, always, so that a
  // traced run and a killed run make the same calls.
  const std::string made = Stamp(std::chrono::system_clock::now() - std::chrono::hours(2) +
                                 std::chrono::seconds(serial));
  // The field values are this body, the stamp and the crash name.
  const std::string body = R"({"text":"kept crash of jdoe <file:)" + ws.repository + "/jdoe/" +
                           name + R"(|this link>"})";
  std::string text = "crashreport-outbox 1\n";
  // Each field is the key, its byte length, then the value on its own line, and the entry ends
  // with "end".
  const auto field = [&](const std::string& key, const std::string& value) {
    text += key + " " + std::to_string(value.size()) + "\n" + value + "\n";
  };
  field("kind", "message");
  field("made", made);
  field("tries", "0");
  field("crash", name);
  field("webhook", "default");
  field("body", body);
  // Sixteen hex digits plus the terminator; serial 3 gives "0000000000fa0103", and the serial also
  // moves the stamp by seconds so entries differ.
  char id[17];
  std::snprintf(id, sizeof id, "%016x", 0xfa0100 + serial);
  testutil::WriteFile(ws.outbox + "/" + made + "-" + id + ".entry", text + "end\n");
}

void AgeOutboxFiles(const harness::Workspace& ws, const std::string& suffix,
                    std::chrono::hours age) {
  for (const std::string& name : OutboxFiles(ws)) {
    if (!name.ends_with(suffix)) continue;
    std::error_code ec;
    // Sets the modification time back by `age`; failures are ignored.
    stdfs::last_write_time(ws.outbox + "/" + name, stdfs::file_time_type::clock::now() - age, ec);
  }
}

// Counts requests from index `skip` on whose body names the crash, so a PostCount taken earlier
// leaves out older requests.
int PostsFor(const std::string& record, const std::string& name, std::size_t skip) {
  int count = 0;
  const std::vector<nlohmann::json> requests = receiver::ReadRecords(record);
  for (std::size_t i = skip; i < requests.size(); ++i) {
    if (requests[i].value("body", std::string()).find(name) != std::string::npos) ++count;
  }
  return count;
}

std::size_t PostCount(const std::string& record) { return receiver::ReadRecords(record).size(); }

}  // namespace fault
