// Test support on Windows: a scoped temporary folder and small file helpers that go straight to
// the wide Win32 functions, so that the set-up does not lean on the code under test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <winioctl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf16_win.h"

namespace wintest {

using platform::win::Narrow;
using platform::win::Widen;

// Removes a tree: read-only files too, and links and junctions themselves, never what they
// point to.
inline void RemoveTree(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::DeleteFileW(path.c_str());
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found{};
    HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
      } while (::FindNextFileW(find, &found));
      ::FindClose(find);
    }
  }
  ::RemoveDirectoryW(path.c_str());
}

// A new folder under the system's temporary folder, named crashreport-win-<process>-<n>, removed
// with everything in it afterwards. `suffix` (UTF-8) is
// appended to the name, to put awkward characters into the folder's own path.
class TempDir {
 public:
  explicit TempDir(std::string_view suffix = "") {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base(temp, n);
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring candidate = base + L"\\crashreport-win-" +
                               std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(counter++) + Widen(suffix);
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
        path_ = Narrow(candidate);
        return;
      }
    }
    ADD_FAILURE() << "cannot make a temporary folder under " << Narrow(base);
  }
  ~TempDir() {
    if (!path_.empty()) RemoveTree(Widen(path_));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // UTF-8, backslashes, with its drive: "C:\...\crashreport-win-1234-5".
  const std::string& path() const { return path_; }
  // path() + "\" + relative
  std::string operator/(std::string_view relative) const {
    return path_ + "\\" + std::string(relative);
  }

 private:
  std::string path_;
};

// The system's message for `code` in UTF-8, line break removed: what an error text must end with,
// in whatever language the system speaks.
inline std::string SystemMessage(DWORD code) {
  wchar_t buffer[1024] = {};
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buffer, 1024, nullptr);
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
  return Narrow(std::wstring_view(buffer, n));
}

// Makes `link` a junction to the folder `target` (both absolute). False when the system cannot
// make one; Wine, for one, refuses reparse points.
inline bool MakeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(Widen(link).c_str(), nullptr)) return false;
  HANDLE handle = ::CreateFileW(Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ::RemoveDirectoryW(Widen(link).c_str());
    return false;
  }
  // REPARSE_DATA_BUFFER for a mount point: tag, sizes, then the substitute name ("\??\C:\x")
  // and an empty print name, each ending in a null character.
  const std::wstring substitute = L"\\??\\" + Widen(target);
  const WORD name_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  std::vector<unsigned char> buffer(8 + 8 + name_bytes + 2 * sizeof(wchar_t), 0);
  auto put16 = [&](std::size_t at, WORD value) { std::memcpy(&buffer[at], &value, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&buffer[0], &tag, 4);
  put16(4, static_cast<WORD>(buffer.size() - 8));              // ReparseDataLength
  put16(8, 0);                                                 // SubstituteNameOffset
  put16(10, name_bytes);                                       // SubstituteNameLength
  put16(12, static_cast<WORD>(name_bytes + sizeof(wchar_t)));  // PrintNameOffset
  put16(14, 0);                                                // PrintNameLength
  std::memcpy(&buffer[16], substitute.data(), name_bytes);
  DWORD returned = 0;
  const bool ok =
      ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
  ::CloseHandle(handle);
  if (!ok) ::RemoveDirectoryW(Widen(link).c_str());
  return ok;
}

inline bool MakeDir(const std::string& path) {
  return ::CreateDirectoryW(Widen(path).c_str(), nullptr) != 0;
}

inline bool WriteFile(const std::string& path, std::string_view content) {
  HANDLE file = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size();
  ::CloseHandle(file);
  return ok;
}

inline std::string ReadFile(const std::string& path) {
  HANDLE file = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  ::CloseHandle(file);
  return content;
}

inline DWORD Attributes(const std::string& path) {
  return ::GetFileAttributesW(Widen(path).c_str());
}

inline bool Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

inline bool SetReadOnly(const std::string& path, bool read_only) {
  DWORD attributes = Attributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (read_only) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  } else {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  }
  return ::SetFileAttributesW(Widen(path).c_str(),
                              attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes) != 0;
}

// Sets (or, with no value, removes) an environment variable for the rest of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::wstring& name, const wchar_t* value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD n = ::GetEnvironmentVariableW(name.c_str(), buffer, 32768);
    had_ = n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    old_.assign(buffer, n < 32768 ? n : 0);
    ::SetEnvironmentVariableW(name.c_str(), value);
  }
  ScopedEnv(const std::wstring& name, const std::string& value)
      : ScopedEnv(name, Widen(value).c_str()) {}
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
  bool had_ = false;
};

}  // namespace wintest
