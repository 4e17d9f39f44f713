// scan_controller.h - one sweep at a time: the counting and sweeping workers, pause, stop, close,
// progress, and the walks over the targets.
//
// The window (or the console front-end) owns one CScanController and drives it from its own
// thread; the controller reaches its owner through IScanHost for the few things it changes there,
// and the workers reach it only through the notify queue. The five words shared with the workers
// are atomics: m_bCountDone is stored with release ordering after the last change of
// m_nTotalFiles and loaded with acquire ordering before m_nTotalFiles is read; the others need
// atomicity only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/scan_paths.h"
#include "scan/scoped_handle.h"
#include "scan/sweep_pipeline.h"

class CNotifyQueue;

// Files larger than this are not read (a file of exactly this size is).
constexpr ULONGLONG MAX_SCAN_FILE_SIZE = 104857600ULL;
// Path buffers of the walks, terminator included.
constexpr size_t SCAN_PATH_CCH = 520;
// Buffer of a file's short form, terminator included.
constexpr size_t SCAN_SHORT_PATH_CCH = 260;
// Poll interval of the sweeping walk and its workers while paused.
constexpr DWORD SCAN_PAUSE_POLL_MS = SWEEP_POLL_MS;
// Files are read in pieces of this size, with a look at the stop and pause words between them.
constexpr DWORD SCAN_READ_CHUNK = 4u << 20;
// The file in hand and the percentage reach the window at most this often (the window shows only
// the latest anyway); the last ones always do.
constexpr DWORD SCAN_PUBLISH_INTERVAL_MS = 100;
// Checking workers when the settings leave the choice to the sweep: one per processor the process
// may run on, at most this many (past four, Wine's per-process lock around file descriptors makes
// more of them slower than fewer).
constexpr int SCAN_AUTO_WORKERS_MAX = 4;
// How long a start waits for a sweeping worker that is queuing its end and returning (its queuing
// retries for up to 5 s when memory is short).
constexpr DWORD SCAN_ENDING_WAIT_MS = 10000;

// What became of one file (ScanFile's result) or why an entry was passed over.
enum : LONG {
  SCAN_FILE_CHECKED = 0,
  SCAN_SKIP_LOCKED = 1,             // opened for writing or locked by someone else
  SCAN_SKIP_ACCESS_DENIED = 2,
  SCAN_SKIP_VANISHED = 3,           // gone between listing and opening
  SCAN_SKIP_OPEN_FAILED = 4,        // any other reason it could not be opened
  SCAN_SKIP_TOO_LARGE = 5,          // over MAX_SCAN_FILE_SIZE
  SCAN_SKIP_SIZE_UNKNOWN = 6,
  SCAN_SKIP_SHORT_READ = 7,         // the engine saw fewer bytes than the file holds
  SCAN_SKIP_NO_MEMORY = 8,          // no buffer for the contents
  SCAN_SKIP_PATH_TOO_LONG = 9,      // the path does not fit the walk's buffers
  SCAN_SKIP_FOLDER_UNREADABLE = 10, // a folder that could not be listed
  SCAN_SKIP_LOOP = 11,              // a folder link back to a folder that is being walked
  SCAN_SKIP_REASON_COUNT = 12,
};
// True for the reasons that name a folder rather than a file.
inline bool IsFolderSkipReason(LONG nReason) {
  return nReason == SCAN_SKIP_FOLDER_UNREADABLE || nReason == SCAN_SKIP_LOOP;
}
// A short ASCII name of a SCAN_SKIP_* reason ("locked", "too_large", ...).
const char* ScanSkipReasonName(LONG nReason);

// Set by the window on the first detection it shows in a sweep; only the window thread touches it.
extern LONG g_bThreatFound;

// What the controller asks of the window that owns it; called on the owner's thread only.
class IScanHost {
 public:
  virtual void SetScanUIState(int nState) = 0;
  virtual void SetPauseCaption(const wchar_t* pszCaption) = 0;
  virtual void ShowScanError(const wchar_t* pszText, const wchar_t* pszCaption) = 0;
  virtual void DeleteAllResultRows() = 0;
  // Handle every notification queued so far (the controller calls it after waiting for the
  // workers, when the window thread could not handle anything).
  virtual void DrainNotifications() = 0;
  // Last step of CloseMainWindow: end the modal loop with this result.
  virtual void EndMainWindow(int nResult) = 0;

 protected:
  ~IScanHost() = default;
};

// The number of checking workers for a setting (0: chosen from nProcessors) and the processors the
// process may run on. 1 means none: the sweeping thread checks each file itself.
int ChooseWorkerCount(int nSetting, int nProcessors);
// Processors in the process's affinity mask (at least 1).
int AvailableProcessorCount();

class CScanController : private ISweepStage {
 public:
  CScanController(IScanHost* pHost, CNotifyQueue* pQueue);
  // Stops a running sweep and waits for its workers.
  ~CScanController();
  CScanController(const CScanController&) = delete;
  CScanController& operator=(const CScanController&) = delete;

  // Window-thread operations.
  void StartScan();
  void TogglePause();
  void StopScan();
  void CloseMainWindow();
  void ResetScanState();
  void CollectFixedDrives();

  // Any thread (the console's Ctrl+C handler): ask the workers to give up, without waiting.
  void RequestStop() { m_bStop.store(1); }
  // True while a worker of the latest sweep still runs.
  bool IsSweepRunning() const;
  bool IsCountRunning() const;
  // Waits at most nMilliseconds for both workers; true when both have ended.
  bool WaitForWorkers(DWORD nMilliseconds) const;

  // Leaves a file out of every sweep from now on (the console's own output file, were it inside a
  // swept folder): the walks neither count it nor read nor report it, whatever path leads to it.
  // False when the file cannot be identified.
  bool ExcludeFile(const std::wstring& strFullPath);

  // Entries of the latest sweep that were not checked, by SCAN_SKIP_* reason (any thread).
  ULONG GetSkipCount(LONG nReason) const;

  // Worker routines.
  static DWORD WINAPI CountThreadProc(LPVOID pParam);
  static DWORD WINAPI ScanThreadProc(LPVOID pParam);
  void CountAllRoots();
  void ScanAllRoots();
  void CountFolder(const std::wstring& strPath);
  void SweepFolder(const std::wstring& strPath);
  // The percentage posted with the file in hand.
  ULONG ComputeProgress() const;

  // Settings fixed before the first start (window thread).
  std::wstring m_strExeDir;        // engine folder and working folder
  std::wstring m_strConfigPath;    // settings handed to the engine; empty: m_strExeDir\config.ini
  int m_bPathGiven = 0;            // 1: sweep m_strScanPath only
  std::wstring m_strScanPath;
  std::vector<std::wstring> m_vecTargets;  // when not empty, swept instead of the fixed drives
  bool m_bReportSkips = false;     // post SN_FILE_SKIPPED for every entry not checked
  // Checking workers: 0 takes [scan] workers= from the settings file at each start (0 or absent:
  // chosen from the processors); any other number overrides it.
  int m_nWorkersSetting = 0;
  DWORD m_nPublishIntervalMs = SCAN_PUBLISH_INTERVAL_MS;
  // The workers the latest sweep ran with (1: the sweeping thread alone), and the most bytes their
  // read buffers held at once.
  int m_nWorkersUsed = 0;
  size_t m_cbBufferPeak = 0;

  std::vector<std::wstring> m_vecRoots;
  // The engine's code when the latest start could not initialise it; 0 otherwise.
  int32_t m_nLastInitError = 0;

  // The five shared words.
  std::atomic<LONG> m_bStop{0};
  std::atomic<LONG> m_bPause{0};
  std::atomic<LONG> m_bCountDone{0};
  std::atomic<ULONG> m_nTotalFiles{0};
  std::atomic<ULONG> m_nScannedFiles{0};

  CKernelHandle m_hCountThread;
  CKernelHandle m_hScanThread;

 private:
  struct SExcludedFile {
    SFileId idFile;
    std::wstring strName;  // its name as given (long or short form)
  };

  // ISweepStage: one file on a worker; its results and the file in hand on the sweeping thread.
  void CheckItem(SSweepItem* pItem, SSweepWorker* pWorker) override;
  void ReleaseItem(SSweepItem* pItem) override;
  void OnIdle() override;
  LONG ReadAndCheck(SSweepItem* pItem, SSweepWorker* pWorker);
  // The file in hand: due (its interval over, or paused), pushed alone, or pushed with the
  // percentage when one is pending.
  bool FileInHandDue() const;
  void PushFileInHand();
  void PublishFileInHand();
  int WorkersForThisSweep(const std::wstring& strConfig) const;

  bool WaitWhilePaused();  // false: give up (stop requested)
  // bLink: the listing showed the folder as a link (a reparse point), which may lead back.
  void SweepFolderImpl(const std::wstring& strPath, const std::wstring& strShortPath, bool bTarget,
                       bool bLink, CFolderChain* pChain);
  void CountFolderImpl(const std::wstring& strPath, bool bTarget, bool bLink, CFolderChain* pChain);
  void SweepTarget(const std::wstring& strTarget);
  void CountTarget(const std::wstring& strTarget);
  bool IsExcluded(const std::wstring& strSystemBase, const WIN32_FIND_DATAW& data) const;
  // An entry the walk passes over: it leaves in walk order with the files around it.
  void SubmitSkip(const std::wstring& strPath, LONG nReason);
  void ReportSkip(const std::wstring& strPath, LONG nReason);

  IScanHost* m_pHost;
  CNotifyQueue* m_pQueue;
  std::vector<SExcludedFile> m_vecExcluded;
  std::atomic<ULONG> m_anSkips[SCAN_SKIP_REASON_COUNT] = {};
  // Set by the sweeping worker when its walk is over: all it does after that is queue its end.
  std::atomic<LONG> m_bSweepEnding{0};
  int m_nSweepWorkers = 1;  // for the sweep being started
  // Sweeping thread only, while its walk runs.
  CSweepPipeline* m_pPipeline = nullptr;
  std::wstring m_strInHand;  // the file in hand last released, not yet published
  bool m_bInHandPending = false;
  DWORD m_dwLastPublish = 0;
};

// WOW64 file-system redirection, per thread.
bool IsWow64();
bool DisableFsRedirection(PVOID* ppOldValue);
bool RevertFsRedirection(PVOID pOldValue);
