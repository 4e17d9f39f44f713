// CListViewMgr: an owner-drawn, vertically scrolling view of rows. It keeps only the rows'
// geometry, the scroll offset, the hot row and the selected row; their content, height and
// reaction to the mouse come from the owner through IListParent.
// CScrollListViewContainer: a window holding one view and one skinned bar side by side, the bar
// shown only while the rows are taller than the view.
//
// Rectangles given to and taken from the owner are in content coordinates (window coordinates
// plus the scroll offset).
//
// Threads: both windows belong to the window thread. When the owner's rows are shared with other
// threads, the owner gives the view its rows' lock (SetGuard); the view then takes it around
// everything that reads or changes its row rectangles and calls into the owner, and never holds
// it while sending to another thread's window.
#pragma once

#include "bkwin.h"
#include "rows/list_rows.h"
#include "skin_scrollbar.h"

#include <string>
#include <vector>

class CListViewMgr;

struct IListParent {
  // Draw row nItem whose rectangle is rcItem; the view has filled it with its background.
  virtual int DrawItem(HDC hDC, int nItem, const RECT& rcItem, BOOL bSelected, BOOL bHot,
                       const RECT& rcClip) = 0;
  // Rectangle of row nItem for a view nWidth wide, the row starting at nTop.
  virtual RECT& GetItemRect(RECT& rcOut, int nItem, int nWidth, int nTop) = 0;
  // Pointer event on row nItem (-1: none); x and y relative to the row. Non-zero: handled.
  virtual BOOL OnItemMouse(int nItem, int x, int y, UINT uMsg, const RECT& rcItem) = 0;
  // Tip text for a point of a row; false for none.
  virtual bool GetItemTip(int nItem, int x, int y, std::wstring& strTip) = 0;
  virtual int GetTotalHeight(const RECT& rcClient) = 0;
  virtual void SetListView(CListViewMgr* pView) = 0;

 protected:
  ~IListParent() = default;
};

// Posted to the view by a thread other than its own to have the rows laid out again there.
constexpr UINT WM_LISTVIEW_RESET = WM_APP + 0x310;

class CListViewMgr : public CScrollWindowImpl {
 public:
  CListViewMgr();
  ~CListViewMgr() override;

  HWND Create(HWND hWndParent, const RECT& rc);

  void SetListParent(IListParent* pParent);
  IListParent* GetListParent() const { return m_pListParent; }
  void SetScrollBar(HWND hWnd) { m_hWndScrollBar = hWnd; }
  void SetBkColor(COLORREF clr) {
    m_clrBk = clr;
    m_bHasBk = true;
  }
  void SetGuard(CRowLock* pLock) { m_pGuard = pLock; }

  void SetItemCount(int nCount, BOOL bRedraw);
  int GetItemCount() const;
  // Lays the rows out again keeping the offset (clipped to the new range).
  void ResetItems();
  // Removes the rectangles of rows [nFirst, nFirst + n) and lays the rows out again. From another
  // thread only the rectangles go at once; the layout is posted to the view's thread.
  void DeleteItems(int nFirst, int n);
  // The same, without the layout: for an owner that removes rows and rectangles together under
  // its lock and asks for the layout afterwards (RequestReset).
  void RemoveRectsLocked(int nFirst, int n);
  // ResetItems now on the view's thread, or posted to it from any other.
  void RequestReset();
  void RedrawItem(int nItem);
  int GetHotItem() const { return m_nHotItem; }
  int GetSelItem() const { return m_nSelItem; }
  bool GetStoredRect(int nItem, RECT& rc) const;

  virtual void PaintView(HDC hDC);
  virtual void DrawItems(HDC hDC, const RECT& rcClip);
  // Row at a content point, -1 for none; x and y become relative to the row.
  virtual int HitTest(int& x, int& y, RECT& rcItem);

  // Paint time of the last PaintView, in performance-counter ticks (for the benchmark).
  LONGLONG GetLastPaintTicks() const { return m_llLastPaintTicks; }
  int GetLastDrawnRows() const { return m_nLastDrawnRows; }

  bool ProcessMessage(CWndMsg& msg) override;
  void DoPaint(HDC hDC, const RECT& rcPaint) override;

 private:
  bool OnButton(CWndMsg& msg);
  bool OnSetCursor(CWndMsg& msg);
  bool OnMouseMove(CWndMsg& msg);
  bool OnMouseLeave(CWndMsg& msg);
  bool OnVScroll(CWndMsg& msg);
  bool OnMouseWheel(CWndMsg& msg);
  bool OnNcCalcSize(CWndMsg& msg);
  bool OnSize(CWndMsg& msg);
  bool OnReset(CWndMsg& msg);

  void NudgeBar();
  RECT VisibleRect() const;
  bool OnOwnThread() const;

  IListParent* m_pListParent = nullptr;
  int m_nSelItem = -1;
  int m_nHotItem = -1;
  int m_bTracking = 0;
  HWND m_hWndScrollBar = nullptr;
  std::vector<RECT> m_aItemRects;
  COLORREF m_clrBk = RGB(255, 255, 255);
  bool m_bHasBk = false;
  CRowLock* m_pGuard = nullptr;
  CRowLock m_lockOwn;  // used when the owner gives none
  volatile LONG m_nResetPosted = 0;
  POINT m_ptLastMove{LONG_MIN, LONG_MIN};
  LONGLONG m_llLastPaintTicks = 0;
  int m_nLastDrawnRows = 0;
};

class CScrollListViewContainer : public CWindowImpl {
 public:
  CScrollListViewContainer();
  ~CScrollListViewContainer() override;

  // Creates the container, then (on WM_CREATE) the view and the bar.
  HWND CreateContainer(HWND hWndParent, UINT uId, DWORD dwStyle, const RECT& rc);

  void SetBkColor(COLORREF clr) { m_wndView.SetBkColor(clr); }
  void SetListParent(IListParent* pParent) { m_wndView.SetListParent(pParent); }
  void SetRowCount(int nCount);
  void RedrawItem(int nItem) { m_wndView.RedrawItem(nItem); }
  void UpdateLayout();

  CListViewMgr& GetView() { return m_wndView; }
  CSkinScrollbar& GetScrollBar() { return m_wndBar; }

  bool ProcessMessage(CWndMsg& msg) override;

 protected:
  bool OnCreate(CWndMsg& msg);
  bool OnSize(CWndMsg& msg);
  bool OnDestroy(CWndMsg& msg);

  CSkinScrollbar m_wndBar;
  CListViewMgr m_wndView;
  int m_nBarGap = 6;
};
