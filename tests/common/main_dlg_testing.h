// Helpers of the tests that drive the real main window in process.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "main_dlg.h"

// The main window with its message boxes recorded as "caption|text|type" instead of shown, so that
// no test waits on a modal box (a missing engine beside the test program brings one at start-up).
class CQuietMainDlg : public CMainDlg {
 public:
  int ShowMessageBox(const wchar_t* pszText, const wchar_t* pszCaption, UINT uType) override {
    m_vecBoxes.push_back(std::wstring(pszCaption) + L"|" + pszText + L"|" + std::to_wstring(uType));
    return IDOK;
  }
  std::vector<std::wstring> m_vecBoxes;
};

// A kit notification of an item of any skinned dialog, as its view sends it: a click, or a hosted
// window's new rectangle.
inline void SendKitNotify(CBkDialog& dlg, UINT uCode, UINT uItem, RECT rc = RECT{}) {
  BKNMITEM nm{};
  nm.hdr.hwndFrom = dlg.GetViewHwnd();
  nm.hdr.idFrom = BKDLG_VIEW_ID;
  nm.hdr.code = uCode;
  nm.uItemID = uItem;
  nm.rcItem = rc;
  SendMessageW(dlg.m_hWnd, WM_NOTIFY, BKDLG_VIEW_ID, reinterpret_cast<LPARAM>(&nm));
}

inline void SendClick(CBkDialog& dlg, UINT uItem) { SendKitNotify(dlg, BKNM_CLICK, uItem); }

// Handles this thread's messages until done() holds, for at most nSeconds; false at the time limit.
inline bool PumpForSeconds(const std::function<bool()>& done, int nSeconds) {
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}
