// Recursive copy of a folder tree into a new folder. It knows nothing of what it copies: the
// caller's filter decides which files are taken.
#include "copy/copy.h"

#include "platform/fs/fs.h"
#include "platform/path.h"

namespace copy {

namespace fs = platform::fs;
namespace path = platform::path;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

namespace {

enum class Level { top, below };

// Copies the tree at `from` into the new folder `to`. The top folder is made with any missing
// parents; a folder below it is made one level only, so that a copy whose top folder vanished
// under it fails instead of making it again with only the rest of the tree.
Result<void> CopyTree(const std::string& from, const std::string& to, const FilterFunc& filter,
                      Level level) {
  platform::Result<fs::FileInfo> source = fs::Stat(from);
  if (!source) return source.error();
  if (source->type != fs::FileType::directory) return Error{"source is not a directory"};

  // Anything at all at `to`, a dangling link included, is left alone.
  platform::Result<fs::FileInfo> existing = fs::Lstat(to);
  if (existing) return Error{"destination already exists"};
  if (existing.error().kind != ErrorKind::not_exist) return existing.error();

  // New folders take the source folder's bits, but their owner may always write into them: a
  // read-only crash folder would otherwise give a copy folder that its own files cannot enter.
  const std::uint32_t mode = source->mode | 0700;
  if (Result<void> err = level == Level::top ? fs::MkdirAll(to, mode) : fs::Mkdir(to, mode); !err) {
    return err;
  }

  platform::Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(from);
  if (!entries) return entries.error();

  for (const fs::DirEntry& entry : *entries) {
    const std::string src_path = path::Join({from, entry.name});
    const std::string dst_path = path::Join({to, entry.name});
    switch (entry.info.type) {
      case fs::FileType::directory:
        // Folders are always descended into; the filter only judges files.
        if (Result<void> err = CopyTree(src_path, dst_path, filter, Level::below); !err) {
          return err;
        }
        break;
      case fs::FileType::regular:
        if (!filter || filter(src_path)) {
          if (Result<void> err = CopyFile(src_path, dst_path); !err) return err;
        }
        break;
      case fs::FileType::symlink:
      case fs::FileType::other:
        // Links may point anywhere; FIFOs, sockets and devices would block or never end.
        break;
    }
  }
  return {};
}

}  // namespace

Result<void> CopyDir(const std::string& src, const std::string& dst, const FilterFunc& filter) {
  return CopyTree(path::Clean(src), path::Clean(dst), filter, Level::top);
}

Result<void> CopyFile(const std::string& src, const std::string& dst) {
  platform::Result<fs::File> in = fs::File::Open(src, fs::File::Mode::read);
  if (!in) return in.error();
  platform::Result<fs::File> out = fs::File::Open(dst, fs::File::Mode::create_read_write, 0666);
  if (!out) return out.error();  // `in` closes itself

  Result<void> result = out->CopyFrom(*in);
  if (result) result = out->Sync();
  if (result) {
    platform::Result<fs::FileInfo> info = in->Stat();
    if (info) {
      result = out->Chmod(info->mode);
    } else {
      result = info.error();
    }
  }
  // A failed close can lose written data, so it outranks anything seen before.
  if (Result<void> closed = out->Close(); !closed) result = std::move(closed);
  in->Close();  // nothing was written through it: its close cannot lose anything
  return result;
}

}  // namespace copy
