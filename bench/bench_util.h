// Helpers for the benchmarks: running a command and measuring it.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Measure {
  double seconds = 0;
  long peak_kib = 0;  // the child's peak resident memory
  int exit_code = -1;
};

// Runs argv (standard output and error to /dev/null), waits, and reports wall time and peak memory.
Measure RunMeasured(const std::vector<std::string>& argv);

// The best (smallest) time of `runs` runs, with the peak memory of that run.
Measure BestOf(int runs, const std::vector<std::string>& argv);

// A fresh folder under the system's temporary folder.
std::string MakeTempDir(const std::string& prefix);

// A fresh folder laid out as the program expects to run in: Game/Binaries/Win64 to run from, and
// the stand-in tool at Engine/Binaries/Win64/MinidumpDiagnostics.exe.
std::string MakeRunFolder(const std::string& prefix, const std::string& tool);

}  // namespace bench
