// Fuzzes the call-stack extraction against the slow reference of tests/support/
// callstack_reference.h, both on a report given whole and on a report read from disk in the
// program's pieces, with the seam between two pieces where the fuzzer chooses.
//
// Input: two bytes that choose the seam's place in the text (big-endian, modulo the text's size
// plus one), then the text. The report on disk is filler of 'x' bytes, as many as put the end of
// the first piece that far into the text, then the text.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "callstack_reference.h"
#include "crash_report.h"
#include "fuzz_check.h"
#include "scoped_temp_dir.h"

namespace {

// The size of the pieces in which the program reads a report (src/diagnostics.cpp).
constexpr std::size_t kPiece = 256 << 10;

// The folder that holds the report; one for the whole run.
const testutil::ScopedTempDir& ReportDir() {
  static const testutil::ScopedTempDir dir("crash_info_fuzz");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t choice = static_cast<std::size_t>(data[0]) << 8 | data[1];
  const std::string_view text = fuzz::AsText(data + 2, size - 2);

  // The text given whole.
  const std::string got = crashreport::ExtractCallstack(text);
  const std::string want = reference::Callstack(text);
  FUZZ_CHECK(got == want, "content=" + fuzz::Show(text) + "\ngot=" + fuzz::Show(got) +
                              "\nreference=" + fuzz::Show(want));

  // The text read from disk, the first piece ending `seam` bytes into it.
  const std::size_t seam = choice % (text.size() + 1);
  std::string report(kPiece - seam, 'x');
  report.append(text);
  {
    std::ofstream out(ReportDir() / "Diagnostics.txt", std::ios::binary | std::ios::trunc);
    out << report;
  }
  const std::string read = crashreport::GetCrashInfo(ReportDir().path()).Callstack;
  const std::string want_read = reference::Callstack(report);
  FUZZ_CHECK(read == want_read, "content=" + fuzz::Show(text) + "\nseam at " +
                                    std::to_string(seam) + "\ngot=" + fuzz::Show(read) +
                                    "\nreference=" + fuzz::Show(want_read));
  return 0;
}
