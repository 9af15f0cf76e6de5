// Files written whole, and a scheduler's command run and answered, on every system.
#include "platform/schedule/schedule_io.h"

#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/process/process.h"
#include "platform/system/system.h"

namespace platform::schedule {

// Each step runs only if all earlier ones succeeded, but Close is always attempted and its error
// is kept only when nothing failed before. The rename comes last, after the data is synced and the
// file closed. On any failure the temporary is removed, and an error from that removal is ignored.
Result<void> WriteWhole(const std::string& path, const std::string& data) {
  Result<std::string> suffix = RandomHex(4);
  if (!suffix) return suffix.error();
  const std::string temporary = path + ".tmp-" + *suffix;
  Result<fs::File> file = fs::File::Open(temporary, fs::File::Mode::create_read_write, 0600);
  if (!file) return file.error();
  Result<void> written = file->Write(data);
  if (written) written = file->Sync();
  if (Result<void> closed = file->Close(); written && !closed) written = closed;
  if (written) written = fs::RenameReplacing(temporary, path);
  if (!written) (void)fs::Remove(temporary);
  return written;
}

// A folder that cannot be read is ignored. The prefix test matches only at the start, so for
// "x.timer" it removes "x.timer.tmp-ab12" but never "x.timer" itself.
void RemoveLeftovers(const std::string& folder, const std::string& name) {
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (!entries) return;
  const std::string start = name + ".tmp-";
  for (const fs::DirEntry& entry : *entries) {
    if (entry.name.rfind(start, 0) == 0) (void)fs::Remove(path::Join({folder, entry.name}));
  }
}

// Only ErrorKind::not_exist turns into ""; every other read error is passed on.
Result<std::string> ReadIfAny(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  if (!text && text.error().kind == ErrorKind::not_exist) return std::string();
  return text;
}

Result<Command> Command::Find(const std::string& name) {
  Result<std::string> found = FindOnSearchPath(name);
  if (!found) return found.error();
  return Command(name, *found);
}

Result<std::string> Command::Run(const std::vector<std::string>& args,
                                 const std::string& scratch) const {
  // Names of their own for each run: under Wine a service that the command starts can keep the
  // last run's files open.
  Result<std::string> unique = RandomHex(4);
  if (!unique) return unique.error();
  const OutputFiles files{path::Join({scratch, "out-" + *unique}),
                          path::Join({scratch, "err-" + *unique})};
  // Both files are read and removed whether or not the run succeeded; on success an unreadable
  // output file gives "".
  Result<void> ran = RunAndWait(path_, args, files);
  Result<std::string> out = ReadIfAny(files.out);
  Result<std::string> err = ReadIfAny(files.err);
  (void)fs::Remove(files.out);
  (void)fs::Remove(files.err);
  if (ran) return out ? *out : std::string();
  std::string shown = name_;
  for (const std::string& arg : args) shown += " " + arg;
  std::string said = err ? *err : std::string();
  // Only the first line is kept, up to the first CR or LF, so "a\r\nb" gives "a".
  said = said.substr(0, said.find_first_of("\r\n"));
  // The kind stays RunAndWait's, so ErrorKind::not_started still marks a program that never
  // started.
  return Error{shown + ": " + ran.error().text + (said.empty() ? "" : ": " + said),
               ran.error().kind};
}

Result<Scratch> Scratch::Make(const std::string& parent) {
  Result<std::string> name = RandomHex(8);
  if (!name) return name.error();
  const std::string folder = path::Join({parent, "crashreport-schedule-" + *name});
  if (Result<void> made = fs::Mkdir(folder, 0700); !made) return made.error();
  return Scratch(folder);
}

// A moved-from Scratch has an empty path, so the folder is removed only once.
Scratch::~Scratch() {
  if (!path_.empty()) (void)fs::RemoveAll(path_);
}

}  // namespace platform::schedule
