#include "scan/scan_controller.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "engine/detection.h"
#include "engine/engine.h"
#include "notify/notify_queue.h"
#include "scan/crash_guard.h"
#include "win32/wow64.h"

LONG g_bThreatFound = 0;

namespace {

// ScanFile's word that the file was put back by a pause (not a result).
constexpr LONG SCAN_CHECK_PUT_BACK = -1;

bool IsDotEntry(const wchar_t* pszName) {
  return (pszName[0] == L'.' && pszName[1] == 0) ||
         (pszName[0] == L'.' && pszName[1] == L'.' && pszName[2] == 0);
}

// Folder entry common to both walks. A target is first resolved to its full path by the system's
// rules (it was typed by a user); an entry's path comes from a listing and is taken as it is. A
// folder link that leads back to a folder on the walk's chain is not entered. The folder is listed
// by the "\\?\" form of its path. Anything but FOLDER_OPEN and FOLDER_NONE (nothing to walk) is
// the SCAN_SKIP_* reason the folder was not entered.
constexpr LONG FOLDER_OPEN = -1;
constexpr LONG FOLDER_NONE = -2;
struct SOpenFolder {
  std::wstring strBase;    // plain full path, no trailing backslash (D:\ becomes D:)
  std::wstring strSystem;  // its "\\?\" form
};
LONG EnterFolder(const std::wstring& strPath, bool bTarget, bool bLink, CFolderChain* pChain,
                 SOpenFolder* pFolder, CFindHandle* pFind, WIN32_FIND_DATAW* pData) {
  std::wstring strFull = bTarget ? FullPathOfTarget(strPath) : strPath;
  if (strFull.empty()) return SCAN_SKIP_TARGET_MISSING;
  pFolder->strBase = strFull;
  if (pFolder->strBase.back() == L'\\') pFolder->strBase.pop_back();
  // The walk's path buffers: the search pattern "%s\*.*" must fit, terminator included.
  if (pFolder->strBase.size() + 4 + 1 > SCAN_PATH_CCH) return SCAN_SKIP_FOLDER_TOO_LONG;
  pFolder->strSystem = ToSystemPath(pFolder->strBase);
  const std::wstring strOpen = FolderOpenForm(pFolder->strSystem);
  if (bTarget) {
    // A target that is not an existing folder (a file, say) has nothing to sweep.
    DWORD dwAttributes = ::GetFileAttributesW(strOpen.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD dwError = ::GetLastError();
      return dwError == ERROR_ACCESS_DENIED ? SCAN_SKIP_TARGET_UNREADABLE : SCAN_SKIP_TARGET_MISSING;
    }
    if (!(dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) return SCAN_SKIP_TARGET_MISSING;
  }
  if (bLink && pChain->LeadsBack(pFolder->strSystem)) return SCAN_SKIP_LOOP;
  pFind->Reset(::FindFirstFileW((pFolder->strSystem + L"\\*.*").c_str(), pData));
  if (pFind->IsValid()) return FOLDER_OPEN;
  const DWORD dwError = ::GetLastError();
  // A folder gone since its parent was listed; "no entry at all" is a drive's empty root (it has
  // not even "." and "..") unless the folder itself is gone.
  if (dwError == ERROR_PATH_NOT_FOUND ||
      (dwError == ERROR_FILE_NOT_FOUND && ::GetFileAttributesW(strOpen.c_str()) == INVALID_FILE_ATTRIBUTES))
    return bTarget ? SCAN_SKIP_TARGET_MISSING : SCAN_SKIP_FOLDER_VANISHED;
  if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_NO_MORE_FILES) return FOLDER_NONE;
  return bTarget ? SCAN_SKIP_TARGET_UNREADABLE : SCAN_SKIP_FOLDER_UNREADABLE;
}

bool IsFolderLink(const WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool FitsPathBuffer(const std::wstring& strBase, const wchar_t* pszName) {
  return strBase.size() + 1 + std::wcslen(pszName) + 1 <= SCAN_PATH_CCH;
}

// The short form of a target folder, without a trailing backslash; empty when it has none.
std::wstring ShortFormOfTarget(const std::wstring& strPath) {
  if (strPath.empty()) return std::wstring();
  wchar_t szShort[SCAN_SHORT_PATH_CCH];
  DWORD cch = ::GetShortPathNameW(strPath.c_str(), szShort, SCAN_SHORT_PATH_CCH);
  if (cch == 0 || cch >= SCAN_SHORT_PATH_CCH) return std::wstring();
  std::wstring strShort(szShort, cch);
  if (!strShort.empty() && strShort.back() == L'\\') strShort.pop_back();
  return strShort;
}

// A child's short form from its parent's and the listing's short name (empty when the long name
// is already short). Empty when the parent has none or the result would not fit 260 units.
std::wstring ShortFormOfChild(const std::wstring& strParentShort, const WIN32_FIND_DATAW& data) {
  if (strParentShort.empty()) return std::wstring();
  const wchar_t* pszName = data.cAlternateFileName[0] ? data.cAlternateFileName : data.cFileName;
  std::wstring strShort = strParentShort;
  strShort += L'\\';
  strShort += pszName;
  if (strShort.size() + 1 > SCAN_SHORT_PATH_CCH) return std::wstring();
  return strShort;
}

LONG ReasonOfOpenError(DWORD dwError) {
  switch (dwError) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return SCAN_SKIP_LOCKED;
    case ERROR_ACCESS_DENIED: return SCAN_SKIP_ACCESS_DENIED;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return SCAN_SKIP_VANISHED;
    default: return SCAN_SKIP_OPEN_FAILED;
  }
}

// Keeps a file's detections with its entry until the entry leaves the workers in walk order.
class CItemDetectionSink : public IDetectionSink {
 public:
  explicit CItemDetectionSink(SSweepItem* pItem) : m_pItem(pItem) {}
  const std::wstring* ScannedPath() const override { return &m_pItem->strPath; }
  bool TakeDetection(const std::wstring& strText, int32_t nSid) override {
    try {
      m_pItem->vecDetections.push_back(SSweepDetection{strText, nSid});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  SSweepItem* m_pItem;
};

}  // namespace

int ChooseWorkerCount(int nSetting, int nProcessors) {
  if (nSetting > 0) return nSetting < SWEEP_MAX_WORKERS ? nSetting : SWEEP_MAX_WORKERS;
  if (nProcessors < 1) nProcessors = 1;
  return nProcessors < SCAN_AUTO_WORKERS_MAX ? nProcessors : SCAN_AUTO_WORKERS_MAX;
}

int AvailableProcessorCount() {
  DWORD_PTR dwProcess = 0, dwSystem = 0;
  int nCount = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &dwProcess, &dwSystem))
    for (; dwProcess; dwProcess &= dwProcess - 1) ++nCount;
  if (nCount == 0) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    nCount = static_cast<int>(info.dwNumberOfProcessors);
  }
  return nCount > 0 ? nCount : 1;
}

CScanController::CScanController(IScanHost* pHost, CNotifyQueue* pQueue) : m_pHost(pHost), m_pQueue(pQueue) {}

CScanController::~CScanController() {
  m_bStop.store(1);
  WaitForWorkers(INFINITE);
}

bool CScanController::IsSweepRunning() const {
  return m_hScanThread && ::WaitForSingleObject(m_hScanThread.Get(), 0) == WAIT_TIMEOUT;
}

bool CScanController::IsCountRunning() const {
  return m_hCountThread && ::WaitForSingleObject(m_hCountThread.Get(), 0) == WAIT_TIMEOUT;
}

bool CScanController::WaitForWorkers(DWORD nMilliseconds) const {
  HANDLE ahThreads[2];
  DWORD nCount = 0;
  if (m_hCountThread) ahThreads[nCount++] = m_hCountThread.Get();
  if (m_hScanThread) ahThreads[nCount++] = m_hScanThread.Get();
  if (nCount == 0) return false;  // no sweep was ever started
  DWORD dwResult = ::WaitForMultipleObjects(nCount, ahThreads, TRUE, nMilliseconds);
  return dwResult < WAIT_OBJECT_0 + nCount;
}

void CScanController::ResetScanState() {
  m_nScannedFiles.store(0);
  m_nTotalFiles.store(0);
  m_bCountDone.store(0);
  m_bPause.store(0);
  m_bStop.store(0);
  for (std::atomic<ULONG>& nSkips : m_anSkips) nSkips.store(0);
  m_nCheckedFiles.store(0);
  m_nTargetsSwept.store(0);
  g_bThreatFound = 0;
}

EScanStart CScanController::StartScan() {
  // A sweep still running keeps its workers: a second start while it runs is ignored. A sweeping
  // worker that is only queuing its end and returning is waited for instead, so that the start is
  // not dropped, and its end is handled first so that it cannot close the new sweep.
  if (IsSweepRunning()) {
    if (m_bSweepEnding.load() != 1 ||
        ::WaitForSingleObject(m_hScanThread.Get(), SCAN_ENDING_WAIT_MS) != WAIT_OBJECT_0)
      return SCAN_START_BUSY;
    m_pHost->OnSweepEnded();
  }

  const std::wstring strConfig =
      m_settings.strConfigPath.empty() ? m_settings.strExeDir + L"\\config.ini" : m_settings.strConfigPath;
  const int32_t nCode = InitEngineWithConfig(m_settings.strExeDir, strConfig);
  if (nCode != 0) {
    m_pHost->OnSweepFailed(nCode);
    return SCAN_START_ENGINE_FAILED;
  }

  // The previous sweep's counting worker may outlive its sweeping worker: it must end before the
  // shared words are reset. It gives up at its next check.
  if (IsCountRunning()) {
    m_bStop.store(1);
    ::WaitForSingleObject(m_hCountThread.Get(), INFINITE);
  }

  m_nSweepWorkers = WorkersForThisSweep(strConfig);
  m_bLiveThisSweep = LiveForThisSweep(strConfig);
  if (m_settings.vecTargets.empty())
    CollectFixedDrives();
  else
    m_vecRoots = RemoveOverlappingTargets(m_settings.vecTargets);
  ResetScanState();
  m_live.Reset(m_bLiveThisSweep);
  ::ResetEvent(m_hLiveKnown.Get());
  m_bSweepEnding.store(0);
  m_pHost->OnSweepStarted();

  m_hCountThread.Reset(::CreateThread(nullptr, 0, CountThreadProc, this, 0, nullptr));
  // Without a counting worker the sweep still runs; its percentage stays 0 until the end.
  m_hScanThread.Reset(::CreateThread(nullptr, 0, ScanThreadProc, this, 0, nullptr));
  if (!m_hScanThread) {
    // No sweep at all: end it as a sweep that found nothing, so that the window leaves its
    // sweeping state through the usual SN_FINISHED.
    m_bStop.store(1);
    if (m_hCountThread) ::WaitForSingleObject(m_hCountThread.Get(), INFINITE);
    ReleaseEngine();
    m_pQueue->Push(SN_FINISHED, SCAN_UI_FINISHED);
  }
  return SCAN_START_STARTED;
}

int CScanController::WorkersForThisSweep(const std::wstring& strConfig) const {
  int nSetting = m_settings.nWorkers;
  if (nSetting == 0) {
    nSetting = static_cast<int>(::GetPrivateProfileIntW(L"scan", L"workers", 0, strConfig.c_str()));
    if (nSetting < 0) nSetting = 0;
  }
  return ChooseWorkerCount(nSetting, AvailableProcessorCount());
}

bool CScanController::LiveForThisSweep(const std::wstring& strConfig) const {
  if (m_settings.nLive >= 0) return m_settings.nLive != 0;
  return ::GetPrivateProfileIntW(L"scan", L"live", 1, strConfig.c_str()) != 0;
}

void CScanController::TogglePause() {
  const bool bPause = m_bPause.load() != 1;
  m_pHost->OnSweepPaused(bPause);
  m_bPause.store(bPause ? 1 : 0);
}

void CScanController::StopScan() {
  m_bStop.store(1);
  m_pHost->OnSweepStopped(WaitForWorkers(INFINITE));
}

void CScanController::StopAndWait() {
  m_bStop.store(1);
  WaitForWorkers(INFINITE);
}

SScanProgress CScanController::GetProgress() const {
  SScanProgress progress;
  progress.nTotalFiles = m_nTotalFiles.load();
  progress.nScannedFiles = m_nScannedFiles.load();
  progress.nCheckedFiles = m_nCheckedFiles.load();
  progress.nTargetsSwept = m_nTargetsSwept.load();
  progress.bCountDone = m_bCountDone.load(std::memory_order_acquire) != 0;
  progress.bStopped = m_bStop.load() != 0;
  progress.bPaused = m_bPause.load() != 0;
  for (LONG n = 0; n < SCAN_SKIP_REASON_COUNT; ++n) progress.anSkips[n] = m_anSkips[n].load();
  progress.nWorkersUsed = m_nWorkersUsed.load();
  progress.cbBufferPeak = m_cbBufferPeak.load();
  progress.live = m_live.Progress();
  return progress;
}

void CScanController::CollectFixedDrives() { m_vecRoots = FixedDriveRoots(); }

DWORD WINAPI CScanController::CountThreadProc(LPVOID pParam) {
  GuardThreadStack();
  auto* pThis = static_cast<CScanController*>(pParam);
  pThis->m_nTotalFiles.store(0);
  pThis->WaitForLiveFiles();
  pThis->CountAllRoots();
  pThis->m_bCountDone.store(1, std::memory_order_release);
  return 0;
}

DWORD WINAPI CScanController::ScanThreadProc(LPVOID pParam) {
  GuardThreadStack();
  auto* pThis = static_cast<CScanController*>(pParam);
  pThis->ScanAllRoots();
  ReleaseEngine();
  // From here on the worker only queues its end and returns: a start may wait for that.
  pThis->m_bSweepEnding.store(1);
  // The end of the sweep must arrive: a window that never sees it stays in its sweeping state.
  for (int nTry = 0; nTry < 100 && !pThis->m_pQueue->Push(SN_FINISHED, SCAN_UI_FINISHED); ++nTry) ::Sleep(50);
  return 0;
}

void CScanController::WaitForLiveFiles() {
  while (m_bStop.load() != 1 && ::WaitForSingleObject(m_hLiveKnown.Get(), SWEEP_POLL_MS) == WAIT_TIMEOUT) {
  }
}

void CScanController::CountAllRoots() {
  CWow64RedirectionOff redirectionOff;
  for (const std::wstring& strRoot : m_vecRoots) CountFolder(strRoot);
}

void CScanController::ScanAllRoots() {
  CWow64RedirectionOff redirectionOff;
  CSweepPipeline pipeline(this, &m_bStop, &m_bPause);
  // One worker is the sweeping thread itself: no hand-over for nothing.
  pipeline.Start(m_nSweepWorkers > 1 ? m_nSweepWorkers : 0);
  m_nWorkersUsed.store(pipeline.WorkerCount() > 0 ? pipeline.WorkerCount() : 1);
  m_pPipeline = &pipeline;
  m_nTakesShown = 0;
  m_bProgressPending = false;
  m_nPercentSent = static_cast<ULONG>(-1);
  m_dwLastPublish = ::GetTickCount() - m_settings.nPublishIntervalMs;
  // The live step first: its files come out ahead of the walk's, and the walks leave them out.
  if (m_bLiveThisSweep)
    m_live.Run(m_settings.pLiveSource ? m_settings.pLiveSource : SystemLiveSource(), this);
  LiveFilesKnown();
  for (const std::wstring& strRoot : m_vecRoots) SweepFolder(strRoot);
  pipeline.Finish();
  m_cbBufferPeak.store(pipeline.PeakBytes());
  PublishFileInHand(true);
  m_pPipeline = nullptr;
}

bool CScanController::ExcludeFile(const std::wstring& strFullPath) {
  SExcludedFile excluded;
  std::wstring strFolder;
  if (!SplitParent(strFullPath, &strFolder, &excluded.strName) ||
      !GetFileIdOfSystemPath(ToSystemPath(strFullPath), &excluded.idFile))
    return false;
  m_vecExcluded.push_back(excluded);
  return true;
}

bool CScanController::IsExcluded(const std::wstring& strSystemBase, const WIN32_FIND_DATAW& data) const {
  // A file the live step took was counted and checked there.
  if (!m_live.Files().Empty() && m_live.Files().Contains(strSystemBase, data)) return true;
  for (const SExcludedFile& excluded : m_vecExcluded) {
    // The name first (either form): an identity lookup for every file would cost a millisecond each.
    auto SameName = [&](const wchar_t* pszName) {
      return pszName[0] &&
             ::CompareStringOrdinal(pszName, -1, excluded.strName.c_str(), -1, TRUE) == CSTR_EQUAL;
    };
    if (!SameName(data.cFileName) && !SameName(data.cAlternateFileName)) continue;
    SFileId id;
    if (GetFileIdOfSystemPath(strSystemBase + L'\\' + data.cFileName, &id) && id == excluded.idFile)
      return true;
  }
  return false;
}

void CScanController::CountFolder(const std::wstring& strTarget) {
  CFolderChain chain;
  CountFolderImpl(strTarget, true, false, &chain);
}

void CScanController::CountFolderImpl(const std::wstring& strPath, bool bTarget, bool bLink,
                                      CFolderChain* pChain) {
  if (m_bStop.load() == 1) return;
  SOpenFolder folder;
  CFindHandle find;
  WIN32_FIND_DATAW data;
  if (EnterFolder(strPath, bTarget, bLink, pChain, &folder, &find, &data) != FOLDER_OPEN) return;
  pChain->Push(folder.strSystem);
  do {
    const bool bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (bFolder && IsDotEntry(data.cFileName)) continue;
    if (!bFolder && m_bStop.load() == 1) break;
    // A file whose path is too long is met all the same (the sweep reports it as not checked); a
    // folder's is not entered.
    if (!FitsPathBuffer(folder.strBase, data.cFileName)) {
      if (!bFolder) m_nTotalFiles.fetch_add(1);
      continue;
    }
    if (bFolder) {
      CountFolderImpl(folder.strBase + L'\\' + data.cFileName, false, IsFolderLink(data), pChain);
    } else {
      if (HasExclusions() && IsExcluded(folder.strSystem, data)) continue;
      m_nTotalFiles.fetch_add(1);
    }
  } while (::FindNextFileW(find.Get(), &data));
  pChain->Pop();
}

void CScanController::SweepFolder(const std::wstring& strTarget) {
  // One system lookup per target; below it the short forms come from the listings.
  CFolderChain chain;
  const std::wstring strShort =
      m_settings.bShortFormInHand ? ShortFormOfTarget(FullPathOfTarget(strTarget)) : std::wstring();
  SweepFolderImpl(strTarget, strShort, true, false, &chain);
}

bool CScanController::WaitWhilePaused() {
  while (m_bPause.load() == 1) {
    if (m_bStop.load() == 1) return false;
    // What the workers finish meanwhile (a check that was in the engine) still comes out.
    m_pPipeline->ReleaseReady();
    OnIdle();
    ::Sleep(SCAN_PAUSE_POLL_MS);
  }
  return m_bStop.load() != 1;
}

void CScanController::ReportSkip(const std::wstring& strPath, LONG nReason) {
  if (nReason > 0 && nReason < SCAN_SKIP_REASON_COUNT) m_anSkips[nReason].fetch_add(1);
  if (m_settings.bReportSkips) m_pQueue->PushString(SN_FILE_SKIPPED, strPath.data(), strPath.size(), nReason);
}

void CScanController::SweepFolderImpl(const std::wstring& strPath, const std::wstring& strShortPath,
                                      bool bTarget, bool bLink, CFolderChain* pChain) {
  if (!WaitWhilePaused()) return;
  SOpenFolder folder;
  CFindHandle find;
  WIN32_FIND_DATAW data;
  const LONG nEntry = EnterFolder(strPath, bTarget, bLink, pChain, &folder, &find, &data);
  if (bTarget && (nEntry == FOLDER_OPEN || nEntry == FOLDER_NONE)) m_nTargetsSwept.fetch_add(1);
  if (nEntry == FOLDER_NONE) return;
  if (nEntry != FOLDER_OPEN) {
    // A target is named as it was given; a folder met by the walk by its full path.
    const bool bAsGiven = bTarget || folder.strBase.empty() || nEntry == SCAN_SKIP_FOLDER_TOO_LONG;
    SubmitSkip(bAsGiven ? strPath : folder.strBase, nEntry);
    return;
  }
  pChain->Push(folder.strSystem);
  std::wstring strShortBase = strShortPath;
  if (!strShortBase.empty() && strShortBase.back() == L'\\') strShortBase.pop_back();
  do {
    bool bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (bFolder && IsDotEntry(data.cFileName)) continue;
    if (!FitsPathBuffer(folder.strBase, data.cFileName)) {
      SubmitSkip(folder.strBase + L'\\' + data.cFileName,
                 bFolder ? SCAN_SKIP_FOLDER_TOO_LONG : SCAN_SKIP_PATH_TOO_LONG);
      continue;
    }
    std::wstring strFull = folder.strBase + L'\\' + data.cFileName;
    if (bFolder) {
      SweepFolderImpl(strFull, ShortFormOfChild(strShortBase, data), false, IsFolderLink(data), pChain);
      continue;
    }
    if (!WaitWhilePaused()) break;
    if (HasExclusions() && IsExcluded(folder.strSystem, data)) continue;
    SSweepItem item;
    item.strSystemPath = folder.strSystem + L'\\' + data.cFileName;
    item.strShown = ShortFormOfChild(strShortBase, data);
    item.strPath = std::move(strFull);
    item.cbListed = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    m_pPipeline->Submit(std::move(item));
  } while (::FindNextFileW(find.Get(), &data));
  pChain->Pop();
}

ULONG SweepPercentage(bool bCountDone, ULONG nTotalFiles, ULONG nScannedFiles) {
  if (!bCountDone) return 0;
  // Files that appeared after counting passed their folder give more than 100 (the window and the
  // console show 99% until the end).
  if (nTotalFiles == 0) return 100;
  // 64-bit product: 32 bits overflow past 42 million files.
  return static_cast<ULONG>(static_cast<ULONGLONG>(nScannedFiles) * 100 / nTotalFiles);
}

ULONG CScanController::ComputeProgress() const {
  const bool bCountDone = m_bCountDone.load(std::memory_order_acquire) != 0;
  return SweepPercentage(bCountDone, m_nTotalFiles.load(), m_nScannedFiles.load());
}

void CScanController::SubmitSkip(const std::wstring& strPath, LONG nReason) {
  SSweepItem item;
  item.strPath = strPath;
  item.nResult = nReason;
  item.bFile = false;
  m_pPipeline->Submit(std::move(item));
}

ECheck CScanController::CheckItem(SSweepItem* pItem, SSweepWorker* pWorker) {
  pItem->nResult = ScanFile(pItem, pWorker);
  if (pItem->nResult != SCAN_CHECK_PUT_BACK) return CHECK_DONE;
  pItem->nResult = SCAN_FILE_CHECKED;
  pItem->vecDetections.clear();
  return CHECK_PUT_BACK;
}

LONG CScanController::ScanFile(SSweepItem* pItem, SSweepWorker* pWorker) {
  CSweepPipeline* pPipeline = pWorker->pPipeline;
  // What the gate says becomes of the file: put back while paused, given up after a stop (past the
  // front), or, at the front once its time is up, not checked for the stop.
  auto Stop = [pItem](CSweepPipeline::EGate eGate) -> LONG {
    if (eGate == CSweepPipeline::GATE_PUT_BACK) return SCAN_CHECK_PUT_BACK;
    if (eGate == CSweepPipeline::GATE_STOPPED) return SCAN_SKIP_STOPPED;
    pItem->bDropped = true;
    return SCAN_FILE_CHECKED;
  };
  // Room for the contents first, from the size the listing gave: nothing is open while the file
  // waits for its turn at the budget. A file that grew since is given room again.
  size_t cbRoom = pItem->cbListed <= MAX_SCAN_FILE_SIZE ? static_cast<size_t>(pItem->cbListed) : 0;
  CScopedHandle file;
  DWORD cbSize = 0;
  for (;;) {
    CSweepPipeline::EGate eGate = CSweepPipeline::GATE_GO;
    switch (pPipeline->TakeBytes(pWorker, pItem, cbRoom, &eGate)) {
      case CSweepPipeline::TAKE_OK: break;
      case CSweepPipeline::TAKE_NO_MEMORY: return SCAN_SKIP_NO_MEMORY;
      case CSweepPipeline::TAKE_GATE: return Stop(eGate);
    }
    file.Reset(::CreateFileW(pItem->strSystemPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return ReasonOfOpenError(::GetLastError());
    LARGE_INTEGER liSize;
    if (!::GetFileSizeEx(file.Get(), &liSize) || liSize.QuadPart < 0) return SCAN_SKIP_SIZE_UNKNOWN;
    if (static_cast<ULONGLONG>(liSize.QuadPart) > MAX_SCAN_FILE_SIZE) return SCAN_SKIP_TOO_LARGE;
    cbSize = static_cast<DWORD>(liSize.QuadPart);
    if (cbSize <= pWorker->buffer.Capacity() && pWorker->buffer.Data()) break;
    file.Reset();
    cbRoom = cbSize;
  }
  BYTE* pBuffer = pWorker->buffer.Data();
  // In pieces, so that a stop or a pause is seen within one piece of a large file. A piece that
  // fails leaves nothing read (the file then counts as a short read), as one whole read would.
  DWORD cbRead = 0;
  while (cbRead < cbSize) {
    const CSweepPipeline::EGate eGate = pPipeline->Gate(pItem);
    if (eGate != CSweepPipeline::GATE_GO) return Stop(eGate);
    DWORD cbWant = cbSize - cbRead < SCAN_READ_CHUNK ? cbSize - cbRead : SCAN_READ_CHUNK;
    DWORD cbGot = 0;
    if (!::ReadFile(file.Get(), pBuffer + cbRead, cbWant, &cbGot, nullptr)) {
      cbRead = 0;
      break;
    }
    if (cbGot == 0) break;  // the file is shorter than it was
    cbRead += cbGot;
  }
  file.Reset();

  // The detection texts take the file's true path from the entry, not from the ANSI name.
  CItemDetectionSink sink(pItem);
  SEngineTarget target;
  target.nKind = IOC_KIND_HASH;
  target.pData = pBuffer;
  target.cbData = cbRead;
  target.pstrName = &pItem->strPath;
  ScanEngineTarget(target, &sink);
  return cbRead < cbSize ? SCAN_SKIP_SHORT_READ : SCAN_FILE_CHECKED;
}

void CScanController::PushDetections(const SSweepItem& item, const SLiveOwner* pOwner) {
  for (const SSweepDetection& detection : item.vecDetections) {
    if (pOwner) {
      const std::wstring strOwner = EncodeLiveOwner(*pOwner);
      m_pQueue->PushString(SN_LIVE_PROCESS, strOwner.data(), strOwner.size());
    }
    if (!m_pQueue->PushString(SN_DETECTION, detection.strText.data(), detection.strText.size(),
                              detection.nSid))
      CountLostDetection();
  }
}

void CScanController::ReleaseItem(SSweepItem* pItem) {
  if (!pItem->bFile) {
    ReportSkip(pItem->strPath, pItem->nResult);
    return;
  }
  if (pItem->nLiveFile >= 0) {
    ReleaseLiveFile(pItem);
    return;
  }
  m_nScannedFiles.fetch_add(1);
  if (pItem->nResult == SCAN_FILE_CHECKED) m_nCheckedFiles.fetch_add(1);
  // The file in hand (when due), then what became of this file, then the percentage.
  PublishFileInHand(false);
  PushDetections(*pItem, nullptr);
  if (pItem->nResult != SCAN_FILE_CHECKED) ReportSkip(pItem->strPath, pItem->nResult);
  if (m_bProgressPending) PushProgress();
}

void CScanController::ReleaseLiveFile(SSweepItem* pItem) {
  // Counted apart from the walk's files: the percentage follows the walk.
  m_live.NoteFileReleased(pItem->nResult == SCAN_FILE_CHECKED);
  PublishFileInHand(false);
  PushDetections(*pItem, m_settings.bLiveNotices ? &m_live.Owner(pItem->nLiveFile) : nullptr);
  if (pItem->nResult != SCAN_FILE_CHECKED) ReportSkip(pItem->strPath, pItem->nResult);
  if (m_bProgressPending) PushProgress();
}

void CScanController::LiveSubmit(SSweepItem&& item) { m_pPipeline->Submit(std::move(item)); }

void CScanController::LiveFlush() { m_pPipeline->Flush(); }

void CScanController::LiveFinding(const SLiveFinding& finding) {
  const std::wstring strText =
      m_settings.bLiveNotices ? EncodeLiveFinding(finding) : FormatLiveFindingText(finding);
  const UINT nCode = m_settings.bLiveNotices ? SN_LIVE_FINDING : SN_DETECTION;
  if (!m_pQueue->PushString(nCode, strText.data(), strText.size(), finding.match.nSid)) CountLostDetection();
}

bool CScanController::FileInHandDue() const {
  // Paused, the window is shown where the sweep stands at once.
  return m_bPause.load() == 1 || ::GetTickCount() - m_dwLastPublish >= m_settings.nPublishIntervalMs;
}

void CScanController::PushProgress() {
  m_nPercentSent = ComputeProgress();
  m_pQueue->Push(SN_PROGRESS, m_nPercentSent);
  m_bProgressPending = false;
}

void CScanController::PublishFileInHand(bool bFinal) {
  // The file in hand is the one taken last: the file being read, not the last one released.
  std::wstring strShown;
  const size_t nTakes = m_pPipeline->LatestTake(&strShown);
  const bool bNew = nTakes != m_nTakesShown;
  if (bFinal) {
    // The last file and the final percentage always reach the window.
    if (m_bProgressPending) {
      PushProgress();
    } else if (nTakes && (bNew || m_nPercentSent != ComputeProgress())) {
      m_pQueue->PushString(SN_CURRENT_FILE, strShown.data(), strShown.size());
      PushProgress();
    }
    m_nTakesShown = nTakes;
    return;
  }
  if (!bNew || !FileInHandDue()) return;
  // Each file in hand shown goes with one percentage: the one still owed goes first.
  if (m_bProgressPending) PushProgress();
  m_pQueue->PushString(SN_CURRENT_FILE, strShown.data(), strShown.size());
  m_nTakesShown = nTakes;
  m_dwLastPublish = ::GetTickCount();
  m_bProgressPending = true;
}

void CScanController::OnIdle() {
  // Nothing came out for a while (a large file at the front, or a pause): the file in hand is shown
  // all the same once its interval is over; its percentage goes with the next file released.
  PublishFileInHand(false);
}
