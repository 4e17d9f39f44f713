// bkwin.h - our small Win32 window library.
//
// What it offers, and nothing more:
//   * move-only RAII owners for kernel handles, modules, GDI objects, device contexts,
//     selected-object restores, paint sessions and COM pointers;
//   * CWindowImpl: a C++ object bound to one window. One static window procedure binds the
//     object at WM_NCCREATE (or at SubclassWindow) and hands every message to the virtual
//     ProcessMessage, the object's message map. A map offers the message to its handlers in
//     order; each handler either takes it (returns true and sets msg.lResult) or lets it pass.
//     What nobody takes goes to the default procedure: DefWindowProcW, or the procedure of the
//     system class the window was built on ("SCROLLBAR", ...), or the procedure a sub-classed
//     window had before;
//   * CModalLoop: the message loop of a modal window (owner disabled while it runs);
//   * CScrollWindowImpl: a window with a scroll offset, a content size, line and page steps, a
//     wheel accumulator, published scroll information and painting with the device origin moved
//     by minus the offset;
//   * CAppModule: the application module (instance handle, start and end of the program).
//
// Threading: every window object belongs to the thread that created its window; none of the
// calls below is thread-safe. Nothing here throws.
//
// Destroy order of a bound window, written down once: on WM_NCDESTROY the default procedure runs
// first, then the object is unbound (its sub-class removed when it was sub-classed, m_hWnd
// cleared), then OnFinalMessage(hWnd) is called - the one place where an object may delete
// itself.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

#include "win32/handles.h"

// ---------------------------------------------------------------------------------------------
// RAII owners. Each is move-only (a copyable owner would close twice), empty by default, and
// has Get/Release/Reset; the destructor frees what is held.
// ---------------------------------------------------------------------------------------------

// Kernel handles and modules: CScopedHandle and CScopedModule (win32/handles.h).

// A GDI object (HBITMAP, HFONT, HBRUSH, HPEN, HRGN): DeleteObject on release.
template <class THandle>
struct SGdiObjectTraits {
  using Type = THandle;
  static THandle None() { return nullptr; }
  static bool IsValid(THandle h) { return h != nullptr; }
  static void Free(THandle h) { ::DeleteObject(h); }
};
template <class THandle>
using CScopedGdi = CScopedResource<SGdiObjectTraits<THandle>>;
using CScopedBitmap = CScopedGdi<HBITMAP>;
using CScopedFont = CScopedGdi<HFONT>;
using CScopedBrush = CScopedGdi<HBRUSH>;
using CScopedPen = CScopedGdi<HPEN>;
using CScopedRgn = CScopedGdi<HRGN>;

// A memory device context from CreateCompatibleDC / CreateDCW (DeleteDC on release).
struct SMemoryDCTraits {
  using Type = HDC;
  static HDC None() { return nullptr; }
  static bool IsValid(HDC h) { return h != nullptr; }
  static void Free(HDC h) { ::DeleteDC(h); }
};
using CScopedDC = CScopedResource<SMemoryDCTraits>;

// A window's DC from GetDC (ReleaseDC on release). hWnd NULL gives the screen.
class CScopedGetDC {
 public:
  explicit CScopedGetDC(HWND hWnd) : m_hWnd(hWnd), m_hDC(::GetDC(hWnd)) {}
  ~CScopedGetDC() {
    if (m_hDC) ::ReleaseDC(m_hWnd, m_hDC);
  }
  CScopedGetDC(CScopedGetDC&& o) noexcept : m_hWnd(o.m_hWnd), m_hDC(o.m_hDC) { o.m_hDC = nullptr; }
  CScopedGetDC& operator=(CScopedGetDC&&) = delete;
  CScopedGetDC(const CScopedGetDC&) = delete;
  CScopedGetDC& operator=(const CScopedGetDC&) = delete;

  HDC Get() const { return m_hDC; }

 private:
  HWND m_hWnd;
  HDC m_hDC;
};

// BeginPaint/EndPaint for one WM_PAINT.
class CScopedPaint {
 public:
  explicit CScopedPaint(HWND hWnd) : m_hWnd(hWnd) { m_hDC = ::BeginPaint(hWnd, &m_ps); }
  ~CScopedPaint() { ::EndPaint(m_hWnd, &m_ps); }
  CScopedPaint(const CScopedPaint&) = delete;
  CScopedPaint& operator=(const CScopedPaint&) = delete;

  HDC Get() const { return m_hDC; }
  const PAINTSTRUCT& Info() const { return m_ps; }

 private:
  HWND m_hWnd;
  HDC m_hDC = nullptr;
  PAINTSTRUCT m_ps{};
};

// Selects an object into a DC and puts the previous one back on destruction.
class CScopedSelect {
 public:
  CScopedSelect(HDC hDC, HGDIOBJ hObject)
      : m_hDC(hDC), m_hOld(hObject ? ::SelectObject(hDC, hObject) : nullptr) {}
  ~CScopedSelect() {
    if (m_hOld) ::SelectObject(m_hDC, m_hOld);
  }
  CScopedSelect(CScopedSelect&& o) noexcept : m_hDC(o.m_hDC), m_hOld(o.m_hOld) { o.m_hOld = nullptr; }
  CScopedSelect& operator=(CScopedSelect&&) = delete;
  CScopedSelect(const CScopedSelect&) = delete;
  CScopedSelect& operator=(const CScopedSelect&) = delete;

 private:
  HDC m_hDC;
  HGDIOBJ m_hOld;
};

// A COM interface pointer: Release on release; attaching takes over one reference.
template <class TInterface>
class CScopedCom {
 public:
  CScopedCom() = default;
  explicit CScopedCom(TInterface* p) : m_pObject(p) {}  // takes over the caller's reference
  ~CScopedCom() { Reset(); }
  CScopedCom(CScopedCom&& o) noexcept : m_pObject(o.Release()) {}
  CScopedCom& operator=(CScopedCom&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  CScopedCom(const CScopedCom&) = delete;
  CScopedCom& operator=(const CScopedCom&) = delete;

  TInterface* Get() const { return m_pObject; }
  TInterface* operator->() const { return m_pObject; }
  explicit operator bool() const { return m_pObject != nullptr; }
  // For out-parameters: frees what is held and returns the slot to fill.
  TInterface** Put() {
    Reset();
    return &m_pObject;
  }
  TInterface* Release() {
    TInterface* p = m_pObject;
    m_pObject = nullptr;
    return p;
  }
  void Reset(TInterface* p = nullptr) {
    if (m_pObject) m_pObject->Release();
    m_pObject = p;
  }

 private:
  TInterface* m_pObject = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Messages and windows
// ---------------------------------------------------------------------------------------------

// One message on its way through a message map. A handler that takes it sets lResult.
struct CWndMsg {
  HWND hWnd;
  UINT uMsg;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT lResult;
};

// Message-map helpers. A map is the body of ProcessMessage(CWndMsg& msg); a handler is a member
// `bool OnSomething(CWndMsg& msg)` that returns true when it takes the message:
//
//   bool CMyWnd::ProcessMessage(CWndMsg& msg) {
//       BKWIN_MSG(WM_PAINT, OnPaint)            // offered first
//       BKWIN_MSG_RANGE(WM_MOUSEFIRST, WM_MOUSELAST, OnMouse)
//       BKWIN_CHAIN(CBaseWnd)                   // the base's map, as one step
//       return false;                           // nobody took it: default procedure
//   }
#define BKWIN_MSG(id, handler) \
  if (msg.uMsg == (UINT)(id) && handler(msg)) return true;
#define BKWIN_MSG_RANGE(first, last, handler) \
  if (msg.uMsg >= (UINT)(first) && msg.uMsg <= (UINT)(last) && handler(msg)) return true;
#define BKWIN_CHAIN(BaseClass) \
  if (BaseClass::ProcessMessage(msg)) return true;

// Creation parameters; every field has a default.
struct CWndCreate {
  HWND hWndParent = nullptr;
  RECT rc = {CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT};  // left, top, right, bottom
  LPCWSTR pszTitle = L"";
  DWORD dwStyle = WS_OVERLAPPEDWINDOW;
  DWORD dwExStyle = 0;
  UINT uId = 0;  // control id for a child window (the menu handle otherwise)
  // Our own window class to register (once per process) and create. NULL: "BkWindow".
  LPCWSTR pszClassName = nullptr;
  UINT uClassStyle = CS_DBLCLKS;   // style of our own class when it is first registered
  HCURSOR hCursor = nullptr;       // NULL: the arrow
  HBRUSH hbrBackground = nullptr;  // NULL: no background erase by the class
  // Build on a system class (for example L"SCROLLBAR"): a class "Bk" + name is registered with
  // the system class's settings and our procedure, and every message that the map does not
  // take goes to the system class's procedure. pszClassName is then ignored.
  LPCWSTR pszBaseClass = nullptr;
};

// Thin, non-owning handle wrapper with the few helpers the windows use.
class CWnd {
 public:
  HWND m_hWnd = nullptr;

  CWnd() = default;
  explicit CWnd(HWND hWnd) : m_hWnd(hWnd) {}
  operator HWND() const { return m_hWnd; }
  BOOL IsWindow() const { return m_hWnd && ::IsWindow(m_hWnd); }
  LRESULT SendMessage(UINT uMsg, WPARAM w = 0, LPARAM l = 0) const {
    return ::SendMessageW(m_hWnd, uMsg, w, l);
  }
  BOOL PostMessage(UINT uMsg, WPARAM w = 0, LPARAM l = 0) const { return ::PostMessageW(m_hWnd, uMsg, w, l); }
  RECT GetClientRect() const {
    RECT rc{};
    ::GetClientRect(m_hWnd, &rc);
    return rc;
  }
  RECT GetWindowRect() const {
    RECT rc{};
    ::GetWindowRect(m_hWnd, &rc);
    return rc;
  }
  BOOL Invalidate(BOOL bErase = TRUE) const { return ::InvalidateRect(m_hWnd, nullptr, bErase); }
  BOOL ShowWindow(int nCmd) const { return ::ShowWindow(m_hWnd, nCmd); }
  BOOL MoveWindow(const RECT& rc, BOOL bRepaint = TRUE) const {
    return ::MoveWindow(m_hWnd, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, bRepaint);
  }
  HWND GetParent() const { return ::GetParent(m_hWnd); }
  HWND GetDlgItem(int nId) const { return ::GetDlgItem(m_hWnd, nId); }
};

// A C++ object bound to a window. Derive, override ProcessMessage (the map), create or sub-class.
// The object must outlive its window, or delete itself in OnFinalMessage.
class CWindowImpl : public CWnd {
 public:
  CWindowImpl();
  virtual ~CWindowImpl();  // destroys the window if it still exists (the map is not called then)
  CWindowImpl(const CWindowImpl&) = delete;
  CWindowImpl& operator=(const CWindowImpl&) = delete;

  // The message map: offer msg to the handlers in order; true when one took it (msg.lResult is
  // then the result). The base takes nothing.
  virtual bool ProcessMessage(CWndMsg& msg);
  // The procedure the class is registered with; derived classes rarely change it.
  virtual WNDPROC GetWindowProc();
  // Called after the window is gone (WM_NCDESTROY) and the object unbound.
  virtual void OnFinalMessage(HWND hWnd);

  // Create the window (bound at WM_NCCREATE, so the map sees WM_NCCREATE/WM_CREATE).
  // Returns the window or NULL (GetLastError tells why). Refused when already bound.
  HWND Create(const CWndCreate& cs);
  // Sub-class an existing window of this thread: our procedure goes in front of its own.
  // The window's GWLP_USERDATA must be free. Refused when already bound.
  BOOL SubclassWindow(HWND hWnd);
  // Remove the sub-class and unbind; the window stays. Only for sub-classed windows.
  HWND UnsubclassWindow();
  BOOL DestroyWindow();

  // The default procedure for a message nobody took (system class, previous sub-class
  // procedure, or DefWindowProcW).
  LRESULT DefWindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam);
  LRESULT DefWindowProc(const CWndMsg& msg) { return DefWindowProc(msg.uMsg, msg.wParam, msg.lParam); }

  // The message being handled right now (NULL outside a handler).
  const CWndMsg* GetCurrentMessage() const { return m_pCurrentMsg; }

  // The object bound to hWnd by this library, or NULL.
  static CWindowImpl* FromHandle(HWND hWnd);

  // The one static window procedure.
  static LRESULT CALLBACK StaticWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

 protected:
  WNDPROC m_pfnSuperProc = nullptr;  // system class or previous sub-class procedure
  bool m_bSubclassed = false;
  CWndMsg* m_pCurrentMsg = nullptr;

 private:
  LRESULT Dispatch(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  void Unbind();

  int m_nDepth = 0;            // nesting of Dispatch calls on the stack
  HWND m_hWndFinal = nullptr;  // destroyed while nested: OnFinalMessage once unwound
};

// The message loop of a modal window. Run disables the owner (when it is enabled), pumps messages
// until End is called or the window disappears, re-enables the owner before the window can be
// hidden (so that activation goes back to it) and returns End's result. A WM_QUIT that arrives
// while it runs ends the loop with -1 and is posted again for the outer loop.
// PreTranslate, when set, sees every message before it is dispatched and may swallow it.
class CModalLoop {
 public:
  using PreTranslateFn = bool (*)(void* pContext, MSG& msg);

  INT_PTR Run(HWND hWnd, HWND hWndOwner);
  void End(INT_PTR nResult);
  bool IsRunning() const { return m_bRunning; }
  bool IsEnding() const { return m_bEnd; }
  void SetPreTranslate(PreTranslateFn pfn, void* pContext) {
    m_pfnPreTranslate = pfn;
    m_pPreContext = pContext;
  }

 private:
  HWND m_hWnd = nullptr;
  bool m_bRunning = false;
  bool m_bEnd = false;
  INT_PTR m_nResult = 0;
  PreTranslateFn m_pfnPreTranslate = nullptr;
  void* m_pPreContext = nullptr;
};

// A window with a scroll state, in both directions (a view may use only one).
//
// Model: offset (x, y) within [0, max(0, content - client)]; content size at least 1 in each
// direction; line step and page step, recomputed when the content size is set as
// max(1, content / 100) and max(1, content / 10) (a derived class may set other steps after);
// a wheel accumulator with the system's wheel-lines setting (SPI_GETWHEELSCROLLLINES, refreshed
// on WM_SETTINGCHANGE; WHEEL_PAGESCROLL means a page a notch).
//
// Published state: the window's own system scroll information (SetScrollInfo) - minimum 0,
// maximum content - 1, page = client size, position = offset - so that a separate scroll bar can
// read it with GetScrollInfo.
//
// Its map (chain it from the derived map with BKWIN_CHAIN(CScrollWindowImpl)) handles WM_PAINT
// (device origin moved by minus the offset, then DoPaint), WM_SIZE, WM_VSCROLL, WM_HSCROLL,
// WM_MOUSEWHEEL, WM_MOUSEHWHEEL and WM_SETTINGCHANGE (the last lets the message pass on), and
// WM_NCCALCSIZE when the system bars are hidden (then lets it pass on).
// Scrolling moves the existing pixels with ScrollWindowEx and repaints only the uncovered band.
class CScrollWindowImpl : public CWindowImpl {
 public:
  CScrollWindowImpl();

  bool ProcessMessage(CWndMsg& msg) override;

  // Paint the content; the origin is already moved, so draw in content coordinates.
  // rcPaint is the area to paint, in content coordinates.
  virtual void DoPaint(HDC hDC, const RECT& rcPaint);

  // Content size; bResetOffset returns to (0, 0), otherwise the offset is kept within the new
  // range. Publishes the state (redrawing the bars when bRedraw) and recomputes the steps.
  void SetScrollSize(int cx, int cy, BOOL bRedraw = TRUE, BOOL bResetOffset = TRUE);
  SIZE GetScrollSize() const { return m_sizeAll; }
  // Offset, kept within range and published; the window is redrawn when bRedraw (no pixel move).
  void SetScrollOffset(int x, int y, BOOL bRedraw = TRUE);
  POINT GetScrollOffset() const { return m_ptOffset; }
  void SetScrollLine(int cx, int cy);
  SIZE GetScrollLine() const { return m_sizeLine; }
  void SetScrollPage(int cx, int cy);
  SIZE GetScrollPage() const { return m_sizePage; }
  SIZE GetClientSize() const { return m_sizeClient; }
  int GetWheelLines() const { return m_nWheelLines; }
  void SetWheelLines(int nLines) { m_nWheelLines = nLines; }  // for tests and special views
  // Keep the system's own scroll bars off this window (the state is still published, for a
  // separate bar to read): the scroll-bar styles are removed before each WM_NCCALCSIZE.
  // Off by default. Set it before creating the window.
  void SetSystemBarsHidden(bool bHidden) { m_bHideSystemBars = bHidden; }

  // One scroll request (the code of WM_VSCROLL/WM_HSCROLL) on bar SB_VERT or SB_HORZ.
  // nThumbPos is used for SB_THUMBPOSITION/SB_THUMBTRACK (kept within range). Moves the
  // pixels when the offset changed; returns true when it changed.
  bool DoScroll(int nBar, int nCode, int nThumbPos);
  // One wheel message's delta on SB_VERT (WM_MOUSEWHEEL) or SB_HORZ; a positive delta scrolls
  // up (left). Returns true when the offset changed.
  bool DoWheel(int nBar, int nDelta);
  int GetWheelAccumulator() const { return m_nWheelAcc; }

 protected:
  // Handlers, callable from a derived map that wants to add before/after.
  bool OnScrollPaint(CWndMsg& msg);
  bool OnScrollSize(CWndMsg& msg);
  bool OnScrollVScroll(CWndMsg& msg);
  bool OnScrollHScroll(CWndMsg& msg);
  bool OnScrollWheel(CWndMsg& msg);
  bool OnScrollHWheel(CWndMsg& msg);
  bool OnScrollSettingChange(CWndMsg& msg);

  // Publish the state of one bar (SetScrollInfo on this window).
  void PublishScrollState(int nBar, BOOL bRedraw);
  // Clamp the offset to the range; true when it changed.
  bool ClampOffset();
  // Move the pixels by (dx, dy) and invalidate the uncovered band.
  void ScrollPixels(int dx, int dy);

  POINT m_ptOffset{0, 0};
  SIZE m_sizeAll{1, 1};
  SIZE m_sizeLine{1, 1};
  SIZE m_sizePage{1, 1};
  SIZE m_sizeClient{0, 0};
  int m_nWheelAcc = 0;
  int m_nHWheelAcc = 0;
  int m_nWheelLines = 3;
  bool m_bHideSystemBars = false;
};

// The application module: the instance handle, and the start and end of the program's UI.
class CAppModule {
 public:
  // Keeps the instance (GetModuleHandleW(NULL) when hInstance is NULL). Returns S_OK.
  HRESULT Init(HINSTANCE hInstance);
  void Term();
  HINSTANCE GetModuleInstance() const { return m_hInstance ? m_hInstance : ::GetModuleHandleW(nullptr); }
  // Where the program's own resources live (the same module unless set otherwise).
  HINSTANCE GetResourceInstance() const { return m_hResInstance ? m_hResInstance : GetModuleInstance(); }
  void SetResourceInstance(HINSTANCE h) { m_hResInstance = h; }
  bool IsInitialised() const { return m_bInit; }

 private:
  HINSTANCE m_hInstance = nullptr;
  HINSTANCE m_hResInstance = nullptr;
  bool m_bInit = false;
};

// The program's one application module.
extern CAppModule g_appModule;
