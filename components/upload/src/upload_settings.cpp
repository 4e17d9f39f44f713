#include "upload_settings.h"

#include <vector>

#include "quploadfile.h"

namespace {

constexpr wchar_t SECTION[] = L"upload";
constexpr DWORD URL_CCH = 2048;
constexpr DWORD TOKEN_CCH = 4096;
constexpr DWORD DEFAULT_BACKOFF_MS = 1000;
constexpr DWORD MAX_BACKOFF_MS = 60000;

// The value of a key, or false when it does not fit the buffer (GetPrivateProfileStringW cuts
// silently; a cut url or token must not be used).
bool ReadString(const std::wstring& strPath, const wchar_t* pszKey, DWORD cch, std::wstring* pstrValue) {
  std::vector<wchar_t> buf(cch, L'\0');
  DWORD n = ::GetPrivateProfileStringW(SECTION, pszKey, L"", buf.data(), cch, strPath.c_str());
  if (n >= cch - 1) return false;
  pstrValue->assign(buf.data(), n);
  return true;
}

std::wstring Trim(const std::wstring& s) {
  size_t b = s.find_first_not_of(L" \t");
  if (b == std::wstring::npos) return {};
  size_t e = s.find_last_not_of(L" \t");
  return s.substr(b, e - b + 1);
}

bool IsHeaderSafe(const std::wstring& s) {
  for (wchar_t c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// A whole number of milliseconds up to MAX_BACKOFF_MS; anything else is the default, so that a
// typo cannot turn the wait off.
DWORD ParseBackoffMs(const std::wstring& strValue) {
  const std::wstring s = Trim(strValue);
  if (s.empty() || s.size() > 5 || s.find_first_not_of(L"0123456789") != std::wstring::npos)
    return DEFAULT_BACKOFF_MS;
  const DWORD dw = static_cast<DWORD>(std::stoul(s));
  return dw > MAX_BACKOFF_MS ? DEFAULT_BACKOFF_MS : dw;
}

// Fills the url parts of *p; false with p->pszProblem set when the url cannot be used.
bool ParseUrl(const std::wstring& strUrl, SUploadSettings* p) {
  if (::_wcsnicmp(strUrl.c_str(), L"http://", 7) != 0 && ::_wcsnicmp(strUrl.c_str(), L"https://", 8) != 0) {
    p->pszProblem = "url is not http or https";
    return false;
  }
  // Checked here, not left to WinHttpCrackUrl: Wine's takes "#frag" into the path.
  if (strUrl.find_first_of(L"?#") != std::wstring::npos) {
    p->pszProblem = "url carries a query or fragment";
    return false;
  }
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  uc.dwUserNameLength = uc.dwPasswordLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(strUrl.c_str(), static_cast<DWORD>(strUrl.size()), 0, &uc)) {
    p->pszProblem = "url not understood";
    return false;
  }
  if (uc.dwHostNameLength == 0) {
    p->pszProblem = "url has no host";
    return false;
  }
  // Credentials in the url would travel outside the Authorization header and show wherever the
  // url is shown; queries and fragments have no place in a collection folder.
  if (uc.dwUserNameLength || uc.dwPasswordLength) {
    p->pszProblem = "url carries a user name";
    return false;
  }
  if (uc.dwExtraInfoLength) {
    p->pszProblem = "url carries a query or fragment";
    return false;
  }
  p->bSecure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  p->strHost.assign(uc.lpszHostName, uc.dwHostNameLength);
  p->nPort = uc.nPort;
  p->strBasePath.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  while (!p->strBasePath.empty() && p->strBasePath.back() == L'/') p->strBasePath.pop_back();
  if (!IsHeaderSafe(p->strHost) || !IsHeaderSafe(p->strBasePath)) {
    p->pszProblem = "url has spaces or characters outside ASCII";
    return false;
  }
  p->strShownUrl = (p->bSecure ? L"https://" : L"http://") + p->strHost + L":" + std::to_wstring(p->nPort) +
                   p->strBasePath + L"/";
  return true;
}

}  // namespace

SUploadSettings ReadUploadSettings(const std::wstring& strConfigPath) {
  SUploadSettings s;
  const wchar_t* pszPath = strConfigPath.c_str();
  // Only an explicit 0 turns verification off: a typo must not.
  std::wstring strVerify;
  s.bVerifyTls = !ReadString(strConfigPath, L"verify_tls", 16, &strVerify) || Trim(strVerify) != L"0";
  // 0 is also what a value that is not a number reads as: the default then.
  int nTimeout = static_cast<int>(::GetPrivateProfileIntW(SECTION, L"timeout", QUPLOAD_DEFAULT_TIMEOUT_S, pszPath));
  if (nTimeout <= 0) nTimeout = QUPLOAD_DEFAULT_TIMEOUT_S;
  s.nTimeoutS = nTimeout > QUPLOAD_MAX_TIMEOUT_S ? QUPLOAD_MAX_TIMEOUT_S : nTimeout;
  std::wstring strBackoff;
  if (ReadString(strConfigPath, L"backoff_ms", 16, &strBackoff)) s.dwBackoffMs = ParseBackoffMs(strBackoff);

  std::wstring strUrl;
  if (!ReadString(strConfigPath, L"url", URL_CCH, &strUrl)) {
    s.eState = EUploadConfig::BAD;
    s.pszProblem = "url too long";
    return s;
  }
  strUrl = Trim(strUrl);
  if (strUrl.empty()) return s;  // NOT_CONFIGURED
  std::wstring strToken;
  if (!ReadString(strConfigPath, L"token", TOKEN_CCH, &strToken)) {
    s.eState = EUploadConfig::BAD;
    s.pszProblem = "token too long";
    return s;
  }
  s.strToken = Trim(strToken);
  // A line break in the token would add headers of its own to every request.
  if (!IsHeaderSafe(s.strToken)) {
    s.strToken.clear();
    s.eState = EUploadConfig::BAD;
    s.pszProblem = "token has spaces or characters outside printable ASCII";
    return s;
  }
  s.eState = ParseUrl(strUrl, &s) ? EUploadConfig::OK : EUploadConfig::BAD;
  return s;
}

std::wstring PercentEncode(const std::wstring& strText) {
  static const char HEX[] = "0123456789ABCDEF";
  std::wstring out;
  for (unsigned char c : WideToUtf8(strText)) {
    bool bPlain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == '~';
    if (bPlain) {
      out += static_cast<wchar_t>(c);
    } else {
      out += L'%';
      out += static_cast<wchar_t>(HEX[c >> 4]);
      out += static_cast<wchar_t>(HEX[c & 15]);
    }
  }
  return out;
}
