#include "scan/sweep_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "scan/crash_guard.h"
#include "win32/wow64.h"

namespace {

// Buffers grow in steps of this size, so that files of nearby sizes reuse one allocation.
constexpr size_t kGrowStep = 64u << 10;

size_t RoundUpToStep(size_t cb) {
  if (cb == 0) cb = 1;
  return (cb + kGrowStep - 1) / kGrowStep * kGrowStep;
}

}  // namespace

CReadBuffer::~CReadBuffer() { std::free(m_p); }

BYTE* CReadBuffer::Reserve(size_t cb) {
  if (cb == 0) cb = 1;
  if (cb <= m_cb) return m_p;
  // The old contents are not needed: free first, so that both never exist at once.
  std::free(m_p);
  m_p = static_cast<BYTE*>(std::malloc(cb));
  m_cb = m_p ? cb : 0;
  return m_p;
}

void CReadBuffer::Trim(size_t cbKeep) {
  if (m_cb <= cbKeep) return;
  std::free(m_p);
  m_p = nullptr;
  m_cb = 0;
  if (cbKeep == 0) return;
  m_p = static_cast<BYTE*>(std::malloc(cbKeep));
  m_cb = m_p ? cbKeep : 0;
}

CSweepPipeline::CSweepPipeline(ISweepStage* pStage, const std::atomic<LONG>* pStop,
                               const std::atomic<LONG>* pPause)
    : m_pStage(pStage), m_pStop(pStop), m_pPause(pPause) {
  m_inline.pPipeline = this;
}

CSweepPipeline::~CSweepPipeline() {
  EndWorkers();
  for (SSweepWorker* pWorker : m_vecWorkers) delete pWorker;
}

void CSweepPipeline::Start(int nWorkers) {
  nWorkers = std::min(nWorkers, SWEEP_MAX_WORKERS);
  for (int i = 0; i < nWorkers; ++i) {
    auto* pWorker = new SSweepWorker;
    pWorker->pPipeline = this;
    pWorker->hThread = ::CreateThread(nullptr, 0, WorkerProc, pWorker, 0, nullptr);
    if (!pWorker->hThread) {
      delete pWorker;
      break;
    }
    m_vecWorkers.push_back(pWorker);
  }
}

DWORD WINAPI CSweepPipeline::WorkerProc(LPVOID pParam) {
  GuardThreadStack();
  auto* pWorker = static_cast<SSweepWorker*>(pParam);
  // Redirection of the system folder is a per-thread state: each worker turns it off for itself.
  CWow64RedirectionOff redirectionOff;
  pWorker->pPipeline->RunWorker(pWorker);
  return 0;
}

void CSweepPipeline::RunWorker(SSweepWorker* pWorker) {
  m_lock.Lock();
  for (;;) {
    while (m_nNextTake < m_deqSlots.size() && m_deqSlots[m_nNextTake].eState != ITEM_WAITING) ++m_nNextTake;
    // Paused, nothing new is opened; stopped, nothing new is taken.
    if (m_nNextTake < m_deqSlots.size() && !Stopped() && !Paused()) {
      SSlot& slot = m_deqSlots[m_nNextTake++];
      slot.eState = ITEM_TAKEN;
      NoteTakeLocked(slot.item);
      m_lock.Unlock();
      const ECheck eCheck = CheckOn(pWorker, &slot.item);
      m_lock.Lock();
      if (eCheck == CHECK_PUT_BACK) {
        // Taken again once the sweep goes on, before any entry after it.
        slot.eState = ITEM_WAITING;
        m_nNextTake = std::min(m_nNextTake, slot.item.nSeq - m_nFrontSeq);
      } else {
        slot.eState = ITEM_DONE;
        m_cvDone.WakeOne();
      }
      continue;
    }
    if (m_bEnd) break;
    m_cvWork.Wait(m_lock, SWEEP_POLL_MS);
  }
  m_lock.Unlock();
}

void CSweepPipeline::NoteTakeLocked(const SSweepItem& item) {
  m_strLatestTake = item.strShown.empty() ? item.strPath : item.strShown;
  ++m_nTakes;
}

size_t CSweepPipeline::LatestTake(std::wstring* pstrShown) const {
  CSlimGuard guard(m_lock);
  if (pstrShown) *pstrShown = m_strLatestTake;
  return m_nTakes;
}

ECheck CSweepPipeline::CheckOn(SSweepWorker* pWorker, SSweepItem* pItem) {
  const ECheck eCheck = m_pStage->CheckItem(pItem, pWorker);
  // What an idle buffer keeps: all of them together and one file of the largest size read still
  // fit the budget.
  size_t cbKeep = std::min(SWEEP_KEPT_MAX, SWEEP_KEPT_BUDGET / (m_vecWorkers.size() + 1));
  size_t cbBefore = pWorker->buffer.Capacity();
  if (cbBefore <= cbKeep) return eCheck;
  pWorker->buffer.Trim(cbKeep);
  CSlimGuard guard(m_lock);
  m_cbHeld -= cbBefore - pWorker->buffer.Capacity();
  m_cvBytes.WakeAll();
  return eCheck;
}

DWORD CSweepPipeline::StopTickLocked() {
  if (!m_bStopSeen) {
    m_bStopSeen = true;
    m_dwStopTick = ::GetTickCount();
  }
  return m_dwStopTick;
}

bool CSweepPipeline::IsFrontLocked(const SSweepItem* pItem) const {
  if (m_vecWorkers.empty()) return true;
  return !m_deqSlots.empty() && &m_deqSlots.front().item == pItem;
}

CSweepPipeline::EGate CSweepPipeline::Gate(const SSweepItem* pItem) {
  if (!Stopped() && !Paused()) return GATE_GO;
  CSlimGuard guard(m_lock);
  return GateLocked(pItem);
}

CSweepPipeline::EGate CSweepPipeline::GateLocked(const SSweepItem* pItem) {
  if (!Stopped() && !Paused()) return GATE_GO;
  if (Stopped()) {
    // The front is finished, within its time: the entries before it came out, and it is the
    // one the prefix ends with.
    if (!IsFrontLocked(pItem)) return GATE_ABANDON;
    return ::GetTickCount() - StopTickLocked() < SWEEP_STOP_FINISH_MS ? GATE_GO : GATE_STOPPED;
  }
  return GATE_PUT_BACK;
}

void CSweepPipeline::SettleTurnLocked(size_t nSeq) {
  if (nSeq < m_nNextTurn) return;  // taken again after a pause: its turn was had
  if (nSeq > m_nNextTurn) {
    m_setSettledAhead.insert(nSeq);
    return;
  }
  ++m_nNextTurn;
  for (auto it = m_setSettledAhead.begin(); it != m_setSettledAhead.end() && *it == m_nNextTurn;
       it = m_setSettledAhead.erase(it))
    ++m_nNextTurn;
  m_cvBytes.WakeAll();
}

CSweepPipeline::ETake CSweepPipeline::TakeBytes(SSweepWorker* pWorker, const SSweepItem* pItem, size_t cb,
                                                EGate* peGate) {
  const size_t nSeq = pItem->nSeq;
  *peGate = Gate(pItem);
  size_t cbHave = pWorker->buffer.Capacity();
  if (*peGate != GATE_GO || (cb <= cbHave && cbHave)) {
    // Given up, or no bytes needed: the next file's turn.
    CSlimGuard guard(m_lock);
    SettleTurnLocked(nSeq);
    return *peGate != GATE_GO ? TAKE_GATE : TAKE_OK;
  }
  size_t cbWant = RoundUpToStep(cb);
  {
    CSlimGuard guard(m_lock);
    // Bytes go in walk order: a file waits while an earlier one has not had its turn, and then
    // while another worker's file must leave first (a buffer alone always gets its room). With no
    // workers the sweeping thread checks one file at a time: every file's turn is its own.
    auto Turn = [&] { return m_vecWorkers.empty() || nSeq <= m_nNextTurn; };
    while (!Turn() || (m_cbHeld - cbHave + cbWant > SWEEP_BUFFER_BUDGET && m_cbHeld != cbHave)) {
      *peGate = GateLocked(pItem);
      if (*peGate != GATE_GO) break;
      m_cvBytes.Wait(m_lock, SWEEP_POLL_MS);
    }
    SettleTurnLocked(nSeq);
    if (*peGate != GATE_GO) return TAKE_GATE;
    m_cbHeld += cbWant - cbHave;
    m_cbPeak = std::max(m_cbPeak, m_cbHeld);
  }
  if (pWorker->buffer.Reserve(cbWant)) return TAKE_OK;
  CSlimGuard guard(m_lock);
  m_cbHeld -= cbWant;  // the old buffer went too
  m_cvBytes.WakeAll();
  return TAKE_NO_MEMORY;
}

void CSweepPipeline::Submit(SSweepItem&& item) {
  const size_t nSeq = m_nNextSeq++;
  item.nSeq = nSeq;
  if (m_vecWorkers.empty()) {
    // The sweeping thread checks it itself; paused, it waits here with nothing open.
    if (item.bFile && !Stopped()) {
      {
        CSlimGuard guard(m_lock);
        m_nFrontSeq = nSeq;
        m_pInlineItem = &item;
        NoteTakeLocked(item);
      }
      m_pStage->OnIdle();
      while (CheckOn(&m_inline, &item) == CHECK_PUT_BACK) {
        while (Paused() && !Stopped()) {
          ::Sleep(SWEEP_POLL_MS);
          m_pStage->OnIdle();
        }
        if (Stopped()) {
          item.bDropped = true;
          break;
        }
      }
      CSlimGuard guard(m_lock);
      m_pInlineItem = nullptr;
    } else if (Stopped()) {
      item.bDropped = true;
    }
    // After the first entry given up on a stop, nothing more comes out.
    if (m_bInlineEnded || item.bDropped) {
      m_bInlineEnded = true;
      return;
    }
    m_pStage->ReleaseItem(&item);
    return;
  }
  std::vector<SSweepItem> vecReady;
  m_lock.Lock();
  for (;;) {
    PopReady(&vecReady);
    if (m_deqSlots.size() < SWEEP_MAX_ITEMS || Stopped()) break;
    if (!vecReady.empty()) {
      m_lock.Unlock();
      ReleaseAll(&vecReady);
      m_lock.Lock();
      continue;
    }
    m_cvDone.Wait(m_lock, SWEEP_POLL_MS);
    m_lock.Unlock();
    m_pStage->OnIdle();
    m_lock.Lock();
  }
  if (!Stopped()) {
    bool bFile = item.bFile;
    if (!bFile) SettleTurnLocked(nSeq);  // an entry only reported needs no bytes
    if (m_deqSlots.empty()) m_nFrontSeq = nSeq;
    m_deqSlots.push_back(SSlot{std::move(item), bFile ? ITEM_WAITING : ITEM_DONE});
    if (bFile) m_cvWork.WakeOne();
  }
  m_lock.Unlock();
  ReleaseAll(&vecReady);
}

void CSweepPipeline::ReleaseReady() {
  if (m_vecWorkers.empty()) return;
  std::vector<SSweepItem> vecReady;
  {
    CSlimGuard guard(m_lock);
    PopReady(&vecReady);
  }
  ReleaseAll(&vecReady);
}

void CSweepPipeline::PopReady(std::vector<SSweepItem>* pvecOut) {
  while (!m_deqSlots.empty() && m_deqSlots.front().eState == ITEM_DONE && !m_deqSlots.front().item.bDropped) {
    pvecOut->push_back(std::move(m_deqSlots.front().item));
    m_deqSlots.pop_front();
    ++m_nFrontSeq;
    if (m_nNextTake > 0) --m_nNextTake;
  }
}

void CSweepPipeline::ReleaseAll(std::vector<SSweepItem>* pvecItems) {
  for (SSweepItem& item : *pvecItems) m_pStage->ReleaseItem(&item);
  pvecItems->clear();
}

void CSweepPipeline::ReleaseUntilEmpty() {
  if (m_vecWorkers.empty()) return;
  std::vector<SSweepItem> vecReady;
  for (;;) {
    m_lock.Lock();
    PopReady(&vecReady);
    bool bOver = m_deqSlots.empty() || Stopped();
    if (!bOver && vecReady.empty()) m_cvDone.Wait(m_lock, SWEEP_POLL_MS);
    m_lock.Unlock();
    if (vecReady.empty()) m_pStage->OnIdle();
    ReleaseAll(&vecReady);
    if (bOver) break;
  }
}

void CSweepPipeline::Flush() { ReleaseUntilEmpty(); }

void CSweepPipeline::Finish() {
  ReleaseUntilEmpty();
  EndWorkers();
  // After a stop: the done entries at the front come out, in order, up to the first that is not
  // done (not taken, given up, or put back by a pause); nothing after it does.
  std::vector<SSweepItem> vecPrefix;
  PopReady(&vecPrefix);
  m_deqSlots.clear();
  m_nNextTake = 0;
  ReleaseAll(&vecPrefix);
}

void CSweepPipeline::EndWorkers() {
  {
    CSlimGuard guard(m_lock);
    if (m_bEnd) return;
    m_bEnd = true;
    m_cvWork.WakeAll();
  }
  // A worker ends once its entry is over: every read in it polls the stop word (the front's goes
  // on for at most SWEEP_STOP_FINISH_MS), and only the engine's check of a file already read runs
  // to its end.
  for (SSweepWorker* pWorker : m_vecWorkers) {
    ::WaitForSingleObject(pWorker->hThread, INFINITE);
    ::CloseHandle(pWorker->hThread);
    pWorker->hThread = nullptr;
  }
}
