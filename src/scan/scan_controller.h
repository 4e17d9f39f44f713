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

class CNotifyQueue;

// Files larger than this are not read (a file of exactly this size is).
constexpr ULONGLONG MAX_SCAN_FILE_SIZE = 104857600ULL;
// Path buffers of the walks, terminator included.
constexpr size_t SCAN_PATH_CCH = 520;
// Buffer of a file's short form, terminator included.
constexpr size_t SCAN_SHORT_PATH_CCH = 260;
// Poll interval of the sweeping walk while paused.
constexpr DWORD SCAN_PAUSE_POLL_MS = 200;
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

class CScanController {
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
  // Reads one file whole and hands it to the engine; SCAN_FILE_CHECKED or a SCAN_SKIP_* reason.
  // strPath is the plain full path, strSystemPath the "\\?\" form by which it is opened.
  LONG ScanFile(const std::wstring& strPath, const std::wstring& strSystemPath);
  // The percentage posted after each file.
  ULONG ComputeProgress() const;

  // Settings fixed before the first start (window thread).
  std::wstring m_strExeDir;        // engine folder and working folder
  std::wstring m_strConfigPath;    // settings handed to the engine; empty: m_strExeDir\config.ini
  int m_bPathGiven = 0;            // 1: sweep m_strScanPath only
  std::wstring m_strScanPath;
  std::vector<std::wstring> m_vecTargets;  // when not empty, swept instead of the fixed drives
  bool m_bReportSkips = false;     // post SN_FILE_SKIPPED for every entry not checked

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

  bool WaitWhilePaused();  // false: give up (stop requested)
  // bLink: the listing showed the folder as a link (a reparse point), which may lead back.
  void SweepFolderImpl(const std::wstring& strPath, const std::wstring& strShortPath, bool bTarget,
                       bool bLink, CFolderChain* pChain);
  void CountFolderImpl(const std::wstring& strPath, bool bTarget, bool bLink, CFolderChain* pChain);
  void SweepTarget(const std::wstring& strTarget);
  void CountTarget(const std::wstring& strTarget);
  bool IsExcluded(const std::wstring& strSystemBase, const WIN32_FIND_DATAW& data) const;
  void ReportSkip(const std::wstring& strPath, LONG nReason);

  IScanHost* m_pHost;
  CNotifyQueue* m_pQueue;
  std::vector<SExcludedFile> m_vecExcluded;
  std::atomic<ULONG> m_anSkips[SCAN_SKIP_REASON_COUNT] = {};
  // Set by the sweeping worker when its walk is over: all it does after that is queue its end.
  std::atomic<LONG> m_bSweepEnding{0};
};

// WOW64 file-system redirection, per thread.
bool IsWow64();
bool DisableFsRedirection(PVOID* ppOldValue);
bool RevertFsRedirection(PVOID pOldValue);
