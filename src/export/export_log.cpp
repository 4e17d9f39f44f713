#include "export_log.h"

#include "engine/detection.h"
#include "win32/handles.h"
#include "syspath.h"

namespace {

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

std::wstring JoinExportPath(const std::wstring& strFolder, const std::wstring& strName) {
  if (!strFolder.empty() && strFolder.back() == L'\\') return strFolder + strName;
  return strFolder + L'\\' + strName;
}

std::wstring ExportCopyPath(const std::wstring& strFolder, const std::wstring& strFile) {
  const std::wstring strBase = JoinExportPath(strFolder, EXPORT_COPY_FOLDER) + L'\\';
  if (strFile.size() > 3 && IsDriveLetter(strFile[0]) && strFile[1] == L':' && strFile[2] == L'\\')
    return strBase + strFile[0] + L'\\' + strFile.substr(3);
  // A network path: "the first character, then from the fourth on" would drop the server's
  // first letter; the server and share keep their names under "UNC".
  if (strFile.size() > 2 && strFile[0] == L'\\' && strFile[1] == L'\\' && strFile[2] != L'\\' &&
      strFile[2] != L'?' && strFile[2] != L'.')
    return strBase + L"UNC\\" + strFile.substr(2);
  return std::wstring();
}

std::string FormatExportLog(const std::vector<std::wstring>& vecTexts) {
  std::string strLog;
  for (const std::wstring& strText : vecTexts) {
    if (!strText.empty()) {
      // No best fit: a look-alike ("ｓｖｃｈｏｓｔ" as "svchost") would name another file. Code
      // pages that take no such flag (UTF-8 as the ANSI code page) lose nothing without it.
      const int cch = static_cast<int>(strText.size());
      DWORD dwFlags = WC_NO_BEST_FIT_CHARS;
      int cb = ::WideCharToMultiByte(CP_THREAD_ACP, dwFlags, strText.data(), cch, nullptr, 0, nullptr, nullptr);
      if (cb <= 0) {
        dwFlags = 0;
        cb = ::WideCharToMultiByte(CP_THREAD_ACP, dwFlags, strText.data(), cch, nullptr, 0, nullptr, nullptr);
      }
      if (cb > 0) {
        const size_t nAt = strLog.size();
        strLog.resize(nAt + static_cast<size_t>(cb));
        ::WideCharToMultiByte(CP_THREAD_ACP, dwFlags, strText.data(), cch, &strLog[nAt], cb, nullptr, nullptr);
      }
    }
    strLog += "\r\n";
  }
  return strLog;
}

BOOL MakeSureFolderPathExists(const std::wstring& strPath) {
  const size_t nEnd = strPath.rfind(L'\\');
  if (nEnd == std::wstring::npos) return TRUE;
  // Past the root: "D:\", or "\\server\share\" of a network path.
  size_t nFrom = 0;
  if (strPath.size() > 2 && strPath[0] == L'\\' && strPath[1] == L'\\') {
    nFrom = strPath.find(L'\\', 2);
    if (nFrom != std::wstring::npos) nFrom = strPath.find(L'\\', nFrom + 1);
    if (nFrom == std::wstring::npos) return TRUE;
  } else {
    nFrom = strPath.find(L'\\');
  }
  for (size_t nAt = strPath.find(L'\\', nFrom + 1); nAt != std::wstring::npos && nAt <= nEnd;
       nAt = strPath.find(L'\\', nAt + 1)) {
    // By the "\\?\" form: the folders mirror the detected file's, and "x." or "aux" must be made
    // as named, not as "x" or a device.
    const std::wstring strFolder = ToSystemPath(strPath.substr(0, nAt));
    if (::CreateDirectoryW(strFolder.c_str(), nullptr)) continue;
    const DWORD dwAttributes = ::GetFileAttributesW(strFolder.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) return FALSE;
  }
  return TRUE;
}

SExportOutcome WriteExport(const std::wstring& strFolder, const std::vector<std::wstring>& vecTexts, bool bCopies) {
  SExportOutcome outcome;
  outcome.strLogPath = JoinExportPath(strFolder, EXPORT_LOG_NAME);
  {
    CScopedHandle log(::CreateFileW(outcome.strLogPath.c_str(), GENERIC_ALL, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) return outcome;
    const std::string strLog = FormatExportLog(vecTexts);
    DWORD cbWritten = 0;
    // A log cut short (a full disk) must not pass for a whole one.
    if (!strLog.empty() && (!::WriteFile(log.Get(), strLog.data(), static_cast<DWORD>(strLog.size()), &cbWritten, nullptr) ||
                            cbWritten != strLog.size()))
      return outcome;
  }
  outcome.eResult = EXPORT_DONE;
  if (!bCopies) return outcome;
  for (const std::wstring& strText : vecTexts) {
    const std::wstring strFile = ExtractFilePath(strText);
    if (strFile.empty()) continue;
    const std::wstring strCopy = ExportCopyPath(strFolder, strFile);
    // Both ends by their "\\?\" form: by the plain one, the detected "report.pdf." would be read
    // as the innocent "report.pdf" beside it, and its copy would land on that file's copy.
    if (strCopy.empty() || !MakeSureFolderPathExists(strCopy) ||
        !::CopyFileW(ToSystemPath(strFile).c_str(), ToSystemPath(strCopy).c_str(), FALSE))
      ++outcome.nCopiesFailed;
  }
  return outcome;
}
