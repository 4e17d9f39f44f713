/*
 * Shows content larger than the client area by keeping an offset into it. Scroll bar messages
 * reach DoScroll directly, while wheel messages pass through DoWheel, which turns movement into
 * line or page steps. The shared state is m_ptOffset, the content point shown at the client's top
 * left corner, clamped between 0 and content size minus client size. A scroll step stores the
 * offset, publishes it to the bar, then shifts the pixels; OnScrollPaint applies the same offset
 * when it calls DoPaint.
 */
#include "bkwin.h"

#include <algorithm>
#include <cstdlib>

namespace {

int ReadWheelLines()
{
    UINT uLines = 3;
    if (!::SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &uLines, 0)) uLines = 3;
    // WHEEL_PAGESCROLL is the largest UINT, so the cast makes it -1; DoWheel compares against the
    // same cast.
    return (int)uLines;
}

}  // namespace

CScrollWindowImpl::CScrollWindowImpl()
{
    m_nWheelLines = ReadWheelLines();
}

// In Dispatch, false passes the message on to the default procedure, and true answers it with
// msg.lResult.
bool CScrollWindowImpl::ProcessMessage(CWndMsg& msg)
{
    BKWIN_MSG(WM_PAINT, OnScrollPaint)
    BKWIN_MSG(WM_SIZE, OnScrollSize)
    BKWIN_MSG(WM_VSCROLL, OnScrollVScroll)
    BKWIN_MSG(WM_HSCROLL, OnScrollHScroll)
    BKWIN_MSG(WM_MOUSEWHEEL, OnScrollWheel)
    BKWIN_MSG(WM_MOUSEHWHEEL, OnScrollHWheel)
    BKWIN_MSG(WM_SETTINGCHANGE, OnScrollSettingChange)
    if (msg.uMsg == WM_NCCALCSIZE && m_bHideSystemBars) {
        // The default procedure reserves room for bars according to the style, so the bits must go
        // before it runs.
        LONG_PTR style = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
        if (style & (WS_VSCROLL | WS_HSCROLL)) ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, style & ~(WS_VSCROLL | WS_HSCROLL));
        return false;   // the default computes the client area
    }
    return false;
}

// Derived classes draw here, in content coordinates; the rectangle is the part of the content that
// needs painting.
void CScrollWindowImpl::DoPaint(HDC, const RECT&)
{
}

void CScrollWindowImpl::SetScrollSize(int cx, int cy, BOOL bRedraw, BOOL bResetOffset)
{
    // Reads the current client size, because the clamping below depends on it; without a window
    // the stored size stays in use.
    if (m_hWnd) {
        RECT rc{};
        ::GetClientRect(m_hWnd, &rc);
        m_sizeClient = {rc.right - rc.left, rc.bottom - rc.top};
    }
    // A size of at least 1 keeps the bar's maximum, size minus 1, from going negative.
    m_sizeAll = {std::max(cx, 1), std::max(cy, 1)};
    if (bResetOffset) m_ptOffset = {0, 0};
    ClampOffset();
    // These defaults replace earlier SetScrollLine and SetScrollPage values, so call those
    // afterwards. A height of 1000 gives a line of 10 and a page of 100; a height of 50 would give
    // a line of 0, which is raised to 1.
    m_sizeLine = {std::max(1L, m_sizeAll.cx / 100), std::max(1L, m_sizeAll.cy / 100)};
    m_sizePage = {std::max(1L, m_sizeAll.cx / 10), std::max(1L, m_sizeAll.cy / 10)};
    PublishScrollState(SB_HORZ, bRedraw);
    PublishScrollState(SB_VERT, bRedraw);
    if (bRedraw && m_hWnd) ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CScrollWindowImpl::SetScrollOffset(int x, int y, BOOL bRedraw)
{
    // Out-of-range values are pulled back against the current content size, so set a new size
    // before the offset that belongs to it.
    m_ptOffset = {x, y};
    ClampOffset();
    PublishScrollState(SB_HORZ, bRedraw);
    PublishScrollState(SB_VERT, bRedraw);
    if (bRedraw && m_hWnd) ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CScrollWindowImpl::SetScrollLine(int cx, int cy)
{
    m_sizeLine = {std::max(cx, 1), std::max(cy, 1)};
}

void CScrollWindowImpl::SetScrollPage(int cx, int cy)
{
    m_sizePage = {std::max(cx, 1), std::max(cy, 1)};
}

bool CScrollWindowImpl::ClampOffset()
{
    POINT old = m_ptOffset;
    // Content smaller than the client area gives a maximum of 0, which pins it to the top left.
    int maxX = std::max(0, (int)(m_sizeAll.cx - m_sizeClient.cx));
    int maxY = std::max(0, (int)(m_sizeAll.cy - m_sizeClient.cy));
    m_ptOffset.x = std::clamp((int)m_ptOffset.x, 0, maxX);
    m_ptOffset.y = std::clamp((int)m_ptOffset.y, 0, maxY);
    return old.x != m_ptOffset.x || old.y != m_ptOffset.y;
}

void CScrollWindowImpl::PublishScrollState(int nBar, BOOL bRedraw)
{
    if (!m_hWnd) return;
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMin = 0;
    if (nBar == SB_VERT) {
        // The range is inclusive and the bar stops at nMax - nPage + 1. With content 1000 and
        // client 300 that is 999 - 300 + 1 = 700, the same limit ClampOffset uses.
        si.nMax = m_sizeAll.cy - 1;
        si.nPage = (UINT)std::max(0, (int)m_sizeClient.cy);
        si.nPos = m_ptOffset.y;
    } else {
        si.nMax = m_sizeAll.cx - 1;
        si.nPage = (UINT)std::max(0, (int)m_sizeClient.cx);
        si.nPos = m_ptOffset.x;
    }
    ::SetScrollInfo(m_hWnd, nBar, &si, bRedraw);
}

void CScrollWindowImpl::ScrollPixels(int dx, int dy)
{
    // Pixels already on screen are moved, and just the uncovered strip is invalidated for
    // painting.
    if (!m_hWnd || (dx == 0 && dy == 0)) return;
    ::ScrollWindowEx(m_hWnd, dx, dy, nullptr, nullptr, nullptr, nullptr, SW_INVALIDATE | SW_ERASE);
}

bool CScrollWindowImpl::DoScroll(int nBar, int nCode, int nThumbPos)
{
    const bool bVert = nBar == SB_VERT;
    // A reference, so the assignment to off below updates m_ptOffset itself.
    LONG& off = bVert ? m_ptOffset.y : m_ptOffset.x;
    const int nAll = bVert ? m_sizeAll.cy : m_sizeAll.cx;
    const int nClient = bVert ? m_sizeClient.cy : m_sizeClient.cx;
    const int nLine = bVert ? m_sizeLine.cy : m_sizeLine.cx;
    const int nPage = bVert ? m_sizePage.cy : m_sizePage.cx;
    const int nMax = std::max(0, nAll - nClient);
    const int nOld = off;
    int nNew = nOld;

    switch (nCode) {
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK:
        nNew = std::clamp(nThumbPos, 0, nMax);
        break;
    default:
        if (nAll - nClient < 0) return false;
        switch (nCode) {
        case SB_LINEUP: nNew = nOld - nLine; break;
        case SB_LINEDOWN: nNew = nOld + nLine; break;
        case SB_PAGEUP: nNew = nOld - nPage; break;
        case SB_PAGEDOWN: nNew = nOld + nPage; break;
        case SB_TOP: nNew = 0; break;
        case SB_BOTTOM: nNew = nAll - nClient; break;
        default: return false;   // SB_ENDSCROLL and unknown codes move nothing
        }
        // With content 1000, client 300 and offset 690, a line of 20 asks for 710 and gets 700.
        nNew = std::clamp(nNew, 0, nMax);
        break;
    }
    // False tells DoWheel that the edge is reached, which ends its loop.
    if (nNew == nOld) return false;
    off = nNew;
    PublishScrollState(nBar, TRUE);
    // Pixels move against the offset: going from 100 to 120 shifts the picture by -20, upwards.
    if (bVert) ScrollPixels(0, nOld - nNew);
    else ScrollPixels(nOld - nNew, 0);
    return true;
}

bool CScrollWindowImpl::DoWheel(int nBar, int nDelta)
{
    const bool bVert = nBar == SB_VERT;
    int& acc = bVert ? m_nWheelAcc : m_nHWheelAcc;
    const bool bPage = m_nWheelLines == (int)WHEEL_PAGESCROLL;
    // The accumulator counts in 1/120 of a step, so a fine-grained wheel moves as far over a
    // notch as a standard one: no rounding up on every partial message.
    acc += bPage ? nDelta : nDelta * std::max(m_nWheelLines, 0);
    // With 3 lines a notch, a delta of 120 adds 360 and gives 3 steps. A delta of 30 adds 90 and
    // gives none; the next 30 makes 180, which gives 1 step and leaves 60.
    int nSteps = std::abs(acc) / WHEEL_DELTA;
    const bool bUp = acc > 0;
    acc %= WHEEL_DELTA;   // keeps its sign

    const int nAll = bVert ? m_sizeAll.cy : m_sizeAll.cx;
    const int nClient = bVert ? m_sizeClient.cy : m_sizeClient.cx;
    bool bChanged = false;
    // Checked after the accumulator is reduced, so movement over content that fits is not saved up
    // for later.
    if (nAll > nClient) {
        int nCode = bPage ? (bUp ? SB_PAGEUP : SB_PAGEDOWN) : (bUp ? SB_LINEUP : SB_LINEDOWN);
        for (int i = 0; i < nSteps; ++i) {
            if (!DoScroll(nBar, nCode, 0)) break;
            bChanged = true;
            // Paints the uncovered strip before the next step shifts the pixels again.
            if (m_hWnd) ::UpdateWindow(m_hWnd);
        }
    }
    return bChanged;
}

bool CScrollWindowImpl::OnScrollPaint(CWndMsg& msg)
{
    CScopedPaint ps(m_hWnd);
    HDC hDC = ps.Get();
    POINT ptOld{};
    ::SetViewportOrgEx(hDC, -m_ptOffset.x, -m_ptOffset.y, &ptOld);
    // The paint rectangle comes in client coordinates. At offset 100, rows 0 to 50 become content
    // rows 100 to 150, matching the shifted origin DoPaint draws with.
    RECT rc = ps.Info().rcPaint;
    ::OffsetRect(&rc, m_ptOffset.x, m_ptOffset.y);
    DoPaint(hDC, rc);
    ::SetViewportOrgEx(hDC, ptOld.x, ptOld.y, nullptr);
    msg.lResult = 0;
    return true;
}

bool CScrollWindowImpl::OnScrollSize(CWndMsg& msg)
{
    m_sizeClient = {(short)LOWORD(msg.lParam), (short)HIWORD(msg.lParam)};
    // A larger client area lowers the greatest allowed offset, so the old one may no longer fit.
    ClampOffset();
    PublishScrollState(SB_HORZ, TRUE);
    PublishScrollState(SB_VERT, TRUE);
    return false;   // others may want the size too
}

bool CScrollWindowImpl::OnScrollVScroll(CWndMsg& msg)
{
    DoScroll(SB_VERT, LOWORD(msg.wParam), (short)HIWORD(msg.wParam));
    msg.lResult = 0;
    return true;
}

bool CScrollWindowImpl::OnScrollHScroll(CWndMsg& msg)
{
    DoScroll(SB_HORZ, LOWORD(msg.wParam), (short)HIWORD(msg.wParam));
    msg.lResult = 0;
    return true;
}

bool CScrollWindowImpl::OnScrollWheel(CWndMsg& msg)
{
    DoWheel(SB_VERT, (short)HIWORD(msg.wParam));
    msg.lResult = 0;
    return true;
}

bool CScrollWindowImpl::OnScrollHWheel(CWndMsg& msg)
{
    // A positive horizontal delta means "to the right".
    DoWheel(SB_HORZ, -(short)HIWORD(msg.wParam));
    msg.lResult = 0;
    return true;
}

bool CScrollWindowImpl::OnScrollSettingChange(CWndMsg&)
{
    // Picks up a changed lines-per-notch setting while the window is open.
    m_nWheelLines = ReadWheelLines();
    return false;
}
