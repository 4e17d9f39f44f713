#include "list_view.h"

#include <windowsx.h>

#include <algorithm>
#include <mutex>

namespace {

using CGuard = std::lock_guard<CRowLock>;

bool InRect(const RECT& rc, int x, int y) {
    return x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom;
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Where a child sits in its parent's client coordinates.
RECT ChildRect(HWND hWnd) {
    RECT rc{};
    ::GetWindowRect(hWnd, &rc);
    ::MapWindowPoints(HWND_DESKTOP, ::GetParent(hWnd), reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

void MoveIfChanged(HWND hWnd, const RECT& rc) {
    if (!SameRect(ChildRect(hWnd), rc))
        ::MoveWindow(hWnd, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, TRUE);
}

bool HasVisibleStyle(HWND hWnd) {
    return (::GetWindowLongPtrW(hWnd, GWL_STYLE) & WS_VISIBLE) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CListViewMgr
// ---------------------------------------------------------------------------------------------

CListViewMgr::CListViewMgr() = default;
CListViewMgr::~CListViewMgr() = default;

HWND CListViewMgr::Create(HWND hWndParent, const RECT& rc) {
    CWndCreate cs;
    cs.hWndParent = hWndParent;
    cs.rc = rc;
    cs.pszTitle = L"ListViewMgr";
    cs.dwStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    cs.uId = 0;
    cs.pszClassName = L"AptListViewMgr";
    return CWindowImpl::Create(cs);
}

void CListViewMgr::SetListParent(IListParent* pParent) {
    m_pListParent = pParent;
    if (pParent) pParent->SetListView(this);
}

bool CListViewMgr::OnOwnThread() const {
    return ::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId();
}

RECT CListViewMgr::VisibleRect() const {
    RECT rc = GetClientRect();
    ::OffsetRect(&rc, m_ptOffset.x, m_ptOffset.y);
    return rc;
}

int CListViewMgr::GetItemCount() const {
    CGuard guard(m_pGuard ? *m_pGuard : const_cast<CRowLock&>(m_lockOwn));
    return static_cast<int>(m_aItemRects.size());
}

bool CListViewMgr::GetStoredRect(int nItem, RECT& rc) const {
    CGuard guard(m_pGuard ? *m_pGuard : const_cast<CRowLock&>(m_lockOwn));
    if (static_cast<unsigned>(nItem) >= m_aItemRects.size()) return false;
    rc = m_aItemRects[nItem];
    return true;
}

void CListViewMgr::SetItemCount(int nCount, BOOL bRedraw) {
    CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
    m_aItemRects.resize(static_cast<size_t>(std::max(nCount, 0)), RECT{});
    if (!m_hWnd) return;
    const RECT rcClient = GetClientRect();
    if (rcClient.right - rcClient.left == 0 || rcClient.bottom - rcClient.top == 0) return;
    const int nTotal = m_pListParent ? m_pListParent->GetTotalHeight(rcClient) : 0;
    if (nCount == 0) m_nHotItem = m_nSelItem = -1;
    // Content width = client less a system bar: never room to scroll sideways.
    SetScrollSize(rcClient.right - rcClient.left - ::GetSystemMetrics(SM_CXVSCROLL), std::max(nTotal, 1), bRedraw, TRUE);
    if (bRedraw) Invalidate(TRUE);
}

void CListViewMgr::ResetItems() {
    CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
    const POINT ptOld = m_ptOffset;
    SetItemCount(static_cast<int>(m_aItemRects.size()), FALSE);
    if (!m_hWnd) return;
    SetScrollOffset(ptOld.x, ptOld.y, FALSE);
    Invalidate(TRUE);
}

void CListViewMgr::RemoveRectsLocked(int nFirst, int n) {
    if (nFirst < 0 || n <= 0 || static_cast<size_t>(nFirst) >= m_aItemRects.size()) return;
    const size_t nLast = std::min(m_aItemRects.size(), static_cast<size_t>(nFirst) + static_cast<size_t>(n));
    m_aItemRects.erase(m_aItemRects.begin() + nFirst, m_aItemRects.begin() + nLast);
}

void CListViewMgr::DeleteItems(int nFirst, int n) {
    {
        CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
        RemoveRectsLocked(nFirst, n);
    }
    RequestReset();
}

void CListViewMgr::RequestReset() {
    if (!m_hWnd) return;
    if (OnOwnThread()) {
        ResetItems();
        return;
    }
    // One pending request is enough however many rows a worker removes meanwhile.
    if (::InterlockedExchange(&m_nResetPosted, 1) == 0 && !::PostMessageW(m_hWnd, WM_LISTVIEW_RESET, 0, 0))
        ::InterlockedExchange(&m_nResetPosted, 0);
}

bool CListViewMgr::OnReset(CWndMsg& msg) {
    ::InterlockedExchange(&m_nResetPosted, 0);
    ResetItems();
    msg.lResult = 0;
    return true;
}

void CListViewMgr::RedrawItem(int nItem) {
    RECT rc;
    if (!m_hWnd || !GetStoredRect(nItem, rc)) return;
    ::OffsetRect(&rc, -m_ptOffset.x, -m_ptOffset.y);
    ::InvalidateRect(m_hWnd, &rc, TRUE);
}

void CListViewMgr::NudgeBar() {
    if (m_hWndScrollBar && ::IsWindow(m_hWndScrollBar)) ::SetScrollPos(m_hWndScrollBar, SB_CTL, 0, TRUE);
}

void CListViewMgr::DoPaint(HDC hDC, const RECT& /*rcPaint*/) { PaintView(hDC); }

void CListViewMgr::PaintView(HDC hDC) {
    if (!::IsWindowVisible(m_hWnd)) return;
    LARGE_INTEGER liStart, liEnd;
    ::QueryPerformanceCounter(&liStart);
    const RECT rcVisible = VisibleRect();
    const int cx = rcVisible.right - rcVisible.left, cy = rcVisible.bottom - rcVisible.top;
    if (cx <= 0 || cy <= 0) return;
    CScopedDC dcMem(::CreateCompatibleDC(hDC));
    CScopedBitmap bmp(::CreateCompatibleBitmap(hDC, cx, cy));
    if (!dcMem || !bmp) return;
    {
        CScopedSelect selBmp(dcMem.Get(), bmp.Get());
        // Content coordinates on the buffer, as on the window.
        ::SetViewportOrgEx(dcMem.Get(), -rcVisible.left, -rcVisible.top, nullptr);
        CScopedBrush brWhite(::CreateSolidBrush(RGB(255, 255, 255)));
        ::FillRect(dcMem.Get(), &rcVisible, brWhite.Get());
        if (m_bHasBk) {
            CScopedBrush brBk(::CreateSolidBrush(m_clrBk));
            ::FillRect(dcMem.Get(), &rcVisible, brBk.Get());
        }
        DrawItems(dcMem.Get(), rcVisible);
        ::BitBlt(hDC, rcVisible.left, rcVisible.top, cx, cy, dcMem.Get(), rcVisible.left, rcVisible.top, SRCCOPY);
    }
    ::QueryPerformanceCounter(&liEnd);
    m_llLastPaintTicks = liEnd.QuadPart - liStart.QuadPart;
}

void CListViewMgr::DrawItems(HDC hDC, const RECT& rcClip) {
    if (!m_pListParent) return;
    CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
    CScopedBrush brBk(m_bHasBk ? ::CreateSolidBrush(m_clrBk) : nullptr);
    int nTop = 0;
    int nDrawn = 0;
    const int nCount = static_cast<int>(m_aItemRects.size());
    for (int i = 0; i < nCount; ++i) {
        RECT rc{};
        m_pListParent->GetItemRect(rc, i, rcClip.right - rcClip.left, nTop);
        m_aItemRects[i] = rc;
        nTop = rc.bottom;
        if (rc.bottom < rcClip.top) continue;
        if (rc.top > rcClip.bottom) break;
        if (brBk) ::FillRect(hDC, &rc, brBk.Get());
        m_pListParent->DrawItem(hDC, i, m_aItemRects[i], i == m_nSelItem, i == m_nHotItem, rcClip);
        ++nDrawn;
    }
    m_nLastDrawnRows = nDrawn;
}

int CListViewMgr::HitTest(int& x, int& y, RECT& rcItem) {
    CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
    const RECT rcVisible = VisibleRect();
    const int nCount = static_cast<int>(m_aItemRects.size());
    for (int i = 0; i < nCount; ++i) {
        const RECT& rc = m_aItemRects[i];
        if (rc.bottom < rcVisible.top) continue;
        if (rc.top > rcVisible.bottom) return -1;
        if (InRect(rc, x, y)) {
            rcItem = rc;
            x -= rc.left;
            y -= rc.top;
            return i;
        }
    }
    return -1;
}

bool CListViewMgr::ProcessMessage(CWndMsg& msg) {
    switch (msg.uMsg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
        if (OnButton(msg)) return true;
        break;
    default:
        break;
    }
    BKWIN_MSG(WM_SETCURSOR, OnSetCursor)
    if (msg.uMsg == WM_ERASEBKGND) {
        msg.lResult = 1;
        return true;
    }
    BKWIN_MSG(WM_MOUSEMOVE, OnMouseMove)
    BKWIN_MSG(WM_MOUSELEAVE, OnMouseLeave)
    BKWIN_MSG(WM_VSCROLL, OnVScroll)
    BKWIN_MSG(WM_MOUSEWHEEL, OnMouseWheel)
    BKWIN_MSG(WM_NCCALCSIZE, OnNcCalcSize)
    BKWIN_MSG(WM_SIZE, OnSize)
    BKWIN_MSG(WM_LISTVIEW_RESET, OnReset)
    BKWIN_CHAIN(CScrollWindowImpl)
    return false;
}

bool CListViewMgr::OnButton(CWndMsg& msg) {
    msg.lResult = 0;
    int x = GET_X_LPARAM(msg.lParam) + m_ptOffset.x;
    int y = GET_Y_LPARAM(msg.lParam) + m_ptOffset.y;
    CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
    RECT rcItem{};
    const int nItem = HitTest(x, y, rcItem);
    if (nItem == -1 || !m_pListParent) return true;
    if (!m_pListParent->OnItemMouse(nItem, x, y, msg.uMsg, rcItem)) return true;
    const int nOld = m_nSelItem;
    m_nSelItem = nItem;
    if (nItem != nOld) {
        RedrawItem(nOld - 1);
        RedrawItem(nOld);
    }
    // The row above too, so that an owner may draw a border that depends on the next row.
    RedrawItem(nItem - 1);
    RedrawItem(nItem);
    return true;
}

bool CListViewMgr::OnSetCursor(CWndMsg& msg) {
    if (LOWORD(msg.lParam) != HTCLIENT || reinterpret_cast<HWND>(msg.wParam) != m_hWnd || !m_pListParent) return false;
    POINT pt{};
    ::GetCursorPos(&pt);
    ::ScreenToClient(m_hWnd, &pt);
    int x = pt.x + m_ptOffset.x, y = pt.y + m_ptOffset.y;
    CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
    RECT rcItem{};
    const int nItem = HitTest(x, y, rcItem);
    if (nItem == -1 || !m_pListParent->OnItemMouse(nItem, x, y, WM_SETCURSOR, rcItem)) return false;
    ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
    msg.lResult = TRUE;
    return true;
}

bool CListViewMgr::OnMouseMove(CWndMsg& msg) {
    msg.lResult = 0;
    const POINT pt{GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)};
    if (pt.x == m_ptLastMove.x && pt.y == m_ptLastMove.y) return true;
    m_ptLastMove = pt;
    int x = pt.x + m_ptOffset.x, y = pt.y + m_ptOffset.y;
    {
        CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
        RECT rcItem{};
        const int nItem = HitTest(x, y, rcItem);
        if (m_pListParent) {
            if (m_pListParent->OnItemMouse(nItem, x, y, WM_MOUSEMOVE, rcItem)) {
                if (m_nHotItem != nItem) {
                    RedrawItem(m_nHotItem);
                    RedrawItem(nItem);
                }
                m_nHotItem = nItem;
            }
            std::wstring strTip;
            if (nItem != -1) m_pListParent->GetItemTip(nItem, x, y, strTip);  // no owner answers one
        }
    }
    if (!m_bTracking) {
        m_bTracking = 1;
        TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, m_hWnd, 0};
        ::TrackMouseEvent(&tme);
    }
    return true;
}

bool CListViewMgr::OnMouseLeave(CWndMsg& msg) {
    m_bTracking = 0;
    m_ptLastMove = {LONG_MIN, LONG_MIN};  // coming back to the same point is a new hover
    CGuard guard(m_pGuard ? *m_pGuard : m_lockOwn);
    if (m_pListParent && m_pListParent->OnItemMouse(-1, 0, 0, WM_MOUSELEAVE, RECT{})) RedrawItem(m_nHotItem);
    const int nOld = m_nHotItem;
    m_nHotItem = -1;
    RedrawItem(nOld);
    msg.lResult = 0;
    return true;
}

bool CListViewMgr::OnVScroll(CWndMsg& msg) {
    const int nCode = LOWORD(msg.wParam);
    msg.lResult = 0;
    if (nCode == SB_THUMBPOSITION || nCode == SB_THUMBTRACK) {
        int nPos = static_cast<short>(HIWORD(msg.wParam));
        // A bar may carry a position beyond 16 bits: it is read back from the bar itself.
        HWND hBar = reinterpret_cast<HWND>(msg.lParam);
        // It must agree with the 16-bit field, so that a bar that keeps no such position (a
        // system bar outside its own tracking) cannot send the view elsewhere.
        if (hBar && ::IsWindow(hBar)) {
            SCROLLINFO si{sizeof(si), SIF_TRACKPOS};
            if (::GetScrollInfo(hBar, SB_CTL, &si) && static_cast<short>(si.nTrackPos & 0xFFFF) == nPos)
                nPos = si.nTrackPos;
        }
        const int nMaxOffset = std::max(0, static_cast<int>(m_sizeAll.cy - m_sizeClient.cy));
        nPos = std::clamp(nPos, 0, nMaxOffset);
        if (nPos == m_ptOffset.y) return true;
        DoScroll(SB_VERT, nCode, nPos);
        NudgeBar();
        return true;
    }
    DoScroll(SB_VERT, nCode, 0);
    NudgeBar();
    return true;
}

bool CListViewMgr::OnMouseWheel(CWndMsg& msg) {
    DoWheel(SB_VERT, GET_WHEEL_DELTA_WPARAM(msg.wParam));
    NudgeBar();
    msg.lResult = 0;
    return true;
}

bool CListViewMgr::OnNcCalcSize(CWndMsg& msg) {
    // The system's own bars never show: the published state is for the skinned bar.
    const LONG_PTR lStyle = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
    if (lStyle & (WS_VSCROLL | WS_HSCROLL)) ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, lStyle & ~(WS_VSCROLL | WS_HSCROLL));
    return false;
}

bool CListViewMgr::OnSize(CWndMsg& msg) {
    OnScrollSize(msg);
    if (LOWORD(msg.lParam) > 0 && HIWORD(msg.lParam) > 0) ResetItems();
    msg.lResult = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// CScrollListViewContainer
// ---------------------------------------------------------------------------------------------

CScrollListViewContainer::CScrollListViewContainer() = default;
CScrollListViewContainer::~CScrollListViewContainer() = default;

HWND CScrollListViewContainer::CreateContainer(HWND hWndParent, UINT uId, DWORD dwStyle, const RECT& rc) {
    CWndCreate cs;
    cs.hWndParent = hWndParent;
    cs.rc = rc;
    cs.pszTitle = L"";
    cs.dwStyle = dwStyle;
    cs.uId = uId;
    cs.pszClassName = L"AptListContainer";
    return CWindowImpl::Create(cs);
}

bool CScrollListViewContainer::ProcessMessage(CWndMsg& msg) {
    BKWIN_MSG(WM_CREATE, OnCreate)
    BKWIN_MSG(WM_SIZE, OnSize)
    BKWIN_MSG(WM_DESTROY, OnDestroy)
    if (msg.uMsg == WM_MOUSEWHEEL) {
        // The wheel comes to the focus window (the list takes the focus on a click), not to the
        // window under the pointer: hand it to the child under the pointer.
        POINT pt{GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)};
        HWND hTarget = m_wndView.m_hWnd;
        if (m_wndBar.IsWindow() && ::IsWindowVisible(m_wndBar.m_hWnd)) {
            RECT rcBar = m_wndBar.GetWindowRect();
            if (::PtInRect(&rcBar, pt)) hTarget = m_wndBar.m_hWnd;
        }
        if (hTarget) {
            msg.lResult = ::SendMessageW(hTarget, WM_MOUSEWHEEL, msg.wParam, msg.lParam);
            return true;
        }
    }
    return false;
}

bool CScrollListViewContainer::OnCreate(CWndMsg& msg) {
    const RECT rc = GetClientRect();
    m_wndView.Create(m_hWnd, rc);
    m_wndBar.Create(m_hWnd, RECT{0, 0, 0, 0});
    m_wndBar.SetTarget(m_wndView.m_hWnd);
    m_wndView.SetScrollBar(m_wndBar.m_hWnd);
    msg.lResult = 0;
    return true;
}

bool CScrollListViewContainer::OnSize(CWndMsg& msg) {
    UpdateLayout();
    msg.lResult = 0;
    return true;
}

bool CScrollListViewContainer::OnDestroy(CWndMsg& msg) {
    if (m_wndBar.IsWindow()) m_wndBar.DestroyWindow();
    if (m_wndView.IsWindow()) m_wndView.DestroyWindow();
    return false;
}

void CScrollListViewContainer::SetRowCount(int nCount) {
    m_wndView.SetItemCount(nCount, TRUE);
    UpdateLayout();
}

void CScrollListViewContainer::UpdateLayout() {
    if (!m_wndView.IsWindow()) return;
    const RECT rc = GetClientRect();
    const int w = m_wndBar.GetBarWidth();
    IListParent* pParent = m_wndView.GetListParent();
    const int nTotal = pParent ? pParent->GetTotalHeight(rc) : 0;
    if (nTotal > rc.bottom - rc.top) {
        MoveIfChanged(m_wndBar.m_hWnd, RECT{rc.right - w - m_nBarGap, rc.top, rc.right, rc.bottom});
        if (!HasVisibleStyle(m_wndBar.m_hWnd)) m_wndBar.ShowWindow(SW_SHOW);
        MoveIfChanged(m_wndView.m_hWnd, RECT{rc.left, rc.top, rc.right - w - m_nBarGap, rc.bottom});
        ::SetScrollPos(m_wndBar.m_hWnd, SB_CTL, 0, TRUE);
    } else {
        if (HasVisibleStyle(m_wndBar.m_hWnd)) m_wndBar.ShowWindow(SW_HIDE);
        MoveIfChanged(m_wndView.m_hWnd, rc);
    }
}
