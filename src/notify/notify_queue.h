// notify_queue.h - delivery of the sweep's notifications from worker threads to the window thread.
//
// Workers never post WM_SCAN_NOTIFY themselves: a posted-message queue holds at most 10,000
// messages and PostMessageW fails when it is full, while the window thread handles nothing as long
// as it waits for the workers in StopScan. Notices go into an unbounded queue instead; the window
// thread is woken by one posted message when the queue turns non-empty and handles the notices in
// the order they were pushed. A wake-up that cannot be posted is retried by the next push, and the
// window drains the queue on a timer and after its waits, so no notice is ever lost.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

#include "notify/notices.h"

// Backlog that wakes a lazy consumer.
constexpr size_t QUEUE_LAZY_BACKLOG = 256;

struct SScanNotice {
  UINT nCode;    // SN_* (lParam of WM_SCAN_NOTIFY)
  WPARAM wArg;   // the argument (wParam); a BSTR for the string codes
  LONG nDetail;  // extra value: the sid of a detection, the reason of a skip
};

class CNotifyQueue {
 public:
  using PostFn = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  using Handler = std::function<void(const SScanNotice&)>;

  CNotifyQueue();
  ~CNotifyQueue();  // frees the strings of notices nobody took
  CNotifyQueue(const CNotifyQueue&) = delete;
  CNotifyQueue& operator=(const CNotifyQueue&) = delete;

  // The window to wake (null: none; a consumer then waits on GetEvent).
  void SetWindow(HWND hWnd);
  // Replaces PostMessageW for the wake-up (tests make it fail).
  void SetPostFunction(PostFn pfn);
  // An auto-reset event set whenever the queue turns non-empty, for consumers without a window.
  HANDLE GetEvent() const { return m_hEvent; }
  // Lazy wake-ups: only a detection, the end of a sweep or a backlog of QUEUE_LAZY_BACKLOG notices
  // wakes the consumer; everything else waits for the consumer's own timer. Each wake-up is a
  // round trip through the system (tens of microseconds under Wine), which a sweep would otherwise
  // pay for nearly every file.
  void SetLazyWake(bool bLazy) { m_bLazyWake = bLazy; }

  // Any thread. Takes ownership of a string argument at once: if the notice cannot be stored the
  // string is freed here and false is returned.
  bool Push(UINT nCode, WPARAM wArg, LONG nDetail = 0);
  // Any thread: copies the text into a new system string of exactly its length and pushes it.
  bool PushString(UINT nCode, const wchar_t* pszText, size_t cchText, LONG nDetail = 0);

  // Consumer thread only. Hands queued notices to the handler in order, at most nMax of them;
  // the handler owns the strings it is given. Notices pushed meanwhile are handled in the same
  // call. When nMax stops it early the window is woken again, so that it handles its input and
  // paints between batches. Returns the count handled.
  size_t Drain(const Handler& handler, size_t nMax = static_cast<size_t>(-1));
  // Frees every queued notice without handling it.
  void Discard();

  bool HasPending(UINT nCode) const;
  size_t GetCount() const;
  // Wake-ups that could not be posted (for tests and diagnostics).
  LONG GetFailedWakeCount() const;

  static bool IsStringCode(UINT nCode);
  static void FreeNotice(const SScanNotice& notice);

 private:
  void Wake();

  mutable std::mutex m_lock;
  std::deque<SScanNotice> m_dqItems;
  bool m_bWakePending = false;
  bool m_bLazyWake = false;
  LONG m_nFailedWakes = 0;
  HWND m_hWnd = nullptr;
  PostFn m_pfnPost = ::PostMessageW;
  HANDLE m_hEvent = nullptr;
};
