#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// windows.h before the headers that need it.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include "system_proxy.hpp"
#include "utf16.hpp"
#include "win32_handles.hpp"

namespace qz::platform {

namespace {

// A string WinHTTP handed out, as UTF-8; empty for none.
std::string utf8(const win32::GlobalPtr<wchar_t>& s) {
  return s ? win32::narrow(s.get()) : std::string();
}

// What the configuration script (or, with detect, the one automatic detection finds) answers
// for url; nothing when there is no script or it cannot be run.
std::optional<SystemProxy> scriptedProxy(const std::wstring& url, const std::wstring& script,
                                         bool detect) {
  // One session for the run: WinHTTP keeps what detection found in it.
  static HINTERNET session = WinHttpOpen(L"qz", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  // The script's own download may need the user's login (an intranet server).
  options.fAutoLogonIfChallenged = TRUE;
  if (!script.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  } else if (detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    return std::nullopt;
  }
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) return std::nullopt;
  const win32::GlobalPtr<wchar_t> proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
  const std::string how = script.empty()
                              ? "automatic detection"
                              : "the automatic configuration script " + win32::narrow(script);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return SystemProxy{{}, {}, how};
  // The script may list several proxies to try in turn: the first is taken.
  std::string list = utf8(proxy);
  list = list.substr(0, list.find_first_of("; \t"));
  return SystemProxy{list, utf8(bypass), how};
}

}  // namespace

std::optional<SystemProxy> systemProxy(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  const win32::GlobalPtr<wchar_t> script(config.lpszAutoConfigUrl), fixed(config.lpszProxy),
      bypass(config.lpszProxyBypass);
  // As Windows has it: a script or detection first, the fixed proxy when neither answers.
  if (script || config.fAutoDetect) {
    std::wstring scriptURL = script ? std::wstring(script.get()) : std::wstring();
    if (auto answered = scriptedProxy(win32::widen(url), scriptURL, config.fAutoDetect != FALSE)) {
      return answered;
    }
  }
  if (!fixed) return std::nullopt;
  return SystemProxy{utf8(fixed), utf8(bypass), "the Windows settings"};
}

}  // namespace qz::platform
