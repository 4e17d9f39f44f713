#include "custom_tip.h"

#include <algorithm>

namespace {

constexpr UINT TIP_WRAP_FLAGS = DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX;

RECT WorkAreaAt(POINT pt) {
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (::GetMonitorInfoW(::MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &mi)) return mi.rcWork;
  RECT rc{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &rc, 0);
  return rc;
}

}  // namespace

RECT PlaceTip(SIZE szTip, POINT pt, const RECT& rcWork) {
  const LONG cx = std::min<LONG>(szTip.cx, rcWork.right - rcWork.left);
  const LONG cy = std::min<LONG>(szTip.cy, rcWork.bottom - rcWork.top);
  LONG x = std::max(std::min<LONG>(pt.x, rcWork.right - cx), rcWork.left);
  LONG y = pt.y + TIP_BELOW_POINTER;
  if (y + cy > rcWork.bottom) y = pt.y - TIP_ABOVE_POINTER - cy;
  y = std::max(std::min<LONG>(y, rcWork.bottom - cy), rcWork.top);
  return RECT{x, y, x + cx, y + cy};
}

CCustomTipDlg::CCustomTipDlg() = default;
CCustomTipDlg::~CCustomTipDlg() {
  if (IsWindow()) DestroyWindow();
}

HWND CCustomTipDlg::CreateTip() {
  CWndCreate cs;
  cs.hWndParent = nullptr;
  cs.pszTitle = L"";
  cs.dwStyle = WS_POPUP | WS_SYSMENU;
  cs.dwExStyle = 0;
  cs.pszClassName = L"AptCustomTip";
  HWND hWnd = CWindowImpl::Create(cs);
  if (hWnd) ::SendMessageW(hWnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(hWnd), 0);
  return hWnd;
}

BOOL CCustomTipDlg::PaintShadow(HDC hDC, const RECT& rcShadow) { return ::PaintShadow(hDC, rcShadow); }

void CCustomTipDlg::ShowTip(const std::wstring& strText, POINT ptScreen) {
  m_strText = strText;
  const RECT rcWork = WorkAreaAt(ptScreen);
  const LONG cxWork = rcWork.right - rcWork.left;
  SIZE szTip{TIP_PAD_X, TIP_HEIGHT_ONE_LINE};
  {
    CScopedDC dcScreen(::CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr));
    if (dcScreen) {
      CScopedSelect selFont(dcScreen.Get(), BkFontPool::GetDefaultFont());
      SIZE sz{0, 0};
      ::GetTextExtentPoint32W(dcScreen.Get(), m_strText.c_str(), static_cast<int>(m_strText.size()), &sz);
      m_bWrapped = sz.cx + TIP_PAD_X > cxWork;
      if (!m_bWrapped) {
        szTip.cx = sz.cx + TIP_PAD_X;
      } else {
        // Too wide for the monitor: lines as wide as the work area allows, as many as the
        // text needs (a path without blanks is broken between characters).
        RECT rcText{0, 0, cxWork - TIP_PAD_X, 0};
        ::DrawTextW(dcScreen.Get(), m_strText.c_str(), static_cast<int>(m_strText.size()), &rcText,
                    TIP_WRAP_FLAGS | DT_CALCRECT);
        szTip = SIZE{cxWork, (rcText.bottom - rcText.top) + TIP_PAD_Y};
      }
    }
  }
  // No taskbar button for the tip. Layered (opaque) and transparent, the tip lets the pointer
  // through to the rows beneath: it lies just below the pointer, over the next row, which would
  // otherwise never be hovered and get a tip of its own. (A hit-test answer would not do: under
  // Wine the pointer over the tip's window reaches no other window.)
  LONG_PTR lEx = ::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE);
  ::SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE,
                      (lEx & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_TRANSPARENT);
  if (!(lEx & WS_EX_LAYERED)) ::SetLayeredWindowAttributes(m_hWnd, 0, 255, LWA_ALPHA);
  m_rcPlaced = PlaceTip(szTip, ptScreen, rcWork);
  m_bReplaced = false;
  ::MoveWindow(m_hWnd, m_rcPlaced.left, m_rcPlaced.top, m_rcPlaced.right - m_rcPlaced.left,
               m_rcPlaced.bottom - m_rcPlaced.top, TRUE);
  ::GetClientRect(m_hWnd, &m_rcClient);
}

bool CCustomTipDlg::ProcessMessage(CWndMsg& msg) {
  switch (msg.uMsg) {
    case WM_DESTROY:
    case WM_MOVE:
    case WM_SIZE:
    case WM_MOVING:
    case WM_EXITSIZEMOVE: m_wndShadow.OnOwnerMessage(msg.uMsg, msg.wParam, msg.lParam); return false;
    case WM_WINDOWPOSCHANGED:
      m_wndShadow.OnOwnerMessage(msg.uMsg, msg.wParam, msg.lParam);
      OnMovedBySystem(*reinterpret_cast<const WINDOWPOS*>(msg.lParam));
      return false;
    case WM_TIP_REPLACE:
      if (::IsWindowVisible(m_hWnd))
        ::SetWindowPos(m_hWnd, nullptr, m_rcPlaced.left, m_rcPlaced.top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      msg.lResult = 0;
      return true;
    case WM_MOUSEWHEEL: return OnMouseWheel(msg);
    case WM_INITDIALOG:
      m_wndShadow.CreateShadow(m_hWnd);
      m_wndShadow.SetPaintHook(this);
      msg.lResult = TRUE;
      return true;
    case WM_SETCURSOR: msg.lResult = TRUE; return true;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN: msg.lResult = 0; return true;
    case WM_ERASEBKGND: msg.lResult = 1; return true;
    case WM_KILLFOCUS:
      ShowWindow(SW_HIDE);
      msg.lResult = 0;
      return true;
    case WM_PAINT: m_wndShadow.OnOwnerMessage(msg.uMsg, msg.wParam, msg.lParam); return OnPaint(msg);
    case WM_SHOWWINDOW:
      m_wndShadow.OnOwnerMessage(msg.uMsg, msg.wParam, msg.lParam);
      if (msg.wParam) ::SetForegroundWindow(m_hWnd);
      msg.lResult = 0;
      return true;
    default: return false;
  }
}

void CCustomTipDlg::OnMovedBySystem(const WINDOWPOS& pos) {
  // A window manager taking the tip in when it is shown may report it at the screen's corner
  // for a moment (Wine reads the place while the manager is still framing it) and Wine then
  // moves it there. Put it back once per ShowTip, after the event (a move made while Wine
  // handles the event would not reach the screen), and leave any later move alone.
  if ((pos.flags & SWP_NOMOVE) || m_bReplaced || !::IsWindowVisible(m_hWnd)) return;
  if (pos.x == m_rcPlaced.left && pos.y == m_rcPlaced.top) return;
  m_bReplaced = true;
  ::PostMessageW(m_hWnd, WM_TIP_REPLACE, 0, 0);
}

bool CCustomTipDlg::OnMouseWheel(CWndMsg& msg) {
  // Holding the focus, the tip gets the wheel that was meant for the rows under the pointer:
  // it goes away (the rows move under it) and hands the wheel on to the window there.
  ShowWindow(SW_HIDE);
  POINT pt{static_cast<short>(LOWORD(msg.lParam)), static_cast<short>(HIWORD(msg.lParam))};
  HWND hWnd = ::WindowFromPoint(pt);
  if (hWnd && hWnd != m_hWnd) ::PostMessageW(hWnd, WM_MOUSEWHEEL, msg.wParam, msg.lParam);
  msg.lResult = 0;
  return true;
}

bool CCustomTipDlg::OnPaint(CWndMsg& msg) {
  {
    CScopedPaint paint(m_hWnd);
    HDC hDC = paint.Get();
    ::SetBkMode(hDC, TRANSPARENT);
    if (CBkSkinBase* pSkin = BkSkinPool::GetSkin("tipbg")) pSkin->Draw(hDC, m_rcClient, BKSTATE_NORMAL);
    CScopedSelect selFont(hDC, BkFontPool::GetDefaultFont());
    const COLORREF clrOld = ::SetTextColor(hDC, TIP_CLR_TEXT);
    if (m_bWrapped) {
      RECT rcText{10, 6, m_rcClient.right - 15, m_rcClient.bottom - 6};
      ::DrawTextW(hDC, m_strText.c_str(), static_cast<int>(m_strText.size()), &rcText, TIP_WRAP_FLAGS);
    } else {
      SIZE sz{0, 0};
      ::GetTextExtentPoint32W(hDC, m_strText.c_str(), static_cast<int>(m_strText.size()), &sz);
      RECT rcText{10, 6, sz.cx + 30, sz.cy + 9};
      rcText.right = std::min<LONG>(rcText.right - 15, rcText.left + sz.cx);
      ::DrawTextW(hDC, m_strText.c_str(), static_cast<int>(m_strText.size()), &rcText,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    ::SetTextColor(hDC, clrOld);
  }
  m_wndShadow.Update();
  msg.lResult = 0;
  return true;
}
