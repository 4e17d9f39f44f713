#include "bkskin.h"

#include <algorithm>

namespace {

const wchar_t BKSHADOW_CLASS[] = L"BkShadowWndClass";

}  // namespace

CShadowWnd::~CShadowWnd()
{
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

HWND CShadowWnd::CreateShadow(HWND hWndOwner)
{
    if (m_hWnd || !hWndOwner || !::IsWindow(hWndOwner)) return nullptr;
    m_hWndOwner = hWndOwner;
    m_bShown = false;
    m_bRenderPending = true;
    CWndCreate cs;
    cs.pszClassName = BKSHADOW_CLASS;
    cs.uClassStyle = 0;
    // Disabled as well: when the active window hides, Wine hands the activation to the next
    // enabled window in the z-order whatever WS_EX_NOACTIVATE says, and an activated shadow is
    // raised above the window it belongs to.
    cs.dwStyle = WS_POPUP | WS_DISABLED;
    // Click-through, never activated, no taskbar button.
    cs.dwExStyle = WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    cs.rc = GetShadowRect();
    // An owned window always stays above its owner, so the shadow shares the owner's own owner
    // instead: it can then be kept right behind the window.
    cs.hWndParent = ::GetWindow(hWndOwner, GW_OWNER);
    return Create(cs);
}

RECT CShadowWnd::GetShadowRect() const
{
    RECT rc{};
    if (m_hWndOwner) ::GetWindowRect(m_hWndOwner, &rc);
    ::InflateRect(&rc, BKSHADOW_EXTENT, BKSHADOW_EXTENT);
    return rc;
}

bool CShadowWnd::ProcessMessage(CWndMsg& msg)
{
    switch (msg.uMsg) {
    case WM_NCHITTEST:
        msg.lResult = HTTRANSPARENT;
        return true;
    case WM_MOUSEACTIVATE:
        msg.lResult = MA_NOACTIVATE;
        return true;
    default:
        return false;
    }
}

void CShadowWnd::FollowOwner()
{
    if (!m_hWnd || !m_hWndOwner) return;
    RECT rc = GetShadowRect();
    // Right behind the owner in the z-order.
    ::SetWindowPos(m_hWnd, m_hWndOwner, rc.left, rc.top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
}

bool CShadowWnd::IsBehindOwner() const
{
    return m_hWnd && m_hWndOwner && ::GetWindow(m_hWndOwner, GW_HWNDNEXT) == m_hWnd;
}

void CShadowWnd::ShowBehindOwner()
{
    if (!m_hWnd || !m_hWndOwner) return;
    RECT rc = GetShadowRect();
    // Placed and shown in one call, once the owner is visible: shown first and placed after, the
    // shadow would for a moment be the topmost visible window, and Wine raises such a window
    // above all others on the screen.
    ::SetWindowPos(m_hWnd, m_hWndOwner, rc.left, rc.top, 0, 0,
                   SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER | SWP_SHOWWINDOW);
    m_bShown = true;
}

void CShadowWnd::Hide()
{
    if (m_hWnd && m_bShown) ::ShowWindow(m_hWnd, SW_HIDE);
    m_bShown = false;
}

void CShadowWnd::OnOwnerMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (!m_hWnd) return;
    switch (uMsg) {
    case WM_DESTROY:
        // Destroying hides it too; a separate hide first costs a round trip to the X server
        // under Wine that can take seconds without a window manager.
        m_bShown = false;
        ::DestroyWindow(m_hWnd);
        break;
    case WM_MOVE:
        if (m_bShown) FollowOwner();
        break;
    case WM_SIZE: {
        SIZE sz{(short)LOWORD(lParam), (short)HIWORD(lParam)};
        if (wParam == SIZE_MINIMIZED || sz.cx <= 0 || sz.cy <= 0) {
            Hide();
            break;
        }
        RECT rcOwner{};
        ::GetWindowRect(m_hWndOwner, &rcOwner);
        SIZE szWnd{rcOwner.right - rcOwner.left, rcOwner.bottom - rcOwner.top};
        if (szWnd.cx != m_sizeLast.cx || szWnd.cy != m_sizeLast.cy) m_bRenderPending = true;
        if (::IsWindowVisible(m_hWndOwner)) {
            if (m_bRenderPending || !m_bShown) Render();
            if (!m_bShown) ShowBehindOwner();
            else FollowOwner();
        }
        break;
    }
    case WM_PAINT:
        if (m_bRenderPending && m_bShown) Render();
        break;
    case WM_SHOWWINDOW:
        // Sent before the owner becomes visible (and not at all when it is shown by
        // SetWindowPos): the shadow is shown by WM_WINDOWPOSCHANGED. Rendered now, while hidden,
        // so that its window on the screen exists before the owner is raised above it.
        if (!wParam) Hide();
        else if (!m_bShown && !::IsIconic(m_hWndOwner)) Render();
        break;
    case WM_MOVING:
    case WM_EXITSIZEMOVE:
        if (m_bShown) {
            Render();
            FollowOwner();
        }
        break;
    case WM_WINDOWPOSCHANGED: {
        const WINDOWPOS* pPos = reinterpret_cast<const WINDOWPOS*>(lParam);
        const UINT uFlags = pPos ? pPos->flags : 0;
        if (uFlags & SWP_HIDEWINDOW) {
            Hide();
        } else if (!m_bShown) {
            if ((uFlags & SWP_SHOWWINDOW) && ::IsWindowVisible(m_hWndOwner) && !::IsIconic(m_hWndOwner)) {
                if (m_bRenderPending || m_nRenderCount == 0) Render();
                ShowBehindOwner();
            }
        } else {
            // Activation and z-order changes of the owner: stay right behind it.
            FollowOwner();
        }
        break;
    }
    default:
        break;
    }
}

void CShadowWnd::Update()
{
    if (!m_hWnd || m_bShown) return;
    if (::IsWindowVisible(m_hWndOwner) && !::IsIconic(m_hWndOwner)) {
        Render();
        ShowBehindOwner();
    } else {
        Hide();
    }
}

void CShadowWnd::DrawDefaultShadow(void* pBits, int cx, int cy)
{
    // A soft dark rim: alpha falls off outwards over the extent; the inside stays clear.
    auto* px = (DWORD*)pBits;
    const int e = BKSHADOW_EXTENT;
    for (int y = 0; y < cy; ++y) {
        for (int x = 0; x < cx; ++x) {
            int d = std::min(std::min(x, y), std::min(cx - 1 - x, cy - 1 - y));
            if (d >= e) continue;
            BYTE a = (BYTE)(12 + d * 14);
            px[(size_t)y * cx + x] = (DWORD)a << 24;   // black, premultiplied
        }
    }
}

void CShadowWnd::ClearOwnerArea(void* pBits, int cx, int cy)
{
    // Whatever was painted where the owner lies becomes fully transparent. Behind the owner it
    // cannot be seen anyway; where a desktop stacks the shadow above its owner (a window manager
    // keeps unmanaged windows such as this above the windows it manages) it then still covers
    // nothing of the owner. And the shadow's shape on the screen is then a ring around the
    // owner: Wine, told that a window has come into view, moves it above every window that
    // overlaps the part in view - with pieces reaching under the owner, that is the owner.
    auto* px = (DWORD*)pBits;
    const int e = BKSHADOW_EXTENT;
    for (int y = e; y < cy - e; ++y) std::fill(px + (size_t)y * cx + e, px + (size_t)y * cx + (cx - e), 0u);
}

void CShadowWnd::Render()
{
    if (!m_hWnd || !m_hWndOwner) return;
    RECT rcOwner{};
    ::GetWindowRect(m_hWndOwner, &rcOwner);
    int w = rcOwner.right - rcOwner.left, h = rcOwner.bottom - rcOwner.top;
    if (w <= 0 || h <= 0) return;
    int cx = w + 2 * BKSHADOW_EXTENT, cy = h + 2 * BKSHADOW_EXTENT;

    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = cx;
    bmi.bmiHeader.biHeight = -cy;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* pBits = nullptr;
    CScopedBitmap dib(::CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &pBits, nullptr, 0));
    if (!dib || !pBits) return;
    CScopedDC memDC(::CreateCompatibleDC(nullptr));
    if (!memDC) return;
    CScopedSelect sel(memDC.Get(), dib.Get());
    ZeroMemory(pBits, (size_t)cx * cy * 4);

    RECT rcShadow{0, 0, cx, cy};
    BOOL bDefault = TRUE;
    if (m_pHook) bDefault = m_pHook->PaintShadow(memDC.Get(), rcShadow) != 0;
    ::GdiFlush();
    if (bDefault) DrawDefaultShadow(pBits, cx, cy);
    ClearOwnerArea(pBits, cx, cy);

    POINT ptDst{rcOwner.left - BKSHADOW_EXTENT, rcOwner.top - BKSHADOW_EXTENT};
    SIZE size{cx, cy};
    POINT ptSrc{0, 0};
    BLENDFUNCTION bf{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    CScopedGetDC screen(nullptr);
    ::UpdateLayeredWindow(m_hWnd, screen.Get(), &ptDst, &size, memDC.Get(), &ptSrc, 0, &bf, ULW_ALPHA);
    m_sizeLast = {w, h};
    m_bRenderPending = false;
    ++m_nRenderCount;
}
