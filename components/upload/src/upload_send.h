// One file to the collection server: hashing, the PUT with its tries, and what came of it.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

#include "upload_settings.h"

struct SUploadOutcome {
  int nResult = 0;            // QUPLOAD_*
  int nStatus = 0;            // HTTP status of the last try, 0 when none came
  DWORD dwError = 0;          // WinHTTP or system error of the last try, 0 when none
  int nTries = 0;
  bool bSizeKnown = false;
  ULONGLONG ullSize = 0;
  std::string strSha256;      // lower-case hex; empty when the file could not be read
  std::string strOutcome;     // for the log: "http 201", "winhttp 12029 cannot connect", ...
};

class CUploadSender {
 public:
  CUploadSender(const SUploadSettings& settings, const std::wstring& strComputer);
  ~CUploadSender();
  CUploadSender(const CUploadSender&) = delete;
  CUploadSender& operator=(const CUploadSender&) = delete;

  bool IsReady() const { return m_hConnect != nullptr; }
  // Sends one file (with its retries) and says what came of it. Never throws.
  SUploadOutcome Send(const std::wstring& strPath);

 private:
  enum class ETry { DELIVERED, RETRY, FINAL };
  ETry TryOnce(HANDLE hFile, ULONGLONG ullSize, const std::wstring& strObject, const std::wstring& strHeaders,
               const std::string& strSha256, SUploadOutcome* pOut);
  ETry Failed(DWORD dwError, SUploadOutcome* pOut);

  SUploadSettings m_settings;
  std::wstring m_strComputer;  // percent-encoded
  HINTERNET m_hSession = nullptr;
  HINTERNET m_hConnect = nullptr;
  std::vector<char> m_buf;     // one chunk of a file
  char m_drain[16 * 1024];     // the answers' bodies, read and dropped
};

// The lower-case hex SHA-256 of exactly ullSize bytes from the file's current position; false when
// fewer could be read (*pdwError: the system error, or ERROR_HANDLE_EOF for a file that shrank).
bool HashFile(HANDLE hFile, ULONGLONG ullSize, std::vector<char>& buf, std::string* pstrHex, DWORD* pdwError);
