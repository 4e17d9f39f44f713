#include "main_dlg.h"

#include <shlwapi.h>

#include "exe_folder.h"
#include "skin_loader.h"

CMainDlg::CMainDlg() : CBkDialogImpl<CMainDlg>(MAIN_LAYOUT_ID) {
  std::wstring strFolder = GetExeFolder();
  if (!strFolder.empty()) BkResManager::SetResourcePath((strFolder + SKIN_PACKAGE_NAME).c_str());
  LoadSkinPackage(SKIN_PACKAGE_NAME);
  SetShadowPaintHook(this);

  wchar_t szExe[MAX_PATH] = L"";
  DWORD n = GetModuleFileNameW(nullptr, szExe, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    PathRemoveFileSpecW(szExe);
    m_strExeDir = szExe;
  }
  m_bHandleMode = 0;
}

CMainDlg::~CMainDlg() = default;

bool CMainDlg::ProcessMessage(CWndMsg& msg) {
  BKWIN_MSG(WM_NOTIFY, OnNotifyMsg)
  BKWIN_CHAIN(CBkDialogImpl<CMainDlg>)
  BKWIN_MSG(WM_INITDIALOG, OnInitDialogMsg)
  BKWIN_MSG(WM_TIMER, OnTimerMsg)
  BKWIN_MSG(WM_SCAN_NOTIFY, OnScanNotifyMsg)
  BKWIN_MSG(WM_LIST_CHECK_CHANGED, OnListCheckChangedMsg)
  BKWIN_MSG(WM_CLEAN_DONE, OnCleanDoneMsg)
  return false;
}

bool CMainDlg::OnNotifyMsg(CWndMsg& msg) {
  const NMHDR* pHdr = reinterpret_cast<const NMHDR*>(msg.lParam);
  if (!pHdr || pHdr->idFrom != BKDLG_VIEW_ID) return false;
  const BKNMITEM* pItem = reinterpret_cast<const BKNMITEM*>(msg.lParam);
  if (!OnCommand(pHdr->code, pItem->uItemID, pItem->rcItem)) return false;
  msg.lResult = 0;
  return true;
}

bool CMainDlg::OnCommand(UINT uCode, UINT uItemId, const RECT& rcItem) {
  if (uCode == BKNM_CLICK) {
    switch (uItemId) {
      case IDC_MAIN_MINIMIZE:
        ShowWindow(SW_MINIMIZE);
        return true;
      case IDC_MAIN_CLOSE:
        CloseMainWindow();
        return true;
      case IDC_MAIN_CONSUMED:
        return true;
      default:
        // Items 1 and 2 (Enter, Escape, the system close command) are not handled: the window
        // closes only through 7002.
        return false;
    }
  }
  return false;
}

void CMainDlg::CloseMainWindow() { EndDialog(0); }

bool CMainDlg::OnInitDialogMsg(CWndMsg& msg) {
  msg.lResult = OnInitDialog();
  return true;
}

BOOL CMainDlg::OnInitDialog() { return 1; }

bool CMainDlg::OnTimerMsg(CWndMsg& msg) { return false; }

bool CMainDlg::OnScanNotifyMsg(CWndMsg& msg) {
  msg.lResult = 0;
  return true;
}

bool CMainDlg::OnListCheckChangedMsg(CWndMsg& msg) {
  msg.lResult = 0;
  return true;
}

bool CMainDlg::OnCleanDoneMsg(CWndMsg& msg) {
  msg.lResult = 0;
  return true;
}

BOOL CMainDlg::PaintWindow(HDC, const RECT&) { return 0; }

HWND CMainDlg::CreateControl(HWND, UINT, const char*, const RECT&) { return nullptr; }

BOOL CMainDlg::PaintShadow(HDC hDC, const RECT& rc) {
  CBkSkinBase* pSkin = BkSkinPool::GetSkin("Ranvik_shadow");
  if (!pSkin) return 0;
  SIZE size = pSkin->GetImageSize();
  const int W = size.cx, H = size.cy, c = (W - 2) / 2;
  const int L = rc.left, T = rc.top, R = rc.right, B = rc.bottom;
  const RECT aPieces[8][2] = {
      {{0, 0, c, c}, {L, T, L + c, T + c}},                          // top-left corner
      {{W - c, 0, W, c}, {R - c, T, R, T + c}},                      // top-right corner
      {{0, H - c, c, H}, {L, B - c, L + c, B}},                      // bottom-left corner
      {{W - c, H - c, W, H}, {R - c, B - c, R, B}},                  // bottom-right corner
      {{c, 0, c + 1, c}, {L + c, T, R - c, T + c}},                  // top edge
      {{c, H - c, c + 1, H}, {L + c, B - c, R - c, B}},              // bottom edge
      {{0, c, c, c + 1}, {L, T + c, L + c, B - c}},                  // left edge
      {{W - c, c, W, c + 1}, {R - c, T + c, R, B - c}},              // right edge
  };
  for (const auto& piece : aPieces) pSkin->DrawPart(hDC, piece[0], piece[1]);
  return 0;
}
