#include "tool_list_ctrl.h"

#include <algorithm>
#include <mutex>

#include "../messages.h"

namespace {

using CGuard = std::lock_guard<CRowLock>;

bool InRect(const RECT& rc, int x, int y) {
  return x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom;
}

constexpr int LIST_BOX_SIZE = 13;
constexpr int LIST_BOX_LEFT = 24;

}  // namespace

CToolListCtrl::CToolListCtrl() {
  m_hFont = BkFontPool::GetDefaultFont();
  SetBkColor(LIST_CLR_BACK);
  GetView().SetGuard(&m_rows.Lock());
  m_rows.SetObserver(this);
  SetListParent(this);
}

CToolListCtrl::~CToolListCtrl() {
  m_rows.SetObserver(nullptr);
  m_pTip.reset();
  // The windows go while the rows and this object are still whole: the view calls back into it.
  if (IsWindow()) DestroyWindow();
}

HWND CToolListCtrl::Create(HWND hWndParent, UINT nCtrlId, DWORD dwStyle) {
  return CreateContainer(hWndParent, nCtrlId, dwStyle, RECT{0, 0, 0, 0});
}

bool CToolListCtrl::OnOwnThread() const {
  return ::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId();
}

// ---------------------------------------------------------------------------------------------
// Row operations
// ---------------------------------------------------------------------------------------------

int CToolListCtrl::AddItem(const wchar_t* pszKey, UINT uStyle) {
  const int nRow = m_rows.AddItem(pszKey, uStyle);
  SyncCount();
  return nRow;
}

int CToolListCtrl::AddItemWithText(const wchar_t* pszKey, UINT uStyle, const wchar_t* pszText) {
  const int nRow = m_rows.AddItemWithText(pszKey, uStyle, pszText);
  SyncCount();
  return nRow;
}

int CToolListCtrl::AddSubItem(int nRow, const wchar_t* pszText, int nKind, int nAlign, int nFlag) {
  return m_rows.AddSubItem(nRow, pszText, nKind, nAlign, nFlag);
}

void CToolListCtrl::CheckAll(int nValue) {
  m_rows.CheckAll(nValue);
  SyncFull();
}

int CToolListCtrl::DeleteItem(int nRow) { return m_rows.DeleteItem(nRow); }

void CToolListCtrl::OnRowRemovedLocked(int nRow) { GetView().RemoveRectsLocked(nRow, 1); }

void CToolListCtrl::OnRowsChanged() { GetView().RequestReset(); }

int CToolListCtrl::DeleteAllItems() {
  {
    CGuard guard(m_rows.Lock());
    m_rows.DeleteAllItems();
    m_nHoverItem = -1;
    m_nTipItem = -1;
    GetView().RemoveRectsLocked(0, GetView().GetItemCount());
  }
  // No tip may stay up for a row that is gone.
  if (m_hWnd && OnOwnThread()) HideTip();
  GetView().RequestReset();
  return 1;
}

int CToolListCtrl::GetCheck(int nRow) const {
  CGuard guard(m_rows.Lock());
  const CListItem* pItem = const_cast<CListRowStore&>(m_rows).ItemLocked(nRow);
  return pItem ? pItem->m_nChecked : -1;
}

void CToolListCtrl::SyncCount() {
  if (!m_hWnd) return;
  // Detections come in bursts (a drain of the notification queue hands over everything queued):
  // the view is laid out once for a burst, when the window thread next reads its messages,
  // rather than once a row - each layout publishes the scroll state and moves the bar.
  if (::InterlockedExchange(&m_nSyncPosted[SYNC_COUNT], 1) != 0) return;
  if (::PostMessageW(m_hWnd, WM_TOOLLIST_SYNC, SYNC_COUNT, 0)) return;
  ::InterlockedExchange(&m_nSyncPosted[SYNC_COUNT], 0);
  if (OnOwnThread()) ApplyCount();  // the queue is full: do it now rather than never
}

void CToolListCtrl::ApplyCount() {
  CGuard guard(m_rows.Lock());
  SetRowCount(m_rows.CountLocked());
}

void CToolListCtrl::SyncFull() {
  if (!m_hWnd) return;
  if (OnOwnThread()) {
    RefreshItem(-1);
  } else if (::InterlockedExchange(&m_nSyncPosted[SYNC_FULL], 1) == 0 &&
             !::PostMessageW(m_hWnd, WM_TOOLLIST_SYNC, SYNC_FULL, 0)) {
    ::InterlockedExchange(&m_nSyncPosted[SYNC_FULL], 0);
  }
}

bool CToolListCtrl::OnSync(CWndMsg& msg) {
  if (msg.wParam == SYNC_COUNT || msg.wParam == SYNC_FULL) {
    ::InterlockedExchange(&m_nSyncPosted[msg.wParam], 0);
    if (msg.wParam == SYNC_COUNT)
      ApplyCount();
    else
      RefreshItem(-1);
  }
  msg.lResult = 0;
  return true;
}

void CToolListCtrl::RefreshItem(int nRow) {
  if (!m_pListView) return;
  if (nRow >= 0 && nRow < m_rows.GetItemCount()) {
    m_pListView->RedrawItem(nRow);
    return;
  }
  UpdateLayout();
  m_pListView->ResetItems();
}

// ---------------------------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------------------------

RECT& CToolListCtrl::GetItemRect(RECT& rcOut, int nItem, int nWidth, int nTop) {
  // The control's width, not the view's: with the bar shown a row's right end is under it.
  rcOut = {0, nTop, m_nClientWidth, nTop + m_nItemHeight};
  return rcOut;
}

int CToolListCtrl::GetTotalHeight(const RECT& rcClient) {
  if (m_nItemHeight <= 0) return 0;
  return m_rows.GetItemCount() * m_nItemHeight;
}

RECT CToolListCtrl::CheckBoxRect(const RECT& rcRow) const {
  const int nTop = rcRow.top + (rcRow.bottom - rcRow.top - LIST_BOX_SIZE) / 2;
  return {rcRow.left + LIST_BOX_LEFT, nTop, rcRow.left + LIST_BOX_LEFT + LIST_BOX_SIZE, nTop + LIST_BOX_SIZE};
}

int CToolListCtrl::GetCellRect(int nRow, int nCol, RECT& rc) {
  CGuard guard(m_rows.Lock());
  CListItem* pItem = m_rows.ItemLocked(nRow);
  if (!pItem) return 0;
  rc = pItem->m_rect;
  const int nCells = static_cast<int>(pItem->m_aCells.size());
  if (nCol < 0 || nCol > nCells) return 0;
  for (int j = 0; j < nCells && j < nCol; ++j) {
    const int w = m_rows.GetColumnWidth(j);
    if (w > 0) rc.left += w;
  }
  const int w = m_rows.GetColumnWidth(nCol);
  if (w > 0) rc.right = rc.left + w;
  return 1;
}

int CToolListCtrl::DrawItem(HDC hDC, int nItem, const RECT& rcItem, BOOL bSelected, BOOL bHot,
                            const RECT& rcClip) {
  CGuard guard(m_rows.Lock());
  CListItem* pItem = m_rows.ItemLocked(nItem);
  if (!pItem) return 0;
  pItem->m_rect = rcItem;
  CScopedSelect selFont(hDC, m_hFont);
  ::SetBkMode(hDC, TRANSPARENT);
  const bool bBox = (pItem->m_uStyle & LIST_STYLE_CHECKBOX) != 0;
  if (bBox && rcItem.left > -16) {
    if (CBkSkinBase* pSkin = BkSkinPool::GetSkin("tarn_checkbox")) {
      pSkin->Draw(hDC, CheckBoxRect(rcItem), pItem->m_nChecked ? BKSTATE_PRESSED : BKSTATE_NORMAL);
    }
  }
  for (int j = 0; j < static_cast<int>(pItem->m_aCells.size()); ++j) {
    RECT rcCell{};
    GetCellRect(nItem, j, rcCell);
    if (j == 0) rcCell.left += bBox ? 49 : 15;
    rcCell.left += 2;
    rcCell.right -= 20;
    const CListCell& cell = pItem->m_aCells[j];
    ::SetTextColor(hDC, (bHot || pItem->m_nChecked) ? LIST_CLR_TEXT_HOT : cell.m_clrText);
    ::DrawTextW(hDC, cell.m_strText.c_str(), static_cast<int>(cell.m_strText.size()), &rcCell,
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Mouse and tip
// ---------------------------------------------------------------------------------------------

BOOL CToolListCtrl::OnItemMouse(int nItem, int x, int y, UINT uMsg, const RECT& rcItem) {
  switch (uMsg) {
    case WM_MOUSEMOVE:
      m_nHoverItem = nItem;
      Hover(nItem);
      return TRUE;
    case WM_LBUTTONDOWN:
      if (m_nPressedItem != 0) RefreshItem(m_nPressedItem - 1);
      m_nPressedItem = nItem;
      if (::GetFocus() != m_hWnd) ::SetFocus(m_hWnd);
      return TRUE;
    case WM_LBUTTONUP:
      if (m_nPressedItem != 0) RefreshItem(m_nPressedItem - 1);
      m_nPressedItem = nItem;
      Click(nItem, POINT{x, y + rcItem.top});
      return TRUE;
    case WM_MOUSELEAVE: Leave(); return TRUE;
    default: return FALSE;
  }
}

void CToolListCtrl::Click(int nItem, POINT pt) {
  {
    CGuard guard(m_rows.Lock());
    CListItem* pItem = m_rows.ItemLocked(nItem);
    if (!pItem || !(pItem->m_uStyle & LIST_STYLE_CHECKBOX)) return;
    if (!InRect(CheckBoxRect(pItem->m_rect), pt.x, pt.y)) return;
    pItem->m_nChecked = !pItem->m_nChecked;
  }
  ::PostMessageW(m_hWndNotify ? m_hWndNotify : GetParent(), WM_LIST_CHECK_CHANGED, 0, 0);
  RedrawItem(nItem);
}

void CToolListCtrl::Hover(int nItem) {
  // Rows i-3 .. i+2; those outside the list each ask for a full refresh, and one does for all.
  const int nCount = m_rows.GetItemCount();
  bool bFull = false;
  for (int i = nItem - 3; i <= nItem + 2; ++i) {
    if (i >= 0 && i < nCount)
      RefreshItem(i);
    else
      bFull = true;
  }
  if (bFull) RefreshItem(-1);
  if (m_nTipItem != m_nHoverItem && m_pTip) {
    m_pTip->ShowWindow(SW_HIDE);
    m_bTipTimer = 0;
  }
  m_nTipItem = m_nHoverItem;
  if (!m_bTipTimer) {
    ::KillTimer(m_hWnd, LIST_TIMER_TIP);
    ::SetTimer(m_hWnd, LIST_TIMER_TIP, LIST_TIP_DELAY_MS, nullptr);
    m_bTipTimer = 1;
  }
}

void CToolListCtrl::HideTip() {
  if (m_pTip && m_pTip->IsWindow()) m_pTip->ShowWindow(SW_HIDE);
}

void CToolListCtrl::Leave() {
  m_nHoverItem = -1;
  HideTip();
  m_bTipTimer = 0;
  RefreshItem(-1);
}

bool CToolListCtrl::OnTipTimer(CWndMsg& msg) {
  msg.lResult = 0;
  if (!m_pListView) return true;
  POINT ptScreen{};
  ::GetCursorPos(&ptScreen);
  POINT pt = ptScreen;
  ::ScreenToClient(m_hWnd, &pt);
  const POINT ptOffset = m_pListView->GetScrollOffset();
  int x = pt.x + ptOffset.x, y = pt.y + ptOffset.y;
  std::wstring strText;
  bool bRowsMoved = false;
  {
    CGuard guard(m_rows.Lock());
    RECT rcItem{};
    const int k = m_pListView->HitTest(x, y, rcItem);
    if (k == -1) return true;
    if (k != m_nHoverItem) {
      // The rows moved under a resting pointer (or appeared under it): no tip until the
      // pointer moves on. The flag is cleared so that the next move restarts the wait;
      // left set, no tip would ever come before the pointer had left the list.
      ::OutputDebugStringW(L"DontShow\r\n");
      ::KillTimer(m_hWnd, LIST_TIMER_TIP);
      m_bTipTimer = 0;
      bRowsMoved = true;
    } else {
      ::OutputDebugStringW(L"ShowWindows\r\n");
      CListItem* pItem = m_rows.ItemLocked(k);
      if (!pItem || pItem->m_aCells.empty()) return true;
      strText = pItem->m_aCells.front().m_strText;
    }
  }
  if (bRowsMoved) {
    // Nor does a tip stay up for the row that was there (hidden without the rows' lock).
    HideTip();
    return true;
  }
  // The tip is shown without the rows' lock: showing it takes the foreground.
  // Holding the foreground, it can be closed like any window (Alt+F4): then it is made anew.
  if (m_pTip && !m_pTip->IsWindow()) m_pTip.reset();
  if (!m_pTip) {
    m_pTip = std::make_unique<CCustomTipDlg>();
    if (!m_pTip->CreateTip()) {
      m_pTip.reset();
      return true;
    }
  }
  m_pTip->ShowTip(strText, ptScreen);
  m_pTip->ShowWindow(SW_SHOW);
  ::RedrawWindow(m_pTip->m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  return true;
}

bool CToolListCtrl::ProcessMessage(CWndMsg& msg) {
  if (msg.uMsg == WM_TIMER) {
    if (msg.wParam == LIST_TIMER_TIP) return OnTipTimer(msg);
    msg.lResult = 0;
    return true;
  }
  if (msg.uMsg == WM_SIZE) m_nClientWidth = LOWORD(msg.lParam);
  // The wheel moves the rows under the pointer: a tip up for one of them goes.
  if (msg.uMsg == WM_MOUSEWHEEL) HideTip();
  BKWIN_MSG(WM_TOOLLIST_SYNC, OnSync)
  return CScrollListViewContainer::ProcessMessage(msg);
}
