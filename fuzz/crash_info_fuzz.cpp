// Fuzzes the call-stack extraction against the slow reference of tests/support/
// callstack_reference.h, both on a report given whole and on a report read from disk in the
// program's pieces, with the seam between two pieces where the fuzzer chooses.
//
// Input: two bytes that choose the seam's place in the text (big-endian, modulo the text's size
// plus one), then the text. The report on disk is filler of 'x' bytes, as many as put the end of
// the first piece that far into the text, then the text, then more filler. Filler holds no
// marker and no line feed, and only the part of the file that changed is written again, so that
// a run costs little more than the text's size.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "callstack_reference.h"
#include "diagnostics.h"
#include "fuzz_check.h"
#include "run_state.h"
#include "scoped_temp_dir.h"

namespace {

// The size of the pieces in which the program reads a report (src/diagnostics.cpp).
constexpr std::size_t kPiece = 256 << 10;

// The report on disk and a copy of its content, kept for the whole fuzzing run.
class Report {
 public:
  Report() : content_(kPiece + kRoom, 'x') { std::ofstream(path(), std::ios::binary) << content_; }

  // Puts `text` at `at`, filler everywhere else; returns the whole content.
  const std::string& Put(std::string_view text, std::size_t at) {
    std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
    // Filler where the previous text was.
    const std::string filler(last_size_, 'x');
    content_.replace(last_at_, last_size_, filler);
    file.seekp(static_cast<std::streamoff>(last_at_));
    file.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    if (at + text.size() > content_.size()) {
      const std::size_t grown = at + text.size() - content_.size();
      file.seekp(static_cast<std::streamoff>(content_.size()));
      file.write(std::string(grown, 'x').data(), static_cast<std::streamsize>(grown));
      content_.append(grown, 'x');
    }
    content_.replace(at, text.size(), text);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    last_at_ = at;
    last_size_ = text.size();
    return content_;
  }

  const std::string& dir() const { return dir_.path(); }

 private:
  static constexpr std::size_t kRoom = 8192;  // filler after the first piece
  std::string path() const { return dir_ / "Diagnostics.txt"; }

  testutil::ScopedTempDir dir_{"crash_info_fuzz"};
  std::string content_;
  std::size_t last_at_ = 0;
  std::size_t last_size_ = 0;
};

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
  static Report report_file;
  const std::size_t seam = choice % (text.size() + 1);
  const std::string& report = report_file.Put(text, kPiece - seam);
  const std::string read =
      crashreport::GetCrashInfo(crashreport::RunState{}, report_file.dir()).Callstack;
  const std::string want_read = reference::Callstack(report);
  FUZZ_CHECK(read == want_read, "content=" + fuzz::Show(text) + "\nseam at " +
                                    std::to_string(seam) + "\ngot=" + fuzz::Show(read) +
                                    "\nreference=" + fuzz::Show(want_read));
  return 0;
}
