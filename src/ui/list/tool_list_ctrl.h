// CToolListCtrl: the results list of the main window, one row per detection, each a check box
// and the detection text. It keeps and draws its own rows (no system list view): it is the list
// container (view + skinned bar) and the view's owner at once.
//
// Threads: the window thread creates, draws and handles the mouse. The row operations may also be
// called from worker threads (cleaning, upload): each takes the rows' lock, which the drawing and
// hit-testing take too; the view updates they ask for run on the window thread, posted there when
// the call comes from elsewhere. Nothing sends to another thread's window under the lock.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "custom_tip.h"
#include "rows/list_rows.h"
#include "list_view.h"

constexpr UINT LIST_CTRL_ID = 9002;
constexpr UINT_PTR LIST_TIMER_TIP = 1000;
constexpr UINT LIST_TIP_DELAY_MS = 600;
constexpr COLORREF LIST_CLR_BACK = RGB(51, 73, 98);
constexpr COLORREF LIST_CLR_TEXT_HOT = RGB(215, 215, 215);

// Posted to the control's own window by other threads: the view update of a row operation.
constexpr UINT WM_TOOLLIST_SYNC = WM_APP + 0x311;

class CToolListCtrl : public IListParent, public CScrollListViewContainer, private IRowStoreObserver {
 public:
  CToolListCtrl();
  ~CToolListCtrl() override;

  // Window creation (window thread): a child of hWndParent with an empty rectangle; the view
  // and the bar come with it. Returns the window or NULL.
  HWND Create(HWND hWndParent, UINT nCtrlId = LIST_CTRL_ID, DWORD dwStyle = WS_CHILD | WS_CLIPCHILDREN);
  HWND GetHwnd() const { return m_hWnd; }
  void SetItemHeight(int nHeight) { m_nItemHeight = nHeight; }
  int GetItemHeight() const { return m_nItemHeight; }
  // Receiver of WM_LIST_CHECK_CHANGED; the control's parent when none is set.
  void SetNotifyWindow(HWND hWnd) { m_hWndNotify = hWnd; }

  // Row operations (any thread). After AddItem the view is laid out (back to the top, bar shown
  // when the rows no longer fit) when the window thread next handles its messages.
  int AddItem(const wchar_t* pszKey, UINT uStyle);
  // A row with its first cell in one step (see CListRowStore::AddItemWithText).
  int AddItemWithText(const wchar_t* pszKey, UINT uStyle, const wchar_t* pszText);
  int AddSubItem(int nRow, const wchar_t* pszText, int nKind, int nAlign, int nFlag);
  int GetItemCount() const { return m_rows.GetItemCount(); }
  int GetCheckedCount() const { return m_rows.GetCheckedCount(); }
  int GetCheckedItemText(int nRow, std::wstring& strText) const {
    return m_rows.GetCheckedItemText(nRow, strText);
  }
  void CheckAll(int nValue);
  // 1 when the row was there and is gone; 0 for a row that does not exist (nothing changes).
  int DeleteItem(int nRow);
  int DeleteAllItems();
  void SetColumnWidth(int nCol, int nWidth) { m_rows.SetColumnWidth(nCol, nWidth); }
  int GetColumnWidth(int nCol) { return m_rows.GetColumnWidth(nCol); }

  // Redraw one row, or (for a row outside the list) lay out and repaint everything.
  void RefreshItem(int nRow);
  // Cell rectangle from the row's rectangle at its last drawing; 0 when row or column is out.
  int GetCellRect(int nRow, int nCol, RECT& rc);
  // The row's check mark (-1 for no row); for tests and callers that read back.
  int GetCheck(int nRow) const;

  int GetHoverItem() const { return m_nHoverItem; }
  int GetPressedItem() const { return m_nPressedItem; }
  int GetTipItem() const { return m_nTipItem; }
  CCustomTipDlg* GetTip() const { return m_pTip.get(); }
  CListRowStore& GetRows() { return m_rows; }

  // IListParent
  int DrawItem(HDC hDC, int nItem, const RECT& rcItem, BOOL bSelected, BOOL bHot,
               const RECT& rcClip) override;
  RECT& GetItemRect(RECT& rcOut, int nItem, int nWidth, int nTop) override;
  BOOL OnItemMouse(int nItem, int x, int y, UINT uMsg, const RECT& rcItem) override;
  bool GetItemTip(int nItem, int x, int y, std::wstring& strTip) override { return false; }
  int GetTotalHeight(const RECT& rcClient) override;
  void SetListView(CListViewMgr* pView) override { m_pListView = pView; }

  bool ProcessMessage(CWndMsg& msg) override;

 private:
  enum : WPARAM { SYNC_COUNT = 1, SYNC_FULL = 2 };

  // IRowStoreObserver: a row removed through the store takes its rectangle with it.
  void OnRowRemovedLocked(int nRow) override;
  void OnRowsChanged() override;

  bool OnTipTimer(CWndMsg& msg);
  bool OnSync(CWndMsg& msg);
  void Hover(int nItem);
  void Leave();
  void Click(int nItem, POINT pt);
  void HideTip();
  // The view update after rows were added: posted to the window thread, once for a burst.
  void SyncCount();
  void ApplyCount();
  void SyncFull();
  bool OnOwnThread() const;
  RECT CheckBoxRect(const RECT& rcRow) const;

  HWND m_hWndNotify = nullptr;
  CListRowStore m_rows;  // m_mapColWidth and m_aItems, with their lock
  CListViewMgr* m_pListView = nullptr;
  HFONT m_hFont = nullptr;  // the font pool's, never deleted here
  int m_nItemHeight = 36;
  int m_nHoverItem = -1;
  int m_nPressedItem = -1;
  std::unique_ptr<CCustomTipDlg> m_pTip;
  int m_bTipTimer = 0;
  int m_nTipItem = -1;
  int m_nClientWidth = 0;
  volatile LONG m_nSyncPosted[3] = {0, 0, 0};
};
