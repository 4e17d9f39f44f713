// export_dlg.h - CExportLogDlg, the export window (skin layout 1023), and the main window's export
// command. The window thread does everything: the dialog is modal, and the log and the copies are
// written before the success message shows.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "bkskin.h"

class CListRowStore;

constexpr UINT EXPORT_LAYOUT_ID = 1023;

// Controls of layout 1023.
enum : UINT {
  IDC_EXPORT_CLOSE = 7001,
  IDC_EXPORT_EMAIL = 7002,   // not in our layout
  IDC_EXPORT_FOLDER = 7003,  // shows the chosen folder; a click browses
  IDC_EXPORT_COPIES = 7004,  // copy check box, read at export time
  IDC_EXPORT_BROWSE = 7010,
  IDC_EXPORT_BROWSE2 = 8003,
  IDC_EXPORT_RUN = 7011,
  IDC_EXPORT_RUN2 = 8002,
};

class CExportLogDlg : public CBkDialogImpl<CExportLogDlg>, public IShadowPaintHook {
 public:
  CExportLogDlg();
  ~CExportLogDlg() override;

  // The detection texts to export, in list order; the dialog never changes them.
  void AddText(const std::wstring& strText) { m_vecTexts.push_back(strText); }
  void ClearTexts() { m_vecTexts.clear(); }
  const std::vector<std::wstring>& GetTexts() const { return m_vecTexts; }
  // The export folder, as the browser set it (and 7003 shows it).
  void SetExportFolder(const std::wstring& strFolder);
  const std::wstring& GetExportFolder() const { return m_strFolder; }

  // Browse (7003, 7010, 8003): the system folder browser; a folder picked becomes the export
  // folder, a cancel changes nothing.
  void BrowseForFolder();
  // Export (7011, 8002): the log, the copies when 7004 is checked, the outcome in a message box,
  // Explorer with the log selected, the end of the dialog. A missing folder or a log that cannot
  // be written keeps the dialog open.
  void Export();

  bool ProcessMessage(CWndMsg& msg) override;
  BOOL PaintShadow(HDC hDC, const RECT& rcShadow) override;

  // The system's parts, one function each, so that tests can stand in for them.
  virtual int ShowMessageBox(const wchar_t* pszText, const wchar_t* pszCaption, UINT uType);
  // The folder browser; false when the user cancelled or the pick has no file-system path.
  virtual bool PickFolder(std::wstring* pstrFolder);
  // Explorer with the log selected.
  virtual void ShowInExplorer(const std::wstring& strLogPath);

 private:
  bool OnNotifyMsg(CWndMsg& msg);

  std::vector<std::wstring> m_vecTexts;
  std::wstring m_strFolder;
};

// The text of every checked row, top to bottom, read in one go under the rows' lock.
std::vector<std::wstring> GetCheckedRowTexts(CListRowStore& rows);

// The export window over hWndOwner (disabled meanwhile) with these texts; returns when it closes.
void RunExportDialog(HWND hWndOwner, const std::vector<std::wstring>& vecTexts);
