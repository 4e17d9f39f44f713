#include "main_dlg.h"

#include <oleauto.h>
#include <shlwapi.h>

#include <algorithm>
#include <cwchar>

#include "engine/engine.h"
#include "exe_folder.h"
#include "skin_loader.h"

namespace {

// Next frame of the busy animation (item 8003), 0 to 9; never reset.
int g_nBusyFrame = 0;

const char* Utf8Of(const wchar_t* pszText, std::string* pstrBuffer) {
  *pstrBuffer = BkWideToUtf8(pszText);
  return pstrBuffer->c_str();
}

}  // namespace

bool ParseScanPathOption(const wchar_t* pszCommandLine, std::wstring* pstrFolder) {
  if (!pszCommandLine) return false;
  const wchar_t* pszFound = std::wcsstr(pszCommandLine, L"/path:");
  if (!pszFound) return false;
  *pstrFolder = pszFound + 6;
  return true;
}

std::wstring FormatBannerMarkup(const std::wstring& strText) {
  return L"<o offset=\"18\"/> <c color=\"98AAB7\">" + strText + L"</c> ";
}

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
  BKWIN_MSG(WM_SCAN_QUEUE_WAKE, OnQueueWakeMsg)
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
      case IDC_MAIN_START:
      case IDC_MAIN_START2:
        StartScan();
        return true;
      case IDC_MAIN_SELECT_ALL:
        ToggleSelectAll();
        return true;
      case IDC_MAIN_PAUSE:
        TogglePause();
        return true;
      case IDC_MAIN_STOP:
        StopScan();
        return true;
      case IDC_MAIN_BACK:
        SetScanUIState(SCAN_UI_IDLE);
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

bool CMainDlg::OnInitDialogMsg(CWndMsg& msg) {
  msg.lResult = OnInitDialog();
  return true;
}

BOOL CMainDlg::OnInitDialog() {
  std::wstring strConfig = ConfigPath();
  m_bHandleMode = static_cast<int>(GetPrivateProfileIntW(L"handle", L"value", 0, strConfig.c_str()));
  CreateResultsList();
  ApplyBannerText();
  ApplyConfigTexts();
  ApplyHandleModeSkins();
  if (!LoadEngine(m_strExeDir)) ShowMessageBox(L"加载引擎失败", L"引擎", MB_ICONERROR | MB_OK);
  std::wstring strFolder;
  if (ParseScanPathOption(GetCommandLineW(), &strFolder)) {
    m_bPathGiven = 1;
    m_strScanPath = strFolder;
  }

  // The controller reads the start-up choices; they never change after this point.
  m_scan.m_strExeDir = m_strExeDir;
  m_scan.m_bPathGiven = m_bPathGiven;
  m_scan.m_strScanPath = m_strScanPath;
  m_notifyQueue.SetWindow(m_hWnd);
  SetTimer(m_hWnd, TIMER_NOTIFY_BACKSTOP, TIMER_NOTIFY_BACKSTOP_MS, nullptr);
  return 1;
}

void CMainDlg::CreateResultsList() {
  HWND hList = m_wndList.Create(GetViewHwnd(), IDC_MAIN_LIST_HOST, WS_CHILD | WS_CLIPCHILDREN);
  m_wndList.SetColumnWidth(0, 520);
  m_wndList.SetItemHeight(34);
  m_wndList.SetNotifyWindow(m_hWnd);
  if (hList) ::ShowWindow(hList, SW_SHOW);
}

void CMainDlg::ApplyBannerText() {
  SetItemRichText(IDC_MAIN_BANNER, FormatBannerMarkup(BkString::Get(m_bHandleMode ? 201 : 200)).c_str());
}

void CMainDlg::ApplyConfigTexts() {
  const UINT aItems[4] = {IDC_MAIN_TEXT_TITLE, IDC_MAIN_TEXT_DESCRIPTION, IDC_MAIN_TEXT_FEATURE1,
                          IDC_MAIN_TEXT_FEATURE2};
  const UINT uFirstString = m_bHandleMode ? 300 : 400;
  for (UINT i = 0; i < 4; ++i) SetItemText(aItems[i], BkString::Get(uFirstString + i).c_str());
  SetItemAttribute(IDC_MAIN_PERCENT, "crtext", "1a8cb5");
  wchar_t szLink[260] = L"";
  GetPrivateProfileStringW(L"ui", L"link", L"", szLink, 260, ConfigPath().c_str());
  if (szLink[0] == 0) {
    SetItemVisible(IDC_MAIN_LINK, FALSE);
  } else {
    SetItemVisible(IDC_MAIN_LINK, TRUE);
    std::string strUtf8;
    SetItemAttribute(IDC_MAIN_LINK, "href", Utf8Of(szLink, &strUtf8));
  }
}

void CMainDlg::ApplyHandleModeSkins() {
  if (!m_bHandleMode) {
    SetItemAttribute(IDC_MAIN_LOGO, "skin", "Logo");
    SetItemAttribute(IDC_MAIN_STATUS_IMAGE, "skin", "Logo");
    return;
  }
  SetItemAttribute(IDC_MAIN_LOGO, "skin", "nLogo");
  SetItemAttribute(IDC_MAIN_STATUS_IMAGE, "skin", "nLogo");
  SetItemAttribute(IDC_MAIN_START, "skin", "nstart");
  SetItemAttribute(IDC_MAIN_PAUSE, "skin", "nfooterBtn");
  SetItemAttribute(IDC_MAIN_STOP, "skin", "nfooterBtn");
  SetItemAttribute(IDC_MAIN_CLEAN, "skin", "nfooterBtn");
  SetItemAttribute(IDC_MAIN_BACK, "skin", "nfooterBtn");
}

int CMainDlg::ShowMessageBox(const wchar_t* pszText, const wchar_t* pszCaption, UINT uType) {
  return ::MessageBoxW(m_hWnd, pszText, pszCaption, uType);
}

void CMainDlg::ShowScanError(const wchar_t* pszText, const wchar_t* pszCaption) {
  ShowMessageBox(pszText, pszCaption, MB_ICONERROR | MB_OK);
}

void CMainDlg::SetPauseCaption(const wchar_t* pszCaption) {
  std::string strUtf8;
  SetItemAttribute(IDC_MAIN_PAUSE, "caption", Utf8Of(pszCaption, &strUtf8));
}

void CMainDlg::DeleteAllResultRows() { m_wndList.DeleteAllItems(); }

void CMainDlg::DrainNotifications() {
  m_notifyQueue.Drain([this](const SScanNotice& notice) { OnScanNotify(notice.nCode, notice.wArg); });
}

void CMainDlg::SetScanUIState(int nState) {
  switch (nState) {
    case SCAN_UI_IDLE:
      SetItemVisible(IDC_MAIN_START_PAGE, TRUE);
      SetItemVisible(IDC_MAIN_START_PAGE2, TRUE);
      SetItemVisible(IDC_MAIN_SWEEP_PAGE, FALSE);
      SetItemVisible(IDC_MAIN_RESULTS_PAGE, FALSE);
      KillTimer(m_hWnd, TIMER_SPINNER);
      EnableItem(IDC_MAIN_SELECT_ALL, FALSE);
      EnableItem(IDC_MAIN_RESULTS_LABEL, FALSE);
      break;
    case SCAN_UI_SCANNING:
      SetItemCheck(IDC_MAIN_SELECT_ALL, FALSE);
      m_bAllChecked = 0;
      SetItemVisible(IDC_MAIN_START_PAGE, FALSE);
      SetItemVisible(IDC_MAIN_START_PAGE2, FALSE);
      SetItemVisible(IDC_MAIN_SWEEP_PAGE, TRUE);
      SetItemVisible(IDC_MAIN_RESULTS_PAGE, TRUE);
      SetItemVisible(IDC_MAIN_BUSY, TRUE);
      SetTimer(m_hWnd, TIMER_SPINNER, TIMER_SPINNER_MS, nullptr);
      EnableItem(IDC_MAIN_SELECT_ALL, FALSE);
      EnableItem(IDC_MAIN_RESULTS_LABEL, FALSE);
      if (m_bHandleMode) SetItemVisible(IDC_MAIN_CLEAN, FALSE);
      SetItemVisible(IDC_MAIN_PAUSE, TRUE);
      SetItemVisible(IDC_MAIN_STOP, TRUE);
      SetItemVisible(IDC_MAIN_REPORT, FALSE);
      SetItemVisible(IDC_MAIN_EXPORT, FALSE);
      SetItemVisible(IDC_MAIN_BACK, FALSE);
      SetItemText(IDC_MAIN_STATUS_TEXT, BkString::Get(131).c_str());
      SetItemIntAttribute(IDC_MAIN_STATUS_IMAGE, "sub", 0);
      SetPauseCaption(L"暂停");
      break;
    case SCAN_UI_FINISHED:
      SetItemVisible(IDC_MAIN_PAUSE, FALSE);
      SetItemVisible(IDC_MAIN_STOP, FALSE);
      if (m_bHandleMode) {
        SetItemVisible(IDC_MAIN_CLEAN, TRUE);
        SetItemVisible(IDC_MAIN_BACK, TRUE);
      } else {
        SetItemVisible(IDC_MAIN_REPORT, TRUE);
        SetItemVisible(IDC_MAIN_EXPORT, TRUE);
        SetItemVisible(IDC_MAIN_BACK, TRUE);
      }
      KillTimer(m_hWnd, TIMER_SPINNER);
      SetItemVisible(IDC_MAIN_BUSY, FALSE);
      EnableItem(IDC_MAIN_SELECT_ALL, TRUE);
      EnableItem(IDC_MAIN_RESULTS_LABEL, TRUE);
      if (g_bThreatFound == 0) SetItemText(IDC_MAIN_STATUS_TEXT, BkString::Get(132).c_str());
      ToggleSelectAll();
      SetItemCheck(IDC_MAIN_SELECT_ALL, TRUE);
      ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
      break;
    default:
      break;
  }
}

void CMainDlg::ToggleSelectAll() {
  m_wndList.CheckAll(m_bAllChecked ? 0 : 1);
  m_bAllChecked = !m_bAllChecked;
  SetItemIntAttribute(IDC_MAIN_SELECT_ALL, "sub", m_bAllChecked ? 2 : 0);
}

void CMainDlg::OnScanNotify(UINT nCode, WPARAM wArg) {
  switch (nCode) {
    case SN_FINISHED:
      SetScanUIState(static_cast<int>(wArg));
      SetItemTextFmt(IDC_MAIN_PERCENT, L"%d%%", 100);
      break;
    case SN_DETECTION: {
      BSTR bstr = reinterpret_cast<BSTR>(wArg);
      if (g_bThreatFound == 0) {
        g_bThreatFound = 1;
        SetItemText(IDC_MAIN_STATUS_TEXT, BkString::Get(133).c_str());
      }
      int nRow = m_wndList.AddItem(L"ITEM", 2);
      m_wndList.AddSubItem(nRow, bstr ? bstr : L"", 0, 2, 0);
      ::SysFreeString(bstr);
      SetItemIntAttribute(IDC_MAIN_STATUS_IMAGE, "sub", 1);
      break;
    }
    case SN_PROGRESS:
      SetItemTextFmt(IDC_MAIN_PERCENT, L"%d%%", static_cast<int>(std::min<WPARAM>(wArg, 99)));
      break;
    case SN_CURRENT_FILE: {
      BSTR bstr = reinterpret_cast<BSTR>(wArg);
      SetItemText(IDC_MAIN_CURRENT_FILE, bstr ? bstr : L"");
      ::SysFreeString(bstr);
      break;
    }
    default:
      // Codes the window does not know (the console's SN_FILE_SKIPPED among them) still give
      // their strings back.
      if (CNotifyQueue::IsStringCode(nCode)) ::SysFreeString(reinterpret_cast<BSTR>(wArg));
      break;
  }
}

bool CMainDlg::OnTimerMsg(CWndMsg& msg) {
  if (msg.wParam == TIMER_SPINNER) {
    int nFrame = g_nBusyFrame++;
    SetItemIntAttribute(IDC_MAIN_BUSY, "sub", nFrame);
    if (g_nBusyFrame > 9) g_nBusyFrame = 0;
    msg.lResult = 0;
    return true;
  }
  if (msg.wParam == TIMER_NOTIFY_BACKSTOP) {
    m_notifyQueue.Drain([this](const SScanNotice& notice) { OnScanNotify(notice.nCode, notice.wArg); },
                        MAIN_NOTIFY_BATCH);
    msg.lResult = 0;
    return true;
  }
  return false;
}

bool CMainDlg::OnQueueWakeMsg(CWndMsg& msg) {
  m_notifyQueue.Drain([this](const SScanNotice& notice) { OnScanNotify(notice.nCode, notice.wArg); },
                      MAIN_NOTIFY_BATCH);
  msg.lResult = 0;
  return true;
}

bool CMainDlg::OnScanNotifyMsg(CWndMsg& msg) {
  // Posted directly by workers that do not use the queue (the report worker).
  OnScanNotify(static_cast<UINT>(msg.lParam), msg.wParam);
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
