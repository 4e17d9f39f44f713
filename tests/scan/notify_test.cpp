// Delivery to a real window while its wake-up posts fail: nothing lost, nothing out of order.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/detection.h"
#include "sweep_fixture.h"

using namespace sweeptest;

namespace {

const auto* g_pEnvironment = ::testing::AddGlobalTestEnvironment(new CFakeEngineEnvironment);

// Posting fails for a stretch of calls in the middle, and for every third call after that, as it
// does when the window's message queue is full.
std::atomic<int> g_nPostCalls{0};
BOOL WINAPI FlakyPost(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  int nCall = ++g_nPostCalls;
  if ((nCall > 3 && nCall < 60) || nCall % 3 == 0) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return PostMessageW(hWnd, nMsg, wParam, lParam);
}
BOOL WINAPI NeverPost(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

constexpr UINT_PTR TIMER_BACKSTOP = 7;

struct SWindowSide {
  CRecordingHost* pHost;
  int nWakes = 0;
  int nTimerDrains = 0;
};

LRESULT CALLBACK WindowProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  auto* pSide = reinterpret_cast<SWindowSide*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  if (pSide && nMsg == WM_SCAN_QUEUE_WAKE) {
    ++pSide->nWakes;
    pSide->pHost->DrainNotifications();
    return 0;
  }
  if (pSide && nMsg == WM_TIMER && wParam == TIMER_BACKSTOP) {
    if (pSide->pHost->m_pQueue->GetCount()) ++pSide->nTimerDrains;
    pSide->pHost->DrainNotifications();
    return 0;
  }
  return DefWindowProcW(hWnd, nMsg, wParam, lParam);
}

HWND CreateSinkWindow(SWindowSide* pSide) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"SweepNotifySink";
  RegisterClassW(&wc);
  HWND hWnd =
      CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pSide));
  SetTimer(hWnd, TIMER_BACKSTOP, 100, nullptr);
  return hWnd;
}

bool PumpUntil(const std::function<bool()>& done, int nSeconds) {
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

}  // namespace

TEST(NotifyDelivery, SweepWhosePostsFailLosesNothing) {
  CTempFolder tmp(L"flaky");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  const int nFiles = 120;
  for (int i = 0; i < nFiles; ++i)
    WriteFile(strTree + L"\\f" + std::to_wstring(i),
              i % 10 == 4 ? "FAKE-IOC:Flaky." + std::to_string(i) : std::string("clean"));

  SSweep sweep(WriteFakeConfig(tmp, ""));
  SWindowSide side{&sweep.host};
  HWND hWnd = CreateSinkWindow(&side);
  ASSERT_TRUE(hWnd);
  sweep.queue.SetWindow(hWnd);
  sweep.queue.SetPostFunction(FlakyPost);
  sweep.Target(strTree);
  sweep.settings.nWorkers = 1;  // one file in hand at a time, so that each is shown
  sweep.Start();
  ASSERT_TRUE(PumpUntil([&] { return sweep.host.m_nFinished > 0; }, 60));
  ASSERT_TRUE(sweep.controller.WaitForWorkers(10000));
  DestroyWindow(hWnd);

  EXPECT_GT(sweep.queue.GetFailedWakeCount(), 0);
  EXPECT_GT(side.nWakes, 0);
  // Every file: its name, any detection, its progress; then the end, exactly once and last.
  const auto& vecSeen = sweep.host.m_vecSeen;
  ASSERT_EQ(vecSeen.size(), static_cast<size_t>(nFiles * 2 + nFiles / 10 + 1));
  size_t nAt = 0;
  for (int i = 0; i < nFiles; ++i) {
    ASSERT_EQ(vecSeen[nAt++].nCode, static_cast<UINT>(SN_CURRENT_FILE)) << "file " << i;
    if (vecSeen[nAt].nCode == static_cast<UINT>(SN_DETECTION)) {
      EXPECT_EQ(ExtractFilePath(vecSeen[nAt].strText).substr(0, strTree.size() + 2), strTree + L"\\f");
      ++nAt;
    }
    ASSERT_EQ(vecSeen[nAt++].nCode, static_cast<UINT>(SN_PROGRESS)) << "file " << i;
  }
  EXPECT_EQ(vecSeen[nAt].nCode, static_cast<UINT>(SN_FINISHED));
  EXPECT_EQ(sweep.host.Of(SN_DETECTION).size(), static_cast<size_t>(nFiles / 10));
  EXPECT_EQ(sweep.host.m_nStringsFreed, nFiles + nFiles / 10);
}

// When no wake-up ever gets through, the window's timer still brings everything, in order; and
// the string of a notice that was never taken is freed by the queue, not leaked or freed twice.
TEST(NotifyDelivery, TimerDrainsWhenNoWakeArrives) {
  CNotifyQueue queue;
  CRecordingHost host;
  host.m_pQueue = &queue;
  SWindowSide side{&host};
  HWND hWnd = CreateSinkWindow(&side);
  queue.SetWindow(hWnd);
  queue.SetPostFunction(NeverPost);
  std::thread worker([&] {
    for (int i = 0; i < 500; ++i) {
      std::wstring strText = L"file " + std::to_wstring(i);
      queue.PushString(SN_CURRENT_FILE, strText.data(), strText.size());
      queue.Push(SN_PROGRESS, static_cast<WPARAM>(i));
    }
    queue.Push(SN_FINISHED, SCAN_UI_FINISHED);
  });
  worker.join();
  ASSERT_TRUE(PumpUntil([&] { return host.m_nFinished > 0; }, 10));
  DestroyWindow(hWnd);
  EXPECT_EQ(side.nWakes, 0);
  EXPECT_GT(side.nTimerDrains, 0);
  ASSERT_EQ(host.m_vecSeen.size(), 1001u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(host.m_vecSeen[2 * i].strText, L"file " + std::to_wstring(i));
    EXPECT_EQ(host.m_vecSeen[2 * i + 1].wArg, static_cast<WPARAM>(i));
  }

  // Left in the queue at its end: freed by the queue itself.
  CNotifyQueue leftover;
  leftover.PushString(SN_DETECTION, L"x", 1);
  EXPECT_EQ(leftover.GetCount(), 1u);
  leftover.Discard();
  EXPECT_EQ(leftover.GetCount(), 0u);
}

// A lazy queue wakes its consumer only for what must not wait: a detection, the end, a backlog;
// and a bounded drain leaves the rest queued and wakes the consumer again.
std::atomic<int> g_nCountedPosts{0};
BOOL WINAPI CountingPost(HWND, UINT, WPARAM, LPARAM) {
  ++g_nCountedPosts;
  return TRUE;
}

TEST(NotifyDelivery, LazyWakeAndBoundedDrain) {
  CNotifyQueue queue;
  queue.SetWindow(reinterpret_cast<HWND>(1));
  queue.SetPostFunction(CountingPost);
  queue.SetLazyWake(true);
  for (int i = 0; i < 10; ++i) queue.Push(SN_PROGRESS, static_cast<WPARAM>(i));
  EXPECT_EQ(g_nCountedPosts.load(), 0);
  EXPECT_EQ(WaitForSingleObject(queue.GetEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  queue.PushString(SN_DETECTION, L"d", 1);
  EXPECT_EQ(g_nCountedPosts.load(), 1);
  EXPECT_EQ(WaitForSingleObject(queue.GetEvent(), 0), static_cast<DWORD>(WAIT_OBJECT_0));

  std::vector<UINT> vecCodes;
  auto take = [&](const SScanNotice& notice) {
    vecCodes.push_back(notice.nCode);
    CNotifyQueue::FreeNotice(notice);
  };
  EXPECT_EQ(queue.Drain(take, 4), 4u);
  EXPECT_EQ(queue.GetCount(), 7u);
  EXPECT_EQ(g_nCountedPosts.load(), 2) << "a bounded drain that left notices asks for another turn";
  EXPECT_EQ(queue.Drain(take), 7u);
  ASSERT_EQ(vecCodes.size(), 11u);
  EXPECT_EQ(vecCodes.back(), static_cast<UINT>(SN_DETECTION));

  for (size_t i = 0; i < QUEUE_LAZY_BACKLOG; ++i) queue.Push(SN_PROGRESS, 0);
  EXPECT_EQ(g_nCountedPosts.load(), 3) << "a backlog wakes the consumer";
  queue.Push(SN_FINISHED, SCAN_UI_FINISHED);
  queue.Discard();
}
