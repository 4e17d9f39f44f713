#include "main_dlg.h"

#include <oleauto.h>
#include <shlwapi.h>

#include <algorithm>
#include <cwchar>

#include "about_dlg.h"
#include "engine/engine.h"
#include "export_dlg.h"
#include "win32/exe_folder.h"
#include "skin_loader.h"
#include "sweep_scope.h"

namespace {

const char* Utf8Of(const wchar_t* pszText, std::string* pstrBuffer) {
  *pstrBuffer = WideToUtf8(pszText);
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
  m_strExeDir = GetExeDir();
  m_bHandleMode = 0;
}

CMainDlg::~CMainDlg() {
  // Before the list goes: a run's worker reads and removes its rows.
  m_clean.Join();
}

void CMainDlg::CloseMainWindow() {
  if (m_report.BeginStop()) {
    ::SetTimer(m_hWnd, TIMER_CLOSE_WAIT, TIMER_CLOSE_WAIT_MS, nullptr);
    return;
  }
  ::KillTimer(m_hWnd, TIMER_CLOSE_WAIT);
  m_scan.StopAndWait();
  EndMainWindow(0);
}

void CMainDlg::EndMainWindow(int nResult) {
  m_clean.Join();
  EndDialog(nResult);
}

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
      case IDC_MAIN_MINIMIZE: ShowWindow(SW_MINIMIZE); return true;
      case IDC_MAIN_CLOSE: CloseMainWindow(); return true;
      case IDC_MAIN_START:
      case IDC_MAIN_START2: StartScan(); return true;
      case IDC_MAIN_SELECT_ALL: ToggleSelectAll(); return true;
      case IDC_MAIN_PAUSE: TogglePause(); return true;
      case IDC_MAIN_STOP: StopScan(); return true;
      case IDC_MAIN_REPORT: m_report.OnReportCommand(); return true;
      case IDC_MAIN_EXPORT: ExportCheckedRows(); return true;
      case IDC_MAIN_BACK: SetScanUIState(SCAN_UI_IDLE); return true;
      case IDC_MAIN_CLEAN:
        if (OnlyFilelessRowsChecked(m_wndList.GetRows()))
          SetItemText(IDC_MAIN_STATUS_TEXT, CLEAN_TEXT_NO_FILES);
        else
          m_clean.Start(m_hWnd);
        return true;
      case IDC_MAIN_ABOUT: ShowAboutWindow(); return true;
      case IDC_MAIN_CONSUMED: return true;
      default:
        // Items 1 and 2 (Enter, Escape, the system close command) are not handled: the window
        // closes only through 7002.
        return false;
    }
  }
  if (uCode == BKNM_REALWND_RESIZED && uItemId == IDC_MAIN_LIST_HOST) {
    m_ui.FitListColumn(rcItem);
    return true;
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
  m_ui.SetHandleMode(m_bHandleMode);
  m_strSupportAddress = ReadSupportAddress(strConfig);
  CreateResultsList();
  ApplyBannerText();
  ApplyConfigTexts();
  ApplyHandleModeSkins();
  if (!LoadEngine(m_strExeDir)) ShowMessageBox(L"加载引擎失败", L"引擎", MB_ICONERROR | MB_OK);
  std::wstring strFolder;
  if (ParseScanPathOption(GetCommandLineW(), &strFolder)) {
    m_bPathGiven = 1;
    m_strScanPath = strFolder;
    SetItemText(IDC_MAIN_START2, FormatScanFolderText(strFolder).c_str());
  }

  // The controller takes the start-up choices; they never change after this point.
  SScanSettings settings;
  settings.strExeDir = m_strExeDir;
  if (m_bPathGiven) settings.vecTargets.push_back(m_strScanPath);
  m_scan.SetSettings(settings);
  // Only detections and the end wake the window at once; the file in hand and the percentage wait
  // for the backstop timer, so that a sweep does not pay a posted message for every file.
  m_notifyQueue.SetLazyWake(true);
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

void CMainDlg::OnSweepStarted() {
  SetScanUIState(SCAN_UI_SCANNING);
  DeleteAllResultRows();
}

void CMainDlg::OnSweepPaused(bool bPaused) { SetPauseCaption(bPaused ? L"继续" : L"暂停"); }

void CMainDlg::OnSweepStopped(bool bWorkersEnded) {
  if (bWorkersEnded) {
    // Detections still queued count as shown: they are handled right below, and the start page
    // must not hide them.
    const bool bFound = g_bThreatFound != 0 || m_notifyQueue.HasPending(SN_DETECTION);
    if (!bFound) SetScanUIState(SCAN_UI_IDLE);
  }
  DrainNotifications();
}

void CMainDlg::OnSweepFailed(int32_t nEngineCode) {
  wchar_t szText[64];
  std::swprintf(szText, 64, L"引擎初始化失败：%d", static_cast<int>(nEngineCode));
  std::wstring strText = szText;
  // No feed where the settings leave them (the release as it comes): say where feeds go.
  wchar_t szFeeds[MAX_PATH] = L"";
  GetPrivateProfileStringW(L"engine", L"feeds", L"ioc", szFeeds, MAX_PATH, ConfigPath().c_str());
  if (nEngineCode == IOC_E_NO_FEED && (std::wstring(szFeeds) == L"ioc" || std::wstring(szFeeds) == L"ioc\\"))
    strText += L"\n" + std::wstring(MAIN_TEXT_NO_FEED);
  ShowMessageBox(strText.c_str(), L"引擎", MB_ICONERROR | MB_OK);
}

void CMainDlg::SetPauseCaption(const wchar_t* pszCaption) {
  std::string strUtf8;
  SetItemAttribute(IDC_MAIN_PAUSE, "caption", Utf8Of(pszCaption, &strUtf8));
}

void CMainDlg::DeleteAllResultRows() {
  // A cleaning or report run still under way must not go on with the new sweep's rows.
  m_clean.Cancel();
  m_report.Cancel();
  m_wndList.DeleteAllItems();
}

// A function of its own, so that the dialog object lives only while it is shown, not in the frame
// of every command.
void CMainDlg::ShowAboutWindow() {
  CAboutDlg dlg(m_strSupportAddress);
  dlg.DoModal(m_hWnd);
}

void CMainDlg::ExportCheckedRows() {
  const std::vector<std::wstring> vecTexts = GetCheckedRowTexts(m_wndList.GetRows());
  if (vecTexts.empty()) {
    ShowMessageBox(L"请选中要导出的项目", L"提示", MB_ICONINFORMATION | MB_OK);
    return;
  }
  RunExportDialog(m_hWnd, vecTexts);
}

void CMainDlg::DrainNotifications() { DrainQueue(0); }

void CMainDlg::DrainQueue(size_t nMax) {
  m_ui.BeginBatch();
  const auto handler = [this](const SScanNotice& notice) { OnScanNotify(notice.nCode, notice.wArg); };
  if (nMax)
    m_notifyQueue.Drain(handler, nMax);
  else
    m_notifyQueue.Drain(handler);
  m_ui.EndBatch();
}

void CMainDlg::SetScanUIState(int nState) {
  m_ui.SetHandleMode(m_bHandleMode);
  m_ui.SetScanUIState(nState);
}

void CMainDlg::ToggleSelectAll() { m_ui.ToggleSelectAll(); }

void CMainDlg::OnScanNotify(UINT nCode, WPARAM wArg) {
  // The end of the sweep: what it covered is final now, for the finished page.
  if (nCode == SN_FINISHED) m_ui.SetSweepEnd(m_scan.GetProgress());
  if (nCode >= SN_FINISHED && nCode <= SN_CURRENT_FILE) {
    m_ui.OnScanNotify(wArg, static_cast<LPARAM>(nCode));
    return;
  }
  // Codes the window does not know (the console's SN_FILE_SKIPPED among them) still give their
  // strings back.
  if (CNotifyQueue::IsStringCode(nCode)) ::SysFreeString(reinterpret_cast<BSTR>(wArg));
}

bool CMainDlg::OnTimerMsg(CWndMsg& msg) {
  if (m_ui.OnTimer(msg.wParam)) {
    msg.lResult = 0;
    return true;
  }
  if (msg.wParam == TIMER_CLOSE_WAIT) {
    CloseMainWindow();
    msg.lResult = 0;
    return true;
  }
  if (msg.wParam == TIMER_NOTIFY_BACKSTOP) {
    DrainQueue(MAIN_NOTIFY_BATCH);
    msg.lResult = 0;
    return true;
  }
  return false;
}

bool CMainDlg::OnQueueWakeMsg(CWndMsg& msg) {
  DrainQueue(MAIN_NOTIFY_BATCH);
  msg.lResult = 0;
  return true;
}

bool CMainDlg::OnScanNotifyMsg(CWndMsg& msg) {
  // Posted directly by workers that do not use the queue (the report worker), or by anyone else:
  // only the window's own codes are taken, and of those only 2 and 5 carry a string to free. The
  // queue's own codes (a skipped file, 100) never come this way, so their wParam is nobody's string.
  UINT nCode = static_cast<UINT>(msg.lParam);
  if (nCode >= SN_FINISHED && nCode <= SN_CURRENT_FILE) OnScanNotify(nCode, msg.wParam);
  msg.lResult = 0;
  return true;
}

bool CMainDlg::OnListCheckChangedMsg(CWndMsg& msg) {
  msg.lResult = 0;
  return true;
}

bool CMainDlg::OnCleanDoneMsg(CWndMsg& msg) {
  m_ui.OnCleanDone();
  msg.lResult = 0;
  return true;
}

BOOL CMainDlg::PaintWindow(HDC, const RECT&) { return 0; }

HWND CMainDlg::CreateControl(HWND, UINT, const char*, const RECT&) { return nullptr; }

BOOL CMainDlg::PaintShadow(HDC hDC, const RECT& rc) { return ::PaintShadow(hDC, rc); }
