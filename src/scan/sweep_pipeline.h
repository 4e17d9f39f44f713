// sweep_pipeline.h - where the sweep's files enter its checking workers, and where they leave them
// in walk order.
//
// The sweeping thread submits entries as its walk meets them. Each worker takes the next entry
// nobody has taken, checks it (open, read, engine) and marks it done. The sweeping thread releases
// the done entries from the front only, so whatever the sweep reports (detections, entries not
// checked, progress) comes out in walk order, whichever worker finished first. With no workers each
// entry is checked and released on the sweeping thread as it is submitted.
//
// A stop leaves an exact prefix of the walk: the entry at the front is finished (its read within
// SWEEP_STOP_FINISH_MS, else it is released as not checked, SCAN_SKIP_STOPPED), every entry after
// it that was not done is abandoned, and what was done after the first entry not done is dropped:
// what comes out is exactly the first K entries, each checked or with its reason.
//
// A pause holds nothing: no worker takes an entry while paused, and a read under way when the pause
// comes is closed within one piece and put back, to be taken again when the sweep goes on.
//
// Bounds: at most SWEEP_MAX_ITEMS entries in flight; the workers' read buffers together hold at
// most SWEEP_BUFFER_BUDGET bytes, given out in walk order (a later file never takes bytes that an
// earlier one waits for; one file always fits, as files over MAX_SCAN_FILE_SIZE are not read).
// Every wait polls the sweep's stop and pause words at least every SWEEP_POLL_MS.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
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
// After a stop, how long the read of the entry at the front may go on before it gives up.
constexpr DWORD SWEEP_STOP_FINISH_MS = 5000;

struct SSweepDetection {
  std::wstring strText;  // the detection text, with its facts after a NUL when there are any
  int32_t nSid;
};

// One entry of the walk.
struct SSweepItem {
  std::wstring strPath;        // plain full path: what every text names
  std::wstring strSystemPath;  // the "\\?\" form that is opened; empty for an entry only reported
  std::wstring strShown;       // the file in hand as the window shows it
  ULONGLONG cbListed = 0;      // its size as the listing gave it
  LONG nResult = 0;            // 0 (checked) or the reason it was not
  std::vector<SSweepDetection> vecDetections;  // kept until the entry is released
  bool bFile = true;      // false: a walk skip (a folder, a path too long), released as it is
  bool bDropped = false;  // the check gave up on a stop: never released, and no entry after it
  int nLiveFile = -1;     // a file of the live step (its index there); -1: a file of the walk
  size_t nSeq = 0;        // its place in the walk, from 0 (set by the pipeline)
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

// What became of a check.
enum ECheck {
  CHECK_DONE,      // the entry has its result (or was dropped on a stop)
  CHECK_PUT_BACK,  // paused before it was done: nothing is held, the entry is to be taken again
};

class ISweepStage {
 public:
  // On a worker (on the sweeping thread when there are none): checks one file, setting the entry's
  // result and keeping its detections. Room in the worker's buffer is asked for with
  // CSweepPipeline::TakeBytes first, and Gate is asked before each piece of a read.
  virtual ECheck CheckItem(SSweepItem* pItem, SSweepWorker* pWorker) = 0;
  // On the sweeping thread, in walk order, once for every entry of the prefix that comes out.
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
  // releasing what is done meanwhile. Nothing is taken in after a stop.
  void Submit(SSweepItem&& item);
  // Sweeping thread: releases the done entries at the front.
  void ReleaseReady();
  // Sweeping thread: waits until every entry submitted so far has been checked and released (after
  // a stop it returns at once; Finish then releases the prefix). The workers go on.
  void Flush();
  // Sweeping thread: waits until every entry has been checked and released, then ends the workers.
  // After a stop the workers end first (the front's read finishing within SWEEP_STOP_FINISH_MS);
  // then the done entries at the front come out, up to the first one that is not done. No worker
  // runs once it returns.
  void Finish();

  // What the stage does next, asked before it waits for room in its buffer and before each piece of
  // a read.
  enum EGate {
    GATE_GO,        // go on
    GATE_PUT_BACK,  // paused: close what is open and return CHECK_PUT_BACK
    GATE_ABANDON,   // stopped, and the entry is not at the front: give up (bDropped)
    GATE_STOPPED,   // stopped, the entry is at the front and its time is up: SCAN_SKIP_STOPPED
  };
  EGate Gate(const SSweepItem* pItem);
  enum ETake { TAKE_OK, TAKE_NO_MEMORY, TAKE_GATE };
  // Waits, in walk order, until this worker's buffer may hold cb bytes within the budget, then makes
  // it that large. TAKE_GATE: the gate said other than GATE_GO meanwhile (in *peGate).
  ETake TakeBytes(SSweepWorker* pWorker, const SSweepItem* pItem, size_t cb, EGate* peGate);

  // The file the workers took last (its shown form), and a count of takes that changes with every
  // one (0: none yet). Any thread.
  size_t LatestTake(std::wstring* pstrShown) const;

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
  ECheck CheckOn(SSweepWorker* pWorker, SSweepItem* pItem);
  // With the lock held: the entry is taken, and is the latest take.
  void NoteTakeLocked(const SSweepItem& item);
  bool Stopped() const { return m_pStop->load() == 1; }
  bool Paused() const { return m_pPause->load() == 1; }
  // With the lock held: Gate; the time of the first look at a stop; true when the entry is the
  // first one not yet released.
  EGate GateLocked(const SSweepItem* pItem);
  DWORD StopTickLocked();
  bool IsFrontLocked(const SSweepItem* pItem) const;
  // With the lock held: the entry has had its turn at the buffer bytes.
  void SettleTurnLocked(size_t nSeq);
  // With the lock held: pops the done entries at the front into vecOut (never one dropped).
  void PopReady(std::vector<SSweepItem>* pvecOut);
  void ReleaseAll(std::vector<SSweepItem>* pvecItems);
  // Releases the done entries at the front as they come, until none is left or a stop is seen.
  void ReleaseUntilEmpty();
  void EndWorkers();

  ISweepStage* m_pStage;
  const std::atomic<LONG>* m_pStop;
  const std::atomic<LONG>* m_pPause;
  SSweepWorker m_inline;  // the sweeping thread's own, when there are no workers
  const SSweepItem* m_pInlineItem = nullptr;
  bool m_bInlineEnded = false;  // an entry was given up on a stop: nothing more comes out

  mutable CSlimLock m_lock;
  CSlimCondition m_cvWork;   // an entry to take, or the end
  CSlimCondition m_cvDone;   // an entry done (for the sweeping thread)
  CSlimCondition m_cvBytes;  // buffer bytes given back, or a waiter gone
  std::deque<SSlot> m_deqSlots;
  size_t m_nFrontSeq = 0;  // the sequence number of m_deqSlots.front()
  size_t m_nNextSeq = 0;   // of the next entry submitted
  size_t m_nNextTake = 0;  // index in m_deqSlots of the first entry that may be waiting
  bool m_bEnd = false;
  size_t m_cbHeld = 0;  // sum of the workers' buffer capacities
  size_t m_cbPeak = 0;
  // Buffer bytes are given in walk order: the entry whose turn it is, and those after it that had
  // theirs already (no bytes needed, or given up).
  size_t m_nNextTurn = 0;
  std::set<size_t> m_setSettledAhead;
  DWORD m_dwStopTick = 0;
  bool m_bStopSeen = false;
  std::wstring m_strLatestTake;
  size_t m_nTakes = 0;
  std::vector<SSweepWorker*> m_vecWorkers;
};
