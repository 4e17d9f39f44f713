// The component's settings (section [upload] of config.ini) and the text forms of the request.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "win32/utf8.h"

enum class EUploadConfig { NOT_CONFIGURED, BAD, OK };

struct SUploadSettings {
  EUploadConfig eState = EUploadConfig::NOT_CONFIGURED;
  const char* pszProblem = "";   // why eState is BAD, for the log
  bool bSecure = false;          // https
  std::wstring strHost;
  INTERNET_PORT nPort = 0;
  std::wstring strBasePath;      // the url's path, without a trailing slash ("" for the root)
  std::wstring strToken;         // empty: no Authorization header
  bool bVerifyTls = true;
  int nTimeoutS = 30;
  DWORD dwBackoffMs = 1000;      // before the second try; the third waits twice as long
  std::wstring strShownUrl;      // scheme://host:port/path, for the debugger output
};

// Reads [upload] from the file. A missing file, section or url: NOT_CONFIGURED. A url that is not
// http(s)://host[:port][/path], or carries a user name, a query or a fragment, or a token with
// characters outside printable ASCII: BAD. verify_tls is off only when it reads 0. backoff_ms
// (for tests) is taken when it is a number up to 60000, else 1000.
SUploadSettings ReadUploadSettings(const std::wstring& strConfigPath);

// UTF-8 of the text with every byte other than A-Z a-z 0-9 - . _ ~ written as %XX.
std::wstring PercentEncode(const std::wstring& strText);
