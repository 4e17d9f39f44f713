#include "main_ui.h"

#include <oleauto.h>

#include <string>

#include "main_dlg.h"

int g_nBusyFrame = 0;

namespace {

constexpr wchar_t MAIN_TEXT_REPORTING[] = L"正在上报,请不要关闭窗口......";
constexpr wchar_t MAIN_TEXT_REPORT_DONE[] = L"上报完成";
// SN_UPLOAD_DONE with a count of files not reported.
constexpr wchar_t MAIN_TEXT_REPORT_FAILED[] = L"上报完成，%lu 个文件上报失败，详见 upload.log";
constexpr wchar_t MAIN_TEXT_PAUSE[] = L"暂停";

// One debugger line each time the window shows the sweep in another state, so that support and the
// window tests can follow it from outside.
void TraceState(const wchar_t* pszState) {
  ::OutputDebugStringW((std::wstring(L"AptSweep: state ") + pszState + L"\n").c_str());
}

}  // namespace

CMainScanUi::CMainScanUi(CBkDialog& dlg, CToolListCtrl& list, LONG* pThreatFound, BOOL* pAllChecked)
    : m_dlg(dlg), m_list(list), m_pThreatFound(pThreatFound), m_pAllChecked(pAllChecked) {}

// A string is still held if the object dies between BeginBatch and EndBatch; SysFreeString accepts
// null.
CMainScanUi::~CMainScanUi() { ::SysFreeString(m_bstrPendingFile); }

void CMainScanUi::EndBatch() {
  m_bInBatch = false;
  if (m_bstrPendingFile) {
    m_dlg.SetItemText(IDC_MAIN_CURRENT_FILE, m_bstrPendingFile);
    ::SysFreeString(m_bstrPendingFile);
    m_bstrPendingFile = nullptr;
  }
}

void CMainScanUi::SetStatusString(UINT uStringId) {
  m_dlg.SetItemText(IDC_MAIN_STATUS_TEXT, BkString::Get(uStringId).c_str());
}

void CMainScanUi::ShowPercent(int nPercent) {
  if (nPercent == m_nShownPercent) return;
  m_nShownPercent = nPercent;
  m_dlg.SetItemTextFmt(IDC_MAIN_PERCENT, L"%d%%", nPercent);
}

void CMainScanUi::StartBusyTimer() {
  if (m_dlg.m_hWnd) ::SetTimer(m_dlg.m_hWnd, TIMER_SPINNER, TIMER_SPINNER_MS, nullptr);
}

void CMainScanUi::StopBusyTimer() {
  if (m_dlg.m_hWnd) ::KillTimer(m_dlg.m_hWnd, TIMER_SPINNER);
}

void CMainScanUi::SetScanUIState(int nState) {
  switch (nState) {
    case SCAN_UI_IDLE:
      m_dlg.SetItemVisible(IDC_MAIN_START_PAGE, TRUE);
      m_dlg.SetItemVisible(IDC_MAIN_START_PAGE2, TRUE);
      m_dlg.SetItemVisible(IDC_MAIN_SWEEP_PAGE, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_RESULTS_PAGE, FALSE);
      StopBusyTimer();
      m_dlg.EnableItem(IDC_MAIN_SELECT_ALL, FALSE);
      m_dlg.EnableItem(IDC_MAIN_RESULTS_LABEL, FALSE);
      break;
    case SCAN_UI_SCANNING:
      m_dlg.SetItemCheck(IDC_MAIN_SELECT_ALL, FALSE);
      *m_pAllChecked = 0;
      m_dlg.SetItemVisible(IDC_MAIN_START_PAGE, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_START_PAGE2, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_SWEEP_PAGE, TRUE);
      m_dlg.SetItemVisible(IDC_MAIN_RESULTS_PAGE, TRUE);
      m_dlg.SetItemVisible(IDC_MAIN_BUSY, TRUE);
      StartBusyTimer();
      m_dlg.EnableItem(IDC_MAIN_SELECT_ALL, FALSE);
      m_dlg.EnableItem(IDC_MAIN_RESULTS_LABEL, FALSE);
      if (m_bHandleMode) m_dlg.SetItemVisible(IDC_MAIN_CLEAN, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_PAUSE, TRUE);
      m_dlg.SetItemVisible(IDC_MAIN_STOP, TRUE);
      m_dlg.SetItemVisible(IDC_MAIN_REPORT, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_EXPORT, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_BACK, FALSE);
      m_coverage.Reset();
      m_dlg.SetItemVisible(IDC_MAIN_COVERAGE, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_COVERAGE_ALONE, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_LIST_HOST, TRUE);
      SetStatusString(MAIN_STR_SCANNING);
      m_dlg.SetItemIntAttribute(IDC_MAIN_STATUS_IMAGE, "sub", 0);
      m_dlg.SetItemAttribute(IDC_MAIN_PAUSE, "caption", WideToUtf8(MAIN_TEXT_PAUSE).c_str());
      break;
    case SCAN_UI_FINISHED:
      m_dlg.SetItemVisible(IDC_MAIN_PAUSE, FALSE);
      m_dlg.SetItemVisible(IDC_MAIN_STOP, FALSE);
      if (m_bHandleMode) {
        m_dlg.SetItemVisible(IDC_MAIN_CLEAN, TRUE);
        m_dlg.SetItemVisible(IDC_MAIN_BACK, TRUE);
      } else {
        m_dlg.SetItemVisible(IDC_MAIN_REPORT, TRUE);
        m_dlg.SetItemVisible(IDC_MAIN_EXPORT, TRUE);
        m_dlg.SetItemVisible(IDC_MAIN_BACK, TRUE);
      }
      StopBusyTimer();
      m_dlg.SetItemVisible(IDC_MAIN_BUSY, FALSE);
      m_dlg.EnableItem(IDC_MAIN_SELECT_ALL, TRUE);
      m_dlg.EnableItem(IDC_MAIN_RESULTS_LABEL, TRUE);
      if (!*m_pThreatFound) SetStatusString(MAIN_STR_NOTHING_FOUND);
      ToggleSelectAll();  // the flag is 0 here: every row gets checked
      m_dlg.SetItemCheck(IDC_MAIN_SELECT_ALL, TRUE);
      ShowCoverage();
      // One redraw at the end rather than one for each change above.
      if (m_dlg.m_hWnd)
        ::RedrawWindow(m_dlg.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
      break;
    default: return;
  }
  TraceState(nState == SCAN_UI_IDLE ? L"idle" : nState == SCAN_UI_SCANNING ? L"scanning" : L"finished");
}

void CMainScanUi::ShowCoverage() {
  // Below the status line; with nothing found, in the empty list's place instead.
  const bool bFound = *m_pThreatFound || m_list.GetItemCount() > 0;
  const std::wstring strLine = m_coverage.FormatLine();
  m_dlg.SetItemText(bFound ? IDC_MAIN_COVERAGE : IDC_MAIN_COVERAGE_ALONE, strLine.c_str());
  m_dlg.SetItemVisible(IDC_MAIN_COVERAGE, bFound);
  m_dlg.SetItemVisible(IDC_MAIN_LIST_HOST, bFound);
  m_dlg.SetItemVisible(IDC_MAIN_COVERAGE_ALONE, !bFound);
}

void CMainScanUi::ToggleSelectAll() {
  m_list.CheckAll(*m_pAllChecked ? 0 : 1);
  *m_pAllChecked = !*m_pAllChecked;
  m_dlg.SetItemIntAttribute(IDC_MAIN_SELECT_ALL, "sub", *m_pAllChecked ? 2 : 0);
}

void CMainScanUi::OnDetection(BSTR bstrText) {
  if (!*m_pThreatFound) {
    *m_pThreatFound = 1;
    SetStatusString(MAIN_STR_FOUND);
  }
  // The row and its cell in one step: a worker removing rows cannot slip in between.
  m_list.AddItemWithText(L"ITEM", LIST_STYLE_CHECKBOX, bstrText ? bstrText : L"");
  ::SysFreeString(bstrText);
  m_dlg.SetItemIntAttribute(IDC_MAIN_STATUS_IMAGE, "sub", 1);
}

void CMainScanUi::OnScanNotify(WPARAM wParam, LPARAM lParam) {
  switch (lParam) {
    case SN_FINISHED:
      SetScanUIState(static_cast<int>(wParam));
      ShowPercent(100);
      break;
    case SN_DETECTION: OnDetection(reinterpret_cast<BSTR>(wParam)); break;
    case SN_PROGRESS: ShowPercent(wParam <= 99 ? static_cast<int>(wParam) : 99); break;
    case SN_UPLOAD_DONE:
      if (wParam == 0)
        m_dlg.SetItemText(IDC_MAIN_STATUS_TEXT, MAIN_TEXT_REPORT_DONE);
      else
        m_dlg.SetItemTextFmt(IDC_MAIN_STATUS_TEXT, MAIN_TEXT_REPORT_FAILED,
                             static_cast<unsigned long>(wParam));
      m_dlg.SetItemVisible(IDC_MAIN_BUSY, FALSE);
      StopBusyTimer();
      TraceState(L"reported");
      break;
    case SN_CURRENT_FILE: {
      BSTR bstr = reinterpret_cast<BSTR>(wParam);
      if (m_bInBatch) {
        ::SysFreeString(m_bstrPendingFile);
        m_bstrPendingFile = bstr;
        break;
      }
      m_dlg.SetItemText(IDC_MAIN_CURRENT_FILE, bstr ? bstr : L"");
      ::SysFreeString(bstr);
      break;
    }
    default: break;
  }
}

bool CMainScanUi::OnTimer(UINT_PTR uId) {
  if (uId != TIMER_SPINNER) return false;
  const int nFrame = g_nBusyFrame++;
  m_dlg.SetItemIntAttribute(IDC_MAIN_BUSY, "sub", nFrame);
  if (g_nBusyFrame > 9) g_nBusyFrame = 0;
  return true;
}

void CMainScanUi::FitListColumn(const RECT& rcHost) {
  if (!m_list.IsWindow()) return;
  m_list.SetColumnWidth(0, (rcHost.right - rcHost.left) - 50);
  ::InvalidateRect(m_list.m_hWnd, nullptr, TRUE);
}

void CMainScanUi::OnCleanDone() {
  TraceState(L"cleaned");
  if (m_list.GetItemCount() != 0) return;
  SetStatusString(MAIN_STR_CLEANED_ALL);
  m_dlg.SetItemIntAttribute(IDC_MAIN_STATUS_IMAGE, "sub", 0);
}

void CMainScanUi::BeginReportRun() {
  m_dlg.SetItemVisible(IDC_MAIN_BUSY, TRUE);
  StartBusyTimer();
  m_dlg.SetItemText(IDC_MAIN_STATUS_TEXT, MAIN_TEXT_REPORTING);
  TraceState(L"reporting");
}
