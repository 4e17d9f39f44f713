// CMainScanUi: the main window's controller logic - the three sweep states, the notifications of
// the workers, the busy animation, select-all, the fit of the results list's first column and
// the check after cleaning. It changes the window only through the kit's item operations by id
// and owns nothing: the window that holds it passes its dialog and its results list.
//
// Window thread only.
#pragma once

#include <windows.h>

#include "bkskin.h"
#include "messages.h"
#include "sweep_scope.h"
#include "tool_list_ctrl.h"

// Texts of the skin's string table used here.
enum : UINT {
  MAIN_STR_SCANNING = 131,
  MAIN_STR_NOTHING_FOUND = 132,
  MAIN_STR_FOUND = 133,
  MAIN_STR_CLEANED_ALL = 304,
};

// Next frame of the busy image (0..9): process-wide, 0 at start and never reset.
extern int g_nBusyFrame;

class CMainScanUi {
 public:
  // pThreatFound: the process-wide "a detection has been shown in this sweep" flag;
  // pAllChecked: the window's record of what select-all last did. Both outlive this object.
  CMainScanUi(CBkDialog& dlg, CToolListCtrl& list, LONG* pThreatFound, BOOL* pAllChecked);
  ~CMainScanUi();
  CMainScanUi(const CMainScanUi&) = delete;
  CMainScanUi& operator=(const CMainScanUi&) = delete;

  void SetHandleMode(int bHandleMode) { m_bHandleMode = bHandleMode; }
  BOOL GetAllChecked() const { return *m_pAllChecked; }

  // SCAN_UI_IDLE, SCAN_UI_SCANNING or SCAN_UI_FINISHED; any other value changes nothing.
  void SetScanUIState(int nState);
  // One WM_SCAN_NOTIFY: code in lParam, argument in wParam. The strings of SN_DETECTION and
  // SN_CURRENT_FILE are freed here. Other codes are ignored.
  void OnScanNotify(WPARAM wParam, LPARAM lParam);
  // A drain of the notification queue: between the two, the file in hand is shown once, at the
  // end, whatever number of SN_CURRENT_FILE the drain carries (nothing is painted in between).
  void BeginBatch() { m_bInBatch = true; }
  void EndBatch();
  // WM_TIMER: true when it was the busy animation's.
  bool OnTimer(UINT_PTR uId);
  // Control 7004, and the last steps of the finished state.
  void ToggleSelectAll();
  // The kit reported the list's host item at rcHost: column 0 = width - 50.
  void FitListColumn(const RECT& rcHost);
  // WM_CLEAN_DONE: with no row left, the "all cleaned" status.
  void OnCleanDone();
  // A report run starts: busy image and animation, status text.
  void BeginReportRun();
  // What the sweep covered, taken from its controller when it ends (shown by SCAN_UI_FINISHED).
  void SetSweepEnd(const SScanProgress& progress) { m_coverage.Take(progress); }
  CSweepCoverage& GetCoverage() { return m_coverage; }

  void StartBusyTimer();
  void StopBusyTimer();

 private:
  void OnDetection(BSTR bstrText);
  void ShowCoverage();
  void SetStatusString(UINT uStringId);
  void ShowPercent(int nPercent);

  CBkDialog& m_dlg;
  CToolListCtrl& m_list;
  LONG* m_pThreatFound;
  BOOL* m_pAllChecked;
  int m_bHandleMode = 0;
  // The percentage last written to 8010: most progress notices repeat it.
  int m_nShownPercent = -1;
  bool m_bInBatch = false;
  BSTR m_bstrPendingFile = nullptr;  // owned; shown at the end of the batch
  CSweepCoverage m_coverage;
};
