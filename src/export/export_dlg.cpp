#include "export_dlg.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <mutex>

#include "export_log.h"
#include "rows/list_rows.h"
#include "skin_shadow.h"

namespace {

constexpr wchar_t EXPORT_BROWSE_TITLE[] = L"请选择要导出的文件夹";
constexpr wchar_t EXPORT_TEXT_NO_FOLDER[] = L"请选择导出的位置";
constexpr wchar_t EXPORT_TEXT_LOG_FAILED[] = L"错误，创建日志文件失败";
constexpr wchar_t EXPORT_TEXT_DONE[] = L"导出日志成功";
constexpr wchar_t EXPORT_CAPTION_NOTE[] = L"提示";
constexpr wchar_t EXPORT_CAPTION_ERROR[] = L"错误";
constexpr wchar_t EXPORT_CAPTION_DONE[] = L"成功";

}  // namespace

CExportLogDlg::CExportLogDlg() : CBkDialogImpl<CExportLogDlg>(EXPORT_LAYOUT_ID) { SetShadowPaintHook(this); }

CExportLogDlg::~CExportLogDlg() = default;

bool CExportLogDlg::ProcessMessage(CWndMsg& msg) {
  BKWIN_MSG(WM_NOTIFY, OnNotifyMsg)
  BKWIN_CHAIN(CBkDialogImpl<CExportLogDlg>)
  if (msg.uMsg == WM_INITDIALOG) {
    msg.lResult = TRUE;
    return true;
  }
  return false;
}

bool CExportLogDlg::OnNotifyMsg(CWndMsg& msg) {
  const auto* pItem = reinterpret_cast<const BKNMITEM*>(msg.lParam);
  if (!pItem || pItem->hdr.idFrom != BKDLG_VIEW_ID || pItem->hdr.code != BKNM_CLICK) return false;
  switch (pItem->uItemID) {
    case IDC_EXPORT_CLOSE: EndDialog(0); break;
    case IDC_EXPORT_EMAIL: ShowMessageBox(L"email", L"", MB_OK); break;
    case IDC_EXPORT_FOLDER:
    case IDC_EXPORT_BROWSE:
    case IDC_EXPORT_BROWSE2: BrowseForFolder(); break;
    case IDC_EXPORT_RUN:
    case IDC_EXPORT_RUN2: Export(); break;
    default:
      // 7004 included: the kit toggles the check box, the export reads it.
      return false;
  }
  msg.lResult = 0;
  return true;
}

void CExportLogDlg::SetExportFolder(const std::wstring& strFolder) {
  m_strFolder = strFolder;
  SetItemAttribute(IDC_EXPORT_FOLDER, "caption", WideToUtf8(strFolder).c_str());
}

void CExportLogDlg::BrowseForFolder() {
  ::OutputDebugStringW(L"CExportLogDlg OnMouseLeave\r\n");
  std::wstring strFolder;
  if (PickFolder(&strFolder)) SetExportFolder(strFolder);
}

bool CExportLogDlg::PickFolder(std::wstring* pstrFolder) {
  BROWSEINFOW info{};
  info.hwndOwner = m_hWnd;
  info.pidlRoot = nullptr;  // the desktop
  info.lpszTitle = EXPORT_BROWSE_TITLE;
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT;
  PIDLIST_ABSOLUTE pidl = ::SHBrowseForFolderW(&info);
  if (!pidl) return false;
  wchar_t szPath[MAX_PATH] = L"";
  const BOOL bPath = ::SHGetPathFromIDListW(pidl, szPath);
  ::CoTaskMemFree(pidl);
  if (!bPath || !szPath[0]) return false;
  *pstrFolder = szPath;
  return true;
}

void CExportLogDlg::Export() {
  // An empty folder (nothing browsed yet) does not exist either.
  if (m_strFolder.empty() || !::PathFileExistsW(m_strFolder.c_str())) {
    ShowMessageBox(EXPORT_TEXT_NO_FOLDER, EXPORT_CAPTION_NOTE, MB_ICONINFORMATION | MB_OK);
    return;
  }
  const bool bCopies = IsItemChecked(IDC_EXPORT_COPIES) != FALSE;
  const SExportOutcome outcome = WriteExport(m_strFolder, m_vecTexts, bCopies);
  if (outcome.eResult != EXPORT_DONE) {
    ShowMessageBox(EXPORT_TEXT_LOG_FAILED, EXPORT_CAPTION_ERROR, MB_ICONERROR | MB_OK);
    return;
  }
  std::wstring strDone = EXPORT_TEXT_DONE;
  if (outcome.nCopiesFailed > 0) {
    // A second line: the log is there, but not every copy.
    strDone += L"\n有 " + std::to_wstring(outcome.nCopiesFailed) + L" 个文件未能复制";
  }
  ShowMessageBox(strDone.c_str(), EXPORT_CAPTION_DONE, MB_ICONINFORMATION | MB_OK);
  ShowInExplorer(outcome.strLogPath);
  EndDialog(0);
}

void CExportLogDlg::ShowInExplorer(const std::wstring& strLogPath) {
  const std::wstring strParameters = L"/select," + strLogPath;
  ::ShellExecuteW(nullptr, L"open", L"explorer", strParameters.c_str(), nullptr, SW_SHOWNORMAL);
}

int CExportLogDlg::ShowMessageBox(const wchar_t* pszText, const wchar_t* pszCaption, UINT uType) {
  return ::MessageBoxW(m_hWnd, pszText, pszCaption, uType);
}

BOOL CExportLogDlg::PaintShadow(HDC hDC, const RECT& rcShadow) { return ::PaintShadow(hDC, rcShadow); }

std::vector<std::wstring> GetCheckedRowTexts(CListRowStore& rows) {
  std::vector<std::wstring> vecTexts;
  std::lock_guard<CRowLock> guard(rows.Lock());
  const int nCount = rows.GetItemCount();
  for (int i = 0; i < nCount; ++i) {
    std::wstring strText;
    if (rows.GetCheckedItemText(i, strText)) vecTexts.push_back(std::move(strText));
  }
  return vecTexts;
}

void RunExportDialog(HWND hWndOwner, const std::vector<std::wstring>& vecTexts) {
  CExportLogDlg dlg;
  dlg.ClearTexts();
  for (const std::wstring& strText : vecTexts) dlg.AddText(strText);
  dlg.DoModal(hWndOwner);
}
