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
    while (m_nNextTake < m_deqSlots.size() && m_deqSlots[m_nNextTake].eState != ITEM_WAITING)
      ++m_nNextTake;
    if (m_nNextTake < m_deqSlots.size() && !Stopped()) {
      SSlot& slot = m_deqSlots[m_nNextTake++];
      slot.eState = ITEM_TAKEN;
      m_lock.Unlock();
      CheckOn(pWorker, &slot.item);
      m_lock.Lock();
      slot.eState = ITEM_DONE;
      m_cvDone.WakeOne();
      continue;
    }
    if (m_bEnd) break;
    m_cvWork.Wait(m_lock, SWEEP_POLL_MS);
  }
  m_lock.Unlock();
}

void CSweepPipeline::CheckOn(SSweepWorker* pWorker, SSweepItem* pItem) {
  m_pStage->CheckItem(pItem, pWorker);
  // What an idle buffer keeps: all of them together and one file of the largest size read still
  // fit the budget.
  size_t cbKeep = std::min(SWEEP_KEPT_MAX, SWEEP_KEPT_BUDGET / (m_vecWorkers.size() + 1));
  size_t cbBefore = pWorker->buffer.Capacity();
  if (cbBefore <= cbKeep) return;
  pWorker->buffer.Trim(cbKeep);
  CSlimGuard guard(m_lock);
  m_cbHeld -= cbBefore - pWorker->buffer.Capacity();
  m_cvBytes.WakeAll();
}

CSweepPipeline::ETake CSweepPipeline::TakeBytes(SSweepWorker* pWorker, size_t cb) {
  if (!KeepGoing()) return TAKE_STOPPED;
  size_t cbHave = pWorker->buffer.Capacity();
  if (cb <= cbHave && cbHave) return TAKE_OK;
  size_t cbWant = RoundUpToStep(cb);
  {
    CSlimGuard guard(m_lock);
    // Another worker's file may have to leave first; a buffer alone always gets its room.
    while (m_cbHeld - cbHave + cbWant > SWEEP_BUFFER_BUDGET && m_cbHeld != cbHave) {
      if (Stopped()) return TAKE_STOPPED;
      m_cvBytes.Wait(m_lock, SWEEP_POLL_MS);
    }
    m_cbHeld += cbWant - cbHave;
    m_cbPeak = std::max(m_cbPeak, m_cbHeld);
  }
  if (pWorker->buffer.Reserve(cbWant)) return TAKE_OK;
  CSlimGuard guard(m_lock);
  m_cbHeld -= cbWant;  // the old buffer went too
  m_cvBytes.WakeAll();
  return TAKE_NO_MEMORY;
}

bool CSweepPipeline::KeepGoing() {
  while (m_pPause->load() == 1) {
    if (Stopped()) return false;
    ::Sleep(SWEEP_POLL_MS);
  }
  return !Stopped();
}

void CSweepPipeline::Submit(SSweepItem&& item) {
  if (m_vecWorkers.empty()) {
    if (item.bFile) CheckOn(&m_inline, &item);
    if (!item.bDropped) m_pStage->ReleaseItem(&item);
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
  while (!m_deqSlots.empty() && m_deqSlots.front().eState == ITEM_DONE) {
    pvecOut->push_back(std::move(m_deqSlots.front().item));
    m_deqSlots.pop_front();
    if (m_nNextTake > 0) --m_nNextTake;
  }
}

void CSweepPipeline::ReleaseAll(std::vector<SSweepItem>* pvecItems) {
  for (SSweepItem& item : *pvecItems)
    if (!item.bDropped) m_pStage->ReleaseItem(&item);
  pvecItems->clear();
}

void CSweepPipeline::Finish() {
  if (!m_vecWorkers.empty()) {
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
  EndWorkers();
  // After a stop: what was checked still comes out, in order; what was not is dropped.
  std::vector<SSweepItem> vecChecked;
  for (SSlot& slot : m_deqSlots)
    if (slot.eState == ITEM_DONE) vecChecked.push_back(std::move(slot.item));
  m_deqSlots.clear();
  m_nNextTake = 0;
  ReleaseAll(&vecChecked);
}

void CSweepPipeline::EndWorkers() {
  {
    CSlimGuard guard(m_lock);
    if (m_bEnd) return;
    m_bEnd = true;
    m_cvWork.WakeAll();
  }
  // A worker ends once its entry is over: every read in it polls the stop word, and only the
  // engine's check of a file already read runs to its end.
  for (SSweepWorker* pWorker : m_vecWorkers) {
    ::WaitForSingleObject(pWorker->hThread, INFINITE);
    ::CloseHandle(pWorker->hThread);
    pWorker->hThread = nullptr;
  }
}
