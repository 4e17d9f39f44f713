#include "export_log.h"

#include <algorithm>
#include <set>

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
      int cb =
          ::WideCharToMultiByte(CP_THREAD_ACP, dwFlags, strText.data(), cch, nullptr, 0, nullptr, nullptr);
      if (cb <= 0) {
        dwFlags = 0;
        cb = ::WideCharToMultiByte(CP_THREAD_ACP, dwFlags, strText.data(), cch, nullptr, 0, nullptr, nullptr);
      }
      if (cb > 0) {
        const size_t nAt = strLog.size();
        strLog.resize(nAt + static_cast<size_t>(cb));
        ::WideCharToMultiByte(CP_THREAD_ACP, dwFlags, strText.data(), cch, &strLog[nAt], cb, nullptr,
                              nullptr);
      }
    }
    strLog += "\r\n";
  }
  return strLog;
}

BOOL MakeSureFolderPathExists(const std::wstring& strBase, const std::wstring& strPath) {
  const size_t nEnd = strPath.rfind(L'\\');
  const size_t nBase = !strBase.empty() && strBase.back() == L'\\' ? strBase.size() - 1 : strBase.size();
  if (nEnd == std::wstring::npos || nEnd < nBase || strPath.compare(0, nBase, strBase, 0, nBase) != 0 ||
      strPath[nBase] != L'\\')
    return FALSE;
  for (size_t nAt = strPath.find(L'\\', nBase + 1); nAt != std::wstring::npos && nAt <= nEnd;
       nAt = strPath.find(L'\\', nAt + 1)) {
    // By the "\\?\" form: the folders mirror the detected file's, and "x." or "aux" must be made
    // as named, not as "x" or a device.
    const std::wstring strFolder = ToSystemPath(strPath.substr(0, nAt));
    if (::CreateDirectoryW(strFolder.c_str(), nullptr)) continue;
    // One that is there already must be a plain folder: a link or junction planted there would take
    // the copies wherever it points.
    const DWORD dwAttributes = ::GetFileAttributesW(strFolder.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return FALSE;
  }
  return TRUE;
}

namespace {

// How many names a new file beside its place tries: a name is taken only where nothing is.
constexpr int EXPORT_NEW_NAME_TRIES = 100;

// Makes a new file beside strPlace (a "\\?\" path) with pfnCreate, under a name that nothing had:
// "<place>.<process id>-<n>.part". Only CREATE_NEW (or a copy that fails when the file exists) may
// make it, so that no link planted under that name is opened. Empty when none could be made.
template <class TCreate>
std::wstring CreateBeside(const std::wstring& strPlace, const TCreate& pfnCreate) {
  const std::wstring strStem = strPlace + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-";
  for (int n = 0; n < EXPORT_NEW_NAME_TRIES; ++n) {
    std::wstring strNew = strStem + std::to_wstring(n) + L".part";
    if (pfnCreate(strNew)) return strNew;
    const DWORD dwError = ::GetLastError();
    if (dwError != ERROR_FILE_EXISTS && dwError != ERROR_ALREADY_EXISTS) break;
  }
  return std::wstring();
}

// Puts the new file in strPlace's stead: the rename replaces whatever entry is there (a link
// included, which is never followed) or fails; then the new file is removed.
bool PutInPlace(const std::wstring& strNew, const std::wstring& strPlace) {
  if (::MoveFileExW(strNew.c_str(), strPlace.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  ::SetFileAttributesW(strNew.c_str(), FILE_ATTRIBUTE_NORMAL);  // a copy of a read-only file
  ::DeleteFileW(strNew.c_str());
  return false;
}

// The log's bytes in a new file beside strLog (a "\\?\" path); its name, or empty on failure.
std::wstring WriteNewLog(const std::wstring& strLog, const std::string& strBytes) {
  CScopedHandle log;
  const std::wstring strNew = CreateBeside(strLog, [&](const std::wstring& strName) {
    log.Reset(
        ::CreateFileW(strName.c_str(), GENERIC_ALL, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    return log.IsValid();
  });
  if (strNew.empty()) return strNew;
  DWORD cbWritten = 0;
  // A log cut short (a full disk) must not pass for a whole one.
  const bool bWritten =
      strBytes.empty() ||
      (::WriteFile(log.Get(), strBytes.data(), static_cast<DWORD>(strBytes.size()), &cbWritten, nullptr) &&
       cbWritten == strBytes.size());
  log.Reset();
  if (bWritten) return strNew;
  ::DeleteFileW(strNew.c_str());
  return std::wstring();
}

// File names as the file system compares them, without case (the system's upper-case table).
struct SNameLess {
  bool operator()(const std::wstring& strA, const std::wstring& strB) const {
    return ::CompareStringOrdinal(strA.data(), static_cast<int>(strA.size()), strB.data(),
                                  static_cast<int>(strB.size()), TRUE) == CSTR_LESS_THAN;
  }
};

bool StartsWithFolder(const std::wstring& strPath, const std::wstring& strFolder) {
  const size_t nBase =
      !strFolder.empty() && strFolder.back() == L'\\' ? strFolder.size() - 1 : strFolder.size();
  return strPath.size() > nBase + 1 && strPath[nBase] == L'\\' &&
         ::CompareStringOrdinal(strPath.data(), static_cast<int>(nBase), strFolder.data(),
                                static_cast<int>(nBase), TRUE) == CSTR_EQUAL;
}

struct SCopyJob {
  std::wstring strFile;  // the detected file, plain
  std::wstring strCopy;  // where its copy goes, plain
};

// One copy for each detected file, in the texts' order; the same file named by several texts is
// copied once. Files whose copies the export folder's names would put in one place (names that
// differ only in case, as on a case-sensitive folder or a share) each get a place of their own:
// the first keeps it, the next get "~2", "~3", ... behind the name, a name no other copy has.
std::vector<SCopyJob> PlanCopies(const std::wstring& strFolder, const std::vector<std::wstring>& vecTexts,
                                 int* pnUnplaced) {
  std::vector<SCopyJob> vecJobs;
  std::set<std::wstring> setFiles;
  std::set<std::wstring, SNameLess> setPlaces;
  for (const std::wstring& strText : vecTexts) {
    std::wstring strFile = ExtractFilePath(strText);
    if (strFile.empty() || !setFiles.insert(strFile).second) continue;
    std::wstring strCopy = ExportCopyPath(strFolder, strFile);
    if (strCopy.empty()) {
      ++*pnUnplaced;
      continue;
    }
    setPlaces.insert(strCopy);
    vecJobs.push_back(SCopyJob{std::move(strFile), std::move(strCopy)});
  }
  std::set<std::wstring, SNameLess> setTaken;
  for (SCopyJob& job : vecJobs) {
    if (setTaken.insert(job.strCopy).second) continue;
    for (int n = 2;; ++n) {
      std::wstring strOther = job.strCopy + L"~" + std::to_wstring(n);
      if (setPlaces.count(strOther) == 0 && setTaken.insert(strOther).second) {
        job.strCopy = std::move(strOther);
        break;
      }
    }
  }
  return vecJobs;
}

// Copies one file: the folders on the way made or checked (no link), nothing but a plain file at
// the copy's place, the bytes into a new file beside it that then takes its place.
bool CopyOne(const std::wstring& strFolder, const SCopyJob& job) {
  if (!MakeSureFolderPathExists(strFolder, job.strCopy)) return false;
  // Both ends by their "\\?\" form: by the plain one, the detected "report.pdf." would be read
  // as the innocent "report.pdf" beside it, and its copy would land on that file's copy.
  const std::wstring strFile = ToSystemPath(job.strFile), strCopy = ToSystemPath(job.strCopy);
  const DWORD dwAttributes = ::GetFileAttributesW(strCopy.c_str());
  if (dwAttributes != INVALID_FILE_ATTRIBUTES &&
      (dwAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return false;
  const std::wstring strNew = CreateBeside(strCopy, [&](const std::wstring& strName) {
    if (::CopyFileW(strFile.c_str(), strName.c_str(), TRUE)) {
      // The copy takes the file's read-only mark, which would refuse the next export's copy its
      // place: the copy is ours, and plain.
      const DWORD dwCopied = ::GetFileAttributesW(strName.c_str());
      if (dwCopied != INVALID_FILE_ATTRIBUTES && (dwCopied & FILE_ATTRIBUTE_READONLY)) {
        const DWORD dwPlain = dwCopied & ~FILE_ATTRIBUTE_READONLY;
        ::SetFileAttributesW(strName.c_str(), dwPlain ? dwPlain : FILE_ATTRIBUTE_NORMAL);
      }
      return true;
    }
    const DWORD dwError = ::GetLastError();
    // Failed part-way (a full disk): what was written of the new name is ours to remove. A name
    // that was there before is never touched.
    if (dwError != ERROR_FILE_EXISTS && dwError != ERROR_ALREADY_EXISTS) ::DeleteFileW(strName.c_str());
    ::SetLastError(dwError);
    return false;
  });
  return !strNew.empty() && PutInPlace(strNew, strCopy);
}

}  // namespace

SExportOutcome WriteExport(const std::wstring& strFolder, const std::vector<std::wstring>& vecTexts,
                           bool bCopies) {
  SExportOutcome outcome;
  outcome.strLogPath = JoinExportPath(strFolder, EXPORT_LOG_NAME);
  // The log is written into a new file and renamed over an earlier one: a link planted at its
  // name is replaced, never written through.
  const std::wstring strLog = ToSystemPath(outcome.strLogPath);
  const std::wstring strNewLog = WriteNewLog(strLog, FormatExportLog(vecTexts));
  if (strNewLog.empty()) return outcome;
  std::vector<SCopyJob> vecJobs;
  if (bCopies) vecJobs = PlanCopies(strFolder, vecTexts, &outcome.nCopiesFailed);
  // Detected files inside the export folder first, the longest path first: the log may replace
  // one, and each copy's path is longer than its file's, so a copy can only land on a detected file
  // with a longer path, copied by then.
  std::vector<size_t> vecInside, vecOutside;
  for (size_t i = 0; i < vecJobs.size(); ++i)
    (StartsWithFolder(vecJobs[i].strFile, strFolder) ? vecInside : vecOutside).push_back(i);
  std::stable_sort(vecInside.begin(), vecInside.end(),
                   [&](size_t a, size_t b) { return vecJobs[a].strFile.size() > vecJobs[b].strFile.size(); });
  for (size_t i : vecInside)
    if (!CopyOne(strFolder, vecJobs[i])) ++outcome.nCopiesFailed;
  if (!PutInPlace(strNewLog, strLog)) return outcome;
  outcome.eResult = EXPORT_DONE;
  for (size_t i : vecOutside)
    if (!CopyOne(strFolder, vecJobs[i])) ++outcome.nCopiesFailed;
  return outcome;
}
