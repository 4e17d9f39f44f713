// main_dlg.h - CMainDlg, the program's one top-level window: the skinned dialog of layout 1021.
//
// The kit draws every control and reports clicks; this class routes them by control id to the
// program's operations and turns the workers' notifications (messages.h) into control changes.
// It lives in the scope of RunMainWindow and runs modally; it closes only through control 7002.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "bkskin.h"
#include "clean.h"
#include "main_ui.h"
#include "messages.h"
#include "notify/notify_queue.h"
#include "report/report_controller.h"
#include "scan/scan_controller.h"
#include "tool_list_ctrl.h"

// The second line of the engine's failure when no feed is where the settings leave them.
constexpr wchar_t MAIN_TEXT_NO_FEED[] = L"no indicator feed loaded: put feed files in ioc\\";

// Layout of the main window in the skin package.
constexpr UINT MAIN_LAYOUT_ID = 1021;
// Drains the notification queue even when no wake-up message got through (a full message queue).
constexpr UINT_PTR TIMER_NOTIFY_BACKSTOP = 100002;
constexpr UINT TIMER_NOTIFY_BACKSTOP_MS = 100;
// Finishes a close once a cancelled report run's worker has ended; the window answers meanwhile.
constexpr UINT_PTR TIMER_CLOSE_WAIT = 100003;
constexpr UINT TIMER_CLOSE_WAIT_MS = 50;
// Notices handled per wake-up, so that input and painting get their turn between batches.
constexpr size_t MAIN_NOTIFY_BATCH = 512;

// The /path: option: the first "/path:" (case-sensitive) in the whole command line; everything
// after it, unchanged, is the folder. False when there is none.
bool ParseScanPathOption(const wchar_t* pszCommandLine, std::wstring* pstrFolder);
// The banner's rich text around a skin string.
std::wstring FormatBannerMarkup(const std::wstring& strText);

// Controls of layout 1021 that the program addresses.
enum : UINT {
  IDC_MAIN_MINIMIZE = 7001,
  IDC_MAIN_CLOSE = 7002,
  IDC_MAIN_START = 7003,
  IDC_MAIN_SELECT_ALL = 7004,
  IDC_MAIN_PAUSE = 7005,
  IDC_MAIN_STOP = 7006,
  IDC_MAIN_LINK = 7007,
  IDC_MAIN_REPORT = 7008,
  IDC_MAIN_EXPORT = 7009,
  IDC_MAIN_BACK = 7010,
  IDC_MAIN_CLEAN = 7011,
  IDC_MAIN_LOGO = 8001,
  IDC_MAIN_TEXT_DESCRIPTION = 8002,
  IDC_MAIN_BUSY = 8003,
  IDC_MAIN_CURRENT_FILE = 8004,
  IDC_MAIN_CONSUMED = 8005,
  IDC_MAIN_ABOUT = 8007,
  IDC_MAIN_RESULTS_LABEL = 8008,
  IDC_MAIN_PERCENT = 8010,
  IDC_MAIN_STATUS_IMAGE = 8011,
  IDC_MAIN_STATUS_TEXT = 8012,
  IDC_MAIN_START2 = 8013,
  IDC_MAIN_BANNER = 8014,
  IDC_MAIN_TEXT_TITLE = 8015,
  IDC_MAIN_TEXT_FEATURE1 = 8016,
  IDC_MAIN_TEXT_FEATURE2 = 8017,
  IDC_MAIN_COVERAGE = 8018,        // below the status line once a sweep has ended
  IDC_MAIN_COVERAGE_ALONE = 8019,  // the same line in the list's place when nothing was found
  IDC_MAIN_LIST_HOST = 9002,
  IDC_MAIN_START_PAGE = 9003,
  IDC_MAIN_SWEEP_PAGE = 9004,
  IDC_MAIN_START_PAGE2 = 9005,
  IDC_MAIN_RESULTS_PAGE = 9006,
};

class CMainDlg : public CBkDialogImpl<CMainDlg>,
                 public IBkWindowPaintHook,
                 public IShadowPaintHook,
                 public IBkControlCreator,
                 public IScanHost,
                 public IReportHost {
 public:
  // Points the kit at the "ranvik" folder beside the executable and loads the skin package;
  // when the skin manager component is missing the process ends here (LoadSkinPackage).
  CMainDlg();
  ~CMainDlg() override;

  // The message routing, in this order: WM_NOTIFY from the kit's view (1000), the kit's own
  // dialog handling, WM_INITDIALOG, WM_TIMER, WM_SCAN_NOTIFY, WM_LIST_CHECK_CHANGED,
  // WM_CLEAN_DONE.
  bool ProcessMessage(CWndMsg& msg) override;

  // IBkWindowPaintHook: paints nothing, the kit draws.
  BOOL PaintWindow(HDC hDC, const RECT& rcClient) override;
  // IShadowPaintHook: the eight-piece shadow from the skin image "Ranvik_shadow".
  BOOL PaintShadow(HDC hDC, const RECT& rcShadow) override;
  // IBkControlCreator: creates no control.
  HWND CreateControl(HWND hWndView, UINT uItemId, const char* pszClass, const RECT& rcItem) override;

  // Start-up: runs once on WM_INITDIALOG; returns 1 so that the system sets the default focus.
  BOOL OnInitDialog();
  void ApplyBannerText();
  void ApplyConfigTexts();
  void ApplyHandleModeSkins();
  // Step 2 of start-up: the results list inside the skin view, as host of item 9002.
  void CreateResultsList();

  // The sweep controls (7003/8013, 7005, 7006, 7002), passed to the controller.
  void StartScan() { m_scan.StartScan(); }
  void TogglePause() { m_scan.TogglePause(); }
  void StopScan() { m_scan.StopScan(); }
  // Stops a sweep, waits for its workers and ends the modal loop (result 0); the only way the
  // window closes. A report run is cancelled first; until its worker has ended the window goes on
  // answering and TIMER_CLOSE_WAIT comes back here.
  void CloseMainWindow();
  // The window closes only after a cleaning run under way has ended: its worker uses the list.
  void EndMainWindow(int nResult);

  // IScanHost: what the sweep changes in the window.
  void OnSweepStarted() override;
  void OnSweepPaused(bool bPaused) override;
  void OnSweepStopped(bool bWorkersEnded) override;
  void OnSweepEnded() override { DrainNotifications(); }
  // "引擎初始化失败：%d" with the engine's code, caption "引擎".
  void OnSweepFailed(int32_t nEngineCode) override;

  void SetScanUIState(int nState);
  void SetPauseCaption(const wchar_t* pszCaption);
  // The rows go, and a cleaning or report run still under way with them.
  void DeleteAllResultRows();
  // Handles every notification queued so far.
  void DrainNotifications();

  // IReportHost: the report command's message boxes and the start of its run.
  void ShowReportMessage(const wchar_t* pszText, const wchar_t* pszCaption) override {
    ShowMessageBox(pszText, pszCaption, MB_ICONINFORMATION | MB_OK);
  }
  void BeginReportRun() override { m_ui.BeginReportRun(); }
  void ShowReportStatus(const wchar_t* pszText) override { SetItemText(IDC_MAIN_STATUS_TEXT, pszText); }

  // One notification (WM_SCAN_NOTIFY's code and argument, from the queue or posted directly):
  // frees the string it carries.
  void OnScanNotify(UINT nCode, WPARAM wArg);
  // The select-all toggle (7004 and the end of a sweep).
  void ToggleSelectAll();
  // Every message box of the window goes through here (tests answer it without a modal loop).
  virtual int ShowMessageBox(const wchar_t* pszText, const wchar_t* pszCaption, UINT uType);

  // State that start-up fills (see OnInitDialog); none of it changes afterwards.
  std::wstring m_strExeDir;          // executable folder, no trailing backslash
  BOOL m_bPathGiven = 0;             // /path: was given
  std::wstring m_strScanPath;        // the /path: folder
  int m_bHandleMode = 0;             // non-zero: cleaning edition
  std::wstring m_strSupportAddress;  // the About window's mail link
  BOOL m_bAllChecked = 0;            // what the select-all control last did

  // The order matters: the controller's workers push into the queue until the controller's
  // destruction has waited for them.
  CNotifyQueue m_notifyQueue;
  CScanController m_scan{this, &m_notifyQueue};
  CToolListCtrl m_wndList;
  // The controller logic: sweep states, notifications, select-all, column fit, busy animation.
  CMainScanUi m_ui{*this, m_wndList, &g_bThreatFound, &m_bAllChecked};
  // The clean command's worker; after the list, so that it is joined before the list goes.
  CCleanRunner m_clean{m_wndList.GetRows()};
  // Reporting (7008). Destroyed first: its worker reads the rows and pushes into the queue.
  CReportController m_report{this, &m_wndList.GetRows(), &m_notifyQueue};

 protected:
  // Command routing of a kit notification (code, item id, item rectangle); true when handled.
  bool OnCommand(UINT uCode, UINT uItemId, const RECT& rcItem);

 private:
  bool OnNotifyMsg(CWndMsg& msg);
  bool OnInitDialogMsg(CWndMsg& msg);
  bool OnTimerMsg(CWndMsg& msg);
  bool OnScanNotifyMsg(CWndMsg& msg);
  bool OnListCheckChangedMsg(CWndMsg& msg);
  bool OnCleanDoneMsg(CWndMsg& msg);
  bool OnQueueWakeMsg(CWndMsg& msg);
  // 7009: the export window with the checked rows' texts, or a note that none is checked.
  void ExportCheckedRows();
  void ShowAboutWindow();
  // One bounded drain of the queue (nMax notices; 0 = all), the file in hand shown once.
  void DrainQueue(size_t nMax);
  std::wstring ConfigPath() const { return m_strExeDir + L"\\config.ini"; }
};
