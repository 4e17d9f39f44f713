#include "bkskin.h"

#include <algorithm>
#include <cstdarg>

namespace {

const wchar_t BKDLG_CLASS[] = L"BkDialogWndClass";

}  // namespace

CBkDialog::CBkDialog(UINT uLayoutId) : m_uLayoutId(uLayoutId)
{
}

CBkDialog::~CBkDialog()
{
    // Still open (never run, or run modeless): the derived map is gone already, so the window
    // goes now with only the kit's own handling; the shadow first, it belongs to no window.
    if (m_hWnd) {
        HWND hWnd = m_hWnd;
        m_wndShadow.OnOwnerMessage(WM_DESTROY, 0, 0);
        ::DestroyWindow(hWnd);
    }
}

void CBkDialog::SetItemTextFmt(UINT uId, LPCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    m_view.SetItemTextFmtV(uId, pszFormat, args);
    va_end(args);
}

bool CBkDialog::CreateWindows(HWND hWndOwner)
{
    if (m_hWnd) return false;
    if (!m_view.LoadLayout(m_uLayoutId)) return false;
    SIZE sz = m_view.GetLayoutSize();

    RECT rcArea{};
    if (hWndOwner && ::IsWindow(hWndOwner) && !::IsIconic(hWndOwner)) ::GetWindowRect(hWndOwner, &rcArea);
    else ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcArea, 0);
    int x = rcArea.left + ((rcArea.right - rcArea.left) - sz.cx) / 2;
    int y = rcArea.top + ((rcArea.bottom - rcArea.top) - sz.cy) / 2;
    x = std::max(x, 0);
    y = std::max(y, 0);

    CWndCreate cs;
    cs.hWndParent = hWndOwner;
    cs.rc = {x, y, x + sz.cx, y + sz.cy};
    cs.pszTitle = m_view.GetLayoutTitle().c_str();
    cs.dwStyle = WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX;
    cs.dwExStyle = hWndOwner ? 0 : WS_EX_APPWINDOW;
    cs.pszClassName = BKDLG_CLASS;
    cs.uClassStyle = CS_DBLCLKS;
    if (!CWindowImpl::Create(cs)) return false;

    RECT rcClient{};
    ::GetClientRect(m_hWnd, &rcClient);
    if (!m_view.CreateView(m_hWnd, rcClient)) {
        ::DestroyWindow(m_hWnd);
        return false;
    }
    if (m_bShadow) m_wndShadow.CreateShadow(m_hWnd);
    ::SendMessageW(m_hWnd, WM_INITDIALOG, (WPARAM)m_view.m_hWnd, 0);
    if (!m_hWnd) return false;   // the program ended it during its start-up
    m_view.RepositionRealWindows();
    return m_hWnd != nullptr;
}

HWND CBkDialog::Create(HWND hWndOwner, BOOL bShow)
{
    if (!CreateWindows(hWndOwner)) return nullptr;
    if (bShow) {
        ::ShowWindow(m_hWnd, SW_SHOW);
        ::UpdateWindow(m_hWnd);
    }
    return m_hWnd;
}

INT_PTR CBkDialog::DoModal(HWND hWndOwner)
{
    if (m_loop.IsRunning() || m_hWnd || m_bStarting) return -1;
    m_bStarting = true;
    m_bEndPending = false;
    bool bCreated = CreateWindows(hWndOwner);
    m_bStarting = false;
    if (!bCreated) {
        if (m_hWnd) ::DestroyWindow(m_hWnd);
        return m_bEndPending ? m_nPendingResult : -1;
    }
    if (m_bEndPending) {
        // Ended during WM_INITDIALOG: never shown.
        ::DestroyWindow(m_hWnd);
        return m_nPendingResult;
    }
    m_loop.SetPreTranslate(&CBkDialog::PreTranslate, this);
    HWND hWnd = m_hWnd;
    ::ShowWindow(hWnd, SW_SHOW);
    ::SetForegroundWindow(hWnd);
    ::UpdateWindow(hWnd);
    if (m_view.m_hWnd && ::IsWindow(hWnd)) ::SetFocus(m_view.m_hWnd);
    INT_PTR nResult = m_loop.Run(hWnd, hWndOwner);
    if (hWndOwner && ::IsWindow(hWndOwner)) ::SetActiveWindow(hWndOwner);
    if (m_hWnd) ::DestroyWindow(m_hWnd);
    return nResult;
}

void CBkDialog::EndDialog(INT_PTR nResult)
{
    if (m_loop.IsRunning()) {
        m_loop.End(nResult);
        return;
    }
    if (m_bStarting) {
        // Ended from WM_INITDIALOG of a modal run: DoModal returns at once.
        m_bEndPending = true;
        m_nPendingResult = nResult;
        return;
    }
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

bool CBkDialog::PreTranslate(void* pContext, MSG& msg)
{
    auto* pThis = static_cast<CBkDialog*>(pContext);
    if (msg.message != WM_KEYDOWN || (msg.wParam != VK_RETURN && msg.wParam != VK_ESCAPE)) return false;
    HWND hDlg = pThis->m_hWnd;
    if (!hDlg || (msg.hwnd != hDlg && !::IsChild(hDlg, msg.hwnd))) return false;
    // A hosted window that wants these keys gets them.
    LRESULT lCode = ::SendMessageW(msg.hwnd, WM_GETDLGCODE, msg.wParam, (LPARAM)&msg);
    if (lCode & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE)) return false;
    ::SendMessageW(hDlg, WM_COMMAND, msg.wParam == VK_RETURN ? IDOK : IDCANCEL, 0);
    return true;
}

void CBkDialog::NotifyClick(UINT uItemId)
{
    if (!m_hWnd) return;
    BKNMITEM nm{};
    nm.hdr.hwndFrom = m_view.m_hWnd;
    nm.hdr.idFrom = BKDLG_VIEW_ID;
    nm.hdr.code = BKNM_CLICK;
    nm.uItemID = uItemId;
    ::SendMessageW(m_hWnd, WM_NOTIFY, (WPARAM)BKDLG_VIEW_ID, (LPARAM)&nm);
}

bool CBkDialog::ProcessMessage(CWndMsg& msg)
{
    switch (msg.uMsg) {
    case WM_DESTROY:
    case WM_MOVE:
    case WM_SIZE:
    case WM_PAINT:
    case WM_SHOWWINDOW:
    case WM_MOVING:
    case WM_EXITSIZEMOVE:
    case WM_WINDOWPOSCHANGED:
        m_wndShadow.OnOwnerMessage(msg.uMsg, msg.wParam, msg.lParam);
        break;
    default:
        break;
    }

    switch (msg.uMsg) {
    case WM_ERASEBKGND:
        msg.lResult = 1;
        return true;
    case WM_PAINT: {
        // The view covers the whole client area and draws everything.
        CScopedPaint ps(m_hWnd);
        msg.lResult = 0;
        return true;
    }
    case WM_SIZE:
        if (m_view.m_hWnd && msg.wParam != SIZE_MINIMIZED)
            ::MoveWindow(m_view.m_hWnd, 0, 0, (short)LOWORD(msg.lParam), (short)HIWORD(msg.lParam), TRUE);
        return false;
    case WM_COMMAND:
        // Only commands of no control (keyboard, menu): a hosted control with id 1 or 2 is not
        // the dialog's OK or Cancel.
        if (msg.lParam == 0 && (LOWORD(msg.wParam) == IDOK || LOWORD(msg.wParam) == IDCANCEL)) {
            NotifyClick(LOWORD(msg.wParam) == IDOK ? BKITEM_OK : BKITEM_CANCEL);
            msg.lResult = 0;
            return true;
        }
        return false;
    case WM_SYSCOMMAND:
        if ((msg.wParam & 0xFFF0) == SC_CLOSE) {
            NotifyClick(BKITEM_CANCEL);
            msg.lResult = 0;
            return true;
        }
        return false;
    case WM_CLOSE:
        // Never destroyed behind the program's back: closing is the program's decision.
        NotifyClick(BKITEM_CANCEL);
        msg.lResult = 0;
        return true;
    case WM_KEYDOWN:
        if (msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE) {
            ::SendMessageW(m_hWnd, WM_COMMAND, msg.wParam == VK_RETURN ? IDOK : IDCANCEL, 0);
            msg.lResult = 0;
            return true;
        }
        return false;
    case WM_ACTIVATE:
        if (LOWORD(msg.wParam) != WA_INACTIVE && m_view.m_hWnd) {
            HWND hFocus = ::GetFocus();
            if (!hFocus || (hFocus != m_hWnd && !::IsChild(m_hWnd, hFocus))) ::SetFocus(m_view.m_hWnd);
            msg.lResult = 0;
            return true;
        }
        return false;
    default:
        return false;
    }
}
