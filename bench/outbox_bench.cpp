// The outbox's costs. First `crashreport --outbox` over 20 entries of 60 MB, against `cat` of the
// same files in the same run, with its peak memory (target: under 128 MiB, one entry's text and
// the program, where holding every body took 1.3 GB). Then the pass over 500 entries of a few
// kilobytes that a full outbox makes each time: one that writes down what it saw of each entry
// (once an hour of waiting has added up), and one a minute later that writes nothing.
//   outbox_bench <path to crashreport>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "outbox/entry.h"
#include "outbox/outbox.h"

namespace fs = std::filesystem;

namespace {

using outbox::Clock;

// Writes `count` message entries of `body_size` bytes into `dir`, as a run keeps them. The body is
// written a block at a time: a child's peak memory, as the system reports it, counts this
// process's as it was when the child was started.
void WriteEntries(const std::string& dir, int count, std::size_t body_size,
                  Clock::time_point made) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const std::string block(std::size_t{1} << 20, 'b');
  for (int i = 0; i < count; ++i) {
    outbox::Entry entry;
    entry.kind = outbox::EntryKind::message;
    entry.made = made + std::chrono::seconds(i);
    entry.crash_name = "Crash-Bench-" + std::to_string(i);
    std::string text = outbox::EncodeEntry(entry);  // with an empty body: "body 0\n\nend\n"
    text.erase(text.rfind("body 0\n"));
    char id[17];
    std::snprintf(id, sizeof id, "%016x", 0xb0000 + i);
    std::ofstream out(dir + "/" + outbox::FormatStamp(entry.made) + "-" + id + ".entry",
                      std::ios::binary);
    out << text << "body " << body_size << "\n";
    for (std::size_t written = 0; written < body_size; written += block.size()) {
      out.write(block.data(),
                static_cast<std::streamsize>(std::min(block.size(), body_size - written)));
    }
    out << "\nend\n";
  }
}

double SecondsOf(const std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: outbox_bench <path to crashreport>\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();

  // The listing of large entries.
  const std::string work = bench::MakeTempDir("outbox-bench");
  const std::string big = work + "/outbox";
  constexpr std::size_t kBody = std::size_t{60} << 20;
  WriteEntries(big, 20, kBody, Clock::now() - std::chrono::hours(1));
  setenv("CRASHREPORT_OUTBOX_DIR", big.c_str(), 1);
  setenv("CRASHREPORT_LOG_FILE", "", 1);
  std::vector<std::string> cat = {"sh", "-c", "cat \"$0\"/*.entry > /dev/null", big};
  bench::RunMeasured(cat);  // the page cache, warm
  const bench::Measure read = bench::BestOf(3, cat);
  const bench::Measure listed = bench::BestOf(3, {program, "--outbox"});
  std::printf("--outbox, 20 entries of 60 MiB: %.3f s, %.2fx cat (%.3f s)\n", listed.seconds,
              listed.seconds / read.seconds, read.seconds);
  std::printf("--outbox peak memory: %.1f MiB (target under 128 MiB)\n",
              static_cast<double>(listed.peak_kib) / 1024);
  if (listed.exit_code != 0) std::printf("warning: --outbox ended with %d\n", listed.exit_code);
  fs::remove_all(big);

  // The pass over a full outbox.
  const std::string full = work + "/full";
  const Clock::time_point made = Clock::now() - std::chrono::hours(2);
  WriteEntries(full, 500, 4096, made);
  platform::Result<outbox::Outbox> box = outbox::Outbox::Open(full, "bench", {});
  if (!box) {
    std::fprintf(stderr, "outbox: %s\n", box.error().text.c_str());
    return 1;
  }
  // Made over 500 s: two hours on, each one has waited long enough to be written down.
  const Clock::time_point pass = made + std::chrono::hours(2);
  auto start = std::chrono::steady_clock::now();
  platform::Result<std::vector<outbox::Dropped>> pruned = box->Prune(pass);
  const double writing = SecondsOf(start);
  start = std::chrono::steady_clock::now();
  pruned = box->Prune(pass + std::chrono::minutes(1));
  const double reading = SecondsOf(start);
  std::printf(
      "a pass over 500 entries of 4 KiB: %.3f s when it writes each one down, %.3f s when it "
      "writes none\n",
      writing, reading);
  if (!pruned || !pruned->empty()) std::printf("warning: the pass dropped or failed\n");
  fs::remove_all(work);
  return 0;
}
