// The tip window of the results list.
#pragma once

#include "bkskin.h"
#include "skin_shadow.h"

#include <string>

constexpr COLORREF TIP_CLR_TEXT = RGB(37, 53, 69);
// The tip's size around its text: the text's width + 25 and 30 high on one line; wrapped, the
// text keeps 10 px on the left, 15 on the right and 6 above and below.
constexpr int TIP_PAD_X = 25;
constexpr int TIP_HEIGHT_ONE_LINE = 30;
constexpr int TIP_PAD_Y = 12;
// The tip's top lies this far below the pointer; placed above it, its bottom lies this far above.
constexpr int TIP_BELOW_POINTER = 20;
constexpr int TIP_ABOVE_POINTER = 4;

// Posted to the tip by itself: back to where ShowTip placed it.
constexpr UINT WM_TIP_REPLACE = WM_APP + 0x312;

// Where a tip of szTip goes for the pointer at pt: its left edge at the pointer and its top
// 20 px below it, moved left, right or above the pointer as far as it takes to keep it inside
// rcWork (the monitor's work area).
RECT PlaceTip(SIZE szTip, POINT pt, const RECT& rcWork);

class CCustomTipDlg : public CWindowImpl, public IShadowPaintHook {
 public:
  CCustomTipDlg();
  ~CCustomTipDlg() override;

  // A top-level pop-up without parent or title, then WM_INITDIALOG to set up the shadow.
  HWND CreateTip();
  // Keeps the text, sizes the window to it and places it 20 px below the point (screen): one
  // line as wide as the text while that fits the monitor's work area, else wrapped onto lines
  // as wide as the work area; always inside the work area.
  void ShowTip(const std::wstring& strText, POINT ptScreen);
  const std::wstring& GetText() const { return m_strText; }
  bool IsWrapped() const { return m_bWrapped; }
  CShadowWnd& GetShadow() { return m_wndShadow; }

  BOOL PaintShadow(HDC hDC, const RECT& rcShadow) override;
  bool ProcessMessage(CWndMsg& msg) override;

 private:
  bool OnPaint(CWndMsg& msg);
  bool OnMouseWheel(CWndMsg& msg);
  void OnMovedBySystem(const WINDOWPOS& pos);

  RECT m_rcClient{};
  std::wstring m_strText;
  bool m_bWrapped = false;
  RECT m_rcPlaced{};         // where the latest ShowTip placed the window (screen)
  bool m_bReplaced = false;  // a move by the system was undone since that ShowTip
  CShadowWnd m_wndShadow;
};
