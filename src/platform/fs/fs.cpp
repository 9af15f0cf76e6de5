// File-system operations built on the platform's File.
#include <vector>

#include "platform/fs/fs.h"

namespace platform::fs {

Result<std::string> ReadFile(const std::string& path) {
  Result<File> file = File::Open(path, File::Mode::read);
  if (!file) return file.error();
  std::string content;
  Result<FileInfo> info = file->Stat();
  if (info && info->type == FileType::regular) {
    content.reserve(static_cast<std::size_t>(info->size));
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    Result<std::size_t> n = file->Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    content.append(buffer.data(), *n);
  }
  file->Close();  // a file opened for reading loses nothing on close
  return content;
}

}  // namespace platform::fs
