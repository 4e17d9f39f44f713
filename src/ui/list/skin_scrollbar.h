// CSkinScrollbar: a vertical scroll bar drawn from one skin image (the thumb) on a flat
// background. It keeps no position of its own: it reads the target's vertical scroll state
// whenever it needs one and asks for changes with WM_VSCROLL sent to the target.
//
// Positions beyond 16 bits: WM_VSCROLL carries the thumb position in a signed 16-bit field. While
// a request is being sent the bar answers GetScrollInfo(bar, SB_CTL, SIF_TRACKPOS) with the full
// 32-bit position, the platform's own way for a receiver to read large positions; the target
// asks for it when lParam names a bar.
#pragma once

#include "bkwin.h"

class CBkSkinBase;

// Paints the bar's background instead of the flat colour (optional).
struct ISkinScrollbarBackground {
    virtual void PaintBackground(HDC hDC, const RECT& rcClient) = 0;
};

constexpr UINT_PTR SKINBAR_TIMER_REPEAT = 1000;
constexpr UINT SKINBAR_REPEAT_MS = 300;
constexpr int SKINBAR_WHEEL_STEP = 95;      // pixels per wheel notch
constexpr int SKINBAR_MIN_THUMB = 20;
constexpr COLORREF SKINBAR_CLR_BACK = RGB(51, 73, 98);

enum {
    SKINBAR_PART_NONE = -1,
    SKINBAR_PART_UPBAND = 1,
    SKINBAR_PART_DOWNBAND = 2,
    SKINBAR_PART_THUMB = 3,
    SKINBAR_PART_PAGEUP = 4,
    SKINBAR_PART_PAGEDOWN = 5,
};

class CSkinScrollbar : public CWindowImpl {
public:
    struct CGeometry {
        RECT rcUpBand;
        RECT rcDownBand;
        RECT rcTrack;
        RECT rcThumb;   // empty when there is no thumb
        int nMin, nMax, nPage, nPos;
    };

    CSkinScrollbar();
    ~CSkinScrollbar() override;

    // A visible child "VScroll", control id 0, on the system scroll-bar class.
    HWND Create(HWND hWndParent, const RECT& rc);
    void SetTarget(HWND hWnd) { m_hWndTarget = hWnd; }
    HWND GetTarget() const;
    int GetBarWidth() const { return m_nBarWidth; }
    void SetBackground(ISkinScrollbarBackground* p) { m_pBackground = p; }

    // Geometry from the target's current state, for a client of the bar's current size.
    CGeometry GetGeometry() const;
    // Target position for a thumb top (drag).
    int PositionForTop(const CGeometry& geo, int nTop) const;
    int GetHitPart() const { return m_nHitPart; }
    int GetDragTop() const { return m_nDragTop; }
    bool IsRepeating() const { return m_uRepeatTimer != 0; }

    bool ProcessMessage(CWndMsg& msg) override;

private:
    bool OnPaint(CWndMsg& msg);
    bool OnLButtonDown(CWndMsg& msg);
    bool OnLButtonUp(CWndMsg& msg);
    bool OnMouseMove(CWndMsg& msg);
    bool OnSetScrollInfo(CWndMsg& msg);
    bool OnGetScrollInfo(CWndMsg& msg);
    bool OnMouseWheel(CWndMsg& msg);
    bool OnShowWindow(CWndMsg& msg);
    bool OnTimer(CWndMsg& msg);

    void SendScroll(int nCode, int nPos = 0);
    void StopRepeat();
    void DrawThumb(HDC hDC, const RECT& rcThumb);

    int m_nHitPart = SKINBAR_PART_NONE;
    int m_nGrabOffset = -1;
    int m_nDragTop = -1;
    HWND m_hWndTarget = nullptr;
    POINT m_ptLast{-1, -1};
    UINT_PTR m_uRepeatTimer = 0;
    int m_nBarWidth = 12;
    int m_nEndBand = 5;
    int m_nThumbInset = 2;
    ISkinScrollbarBackground* m_pBackground = nullptr;
    int m_bThumbMoved = 0;
    // The full position of the request being sent, for SIF_TRACKPOS.
    bool m_bSending = false;
    int m_nSendingPos = 0;
};
