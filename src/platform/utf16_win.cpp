/*
 * Converts between UTF-8 and UTF-16 with the Windows conversion calls, and turns system error
 * codes into UTF-8 message text. Each conversion asks the system twice: first for the output
 * length with no buffer, then to fill a buffer of exactly that length. ErrorText gets its text
 * through Narrow.
 */
#include "platform/utf16_win.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace platform::win {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  // Strings over 2 GiB do not pass through a Windows API anyway; cut them rather than overflow.
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  // With no output buffer the call returns the length needed; zero means failure and gives an
  // empty string.
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (wide_size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int narrow_size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (narrow_size <= 0) return {};
  std::string narrow(static_cast<std::size_t>(narrow_size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), narrow_size, nullptr,
                        nullptr);
  return narrow;
}

std::string ErrorText(unsigned long code, void* module) {
  struct LocalFreer {
    void operator()(wchar_t* p) const { ::LocalFree(p); }
  };
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // FROM_SYSTEM stays set, so a code missing from the module's table is still looked up among the
  // system messages.
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buffer = nullptr;
  const DWORD size =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // With ALLOCATE_BUFFER, FormatMessageW allocates the text; `owner` frees it with LocalFree on
  // every return path.
  std::unique_ptr<wchar_t, LocalFreer> owner(buffer);
  if (size == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::wstring_view message(buffer, size);
  // Trailing CR, LF and spaces go, so "...specified.\r\n" becomes "...specified.".
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  return Narrow(message);
}

}  // namespace platform::win
