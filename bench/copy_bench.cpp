// Filing a crash folder, compared with `cp -r` of the same non-dump files followed by `sync`,
// both measured in this run on the same disk. Two folders:
//
//   large: 200 MB of logs (Game.log and Logs/) and a 300 MB Game.dmp that the filter leaves out;
//   many:  2,000 small files in 20 folders.
//
// The filing stage itself (copy into a staging folder, then one rename) is measured beside the
// plain copy, to show what publishing a filing whole costs.
//
// Each side runs in turn, several times, and the best time of each counts. Before each timed
// step the disk is synced untimed, so that neither side pays for the other's dirty pages.
//
// How the copy is flushed: on Linux each file is written and closed, each folder is flushed once
// its entries are in, and one syncfs of the destination's file system, after the last file,
// takes every file at once, as `sync` does for `cp -r`; only then is the copy published. A flush
// of each file would wait for a journal commit and a device cache flush of its own, 2,000 of
// them for the many-file folder. On Windows files are flushed one by one, as it has no flush of
// one file system that a user may call.
//
//   copy_bench [runs]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "filing.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// Writes `size` bytes that differ from block to block, a megabyte at a time.
void WriteFile(const fs::path& path, std::size_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(std::min(size, kMiB), '\0');
  std::size_t written = 0;
  unsigned x = seed * 2654435761u + 1;
  while (written < size) {
    for (char& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    const std::size_t n = std::min(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

void Sync() {
  if (std::system("sync") != 0) std::fprintf(stderr, "warning: sync failed\n");
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Built with append, not operator+, which trips GCC 12's -Wrestrict at -O3 (GCC bug 105329).
std::string Quoted(const fs::path& path) {
  std::string quoted = "'";
  quoted.append(path.string()).append("'");
  return quoted;
}

struct Figures {
  double ours = 0;    // best seconds: the copy straight into the destination
  double staged = 0;  // the filing stage: into a staging folder, then published by a rename
  double cp = 0;
};

// `non_dump` lists the top-level entries of `src` that the filter lets through, for cp.
Figures Compare(const fs::path& work, const fs::path& src, const std::vector<std::string>& non_dump,
                int runs) {
  Figures best;
  for (int i = 0; i < runs; ++i) {
    const fs::path ours_dst = work / "repo/bench" / src.filename();
    const fs::path staged_dst = work / "staged/bench" / src.filename();
    const fs::path cp_dst = work / "cp" / src.filename();
    fs::remove_all(work / "repo");
    fs::remove_all(work / "staged");
    fs::remove_all(work / "cp");
    Sync();

    auto start = std::chrono::steady_clock::now();
    crashreport::CopyDir(src.string(), ours_dst.string(), crashreport::FilterFunc);
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!fs::exists(ours_dst)) std::fprintf(stderr, "warning: the copy made nothing\n");
    Sync();

    start = std::chrono::steady_clock::now();
    // The repository root must exist: the filing makes only the user folder below it.
    fs::create_directories(staged_dst.parent_path().parent_path());
    const platform::Result<void> filed =
        crashreport::FileCrash(src.string(), staged_dst.parent_path().parent_path().string(),
                               staged_dst.string(), "0123456789abcdef");
    const double staged =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!filed) std::fprintf(stderr, "warning: filing failed: %s\n", filed.error().text.c_str());
    Sync();

    std::string script = "mkdir -p ";
    script.append(Quoted(cp_dst)).append(" && cp -r");
    for (const std::string& name : non_dump) script.append(" ").append(Quoted(src / name));
    script.append(" ").append(Quoted(cp_dst)).append(" && sync");
    bench::Measure m = bench::RunMeasured({"sh", "-c", script});
    if (m.exit_code != 0) std::fprintf(stderr, "warning: cp ended with %d\n", m.exit_code);

    if (i == 0 || ours < best.ours) best.ours = ours;
    if (i == 0 || staged < best.staged) best.staged = staged;
    if (i == 0 || m.seconds < best.cp) best.cp = m.seconds;
  }
  fs::remove_all(work / "repo");
  fs::remove_all(work / "staged");
  fs::remove_all(work / "cp");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: copy_bench [runs]\n");
    return 2;
  }
  const fs::path work = bench::MakeTempDir("copy-bench");

  // The large crash folder: 200 MB of logs, a 300 MB dump.
  const fs::path large = work / "large/C1";
  WriteFile(large / "Game.dmp", 300 * kMiB, 1);
  WriteFile(large / "Game.log", 120 * kMiB, 2);
  for (unsigned i = 0; i < 4; ++i) {
    WriteFile(large / "Logs" / ("Launch-" + std::to_string(i) + ".log"), 20 * kMiB, 3 + i);
  }

  // The many-file crash folder: 2,000 files of 1 to 8 KiB.
  const fs::path many = work / "many/C2";
  std::vector<std::string> many_top;
  for (unsigned d = 0; d < 20; ++d) {
    const std::string folder = "Logs" + std::to_string(d);
    many_top.push_back(folder);
    for (unsigned f = 0; f < 100; ++f) {
      WriteFile(many / folder / ("part" + std::to_string(f) + ".log"), 1024 * (1 + (f % 8)),
                d * 100 + f);
    }
  }
  Sync();

  const long rss_before = PeakRssKib();
  const Figures large_figures = Compare(work, large, {"Game.log", "Logs"}, runs);
  const long rss_after = PeakRssKib();
  const Figures many_figures = Compare(work, many, many_top, runs);

  std::printf("large folder, 200 MB of logs + 300 MB dump left out (best of %d):\n", runs);
  std::printf("  filing:       %8.1f ms  (%.0f MB/s of logs)\n", large_figures.ours * 1e3,
              200.0 / large_figures.ours);
  std::printf("  cp -r + sync: %8.1f ms\n", large_figures.cp * 1e3);
  std::printf("  ratio:        %8.2fx  (target at most 1.1x)\n",
              large_figures.ours / large_figures.cp);
  std::printf(
      "  staged filing:%8.1f ms  (staging and publishing add %+.1f%%; target at most 2%%)\n",
      large_figures.staged * 1e3, 100.0 * (large_figures.staged / large_figures.ours - 1));
  std::printf("  peak memory grew by %.1f MiB while filing (streamed, never a whole file)\n",
              static_cast<double>(rss_after - rss_before) / 1024);
  std::printf("many-file folder, 2,000 files of 1-8 KiB (best of %d):\n", runs);
  std::printf("  filing:       %8.1f ms  (%.2f ms a file)\n", many_figures.ours * 1e3,
              many_figures.ours * 1e3 / 2000);
  std::printf("  staged filing:%8.1f ms  (staging and publishing add %+.1f%%)\n",
              many_figures.staged * 1e3, 100.0 * (many_figures.staged / many_figures.ours - 1));
  std::printf("  cp -r + sync: %8.1f ms\n", many_figures.cp * 1e3);
  std::printf("  ratio:        %8.2fx  (target at most 1.1x)\n",
              many_figures.ours / many_figures.cp);

  fs::remove_all(work);
  return 0;
}
