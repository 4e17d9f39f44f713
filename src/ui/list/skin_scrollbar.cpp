#include "skin_scrollbar.h"

#include <windowsx.h>

#include <algorithm>

#include "bkskin.h"

namespace {

bool InRect(const RECT& rc, int x, int y) {
    return x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom;
}

constexpr int SKINBAR_CAP = 5;  // unscaled rows at each end of the thumb image

}  // namespace

CSkinScrollbar::CSkinScrollbar() = default;
CSkinScrollbar::~CSkinScrollbar() = default;

HWND CSkinScrollbar::Create(HWND hWndParent, const RECT& rc) {
    CWndCreate cs;
    cs.hWndParent = hWndParent;
    cs.rc = rc;
    cs.pszTitle = L"VScroll";
    cs.dwStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | SBS_VERT;
    cs.uId = 0;
    cs.pszBaseClass = L"SCROLLBAR";
    return CWindowImpl::Create(cs);
}

HWND CSkinScrollbar::GetTarget() const {
    return m_hWndTarget ? m_hWndTarget : ::GetParent(m_hWnd);
}

CSkinScrollbar::CGeometry CSkinScrollbar::GetGeometry() const {
    CGeometry geo{};
    RECT rc = GetClientRect();
    const int nHc = rc.bottom - rc.top;
    geo.rcUpBand = {0, 0, m_nBarWidth, m_nEndBand};
    geo.rcDownBand = {0, nHc - m_nEndBand, m_nBarWidth, nHc};
    geo.rcTrack = rc;
    geo.rcTrack.top += m_nEndBand;
    geo.rcTrack.bottom -= m_nEndBand;

    SCROLLINFO si{sizeof(si), SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS};
    HWND hTarget = GetTarget();
    if (!hTarget || !::GetScrollInfo(hTarget, SB_VERT, &si)) si = SCROLLINFO{sizeof(si)};
    geo.nMin = si.nMin;
    geo.nMax = si.nMax;
    geo.nPage = static_cast<int>(si.nPage);
    geo.nPos = si.nPos;

    const int nHt = geo.rcTrack.bottom - geo.rcTrack.top;
    if (nHt <= 0) return geo;
    const int nRange = std::max(geo.nMax - geo.nMin, 1);
    const double dRatio = static_cast<double>(geo.nPage) / nRange;
    if (dRatio > 1.0) return geo;
    const int nTh = static_cast<int>(std::max(nHt * dRatio, static_cast<double>(SKINBAR_MIN_THUMB)));
    const int nTravel = nHt - nTh;
    // 64-bit: travel x position overflows 32 bits on a list of a few million pixels.
    const long long llSpan = std::max(geo.nMax - geo.nMin - geo.nPage, 1);
    int nTop = geo.rcTrack.top + static_cast<int>(static_cast<long long>(nTravel) * (geo.nPos - geo.nMin) / llSpan);
    nTop = std::min(nTop, static_cast<int>(geo.rcTrack.bottom) - nTh);
    const int nLeft = (m_nBarWidth - m_nThumbInset) / 2;
    geo.rcThumb = {nLeft, nTop, nLeft + m_nBarWidth, nTop + nTh};
    return geo;
}

int CSkinScrollbar::PositionForTop(const CGeometry& geo, int nTop) const {
    const int nHt = geo.rcTrack.bottom - geo.rcTrack.top;
    const int nTh = geo.rcThumb.bottom - geo.rcThumb.top;
    const int nTravel = nHt - nTh;
    long long llPos = 0;
    if (nTravel > 0) {
        const long long llPercent = static_cast<long long>(nTop - geo.rcTrack.top) * 100 / nTravel;
        // The last position is nMax - nPage + 1 (the page's last pixel on the content's last), so
        // a thumb at the bottom of the track shows the end of the content.
        llPos = static_cast<long long>(geo.nMax - geo.nMin - geo.nPage + 1) * llPercent / 100 + geo.nMin;
    }
    return static_cast<int>(std::clamp<long long>(llPos, geo.nMin, geo.nMax));
}

void CSkinScrollbar::SendScroll(int nCode, int nPos) {
    HWND hTarget = GetTarget();
    if (!hTarget) return;
    const bool bThumb = nCode == SB_THUMBPOSITION || nCode == SB_THUMBTRACK;
    const WPARAM wParam = MAKEWPARAM(nCode, bThumb ? static_cast<WORD>(nPos) : 0);
    // Re-entrant sends (a target that scrolls and nudges the bar) keep the outer position.
    const bool bWasSending = m_bSending;
    const int nWasPos = m_nSendingPos;
    m_bSending = true;
    m_nSendingPos = nPos;
    ::SendMessageW(hTarget, WM_VSCROLL, wParam, reinterpret_cast<LPARAM>(m_hWnd));
    m_bSending = bWasSending;
    m_nSendingPos = nWasPos;
}

void CSkinScrollbar::StopRepeat() {
    if (m_uRepeatTimer) {
        m_ptLast = {-1, -1};
        ::KillTimer(m_hWnd, SKINBAR_TIMER_REPEAT);
        m_uRepeatTimer = 0;
    }
}

bool CSkinScrollbar::ProcessMessage(CWndMsg& msg) {
    BKWIN_MSG(WM_PAINT, OnPaint)
    BKWIN_MSG(WM_LBUTTONDOWN, OnLButtonDown)
    BKWIN_MSG(WM_LBUTTONUP, OnLButtonUp)
    if (msg.uMsg == WM_RBUTTONUP || msg.uMsg == WM_LBUTTONDBLCLK) {
        msg.lResult = 0;  // no system menu, and a double-click is no second press
        return true;
    }
    BKWIN_MSG(WM_MOUSEMOVE, OnMouseMove)
    BKWIN_MSG(SBM_SETSCROLLINFO, OnSetScrollInfo)
    BKWIN_MSG(SBM_SETPOS, OnSetScrollInfo)
    BKWIN_MSG(SBM_GETSCROLLINFO, OnGetScrollInfo)
    if (msg.uMsg == WM_ERASEBKGND) {
        msg.lResult = 1;
        return true;
    }
    BKWIN_MSG(WM_MOUSEWHEEL, OnMouseWheel)
    BKWIN_MSG(WM_SHOWWINDOW, OnShowWindow)
    BKWIN_MSG(WM_TIMER, OnTimer)
    if (msg.uMsg == WM_CAPTURECHANGED && reinterpret_cast<HWND>(msg.lParam) != m_hWnd) {
        // The release will go elsewhere (another window took the mouse): end the press now, or
        // a held band would go on repeating with no release to stop it.
        m_nHitPart = SKINBAR_PART_NONE;
        StopRepeat();
        msg.lResult = 0;
        return true;
    }
    return false;
}

void CSkinScrollbar::DrawThumb(HDC hDC, const RECT& rcThumb) {
    CBkSkinBase* pSkin = BkSkinPool::GetSkin("tarn_scroll_bar");
    if (!pSkin || rcThumb.bottom <= rcThumb.top) return;
    const SIZE sz = pSkin->GetImageSize();
    if (sz.cx <= 0 || sz.cy < 2 * SKINBAR_CAP) return;
    const int nCap = std::min<int>(SKINBAR_CAP, (rcThumb.bottom - rcThumb.top) / 2);
    const RECT rcSrcTop{0, 0, sz.cx, SKINBAR_CAP};
    const RECT rcSrcMid{0, SKINBAR_CAP, sz.cx, sz.cy - SKINBAR_CAP};
    const RECT rcSrcBottom{0, sz.cy - SKINBAR_CAP, sz.cx, sz.cy};
    pSkin->DrawPart(hDC, rcSrcTop, {rcThumb.left, rcThumb.top, rcThumb.right, rcThumb.top + nCap});
    if (rcThumb.bottom - rcThumb.top > 2 * nCap && rcSrcMid.bottom > rcSrcMid.top)
        pSkin->DrawPart(hDC, rcSrcMid, {rcThumb.left, rcThumb.top + nCap, rcThumb.right, rcThumb.bottom - nCap});
    pSkin->DrawPart(hDC, rcSrcBottom, {rcThumb.left, rcThumb.bottom - nCap, rcThumb.right, rcThumb.bottom});
}

bool CSkinScrollbar::OnPaint(CWndMsg& msg) {
    {
        CScopedPaint paint(m_hWnd);
        const RECT rc = GetClientRect();
        const int cx = rc.right - rc.left, cy = rc.bottom - rc.top;
        if (cx > 0 && cy > 0) {
            CScopedDC dcMem(::CreateCompatibleDC(paint.Get()));
            CScopedBitmap bmp(::CreateCompatibleBitmap(paint.Get(), cx, cy));
            if (dcMem && bmp) {
                CScopedSelect selBmp(dcMem.Get(), bmp.Get());
                if (m_pBackground) {
                    m_pBackground->PaintBackground(dcMem.Get(), rc);
                } else {
                    CScopedBrush br(::CreateSolidBrush(SKINBAR_CLR_BACK));
                    ::FillRect(dcMem.Get(), &rc, br.Get());
                }
                const CGeometry geo = GetGeometry();
                RECT rcThumb = geo.rcThumb;
                if (rcThumb.bottom > rcThumb.top) {
                    if (m_nHitPart == SKINBAR_PART_THUMB) {
                        const int nTh = rcThumb.bottom - rcThumb.top;
                        rcThumb.top = m_nDragTop;
                        rcThumb.bottom = m_nDragTop + nTh;
                    }
                    if (rcThumb.bottom > geo.rcTrack.bottom - 2) {
                        const int nTh = rcThumb.bottom - rcThumb.top;
                        rcThumb.bottom = geo.rcTrack.bottom - 2;
                        rcThumb.top = rcThumb.bottom - nTh;
                    }
                    rcThumb.left = 5;
                    rcThumb.right = 17;
                    DrawThumb(dcMem.Get(), rcThumb);
                }
                ::BitBlt(paint.Get(), 0, 0, cx, cy, dcMem.Get(), 0, 0, SRCCOPY);
            }
        }
    }
    // The target scrolls only once the thumb shows in its new place.
    if (m_bThumbMoved) {
        m_bThumbMoved = 0;
        SendScroll(SB_THUMBTRACK, PositionForTop(GetGeometry(), m_nDragTop));
    }
    msg.lResult = 0;
    return true;
}

bool CSkinScrollbar::OnLButtonDown(CWndMsg& msg) {
    const int x = GET_X_LPARAM(msg.lParam), y = GET_Y_LPARAM(msg.lParam);
    const CGeometry geo = GetGeometry();
    if (InRect(geo.rcUpBand, x, y)) {
        m_nHitPart = SKINBAR_PART_UPBAND;
        SendScroll(SB_LINEUP);
    } else if (InRect(geo.rcDownBand, x, y)) {
        m_nHitPart = SKINBAR_PART_DOWNBAND;
        SendScroll(SB_LINEDOWN);
    } else if (InRect(geo.rcThumb, x, y)) {
        m_nHitPart = SKINBAR_PART_THUMB;
        m_nGrabOffset = y - geo.rcThumb.top;
        m_nDragTop = geo.rcThumb.top;
    } else if (InRect(geo.rcTrack, x, y)) {
        if (y < geo.rcThumb.top) {
            m_nHitPart = SKINBAR_PART_PAGEUP;
            SendScroll(SB_PAGEUP);
        } else if (y >= geo.rcThumb.bottom) {
            m_nHitPart = SKINBAR_PART_PAGEDOWN;
            SendScroll(SB_PAGEDOWN);
        } else {
            m_nHitPart = SKINBAR_PART_NONE;
        }
    } else {
        m_nHitPart = SKINBAR_PART_NONE;
    }
    if (m_nHitPart != SKINBAR_PART_THUMB) {
        if (m_uRepeatTimer) ::KillTimer(m_hWnd, SKINBAR_TIMER_REPEAT);
        m_ptLast = {x, y};
        m_uRepeatTimer = ::SetTimer(m_hWnd, SKINBAR_TIMER_REPEAT, SKINBAR_REPEAT_MS, nullptr);
    }
    ::SetCapture(m_hWnd);
    msg.lResult = 0;
    return true;
}

bool CSkinScrollbar::OnLButtonUp(CWndMsg& msg) {
    if (::IsWindowVisible(m_hWnd)) {
        if (m_nHitPart == SKINBAR_PART_THUMB) SendScroll(SB_THUMBPOSITION, PositionForTop(GetGeometry(), m_nDragTop));
        if (m_nHitPart != SKINBAR_PART_NONE) SendScroll(SB_ENDSCROLL);
        m_nHitPart = SKINBAR_PART_NONE;
        Invalidate(FALSE);
    } else {
        m_nHitPart = SKINBAR_PART_NONE;
    }
    StopRepeat();
    if (::GetCapture() == m_hWnd) ::ReleaseCapture();
    msg.lResult = 0;
    return true;
}

bool CSkinScrollbar::OnMouseMove(CWndMsg& msg) {
    msg.lResult = 0;
    if (!::IsWindowVisible(m_hWnd)) return true;
    const int x = GET_X_LPARAM(msg.lParam), y = GET_Y_LPARAM(msg.lParam);
    m_ptLast = {x, y};
    if (m_nHitPart != SKINBAR_PART_THUMB) return true;
    const CGeometry geo = GetGeometry();
    if (y < geo.rcTrack.top || y > geo.rcTrack.bottom) return true;
    int nTop = y - m_nGrabOffset;
    if (nTop == m_nDragTop) return true;
    const int nTh = geo.rcThumb.bottom - geo.rcThumb.top;
    nTop = std::max<int>(geo.rcTrack.top, std::min<int>(nTop, geo.rcTrack.bottom - nTh));
    if (PositionForTop(geo, m_nDragTop) != PositionForTop(geo, nTop)) {
        m_bThumbMoved = 1;
        Invalidate(FALSE);
    }
    m_nDragTop = nTop;
    return true;
}

bool CSkinScrollbar::OnSetScrollInfo(CWndMsg& msg) {
    // Let the system keep the value, without drawing its own bar.
    msg.lResult = DefWindowProc(msg.uMsg, msg.uMsg == SBM_SETSCROLLINFO ? FALSE : msg.wParam,
                                msg.uMsg == SBM_SETSCROLLINFO ? msg.lParam : FALSE);
    const BOOL bRedraw = msg.uMsg == SBM_SETSCROLLINFO ? static_cast<BOOL>(msg.wParam) : static_cast<BOOL>(msg.lParam);
    if (bRedraw) Invalidate(FALSE);
    return true;
}

bool CSkinScrollbar::OnGetScrollInfo(CWndMsg& msg) {
    msg.lResult = DefWindowProc(msg);
    auto* pInfo = reinterpret_cast<SCROLLINFO*>(msg.lParam);
    if (m_bSending && pInfo && (pInfo->fMask & SIF_TRACKPOS)) {
        pInfo->nTrackPos = m_nSendingPos;
        msg.lResult = TRUE;
    }
    return true;
}

bool CSkinScrollbar::OnMouseWheel(CWndMsg& msg) {
    const int nDelta = GET_WHEEL_DELTA_WPARAM(msg.wParam);
    const CGeometry geo = GetGeometry();
    SendScroll(SB_THUMBTRACK, geo.nPos - (nDelta / WHEEL_DELTA) * SKINBAR_WHEEL_STEP);
    msg.lResult = 0;
    return true;
}

bool CSkinScrollbar::OnShowWindow(CWndMsg& msg) {
    if (!msg.wParam) {
        m_nHitPart = SKINBAR_PART_NONE;
        StopRepeat();
        if (::GetCapture() == m_hWnd) ::ReleaseCapture();
    }
    return false;  // the system class shows or hides as usual
}

bool CSkinScrollbar::OnTimer(CWndMsg& msg) {
    const CGeometry geo = GetGeometry();
    const int x = m_ptLast.x, y = m_ptLast.y;
    switch (m_nHitPart) {
    case SKINBAR_PART_UPBAND:
        if (InRect(geo.rcUpBand, x, y)) SendScroll(SB_LINEUP);
        break;
    case SKINBAR_PART_DOWNBAND:
        if (InRect(geo.rcDownBand, x, y)) SendScroll(SB_LINEDOWN);
        break;
    case SKINBAR_PART_PAGEUP:
        if (InRect(geo.rcTrack, x, y) && y < geo.rcThumb.top) SendScroll(SB_PAGEUP);
        break;
    case SKINBAR_PART_PAGEDOWN:
        if (InRect(geo.rcTrack, x, y) && y >= geo.rcThumb.bottom) SendScroll(SB_PAGEDOWN);
        break;
    default:
        break;
    }
    msg.lResult = 0;
    return true;
}
