// Starting a program on Windows: CreateProcessW with a command line that CommandLineToArgvW
// reads back exactly, standard handles on NUL, and the inherited environment.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/long_path_win.h"
#include "platform/handle_win.h"
#include "platform/process/process.h"
#include "platform/process/process_win.h"
#include "platform/text.h"
#include "platform/utf16_win.h"

namespace platform {
namespace {

struct EnvironmentFreer {
  void operator()(wchar_t* block) const { ::FreeEnvironmentStringsW(block); }
};

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    delete[] reinterpret_cast<char*>(list);
  }
};
using ScopedAttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

Error ExecError(const std::string& path, const std::string& cause) {
  return Error{"exec: " + Quote(path) + ": " + cause, ErrorKind::not_started};
}

std::optional<std::wstring> WideEnv(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// The extensions to try after the exact path: PATHEXT, or the system's default list.
std::vector<std::string> ExecutableExtensions() {
  std::wstring list = WideEnv(L"PATHEXT").value_or(L"");
  if (list.empty()) list = L".com;.exe;.bat;.cmd";
  std::vector<std::string> extensions;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring extension = list.substr(start, end - start);
    if (!extension.empty()) {
      if (extension.front() != L'.') extension.insert(extension.begin(), L'.');
      extensions.push_back(win::Narrow(extension));
    }
    start = end + 1;
  }
  return extensions;
}

enum class Found { file, folder, nothing };

Found Probe(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win::SystemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Found::nothing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Found::folder : Found::file;
}

}  // namespace

// The program at `path`: the exact path, else the first of path + extension that is a file.
Result<std::string> FindStartable(const std::string& path) {
  const Found exact = Probe(path);
  if (exact == Found::file) return path;
  for (const std::string& extension : ExecutableExtensions()) {
    if (Probe(path + extension) == Found::file) return path + extension;
  }
  if (exact == Found::folder) return ExecError(path, "permission denied");
  return ExecError(path, "file does not exist");
}

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it is empty or
// holds a blank, tab, line break or quote; inside quotes, backslashes are doubled where they come
// before a quote (an embedded one or the closing one), and an embedded quote is escaped.
//   a b     => "a b"
//   a"b     => "a\"b"
//   C:\x y\ => "C:\x y\\"
//   ""      => ""
std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

bool NameIs(std::wstring_view entry, std::wstring_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
  }
  return true;
}

// The system's Windows folder ("C:\Windows"): the one the system runs from, which on a
// multi-user server is not the private folder that GetWindowsDirectoryW gives each user. Empty
// when the system does not say.
std::wstring SystemWindowsFolder() {
  const UINT size = ::GetSystemWindowsDirectoryW(nullptr, 0);  // terminator included
  if (size == 0) return {};
  std::wstring folder(size, L'\0');
  const UINT n = ::GetSystemWindowsDirectoryW(folder.data(), size);
  folder.resize(n < size ? n : 0);
  return folder;
}

}  // namespace

std::wstring win::ChildEnvironment() {
  std::vector<std::wstring> entries;
  std::unique_ptr<wchar_t, EnvironmentFreer> block(::GetEnvironmentStringsW());
  for (const wchar_t* entry = block.get(); entry != nullptr && *entry != L'\0';) {
    std::wstring_view text(entry);
    entries.emplace_back(text);
    entry += text.size() + 1;
  }
  const bool has_system_root = std::any_of(entries.begin(), entries.end(),
                                           [](const auto& e) { return NameIs(e, L"SYSTEMROOT"); });
  const std::wstring folder = has_system_root ? std::wstring() : SystemWindowsFolder();
  if (!folder.empty()) {
    // The block is sorted by name without regard to case; keep it so.
    auto upper = [](std::wstring_view text) {
      std::wstring result(text.substr(0, text.find(L'=', 1)));
      for (wchar_t& c : result) c = static_cast<wchar_t>(std::towupper(c));
      return result;
    };
    auto at = std::find_if(entries.begin(), entries.end(), [&](const std::wstring& e) {
      return !e.empty() && e[0] != L'=' && upper(e) > L"SYSTEMROOT";
    });
    entries.insert(at, L"SYSTEMROOT=" + folder);
  }
  std::wstring result;
  for (const std::wstring& entry : entries) {
    result.append(entry);
    result.push_back(L'\0');
  }
  result.push_back(L'\0');  // the block ends with an empty entry
  if (entries.empty()) result.push_back(L'\0');
  return result;
}

Result<std::string> FindOnSearchPath(const std::string& name) {
  const std::string folders = win::Narrow(WideEnv(L"PATH").value_or(L""));
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(';', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    const char last = folder.back();
    const std::string candidate = folder + (last == '\\' || last == '/' ? "" : "\\") + name;
    if (Result<std::string> found = FindStartable(candidate)) return found;
  }
  return ExecError(name, "executable file not found in PATH");
}

Result<void> RunAndWait(const std::string& path, const std::vector<std::string>& args) {
  return RunAndWait(path, args, OutputFiles{});
}

Result<void> RunAndWait(const std::string& path, const std::vector<std::string>& args,
                        const OutputFiles& output) {
  Result<std::string> program = FindStartable(path);
  if (!program) return program.error();
  // The program in extended-length form; the command line keeps the path as given, since the
  // program reads its own name from there.
  const std::wstring application = win::SystemPath(*program);

  std::wstring command_line = QuoteArgument(win::Widen(path));
  for (const std::string& arg : args) {
    command_line.push_back(L' ');
    command_line.append(QuoteArgument(win::Widen(arg)));
  }

  // One handle on the NUL device serves as standard input, output and error. It must be
  // inheritable to reach the child; the attribute list below keeps every other handle back.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::ScopedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                              OPEN_EXISTING, 0, nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE) {
    return Error{"open NUL: " + win::ErrorText(::GetLastError()), ErrorKind::not_started};
  }

  // Standard output and error: a file each where one is named, else the NUL device.
  std::vector<HANDLE> inherited = {null_device.get()};
  auto open_output = [&](const std::string& file, win::ScopedHandle& handle) -> Result<HANDLE> {
    if (file.empty()) return null_device.get();
    handle.reset(::CreateFileW(win::SystemPath(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
      return Error{"open " + file + ": " + win::ErrorText(::GetLastError()),
                   ErrorKind::not_started};
    }
    inherited.push_back(handle.get());
    return handle.get();
  };
  win::ScopedHandle out_file(INVALID_HANDLE_VALUE);
  win::ScopedHandle err_file(INVALID_HANDLE_VALUE);
  Result<HANDLE> out_handle = open_output(output.out, out_file);
  if (!out_handle) return out_handle.error();
  Result<HANDLE> err_handle = open_output(output.err, err_file);
  if (!err_handle) return err_handle.error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = *out_handle;
  startup.StartupInfo.hStdError = *err_handle;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;

  ScopedAttributeList attributes;
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  if (list_size > 0) {
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(new char[list_size]);
    if (::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
      attributes.reset(list);
      if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                      inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        startup.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      } else {
        startup.StartupInfo.cb = sizeof startup.StartupInfo;  // plain inheritance then
      }
    } else {
      delete[] reinterpret_cast<char*>(list);
      startup.StartupInfo.cb = sizeof startup.StartupInfo;
    }
  } else {
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
  }

  std::wstring environment = win::ChildEnvironment();
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), nullptr, &startup.StartupInfo, &process)) {
    return Error{"fork/exec " + path + ": " + win::ErrorText(::GetLastError()),
                 ErrorKind::not_started};
  }
  win::ScopedHandle process_handle(process.hProcess);
  win::ScopedHandle thread_handle(process.hThread);
  null_device.reset();  // the child has its own copies now
  out_file.reset();
  err_file.reset();

  if (::WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
    return Error{"wait: " + win::ErrorText(::GetLastError())};
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &code)) {
    return Error{"wait: " + win::ErrorText(::GetLastError())};
  }
  if (code == 0) return {};
  // DWORD is unsigned: an access violation reads 3221225477, not a negative number.
  return Error{"exit status " + std::to_string(static_cast<unsigned long>(code))};
}

}  // namespace platform
