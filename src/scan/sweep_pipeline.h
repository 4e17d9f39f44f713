// sweep_pipeline.h - where the sweep's files enter its checking workers, and where they leave them
// in walk order.
//
// The sweeping thread submits entries as its walk meets them. Each worker takes the next entry
// nobody has taken, checks it (open, read, engine) and marks it done. The sweeping thread releases
// the done entries from the front only, so whatever the sweep reports (detections, entries not
// checked, the file in hand, progress) comes out in walk order, whichever worker finished first.
// With no workers each entry is checked and released on the sweeping thread as it is submitted.
//
// Bounds: at most SWEEP_MAX_ITEMS entries in flight; the workers' read buffers together hold at
// most SWEEP_BUFFER_BUDGET bytes (a file larger than what is left waits until it fits; one file
// always fits, as files over MAX_SCAN_FILE_SIZE are not read). Every wait polls the sweep's stop
// and pause words at least every SWEEP_POLL_MS.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "scan/slim_sync.h"

constexpr size_t SWEEP_MAX_ITEMS = 256;
constexpr size_t SWEEP_BUFFER_BUDGET = 128u << 20;
// What the idle buffers may keep together, so that they and one file of the largest size read
// still fit the budget.
constexpr size_t SWEEP_KEPT_BUDGET = 28u << 20;
constexpr size_t SWEEP_KEPT_MAX = 8u << 20;
constexpr DWORD SWEEP_POLL_MS = 20;
constexpr int SWEEP_MAX_WORKERS = 16;

struct SSweepDetection {
  std::wstring strText;  // the detection text, with its facts after a NUL when there are any
  int32_t nSid;
};

// One entry of the walk.
struct SSweepItem {
  std::wstring strPath;        // plain full path: what every text names
  std::wstring strSystemPath;  // the "\\?\" form that is opened; empty for an entry only reported
  std::wstring strShown;       // the file in hand as the window shows it
  LONG nResult = 0;            // 0 (checked) or the reason it was not
  std::vector<SSweepDetection> vecDetections;  // kept until the entry is released
  bool bFile = true;           // false: a walk skip (a folder, a path too long), released as it is
  bool bDropped = false;       // the check gave up on a stop: never released
};

// A worker's read buffer: reused from file to file, grown to fit, never zero-filled.
class CReadBuffer {
 public:
  CReadBuffer() = default;
  ~CReadBuffer();
  CReadBuffer(const CReadBuffer&) = delete;
  CReadBuffer& operator=(const CReadBuffer&) = delete;
  // Room for cb bytes (at least one); null when there is no memory for it.
  BYTE* Reserve(size_t cb);
  BYTE* Data() const { return m_p; }
  // Gives back the memory beyond cbKeep.
  void Trim(size_t cbKeep);
  size_t Capacity() const { return m_cb; }

 private:
  BYTE* m_p = nullptr;
  size_t m_cb = 0;
};

class CSweepPipeline;

// What one worker owns: its read buffer, reused from file to file.
struct SSweepWorker {
  CSweepPipeline* pPipeline = nullptr;
  CReadBuffer buffer;
  HANDLE hThread = nullptr;
};

class ISweepStage {
 public:
  // On a worker (on the sweeping thread when there are none): checks one file, setting the entry's
  // result and keeping its detections. Room in the worker's buffer is asked for with
  // CSweepPipeline::TakeBytes first.
  virtual void CheckItem(SSweepItem* pItem, SSweepWorker* pWorker) = 0;
  // On the sweeping thread, in walk order, once for every entry submitted that was not dropped.
  virtual void ReleaseItem(SSweepItem* pItem) = 0;
  // On the sweeping thread, at every poll while it waits for the workers.
  virtual void OnIdle() = 0;

 protected:
  ~ISweepStage() = default;
};

class CSweepPipeline {
 public:
  CSweepPipeline(ISweepStage* pStage, const std::atomic<LONG>* pStop, const std::atomic<LONG>* pPause);
  // Ends the workers (Finish).
  ~CSweepPipeline();
  CSweepPipeline(const CSweepPipeline&) = delete;
  CSweepPipeline& operator=(const CSweepPipeline&) = delete;

  // Starts nWorkers workers; 0, or none that could be started, checks on the sweeping thread.
  void Start(int nWorkers);
  int WorkerCount() const { return static_cast<int>(m_vecWorkers.size()); }

  // Sweeping thread: one entry, in walk order. Waits while SWEEP_MAX_ITEMS are in flight,
  // releasing what is done meanwhile.
  void Submit(SSweepItem&& item);
  // Sweeping thread: releases the done entries at the front.
  void ReleaseReady();
  // Sweeping thread: waits until every entry has been checked and released, then ends the workers.
  // After a stop the workers end first; then the entries that were checked are released, in walk
  // order, and those that were not are dropped (a finding made is never lost). No worker runs once
  // it returns.
  void Finish();

  enum ETake { TAKE_OK, TAKE_NO_MEMORY, TAKE_STOPPED };
  // Called by CheckItem on a worker before reading: waits while the sweep is paused and until this
  // worker's buffer may hold cb bytes within the budget, then makes it that large.
  ETake TakeBytes(SSweepWorker* pWorker, size_t cb);
  // Called between chunks of a long read: waits while the sweep is paused; false when stopped.
  bool KeepGoing();

  // The most bytes the workers' buffers held together during the sweep.
  size_t PeakBytes() const { return m_cbPeak; }

 private:
  enum EState { ITEM_WAITING, ITEM_TAKEN, ITEM_DONE };
  struct SSlot {
    SSweepItem item;
    EState eState;
  };

  static DWORD WINAPI WorkerProc(LPVOID pParam);
  void RunWorker(SSweepWorker* pWorker);
  void CheckOn(SSweepWorker* pWorker, SSweepItem* pItem);
  bool Stopped() const { return m_pStop->load() == 1; }
  // With the lock held: pops the done entries at the front into vecOut.
  void PopReady(std::vector<SSweepItem>* pvecOut);
  void ReleaseAll(std::vector<SSweepItem>* pvecItems);
  void EndWorkers();

  ISweepStage* m_pStage;
  const std::atomic<LONG>* m_pStop;
  const std::atomic<LONG>* m_pPause;
  SSweepWorker m_inline;  // the sweeping thread's own, when there are no workers

  CSlimLock m_lock;
  CSlimCondition m_cvWork;   // an entry to take, or the end
  CSlimCondition m_cvDone;   // an entry done (for the sweeping thread)
  CSlimCondition m_cvBytes;  // buffer bytes given back
  std::deque<SSlot> m_deqSlots;
  size_t m_nNextTake = 0;    // index in m_deqSlots of the first entry that may be waiting
  bool m_bEnd = false;
  size_t m_cbHeld = 0;       // sum of the workers' buffer capacities
  size_t m_cbPeak = 0;
  std::vector<SSweepWorker*> m_vecWorkers;
};
