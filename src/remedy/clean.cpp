#include "clean.h"

#include <psapi.h>
#include <tlhelp32.h>

#include "engine/detection.h"
#include "notify/notices.h"
#include "rows/list_rows.h"
#include "syspath.h"

namespace {

using CRowGuard = std::lock_guard<CRowLock>;

// The size the snapshot walk expects in the entry's size field (the wide process entry).
constexpr DWORD CLEAN_PROCESS_ENTRY_SIZE = 556;
static_assert(sizeof(PROCESSENTRY32W) == CLEAN_PROCESS_ENTRY_SIZE, "wide process entry");
constexpr DWORD CLEAN_PROCESS_ALL_ACCESS = 0x1F0FFF;
constexpr DWORD CLEAN_IMAGE_PATH_CCH = 520;

// Image paths are compared with only the letters a-z upper-cased: no other case mapping, no
// short or long form, no device prefix.
std::wstring UpperAsciiLetters(std::wstring str) {
  for (wchar_t& c : str)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return str;
}

// Clears the read-only attribute of a file whose delete it may have refused; a link that the
// system shows as one is left alone (what it shows may be its target's). False when there was no
// such attribute or it could not be cleared; *pdwWas: the attributes before, to put back should
// the file stay where it is.
bool ClearReadOnly(const std::wstring& strFile, DWORD* pdwWas) {
  const DWORD dwAttributes = ::GetFileAttributesW(strFile.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_READONLY) ||
      (dwAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return false;
  const DWORD dwCleared = dwAttributes & ~FILE_ATTRIBUTE_READONLY;
  if (!::SetFileAttributesW(strFile.c_str(), dwCleared ? dwCleared : FILE_ATTRIBUTE_NORMAL)) return false;
  *pdwWas = dwAttributes;
  return true;
}

bool FileIsGone(const std::wstring& strPath) {
  if (::GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD dwError = ::GetLastError();
  // Anything else (access denied, a path the system will not take) may hide a file still there.
  return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

// The row that a pass handles: found under the rows' lock, handled outside it.
struct SCleanPick {
  int nRow = -1;
  const CListItem* pItem = nullptr;
  std::wstring strText;
  std::wstring strPath;
};

// The first checked row from the top whose text holds a path; the rows' lock is held.
bool PickRowLocked(CListRowStore& rows, SCleanPick* pPick) {
  const int nCount = rows.CountLocked();
  for (int i = 0; i < nCount; ++i) {
    const CListItem* pItem = rows.ItemLocked(i);
    if (!pItem || pItem->m_nChecked != 1 || pItem->m_aCells.empty()) continue;
    std::wstring strPath = ExtractFilePath(pItem->m_aCells.front().m_strText);
    if (strPath.empty()) continue;  // no path: the row stays, checked
    pPick->nRow = i;
    pPick->pItem = pItem;
    pPick->strText = pItem->m_aCells.front().m_strText;
    pPick->strPath = std::move(strPath);
    return true;
  }
  return false;
}

}  // namespace

int KillProcessesByImagePath(const std::wstring& strPath) {
  const size_t nSlash = strPath.rfind(L'\\');
  const std::wstring strName = nSlash == std::wstring::npos ? strPath : strPath.substr(nSlash + 1);
  const std::wstring strUpperPath = UpperAsciiLetters(strPath);
  CScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  const DWORD dwSelf = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = CLEAN_PROCESS_ENTRY_SIZE;
  int nEnded = 0;
  for (BOOL bEntry = ::Process32FirstW(snapshot.Get(), &entry); bEntry;
       bEntry = ::Process32NextW(snapshot.Get(), &entry)) {
    if (strName != entry.szExeFile) continue;
    // Ending ourselves would lose the list and the rest of the run.
    if (entry.th32ProcessID == dwSelf) continue;
    CScopedHandle process(::OpenProcess(CLEAN_PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID));
    wchar_t szImage[CLEAN_IMAGE_PATH_CCH] = L"";
    if (process && ::GetModuleFileNameExW(process.Get(), nullptr, szImage, CLEAN_IMAGE_PATH_CCH) == 0)
      szImage[0] = L'\0';
    if (UpperAsciiLetters(szImage) != strUpperPath) continue;
    if (!::TerminateProcess(process.Get(), 0)) break;
    ::WaitForSingleObject(process.Get(), CLEAN_EXIT_WAIT_MS);
    ++nEnded;
  }
  return nEnded;
}

ECleanOutcome NeutraliseFile(const std::wstring& strPath) {
  if (strPath.empty()) return CLEAN_STILL_PRESENT;
  // The file functions get the "\\?\" form: by the plain form, "report.pdf." would delete the
  // innocent "report.pdf" beside it, and "aux.exe" would name a device.
  const std::wstring strFile = ToSystemPath(strPath);
  if (::DeleteFileW(strFile.c_str())) return CLEAN_DELETED;
  // A read-only file (attrib +r) is refused for access denied; renamed, it would stay read-only
  // and undeletable.
  DWORD dwReadOnlyWas = 0;
  if (::GetLastError() == ERROR_ACCESS_DENIED && ClearReadOnly(strFile, &dwReadOnlyWas) &&
      ::DeleteFileW(strFile.c_str()))
    return CLEAN_DELETED_READ_ONLY;
  // Image paths are plain (as the system gives them), and so is what they are compared with.
  KillProcessesByImagePath(strPath);
  if (::DeleteFileW(strFile.c_str())) return CLEAN_DELETED_AFTER_KILL;
  // MoveFileW never replaces: an existing "<path>.at" makes the rename fail.
  const std::wstring strRenamed = ToSystemPath(strPath + L".at");
  if (::MoveFileW(strFile.c_str(), strRenamed.c_str()))
    return ::DeleteFileW(strRenamed.c_str()) ? CLEAN_RENAMED_DELETED : CLEAN_RENAMED;
  if (FileIsGone(strFile)) return CLEAN_GONE;
  // Left where it was: as it was.
  if (dwReadOnlyWas) ::SetFileAttributesW(strFile.c_str(), dwReadOnlyWas);
  return CLEAN_STILL_PRESENT;
}

bool OnlyFilelessRowsChecked(const CListRowStore& rows) {
  return rows.GetCheckedCount() > 0 &&
         !rows.AnyCheckedText([](const std::wstring& strText) { return !ExtractFilePath(strText).empty(); });
}

CCleanRunner::CCleanRunner(CListRowStore& rows) : m_rows(rows) {}

CCleanRunner::~CCleanRunner() { Join(); }

bool CCleanRunner::IsRunning() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bRunning;
}

void CCleanRunner::Start(HWND hWndNotify) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bClosing) return;
    if (m_bRunning) {
      m_bAgain = true;
      return;
    }
    m_bRunning = true;
    m_bAgain = false;
    m_bCancel.store(false);
    m_hWndNotify = hWndNotify;
  }
  // The previous worker has cleared m_bRunning and only returns now: this wait is short.
  if (m_hThread) ::WaitForSingleObject(m_hThread.Get(), INFINITE);
  m_hThread.Reset(::CreateThread(nullptr, 0, &CCleanRunner::CleanThreadProc, this, 0, nullptr));
  if (!m_hThread) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRunning = false;
  }
}

void CCleanRunner::Cancel() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bAgain = false;
  m_bCancel.store(true);
}

void CCleanRunner::Join() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bClosing = true;
    m_bAgain = false;
  }
  if (!m_hThread) return;
  HANDLE hThread = m_hThread.Get();
  for (;;) {
    // The timeout only re-checks for a sent message that slipped in before the wait began.
    const DWORD dwWait = ::MsgWaitForMultipleObjects(1, &hThread, FALSE, 100, QS_SENDMESSAGE);
    if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_FAILED) break;
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  m_hThread.Reset();
}

DWORD WINAPI CCleanRunner::CleanThreadProc(LPVOID pParam) {
  static_cast<CCleanRunner*>(pParam)->RunLoop();
  return 0;
}

void CCleanRunner::RunLoop() {
  for (;;) {
    // Sent, not posted: the window handles the end of the run while this thread waits, and no
    // lock is held here.
    if (RunOnce() && m_hWndNotify) ::SendMessageW(m_hWndNotify, WM_CLEAN_DONE, 0, 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bAgain && !m_bClosing) {
      m_bAgain = false;
      m_bCancel.store(false);
      continue;
    }
    m_bRunning = false;
    return;
  }
}

bool CCleanRunner::RunOnce() {
  CListRowStore& rows = m_rows;
  const int nPasses = rows.GetCheckedCount();
  for (int nPass = 0; nPass < nPasses; ++nPass) {
    SCleanPick pick;
    {
      CRowGuard guard(rows.Lock());
      // Checked under the rows' lock: once the window thread has set it and emptied the list,
      // no row of the new list can be picked here.
      if (m_bCancel.load()) return false;
      if (!PickRowLocked(rows, &pick)) continue;  // a pass without such a row changes nothing
    }
    // Renamed but not deleted is still on disk: the threat is there under another name.
    const ECleanOutcome eOutcome = NeutraliseFile(pick.strPath);
    const bool bStillThere = eOutcome == CLEAN_STILL_PRESENT || eOutcome == CLEAN_RENAMED;
    bool bUnchecked = false;
    {
      CRowGuard guard(rows.Lock());
      // Only the row that was read, where it was: rows are only ever removed here, but a new
      // sweep may have replaced the whole list meanwhile.
      CListItem* pItem = rows.ItemLocked(pick.nRow);
      if (pItem == pick.pItem && !pItem->m_aCells.empty() &&
          pItem->m_aCells.front().m_strText == pick.strText) {
        if (bStillThere) {
          pItem->m_nChecked = 0;
          // The row names the file where it now is, so that a later clean, export or report
          // finds it there.
          if (eOutcome == CLEAN_RENAMED)
            pItem->m_aCells.front().m_strText =
                FormatDetectionText(pick.strPath + L".at", ExtractThreatName(pick.strText));
          bUnchecked = true;
        } else {
          rows.DeleteItem(pick.nRow);
        }
      }
    }
    if (bUnchecked) rows.NotifyRowsChanged();  // shows the cleared mark
  }
  return !m_bCancel.load();
}
