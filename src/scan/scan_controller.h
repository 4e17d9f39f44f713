// scan_controller.h - one sweep at a time: the counting and sweeping workers, pause, stop,
// progress, and the walks over the targets.
//
// The window (or the console front-end) owns one CScanController, gives it its settings once, and
// drives it from its own thread. The controller tells its owner about the sweep through IScanHost
// (started, paused, stopped, ended, failed) on that thread; the workers reach the owner only through
// the notice queue. The five words shared with the workers are atomics: m_bCountDone is stored with
// release ordering after the last change of m_nTotalFiles and loaded with acquire ordering before
// m_nTotalFiles is read; the others need atomicity only.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/live_triage.h"
#include "scan/scan_paths.h"
#include "scan/scan_skips.h"
#include "scan/sweep_pipeline.h"
#include "win32/handles.h"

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

// Set by the window on the first detection it shows in a sweep; only the window thread touches it.
extern LONG g_bThreatFound;

// What the controller tells its owner about the sweep; called on the owner's thread only.
class IScanHost {
 public:
  // The engine is initialised and the workers are about to start (the window shows its sweeping
  // page and empties its rows).
  virtual void OnSweepStarted() = 0;
  // The pause was turned on or off (the window names the action a click on its control takes).
  virtual void OnSweepPaused(bool bPaused) = 0;
  // A stop was asked for and waited on; bWorkersEnded: the workers have ended. What they queued is
  // still to be handled, the end of the sweep last.
  virtual void OnSweepStopped(bool bWorkersEnded) = 0;
  // The previous sweep's workers have ended while a start waited for them: what they queued is all
  // there is, and is handled now, before the next sweep starts.
  virtual void OnSweepEnded() = 0;
  // The engine could not be initialised (its code): no sweep, nothing else changed.
  virtual void OnSweepFailed(int32_t nEngineCode) = 0;

 protected:
  ~IScanHost() = default;
};

// What a sweep is to cover and how; given once, before the first start.
struct SScanSettings {
  std::wstring strExeDir;                // engine folder and working folder
  std::wstring strConfigPath;            // settings handed to the engine; empty: strExeDir\config.ini
  std::vector<std::wstring> vecTargets;  // folders to sweep, in order; empty: every fixed drive
  bool bReportSkips = false;             // queue SN_FILE_SKIPPED for every entry not checked
  // The file in hand by its short (8.3) form, as the window shows it; false: by its full path (the
  // console), which spares a system lookup of about 2 ms per target.
  bool bShortFormInHand = true;
  // Checking workers: 0 takes [scan] workers= from the settings file at each start (0 or absent:
  // chosen from the processors); any other number overrides it.
  int nWorkers = 0;
  DWORD nPublishIntervalMs = SCAN_PUBLISH_INTERVAL_MS;
  // The live step before the walk (running processes' files, connections, the hosts file): -1 takes
  // [scan] live= from the settings file at each start (absent: 1), 0 skips it, 1 runs it.
  int nLive = -1;
  // What the live step looks at; null: the running system.
  ILiveSource* pLiveSource = nullptr;
  // The console's notices of the live step: SN_LIVE_PROCESS before each detection of a running
  // process's file, SN_LIVE_FINDING for each connection or hosts entry. false (the window): only
  // SN_DETECTION, with the finding's row text.
  bool bLiveNotices = false;
};

// Where the latest sweep stands (any thread; a running sweep's figures move on).
struct SScanProgress {
  ULONG nTotalFiles = 0;    // counted so far
  ULONG nScannedFiles = 0;  // taken by the sweeping walk so far
  ULONG nCheckedFiles = 0;  // of those, the files whose contents reached the engine
  ULONG nTargetsSwept = 0;  // targets (or fixed drives) that could be listed
  bool bCountDone = false;  // nTotalFiles is final
  bool bStopped = false;    // a stop was asked for
  bool bPaused = false;
  std::array<ULONG, SCAN_SKIP_REASON_COUNT> anSkips{};  // entries not checked, by SCAN_SKIP_* reason
  int nWorkersUsed = 0;     // checking workers of the latest sweep (1: the sweeping thread alone)
  size_t cbBufferPeak = 0;  // the most bytes the workers' read buffers held at once
  // The live step. Its files are not in the counts above (the percentage follows the walk), but its
  // entries not checked are in anSkips.
  SLiveProgress live;
};

// What StartScan did.
enum EScanStart {
  SCAN_START_STARTED,        // the workers run
  SCAN_START_BUSY,           // a sweep still runs: nothing changed
  SCAN_START_ENGINE_FAILED,  // the engine could not be initialised (OnSweepFailed said its code)
};

// The number of checking workers for a setting (0: chosen from nProcessors) and the processors the
// process may run on. 1 means none: the sweeping thread checks each file itself.
int ChooseWorkerCount(int nSetting, int nProcessors);
// Processors in the process's affinity mask (at least 1).
int AvailableProcessorCount();
// The percentage posted with the file in hand: 0 until counting is done, then the share of the
// files counted that were taken (100 for a count of 0: files made after counting passed them).
ULONG SweepPercentage(bool bCountDone, ULONG nTotalFiles, ULONG nScannedFiles);

class CScanController : private ISweepStage, private ILiveStepHost {
 public:
  CScanController(IScanHost* pHost, CNotifyQueue* pQueue);
  // Stops a running sweep and waits for its workers.
  ~CScanController();
  CScanController(const CScanController&) = delete;
  CScanController& operator=(const CScanController&) = delete;

  // Owner's thread, before the first start.
  void SetSettings(const SScanSettings& settings) { m_settings = settings; }
  const SScanSettings& GetSettings() const { return m_settings; }
  // Leaves a file out of every sweep from now on (the console's own output file, were it inside a
  // swept folder): the walks neither count it nor read nor report it, whatever path leads to it.
  // False when the file cannot be identified.
  bool ExcludeFile(const std::wstring& strFullPath);

  // Owner's thread.
  EScanStart StartScan();
  void TogglePause();
  // Stops the sweep and waits for its workers (the owner's thread handles nothing meanwhile).
  void StopScan();
  // Stops the sweep and waits for its workers, telling the owner nothing (closing).
  void StopAndWait();

  // Any thread (the console's Ctrl+C handler): ask the workers to give up, without waiting.
  void RequestStop() { m_bStop.store(1); }
  // True while a worker of the latest sweep still runs.
  bool IsSweepRunning() const;
  bool IsCountRunning() const;
  // Waits at most nMilliseconds for both workers; true when both have ended.
  bool WaitForWorkers(DWORD nMilliseconds) const;
  // Any thread.
  SScanProgress GetProgress() const;

 private:
  struct SExcludedFile {
    SFileId idFile;
    std::wstring strName;  // its name as given (long or short form)
  };

  static DWORD WINAPI CountThreadProc(LPVOID pParam);
  static DWORD WINAPI ScanThreadProc(LPVOID pParam);
  void ResetScanState();
  void CollectFixedDrives();
  void CountAllRoots();
  void ScanAllRoots();
  // The walks of one target folder.
  void CountFolder(const std::wstring& strTarget);
  void SweepFolder(const std::wstring& strTarget);
  // bLink: the listing showed the folder as a link (a reparse point), which may lead back.
  void CountFolderImpl(const std::wstring& strPath, bool bTarget, bool bLink, CFolderChain* pChain);
  void SweepFolderImpl(const std::wstring& strPath, const std::wstring& strShortPath, bool bTarget,
                       bool bLink, CFolderChain* pChain);
  bool WaitWhilePaused();  // false: give up (stop requested)
  bool HasExclusions() const { return !m_vecExcluded.empty() || !m_live.Files().Empty(); }
  bool IsExcluded(const std::wstring& strSystemBase, const WIN32_FIND_DATAW& data) const;
  bool LiveForThisSweep(const std::wstring& strConfig) const;
  // Counting thread: waits until the live step's files are known (they are not counted).
  void WaitForLiveFiles();
  int WorkersForThisSweep(const std::wstring& strConfig) const;
  // The percentage posted with the file in hand.
  ULONG ComputeProgress() const;

  // ISweepStage: one file on a worker; its results and the file in hand on the sweeping thread.
  ECheck CheckItem(SSweepItem* pItem, SSweepWorker* pWorker) override;
  void ReleaseItem(SSweepItem* pItem) override;
  void OnIdle() override;
  // Reads one file and hands it to the engine: SCAN_FILE_CHECKED or the reason it was not (or that
  // a pause put it back).
  LONG ScanFile(SSweepItem* pItem, SSweepWorker* pWorker);
  // An entry the walk passes over: it leaves in walk order with the files around it.
  void SubmitSkip(const std::wstring& strPath, LONG nReason);
  // An entry's detections into the queue, each after its process's notice when pOwner is given.
  void PushDetections(const SSweepItem& item, const SLiveOwner* pOwner);
  void ReleaseLiveFile(SSweepItem* pItem);
  // ILiveStepHost: the live step on the sweeping thread.
  bool LiveGoOn() override { return WaitWhilePaused(); }
  void LiveSubmit(SSweepItem&& item) override;
  void LiveFlush() override;
  void LiveFilesKnown() override { ::SetEvent(m_hLiveKnown.Get()); }
  void LiveFinding(const SLiveFinding& finding) override;
  void ReportSkip(const std::wstring& strPath, LONG nReason);
  // The file in hand (the file taken last) when it is due (its interval over, or paused), each with
  // one percentage; bFinal: the end of the walk, when the last file and percentage always go.
  bool FileInHandDue() const;
  void PublishFileInHand(bool bFinal);
  void PushProgress();

  IScanHost* m_pHost;
  CNotifyQueue* m_pQueue;
  SScanSettings m_settings;
  std::vector<SExcludedFile> m_vecExcluded;
  // The folders of the sweep being started: the targets, or the fixed drives (window thread, before
  // the workers start; only read by them).
  std::vector<std::wstring> m_vecRoots;

  // The five shared words.
  std::atomic<LONG> m_bStop{0};
  std::atomic<LONG> m_bPause{0};
  std::atomic<LONG> m_bCountDone{0};
  std::atomic<ULONG> m_nTotalFiles{0};
  std::atomic<ULONG> m_nScannedFiles{0};

  CScopedHandle m_hCountThread;
  CScopedHandle m_hScanThread;
  std::atomic<ULONG> m_anSkips[SCAN_SKIP_REASON_COUNT] = {};
  std::atomic<ULONG> m_nCheckedFiles{0};
  std::atomic<ULONG> m_nTargetsSwept{0};
  // Set by the sweeping worker when its walk is over: all it does after that is queue its end.
  std::atomic<LONG> m_bSweepEnding{0};
  int m_nSweepWorkers = 1;  // for the sweep being started
  bool m_bLiveThisSweep = false;
  // The live step's files, owners and counts (written by the sweeping worker; see CLiveStep).
  CLiveStep m_live;
  // Set once the live step's files are known (at once without the step), for the counting worker.
  CScopedHandle m_hLiveKnown{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // Written by the sweeping worker for the sweep it runs.
  std::atomic<int> m_nWorkersUsed{0};
  std::atomic<size_t> m_cbBufferPeak{0};
  // Sweeping thread only, while its walk runs.
  CSweepPipeline* m_pPipeline = nullptr;
  size_t m_nTakesShown = 0;         // the pipeline's take count when the file in hand was last shown
  bool m_bProgressPending = false;  // a file in hand was shown without its percentage yet
  ULONG m_nPercentSent = 0;
  DWORD m_dwLastPublish = 0;
};
