// The first main window: built from layout 1021 through the real component, shown on its start
// page; Enter, Escape and the close commands do nothing; a press and release on 7002 ends it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "../common/main_dlg_testing.h"

namespace {

// Runs steps on a thread timer inside the dialog's modal loop, one per tick; after the last
// step (or a limit of ticks) it ends the dialog itself, so no test can hang.
struct SModalScript {
  CMainDlg* pDlg = nullptr;
  std::vector<std::function<void()>> steps;
  size_t nNext = 0;
  int nTicks = 0;
  bool bForcedEnd = false;
};
SModalScript* g_pScript = nullptr;

void CALLBACK OnScriptTick(HWND, UINT, UINT_PTR, DWORD) {
  SModalScript& s = *g_pScript;
  ++s.nTicks;
  if (!s.pDlg->IsWindow()) return;
  if (s.nNext < s.steps.size()) {
    s.steps[s.nNext++]();
  } else if (s.nTicks > 200) {
    s.bForcedEnd = true;
    s.pDlg->EndDialog(-2);
  }
}

INT_PTR RunScripted(CMainDlg& dlg, SModalScript& script) {
  script.pDlg = &dlg;
  g_pScript = &script;
  UINT_PTR uTimer = SetTimer(nullptr, 0, 50, OnScriptTick);
  INT_PTR nResult = dlg.DoModal(nullptr);
  KillTimer(nullptr, uTimer);
  g_pScript = nullptr;
  return nResult;
}


// Press and release of the left button at a view point, as the system sends them.
void PressRelease(HWND hView, POINT ptDown, POINT ptUp) {
  SendMessageW(hView, WM_MOUSEMOVE, 0, MAKELPARAM(ptDown.x, ptDown.y));
  SendMessageW(hView, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(ptDown.x, ptDown.y));
  SendMessageW(hView, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(ptUp.x, ptUp.y));
  SendMessageW(hView, WM_LBUTTONUP, 0, MAKELPARAM(ptUp.x, ptUp.y));
}

POINT Centre(const RECT& rc) { return {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2}; }

}  // namespace

TEST(MainDlg, ConstructionKeepsTheExecutableFolder) {
  CQuietMainDlg dlg;
  ASSERT_FALSE(dlg.m_strExeDir.empty());
  EXPECT_NE(dlg.m_strExeDir.back(), L'\\');
  EXPECT_EQ(dlg.m_bHandleMode, 0);
  EXPECT_EQ(dlg.m_bPathGiven, 0);
  EXPECT_TRUE(dlg.m_strScanPath.empty());
  EXPECT_EQ(dlg.GetShadow().GetPaintHook(), static_cast<IShadowPaintHook*>(&dlg));
}

TEST(MainDlg, ShowsTheStartPageAndClosesOnlyThrough7002) {
  CQuietMainDlg dlg;
  SModalScript script;
  bool bStartPage = false, bAliveAfterKeys = false;
  RECT rcClose{}, rcMin{};
  script.steps = {
      [&] {
        bStartPage = IsWindowVisible(dlg.m_hWnd) && dlg.IsItemVisible(IDC_MAIN_START_PAGE) &&
                     dlg.IsItemVisible(IDC_MAIN_START_PAGE2) && dlg.IsItemVisible(IDC_MAIN_START) &&
                     !dlg.IsItemVisible(IDC_MAIN_SWEEP_PAGE) && !dlg.IsItemVisible(IDC_MAIN_RESULTS_PAGE);
      },
      // Everything that would close an ordinary dialog.
      [&] {
        SendClick(dlg, BKITEM_OK);
        SendClick(dlg, BKITEM_CANCEL);
        SendMessageW(dlg.m_hWnd, WM_COMMAND, IDCANCEL, 0);
        SendMessageW(dlg.m_hWnd, WM_COMMAND, IDOK, 0);
        SendMessageW(dlg.m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        SendMessageW(dlg.m_hWnd, WM_CLOSE, 0, 0);
        HWND hFocus = GetFocus() ? GetFocus() : dlg.GetViewHwnd();
        SendMessageW(hFocus, WM_KEYDOWN, VK_ESCAPE, 0);
        SendMessageW(hFocus, WM_KEYDOWN, VK_RETURN, 0);
      },
      [&] {
        bAliveAfterKeys = dlg.IsWindow() && dlg.IsModal() && IsWindowVisible(dlg.m_hWnd);
        dlg.GetView().GetItemRect(IDC_MAIN_CLOSE, rcClose);
        dlg.GetView().GetItemRect(IDC_MAIN_MINIMIZE, rcMin);
        // Pressed on 7002, released on 7001: no click of either.
        PressRelease(dlg.GetViewHwnd(), Centre(rcClose), Centre(rcMin));
      },
      [&] { PressRelease(dlg.GetViewHwnd(), Centre(rcClose), Centre(rcClose)); },
  };
  INT_PTR nResult = RunScripted(dlg, script);
  EXPECT_TRUE(bStartPage);
  EXPECT_TRUE(bAliveAfterKeys) << "Enter, Escape or a close command ended the window";
  EXPECT_FALSE(IsRectEmpty(&rcClose));
  EXPECT_FALSE(script.bForcedEnd) << "a click on 7002 did not end the window";
  EXPECT_EQ(nResult, 0);
  EXPECT_EQ(script.nNext, script.steps.size()) << "the window ended before the press on 7002";
}

TEST(MainDlg, WorkerMessagesAreTakenAndItem8005IsConsumed) {
  CQuietMainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr, FALSE), nullptr);
  struct Case { UINT msg; WPARAM w; LPARAM l; } cases[] = {
      {WM_SCAN_NOTIFY, 0, 0},            // unknown code: taken, ignored
      {WM_SCAN_NOTIFY, 0, 6},
      {WM_LIST_CHECK_CHANGED, 0, 0},
      {WM_CLEAN_DONE, 0, 0},
  };
  for (const auto& c : cases) {
    CWndMsg msg{dlg.m_hWnd, c.msg, c.w, c.l, -7};
    EXPECT_TRUE(dlg.ProcessMessage(msg)) << "row " << (&c - cases);
    EXPECT_EQ(msg.lResult, 0) << "row " << (&c - cases);
  }
  BKNMITEM nm{};
  nm.hdr.idFrom = BKDLG_VIEW_ID;
  nm.hdr.code = BKNM_CLICK;
  nm.uItemID = IDC_MAIN_CONSUMED;
  CWndMsg msg{dlg.m_hWnd, WM_NOTIFY, BKDLG_VIEW_ID, reinterpret_cast<LPARAM>(&nm), -7};
  EXPECT_TRUE(dlg.ProcessMessage(msg));
  nm.uItemID = BKITEM_CANCEL;
  msg.lResult = -7;
  EXPECT_FALSE(dlg.ProcessMessage(msg)) << "a click of item 2 must pass on";
  nm.hdr.idFrom = 1234;   // not the kit's view
  nm.uItemID = IDC_MAIN_CONSUMED;
  EXPECT_FALSE(dlg.ProcessMessage(msg));
  dlg.DestroyWindow();
}
