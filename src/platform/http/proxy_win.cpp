// The system's proxy settings on Windows: the current user's
// (WinHttpGetIEProxyConfigForCurrentUser), and their configuration script run by WinHTTP for the
// URL's scheme and host alone. Automatic discovery (WPAD) is never asked for. The choice itself is
// the shared code's (proxy.cpp).
#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "platform/http/proxy.h"
#include "platform/utf16_win.h"

namespace platform::http {
namespace {

// A string that WinHTTP allocated for the caller, freed with GlobalFree.
struct GlobalFreer {
  void operator()(wchar_t* text) const { ::GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreer>;

std::string Text(const GlobalText& text) { return text ? win::Narrow(text.get()) : std::string(); }

struct InternetCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using ScopedInternet = std::unique_ptr<void, InternetCloser>;

Error LastError() {
  return Error{win::ErrorText(::GetLastError(), ::GetModuleHandleW(L"winhttp.dll"))};
}

std::optional<SystemProxySettings> ReadCurrentUserSettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  // Owned at once, so that every string is freed; fAutoDetect is not used.
  const GlobalText auto_config_url(config.lpszAutoConfigUrl);
  const GlobalText proxy(config.lpszProxy);
  const GlobalText bypass(config.lpszProxyBypass);
  SystemProxySettings settings{Text(proxy), Text(bypass), Text(auto_config_url)};
  if (settings.proxy.empty() && settings.auto_config_url.empty()) return std::nullopt;
  return settings;
}

// The script's choice for `target`, which holds no path: WinHTTP fetches the script from
// `script_url` and runs it; a direct connection is "".
Result<std::string> RunScript(const std::string& script_url, const std::string& target) {
  ScopedInternet session(::WinHttpOpen(L"crashreport (WinHTTP)", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return LastError();
  // A script server that does not answer costs a few seconds at most.
  constexpr int kWaitMs = 5000;
  ::WinHttpSetTimeouts(session.get(), kWaitMs, kWaitMs, kWaitMs, kWaitMs);
  const std::wstring script = win::Widen(script_url);
  const std::wstring url = win::Widen(target);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;  // never WINHTTP_AUTOPROXY_AUTO_DETECT
  options.dwAutoDetectFlags = 0;
  options.lpszAutoConfigUrl = script.c_str();
  options.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) return LastError();
  const GlobalText proxy(info.lpszProxy);
  const GlobalText bypass(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
  return Text(proxy);
}

}  // namespace

SystemProxy CurrentUserSystemProxy() { return {ReadCurrentUserSettings, RunScript}; }

}  // namespace platform::http
