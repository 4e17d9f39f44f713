// bkskin.h - the Bk skin kit: skinned, borderless dialogs built from XML layouts of a skin
// package, drawn entirely by the kit; the package's tables (strings, colours by level, skins,
// styles); image pools; a default UI font; rich text; a drop-shadow window.
// The package format (layouts, tables, image names, resource sources) is in ../FORMAT.md.
//
// Threading: the kit's pools and dialogs belong to the window thread. Nothing here throws.
// Text: wide (UTF-16) in every call, except attribute values and skin/colour/style names, which
// are UTF-8 (they come from the package's XML).
#pragma once

#include "bkwin.h"
// Item attributes and texts of layouts are UTF-8: WideToUtf8 and Utf8ToWide convert.
#include "win32/utf8.h"

#include <commctrl.h>
#include <objidl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Gdiplus {
class Image;
}

// ---------------------------------------------------------------------------------------------
// Resource sources
// ---------------------------------------------------------------------------------------------

// A provider of package resources that the program registers (for instance its skin manager).
// Each operation gives a stream of the resource (type name such as L"xml" or L"PNG", number)
// and returns non-zero when a stream came back; the caller releases the stream.
struct IBkExtraResource {
  virtual BOOL GetSkinResource(LPCWSTR type, UINT id, IStream** out) = 0;    // the skin's package
  virtual BOOL GetCommonResource(LPCWSTR type, UINT id, IStream** out) = 0;  // package "common"
  virtual BOOL GetExtraResource(LPCWSTR type, UINT id, IStream** out) = 0;   // second source
};

// Where the kit reads resources from. Sources are asked in this order; the first that has the
// resource wins:
//   1. the loose-file folder: <folder>\<number>.<type in lower case>, e.g. 1021.xml, 50006.png;
//   2. the registered IBkExtraResource provider: GetSkinResource, then GetCommonResource, then
//      GetExtraResource;
//   3. the resource library: FindResourceW(module, MAKEINTRESOURCE(number), type);
//   4. the program's own resources (the executable, or the module set with SetProgramModule).
// Images named by file name (not by number) come from the loose-file folder only.
class BkResManager {
 public:
  // Folder of loose files (no trailing backslash needed). Empty: no loose files.
  static void SetResourcePath(LPCWSTR pszFolder);
  static std::wstring GetResourcePath();
  // Load a library (bare name or path) to read resources from, as a data file: none of its
  // code runs for this. A library that the kit loaded before is freed first. FALSE when it cannot be loaded:
  // the kit then has no resource library. NULL or empty: drop the library.
  static BOOL SetResourceDLL(LPCWSTR pszLibrary);
  // Use a module that the caller owns (never freed by the kit). NULL: none.
  static void SetResourceModule(HMODULE hModule);
  static HMODULE GetResourceModule();
  // Register the provider (not owned; NULL to drop it).
  static void SetExtraResource(IBkExtraResource* pProvider);
  static IBkExtraResource* GetExtraResource();
  // The module whose own resources are the last source (default: the executable).
  static void SetProgramModule(HMODULE hModule);

  // Read a resource by type and number from the sources above. TRUE when found.
  static BOOL LoadResource(LPCWSTR pszType, UINT uId, std::string& strData);
  // Read a loose file by name (relative to the loose-file folder). TRUE when found.
  static BOOL LoadFile(LPCWSTR pszName, std::string& strData);
  // Forget the folder, library, provider and program module (for tests).
  static void Reset();
};

// ---------------------------------------------------------------------------------------------
// Tables of the package
// ---------------------------------------------------------------------------------------------

// The string table: wide texts by number.
class BkString {
 public:
  // Empty the table and load it from resource (type "xml") number uResId.
  // FALSE when no source has it or it is malformed: the table stays empty.
  static BOOL Load(UINT uResId);
  // Load from XML text (UTF-8); the table is emptied first.
  static BOOL LoadFromXml(const std::string& strXml);
  static void Clear();
  // The text of a number; empty when the table has none.
  static std::wstring Get(UINT uId);
  static void Set(UINT uId, const std::wstring& strText);
  static size_t Count();
};

// The colour table: named colours of one level of the package.
class BkColorTable {
 public:
  // Empty the table and load the colours of level nLevel from resource number uResId. A level
  // the resource lacks falls back to level 1. FALSE when nothing could be loaded.
  static BOOL Load(UINT uResId, int nLevel);
  static BOOL LoadFromXml(const std::string& strXml, int nLevel);
  static void Clear();
  static int GetLevel();  // the level last loaded (0 before)
  // The colour of a name (UTF-8); crDefault when absent.
  static COLORREF Get(const char* pszName, COLORREF crDefault);
  static BOOL Has(const char* pszName);
  static size_t Count();
};

// Parse a colour value: "RRGGBB" (hex, with or without a leading '#') or "@name" (a colour of the
// table). FALSE when it is neither.
BOOL BkParseColor(const char* pszValue, COLORREF& crOut);

// Styles: named classes of default attributes for items (an item's class="name").
class BkStylePool {
 public:
  static BOOL Load(UINT uResId);
  static BOOL LoadFromXml(const std::string& strXml);
  static void Clear();
  // The attributes of a class (UTF-8 names and values), or NULL.
  static const std::map<std::string, std::string>* Find(const char* pszClass);
  static size_t Count();
};

// ---------------------------------------------------------------------------------------------
// Images and skins
// ---------------------------------------------------------------------------------------------

// Decoded images (GDI+), cached by number (resource type "PNG", "BMP" or "JPG") or by loose file
// name. The pool owns them; the pointers stay valid until the pool is cleared.
class BkPngPool {
 public:
  static Gdiplus::Image* Get(UINT uId);  // NULL when no source has it
  static void Clear();
};
class BkBmpPool {
 public:
  static Gdiplus::Image* Get(UINT uId);
  static void Clear();
};
class BkJpgPool {
 public:
  static Gdiplus::Image* Get(UINT uId);
  static void Clear();
};
// An image by its src text: a number ("50006": PNG, then BMP, then JPG by that number) or a file
// name ("logo.png", from the loose-file folder). NULL when not found.
Gdiplus::Image* BkGetImage(const char* pszSrc);

// Drawing states of state skins (buttons): frames 0..3.
enum {
  BKSTATE_NORMAL = 0,
  BKSTATE_HOVER = 1,
  BKSTATE_PRESSED = 2,
  BKSTATE_DISABLED = 3,
};

// A named skin: an image cut into equal frames (states or animation frames), drawn by state.
class CBkSkinBase {
 public:
  virtual ~CBkSkinBase() = default;
  // Draw frame nState (clamped to the frames there are) into rc, as the skin's mode says
  // (stretch, nine-grid with margins, tile, centre). Draws with alpha.
  virtual void Draw(HDC hDC, const RECT& rc, int nState) = 0;
  // Part drawing: the source rectangle of the whole image (not of one frame) stretched into the
  // destination rectangle, with alpha.
  virtual void DrawPart(HDC hDC, const RECT& rcSrc, const RECT& rcDst) = 0;
  // Size of one frame.
  virtual SIZE GetSkinSize() = 0;
  // Size of the whole image.
  virtual SIZE GetImageSize() = 0;
  // Number of frames (at least 1).
  virtual int GetStates() = 0;
  virtual const std::string& GetName() const = 0;
};

// Draw a source rectangle of an image stretched into a destination rectangle, with alpha, on any
// DC (a 32-bit DIB section selected into a memory DC keeps per-pixel alpha). Used by the skins;
// available for the program's own drawing.
void BkDrawImagePart(HDC hDC, Gdiplus::Image* pImage, const RECT& rcSrc, const RECT& rcDst);

// The skins table: named skins.
class BkSkinPool {
 public:
  // Empty the pool and load the skins from resource number uResId.
  static BOOL Load(UINT uResId);
  static BOOL LoadFromXml(const std::string& strXml);
  static void Clear();
  // The skin of a name (UTF-8), or NULL.
  static CBkSkinBase* GetSkin(const char* pszName);
  static size_t Count();
};

// The kit's fonts. The face is chosen once by availability: "Microsoft YaHei", "WenQuanYi Micro
// Hei" (Debian's fonts-wqy-microhei, under Wine), "SimSun", then "Tahoma"; all show Chinese text
// except the last.
class BkFontPool {
 public:
  // Default UI font (12 px, normal).
  static HFONT GetDefaultFont();
  // A font of the chosen face: nSize in pixels (cell height; 0 = default), bold, underlined.
  // The pool owns it.
  static HFONT GetFont(int nSize, BOOL bBold, BOOL bUnderline);
  static const std::wstring& GetFaceName();
  static int GetDefaultSize();
  static void Clear();
};

// Free every pool and shut GDI+ down (GDI+ starts by itself at first use). Optional at exit.
void BkKitShutdown();

// ---------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------

// Paints a window's drop shadow. rcShadow is the whole shadow bitmap {0, 0, w + 8, h + 8} for an
// owner of w x h; the DC has a 32-bit bitmap with alpha selected. Return 0 when it has painted,
// non-zero to have the kit draw its own default shadow.
struct IShadowPaintHook {
  virtual BOOL PaintShadow(HDC hDC, const RECT& rcShadow) = 0;
};

// Called by the dialog view before it draws its items, on the back buffer. Non-zero: the hook
// painted the whole view and the kit draws nothing; 0: the kit draws as usual.
struct IBkWindowPaintHook {
  virtual BOOL PaintWindow(HDC hDC, const RECT& rcClient) = 0;
};

// Asked by the dialog view for every real-window host item of the layout once the items exist
// (before WM_INITDIALOG): return a child window of hWndView to host (the kit gives it the item's
// id and rectangle), or NULL to create none.
struct IBkControlCreator {
  virtual HWND CreateControl(HWND hWndView, UINT uItemId, const char* pszClass, const RECT& rcItem) = 0;
};

// ---------------------------------------------------------------------------------------------
// Shadow window
// ---------------------------------------------------------------------------------------------

// A layered pop-up (window class "BkShadowWndClass") kept just behind its owner, 4 px beyond it
// on every side; disabled and never activated. The owner passes it these messages first
// (OnOwnerMessage): WM_DESTROY, WM_MOVE, WM_SIZE, WM_PAINT, WM_SHOWWINDOW, WM_MOVING,
// WM_WINDOWPOSCHANGED, WM_EXITSIZEMOVE. It is shown only once the owner is visible, placed behind
// it in the same call.
// Rendering: a 32-bit top-down DIB of the shadow's size, cleared to transparent, painted by the
// hook (or the default shadow), the owner's own area made transparent again, put on the screen
// with UpdateLayeredWindow.
enum { BKSHADOW_EXTENT = 4 };

class CShadowWnd : public CWindowImpl {
 public:
  CShadowWnd() = default;
  ~CShadowWnd() override;

  // Create the shadow for an owner window (not shown yet). Returns the shadow window or NULL.
  HWND CreateShadow(HWND hWndOwner);
  void SetPaintHook(IShadowPaintHook* pHook) { m_pHook = pHook; }
  IShadowPaintHook* GetPaintHook() const { return m_pHook; }
  HWND GetOwnerWindow() const { return m_hWndOwner; }

  // The owner's message, passed first. Never takes it: the owner handles it as usual.
  void OnOwnerMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
  // Show it if it is not shown yet: rendered and shown without activation when the owner is
  // visible and not minimised, hidden otherwise. Nothing when already shown.
  void Update();
  // Render now and move to the owner.
  void Render();
  bool IsShown() const { return m_bShown; }
  // True when the shadow is the window right behind its owner in the z-order.
  bool IsBehindOwner() const;
  // The rectangle (screen) the shadow takes for the owner's current place.
  RECT GetShadowRect() const;
  // Times the shadow was rendered (for tests).
  // Makes the owner's part of a shadow bitmap of cx x cy (top-down, 32 bits a pixel) fully
  // transparent: everything but the BKSHADOW_EXTENT rim.
  static void ClearOwnerArea(void* pBits, int cx, int cy);

  bool ProcessMessage(CWndMsg& msg) override;

 private:
  void FollowOwner();
  void ShowBehindOwner();
  void Hide();
  void DrawDefaultShadow(void* pBits, int cx, int cy);

  HWND m_hWndOwner = nullptr;
  IShadowPaintHook* m_pHook = nullptr;
  bool m_bShown = false;
  bool m_bRenderPending = true;
  SIZE m_sizeLast{0, 0};
  int m_nRenderCount = 0;
};

// ---------------------------------------------------------------------------------------------
// Skinned dialogs
// ---------------------------------------------------------------------------------------------

// Notifications that the dialog view (control id BKDLG_VIEW_ID) sends to its parent as WM_NOTIFY.
enum : UINT {
  BKDLG_VIEW_ID = 1000,
  BKNM_CLICK = 1,            // a click: the button released over the item it was pressed on
  BKNM_REALWND_RESIZED = 2,  // a hosted real window was moved or resized; rcItem is its place
};
// Ids of the clicks that Enter and Escape / the system close command turn into.
enum : UINT {
  BKITEM_OK = 1,
  BKITEM_CANCEL = 2,
};

// The WM_NOTIFY payload: hdr.hwndFrom = the view, hdr.idFrom = 1000, hdr.code = BKNM_*.
// rcItem: for BKNM_REALWND_RESIZED the host's new rectangle in view (= dialog client) pixels;
// for BKNM_CLICK the item's rectangle (empty for items 1 and 2 from the keyboard).
struct BKNMITEM {
  NMHDR hdr;
  UINT uItemID;
  RECT rcItem;
};

class CBkItem;  // one item of a layout (internal)

// The view: a child window (control id 1000) that holds the items of a layout, draws them,
// tracks the mouse and reports clicks. Item operations by numeric id do nothing for an unknown id.
class CBkDialogView : public CWindowImpl {
 public:
  CBkDialogView();
  ~CBkDialogView() override;

  // Load the layout (type "xml", number uResId) or its text. FALSE when it is missing or
  // malformed: the item set is then empty. Can be called before the window exists.
  BOOL LoadLayout(UINT uResId);
  BOOL LoadLayoutXml(const std::string& strXml);
  void ClearItems();

  // What the layout says about the window.
  SIZE GetLayoutSize() const { return m_sizeLayout; }
  const RECT& GetCaptionRect() const { return m_rcCaption; }
  const std::wstring& GetLayoutTitle() const { return m_strTitle; }
  BOOL IsLayoutLoaded() const { return m_bLoaded; }

  // Create the view window as child BKDLG_VIEW_ID of hWndParent filling rc.
  HWND CreateView(HWND hWndParent, const RECT& rc);

  // Item operations.
  void SetItemText(UINT uId, LPCWSTR pszText);
  void SetItemTextFmt(UINT uId, LPCWSTR pszFormat, ...);
  void SetItemTextFmtV(UINT uId, LPCWSTR pszFormat, va_list args);
  void SetItemRichText(UINT uId, LPCWSTR pszMarkup);
  // Named attribute, value in UTF-8: "text"/"caption", "skin", "sub", "href", "crtext",
  // "crbg", "crhover", "pos", "visible", "enabled", "class", "align", ... (FORMAT.md).
  void SetItemAttribute(UINT uId, const char* pszName, const char* pszValue);
  void SetItemIntAttribute(UINT uId, const char* pszName, int nValue);  // written with "%d"
  void SetItemCheck(UINT uId, BOOL bCheck);
  BOOL IsItemChecked(UINT uId) const;
  void EnableItem(UINT uId, BOOL bEnable);
  void SetItemVisible(UINT uId, BOOL bVisible);

  // Getters (tests and callers that read back).
  BOOL HasItem(UINT uId) const;
  size_t GetItemCount() const;               // every item, nested ones included
  std::wstring GetItemText(UINT uId) const;  // plain text (rich text: its text runs)
  // The attribute as last set or loaded ("" when absent or unknown id).
  std::string GetItemAttribute(UINT uId, const char* pszName) const;
  BOOL IsItemVisible(UINT uId) const;  // its own flag and every container's
  BOOL IsItemEnabled(UINT uId) const;
  BOOL GetItemRect(UINT uId, RECT& rc) const;  // view pixels; FALSE for unknown id
  // The clickable item at a view point, 0 for none (topmost visible, enabled, clickable).
  UINT HitTestItem(POINT pt) const;

  // Hooks (not owned).
  void SetWindowPaintHook(IBkWindowPaintHook* pHook) { m_pPaintHook = pHook; }
  void SetControlCreator(IBkControlCreator* pCreator) { m_pCreator = pCreator; }

  // Place every hosted child window over its host item (hidden when the host is hidden) and
  // report each with BKNM_REALWND_RESIZED. The view does this after creating its items, after
  // WM_INITDIALOG, on WM_SIZE, when a child window is created and when a host or container
  // changes visibility or place.
  void RepositionRealWindows();

  // Draw every visible item (background first) on hDC in view pixels.
  void DrawItems(HDC hDC, const RECT& rcClip);

  bool ProcessMessage(CWndMsg& msg) override;

 private:
  friend class CBkItem;
  CBkItem* FindItem(UINT uId) const;
  void InvalidateItem(CBkItem* pItem);
  void Relayout();
  void SetHot(UINT uId);
  void Notify(UINT uCode, UINT uItemId, const RECT& rc);
  void Click(UINT uItemId);

  bool OnPaint(CWndMsg& msg);
  bool OnEraseBkgnd(CWndMsg& msg);
  bool OnMouseMove(CWndMsg& msg);
  bool OnMouseLeave(CWndMsg& msg);
  bool OnLButtonDown(CWndMsg& msg);
  bool OnLButtonUp(CWndMsg& msg);
  bool OnCaptureChanged(CWndMsg& msg);
  bool OnSetCursor(CWndMsg& msg);
  bool OnSize(CWndMsg& msg);
  bool OnParentNotify(CWndMsg& msg);

  std::vector<std::unique_ptr<CBkItem>> m_aRoots;  // top-level items, in drawing order
  std::vector<CBkItem*> m_aAll;                    // every item, in document order
  SIZE m_sizeLayout{0, 0};
  RECT m_rcCaption{0, 0, 0, 0};
  std::wstring m_strTitle;
  COLORREF m_crBg = CLR_INVALID;
  std::string m_strBgSkin;
  BOOL m_bLoaded = FALSE;

  UINT m_uHotId = 0;
  UINT m_uPressedId = 0;
  bool m_bTracking = false;
  IBkWindowPaintHook* m_pPaintHook = nullptr;
  IBkControlCreator* m_pCreator = nullptr;
  struct CHostPlace {
    HWND hWnd = nullptr;
    RECT rc{0, 0, 0, 0};
  };
  std::map<UINT, CHostPlace> m_mapHostLast;  // where each hosted window was last reported
  CScopedBitmap m_bmpBack;                   // paint buffer, kept while the size stays
  SIZE m_sizeBack{0, 0};
};

// The non-template part of a skinned dialog: a borderless pop-up holding one CBkDialogView.
class CBkDialog : public CWindowImpl {
 public:
  explicit CBkDialog(UINT uLayoutId);
  ~CBkDialog() override;

  // Create the window (hidden), its view and items, send WM_INITDIALOG to the map, then show
  // it and run the modal loop with hWndOwner disabled. Returns EndDialog's result, or -1 when
  // the layout cannot be loaded or the window not created (nothing is shown then).
  INT_PTR DoModal(HWND hWndOwner = nullptr);
  // Ends the modal loop with nResult; the window is destroyed when DoModal returns.
  void EndDialog(INT_PTR nResult);
  // Modeless: create (and WM_INITDIALOG) without the loop; bShow shows the window. For tests
  // and for windows run by another loop. Returns the window or NULL.
  HWND Create(HWND hWndOwner, BOOL bShow);
  BOOL IsModal() const { return m_loop.IsRunning(); }

  CBkDialogView& GetView() { return m_view; }
  const CBkDialogView& GetView() const { return m_view; }
  CShadowWnd& GetShadow() { return m_wndShadow; }
  void SetShadowPaintHook(IShadowPaintHook* pHook) { m_wndShadow.SetPaintHook(pHook); }
  void SetWindowPaintHook(IBkWindowPaintHook* pHook) { m_view.SetWindowPaintHook(pHook); }
  void SetControlCreator(IBkControlCreator* pCreator) { m_view.SetControlCreator(pCreator); }
  // No shadow window at all (for dialogs that want none). Call before creation.
  void SetShadowEnabled(BOOL bEnable) { m_bShadow = bEnable; }
  UINT GetLayoutId() const { return m_uLayoutId; }

  // Item operations, passed to the view.
  void SetItemText(UINT uId, LPCWSTR pszText) { m_view.SetItemText(uId, pszText); }
  void SetItemTextFmt(UINT uId, LPCWSTR pszFormat, ...);
  void SetItemRichText(UINT uId, LPCWSTR pszMarkup) { m_view.SetItemRichText(uId, pszMarkup); }
  void SetItemAttribute(UINT uId, const char* pszName, const char* pszValue) {
    m_view.SetItemAttribute(uId, pszName, pszValue);
  }
  void SetItemIntAttribute(UINT uId, const char* pszName, int nValue) {
    m_view.SetItemIntAttribute(uId, pszName, nValue);
  }
  void SetItemCheck(UINT uId, BOOL bCheck) { m_view.SetItemCheck(uId, bCheck); }
  BOOL IsItemChecked(UINT uId) const { return m_view.IsItemChecked(uId); }
  void EnableItem(UINT uId, BOOL bEnable) { m_view.EnableItem(uId, bEnable); }
  void SetItemVisible(UINT uId, BOOL bVisible) { m_view.SetItemVisible(uId, bVisible); }
  BOOL IsItemVisible(UINT uId) const { return m_view.IsItemVisible(uId); }
  BOOL IsItemEnabled(UINT uId) const { return m_view.IsItemEnabled(uId); }
  std::wstring GetItemText(UINT uId) const { return m_view.GetItemText(uId); }
  std::string GetItemAttribute(UINT uId, const char* pszName) const {
    return m_view.GetItemAttribute(uId, pszName);
  }
  HWND GetViewHwnd() const { return m_view.m_hWnd; }

  // The kit's own dialog handling, one step of the derived map (BKWIN_CHAIN(CBkDialog) or
  // through CBkDialogImpl): the shadow first, painting/erase, moving, keyboard (Enter and
  // Escape), WM_COMMAND IDOK/IDCANCEL, WM_SYSCOMMAND SC_CLOSE and WM_CLOSE turned into clicks
  // of items 1 and 2 (WM_NOTIFY BKNM_CLICK sent to this window), WM_GETMINMAXINFO. It never
  // takes WM_NOTIFY or WM_INITDIALOG.
  bool ProcessMessage(CWndMsg& msg) override;

 protected:
  // Send a click notification of an item to this window, as the view would.
  void NotifyClick(UINT uItemId);
  static bool PreTranslate(void* pContext, MSG& msg);
  bool CreateWindows(HWND hWndOwner);

  UINT m_uLayoutId;
  CBkDialogView m_view;
  CShadowWnd m_wndShadow;
  CModalLoop m_loop;
  BOOL m_bShadow = TRUE;
  bool m_bStarting = false;    // DoModal is creating the window (WM_INITDIALOG runs)
  bool m_bEndPending = false;  // EndDialog came before the loop started
  INT_PTR m_nPendingResult = 0;
};

// The dialog template the program derives from: class CMyDlg : public CBkDialogImpl<CMyDlg>.
// T's map (override ProcessMessage) sees every message first; it chains the kit's handling as
// one step with BKWIN_CHAIN(CBkDialogImpl<CMyDlg>) (or BKWIN_CHAIN(CBkDialog)). WM_INITDIALOG
// reaches T's map after the items exist; WM_NOTIFY from the view (id 1000) carries BKNMITEM.
template <class T, class TView = CBkDialogView>
class CBkDialogImpl : public CBkDialog {
 public:
  explicit CBkDialogImpl(UINT uLayoutId) : CBkDialog(uLayoutId) {}
  bool ProcessMessage(CWndMsg& msg) override { return CBkDialog::ProcessMessage(msg); }
};

// What a link item does with its href when clicked: by default ShellExecuteW(NULL, "open", href,
// NULL, NULL, SW_SHOWNORMAL). A test may put its own function in place (NULL restores it).
typedef void (*BkShellOpenFn)(LPCWSTR pszTarget);
void BkSetShellOpenHook(BkShellOpenFn pfn);
