// One file to the collection server: hashing, the PUT with its tries, and what came of it.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "upload_settings.h"
#include "upload_try.h"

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
  // Sends one file (with its retries) and says what came of it; each try ends by its deadline
  // (the timeout plus one second per 32 KiB of the file) or at a cancel.
  SUploadOutcome Send(const std::wstring& strPath);
  // Any thread: the file in hand ends at once, and every Send until ClearCancel gives up.
  void Cancel();
  void ClearCancel();

 private:
  bool IsCancelled() const;
  // Waits nMs or until a cancel; true when cancelled.
  bool WaitCancelled(DWORD nMs) const;
  // One try, run by the runner and waited for until its deadline or a cancel.
  ETry TryOnce(HANDLE hFile, ULONGLONG ullSize, const std::wstring& strObject, const std::wstring& strHeaders,
               const std::string& strSha256, SUploadOutcome* pOut);

  SUploadSettings m_settings;
  std::wstring m_strComputer;  // percent-encoded
  HINTERNET m_hSession = nullptr;
  HINTERNET m_hConnect = nullptr;
  std::shared_ptr<STrySync> m_pSync;  // the cancel, and the hand-over to the runner
  std::vector<char> m_buf;     // one chunk of a file, for its hash
  std::shared_ptr<CTryRunner> m_pRunner;
};

// The lower-case hex SHA-256 of exactly ullSize bytes from the file's current position; false when
// fewer could be read (*pdwError: the system error, or ERROR_HANDLE_EOF for a file that shrank).
// fnCancelled (may be null) is asked between chunks: true ends the hash with ERROR_CANCELLED.
bool HashFile(HANDLE hFile, ULONGLONG ullSize, std::vector<char>& buf, std::string* pstrHex, DWORD* pdwError,
              const std::function<bool()>& fnCancelled = nullptr);
