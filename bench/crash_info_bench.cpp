// Reading the crash info out of a 200 MB report whose call-stack section sits at the end,
// compared with `grep -c -F '<CALLSTACK END>'` on the same file in the same run; then a 200 MB
// report whose section is one line, read and made into the message, with its peak memory
// (target: under 64 MiB, since each call-stack line is cut at 1,000 bytes).
//
//   crash_info_bench              the comparison, then the in-process benchmark
//   crash_info_bench --extract D  reads D/Diagnostics.txt once (the measured child)
//   crash_info_bench --message D  reads it and builds the message body (the measured child)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "diagnostics.h"
#include "message.h"
#include "run_state.h"

namespace {

std::string g_dir;

void WriteReport(const std::string& dir, std::size_t size) {
  std::ofstream out(dir + "/Diagnostics.txt", std::ios::binary);
  // Ordinary log text, with angle brackets that a naive search would stop at.
  std::string line = "2026-12-15 09:04:05.123 [info] streaming: loaded C:\\Game\\x\n";
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  std::size_t written = 0;
  while (written + block.size() < size) {
    out << block;
    written += block.size();
  }
  out << "<CALLSTACK START>\n";
  for (int i = 0; i < 40; ++i) out << "Game!Frame" << i << "() [C:\\Src\\Game.cpp:" << i << "]\n";
  out << "<CALLSTACK END>\n";
}

// A report whose call-stack section is a single line of `size` bytes.
void WriteOneLineReport(const std::string& dir, std::size_t size) {
  std::ofstream out(dir + "/Diagnostics.txt", std::ios::binary);
  out << "<CALLSTACK START>";
  const std::string block(1 << 20, 'F');
  for (std::size_t written = 0; written < size; written += block.size()) out << block;
  out << "<CALLSTACK END>\n";
}

void BM_GetCrashInfo(benchmark::State& state) {
  for (auto _ : state) {
    auto info = crashreport::GetCrashInfo(crashreport::RunState{}, g_dir);
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(std::filesystem::file_size(g_dir + "/Diagnostics.txt")));
}
BENCHMARK(BM_GetCrashInfo)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--extract") {
    auto info = crashreport::GetCrashInfo(crashreport::RunState{}, argv[2]);
    std::printf("%zu\n", info.Callstack.size());
    return info.Callstack.empty() ? 1 : 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--message") {
    auto info = crashreport::GetCrashInfo(crashreport::RunState{}, argv[2]);
    auto body = crashreport::build_json(
        {"", "jdoe", "WS-042", info.Callstack, info.BuildVersion, "file:/srv/repo/jdoe/C1"});
    if (!body) return 1;
    std::printf("%zu\n", body->size());
    return info.Callstack.empty() ? 1 : 0;
  }
  g_dir = bench::MakeTempDir("crash-info-bench");
  const std::size_t size = 200u << 20;
  WriteReport(g_dir, size);
  std::string report = g_dir + "/Diagnostics.txt";

  // Warm the page cache, then take the best of five for each.
  bench::RunMeasured({"grep", "-c", "-F", "<CALLSTACK END>", report});
  auto grep = bench::BestOf(5, {"grep", "-c", "-F", "<CALLSTACK END>", report});
  auto ours = bench::BestOf(5, {argv[0], "--extract", g_dir});
  double file_mib = static_cast<double>(size) / (1 << 20);
  std::printf("report: %.0f MiB, section at the end\n", file_mib);
  std::printf("grep -c -F:      %.3f s (%.2f GB/s)\n", grep.seconds,
              static_cast<double>(size) / grep.seconds / 1e9);
  std::printf("GetCrashInfo:    %.3f s (%.2f GB/s), %.2fx grep (target 1.5x)\n", ours.seconds,
              static_cast<double>(size) / ours.seconds / 1e9, ours.seconds / grep.seconds);
  std::printf("peak memory:     %.1f MiB, %.2fx the report (target 1.2x)\n",
              static_cast<double>(ours.peak_kib) / 1024,
              static_cast<double>(ours.peak_kib) / 1024 / file_mib);
  if (ours.exit_code != 0) std::printf("warning: the call stack was not found\n");

  // One call-stack line of 200 MB: read, cut and made into the message.
  const std::string one_line = bench::MakeTempDir("crash-info-bench-line");
  WriteOneLineReport(one_line, size);
  bench::RunMeasured({argv[0], "--message", one_line});
  auto line = bench::BestOf(3, {argv[0], "--message", one_line});
  std::printf(
      "one 200 MiB line, report to message: %.3f s (%.2f GB/s), peak memory %.1f MiB "
      "(target under 64 MiB)\n",
      line.seconds, static_cast<double>(size) / line.seconds / 1e9,
      static_cast<double>(line.peak_kib) / 1024);
  if (line.exit_code != 0) std::printf("warning: the one-line call stack was not found\n");
  std::filesystem::remove_all(one_line);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
