// Appending on Windows: FILE_APPEND_DATA writes. The file is opened sharing reading, writing and
// deleting, so that a file another process is appending to may still be renamed aside.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/fs/append.h"
#include "platform/fs/long_path_win.h"
#include "platform/handle_win.h"
#include "platform/utf16_win.h"

namespace platform::fs {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error MakeError(std::string_view op, const std::string& path, DWORD code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(win::ErrorText(code));
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                       code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
  return Error{std::move(text), missing ? ErrorKind::not_exist : ErrorKind::other};
}

}  // namespace

Result<std::uint64_t> AppendToFile(const std::string& path, std::string_view data) {
  // With FILE_APPEND_DATA and no FILE_WRITE_DATA, every write goes to the end of the file as it
  // is at that moment.
  win::ScopedHandle file(::CreateFileW(
      win::SystemPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return MakeError("open", path, ::GetLastError());
  // A device such as NUL takes the lines as a file would; a pipe is not used.
  const DWORD type = ::GetFileType(file.get());
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) {
    return Error{"open " + path + ": not a regular file", ErrorKind::other};
  }
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
      return MakeError("write", path, ::GetLastError());
    }
    if (written == 0) return MakeError("write", path, ERROR_DISK_FULL);
    data.remove_prefix(written);
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return MakeError("stat", path, ::GetLastError());
  if (!::CloseHandle(file.release())) return MakeError("close", path, ::GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> CheckAppendable(const std::string& path) {
  // OPEN_EXISTING: a missing file stays missing. A folder cannot be opened without backup
  // semantics, so it is refused at the open.
  win::ScopedHandle file(::CreateFileW(
      win::SystemPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return MakeError("open", path, ::GetLastError());
  const DWORD type = ::GetFileType(file.get());
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) {
    return Error{"open " + path + ": not a regular file", ErrorKind::other};
  }
  if (!::CloseHandle(file.release())) return MakeError("close", path, ::GetLastError());
  return {};
}

}  // namespace platform::fs
