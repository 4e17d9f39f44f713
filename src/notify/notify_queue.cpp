#include "notify/notify_queue.h"

#include <oleauto.h>

#include <new>

CNotifyQueue::CNotifyQueue() { m_hEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr); }

CNotifyQueue::~CNotifyQueue() {
  Discard();
  if (m_hEvent) ::CloseHandle(m_hEvent);
}

void CNotifyQueue::SetWindow(HWND hWnd) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_hWnd = hWnd;
  m_bWakePending = false;
}

void CNotifyQueue::SetPostFunction(PostFn pfn) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_pfnPost = pfn ? pfn : ::PostMessageW;
}

bool CNotifyQueue::IsStringCode(UINT nCode) {
  return nCode == SN_DETECTION || nCode == SN_CURRENT_FILE || nCode == SN_FILE_SKIPPED ||
         nCode == SN_LIVE_PROCESS || nCode == SN_LIVE_FINDING;
}

void CNotifyQueue::FreeNotice(const SScanNotice& notice) {
  if (IsStringCode(notice.nCode) && notice.wArg) ::SysFreeString(reinterpret_cast<BSTR>(notice.wArg));
}

bool CNotifyQueue::Push(UINT nCode, WPARAM wArg, LONG nDetail) {
  bool bWakeNow = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bLazyWake)
      bWakeNow = nCode == SN_DETECTION || nCode == SN_LIVE_FINDING || nCode == SN_FINISHED ||
                 m_dqItems.size() + 1 == QUEUE_LAZY_BACKLOG;
    else
      bWakeNow = m_dqItems.empty();
    try {
      m_dqItems.push_back(SScanNotice{nCode, wArg, nDetail});
    } catch (const std::bad_alloc&) {
      FreeNotice(SScanNotice{nCode, wArg, nDetail});
      return false;
    }
  }
  if (bWakeNow && m_hEvent) ::SetEvent(m_hEvent);
  if (!m_bLazyWake || bWakeNow) Wake();
  return true;
}

void CNotifyQueue::Wake() {
  HWND hWnd = nullptr;
  PostFn pfnPost = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // One wake-up in flight is enough: the window takes everything queued when it drains.
    if (!m_hWnd || m_bWakePending) return;
    m_bWakePending = true;
    hWnd = m_hWnd;
    pfnPost = m_pfnPost;
  }
  if (!pfnPost(hWnd, WM_SCAN_QUEUE_WAKE, 0, 0)) {
    // The window's message queue is full (or the window is gone): the next push tries again, and
    // the window's timer and its waits drain the queue anyway.
    std::lock_guard<std::mutex> guard(m_lock);
    m_bWakePending = false;
    ++m_nFailedWakes;
  }
}

bool CNotifyQueue::PushString(UINT nCode, const wchar_t* pszText, size_t cchText, LONG nDetail) {
  BSTR bstr = ::SysAllocStringLen(pszText, static_cast<UINT>(cchText));
  if (!bstr) return false;
  return Push(nCode, reinterpret_cast<WPARAM>(bstr), nDetail);
}

size_t CNotifyQueue::Drain(const Handler& handler, size_t nMax) {
  size_t nHandled = 0;
  bool bMoreLeft = false;
  while (nHandled < nMax) {
    std::deque<SScanNotice> dqBatch;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // A push from now on must wake the window again: this batch may be the last it sees.
      m_bWakePending = false;
      if (m_dqItems.empty()) break;
      size_t nTake = nMax - nHandled;
      if (nTake >= m_dqItems.size()) {
        dqBatch.swap(m_dqItems);
      } else {
        dqBatch.assign(m_dqItems.begin(), m_dqItems.begin() + static_cast<ptrdiff_t>(nTake));
        m_dqItems.erase(m_dqItems.begin(), m_dqItems.begin() + static_cast<ptrdiff_t>(nTake));
        bMoreLeft = true;
      }
    }
    for (const SScanNotice& notice : dqBatch) {
      handler(notice);
      ++nHandled;
    }
  }
  if (bMoreLeft || (nHandled >= nMax && GetCount() > 0)) Wake();
  return nHandled;
}

void CNotifyQueue::Discard() {
  std::deque<SScanNotice> dqBatch;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    dqBatch.swap(m_dqItems);
    m_bWakePending = false;
  }
  for (const SScanNotice& notice : dqBatch) FreeNotice(notice);
}

bool CNotifyQueue::HasPending(UINT nCode) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const SScanNotice& notice : m_dqItems)
    if (notice.nCode == nCode) return true;
  return false;
}

size_t CNotifyQueue::GetCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_dqItems.size();
}

LONG CNotifyQueue::GetFailedWakeCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_nFailedWakes;
}
