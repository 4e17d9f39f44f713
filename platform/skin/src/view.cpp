#include "bkitem.h"
#include "kitxml.h"

#include <gdiplus.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

using rapidxml::xml_node;

namespace {

const wchar_t BKVIEW_CLASS[] = L"BkDialogViewClass";
// Posted to the view itself: place hosted windows once a child has finished being created.
const UINT BKVIEW_REPOSITION = WM_USER + 0x0B1;

const COLORREF BKCR_DEFAULT_BG = RGB(51, 73, 98);
const COLORREF BKCR_DEFAULT_TEXT = RGB(224, 230, 236);
const COLORREF BKCR_DEFAULT_DISABLED = RGB(128, 140, 150);
const COLORREF BKCR_DEFAULT_LINK = RGB(95, 179, 230);
const COLORREF BKCR_DEFAULT_LINKHOVER = RGB(140, 205, 245);

BkShellOpenFn g_pfnShellOpen = nullptr;

void ShellOpen(const std::wstring& strTarget) {
  if (g_pfnShellOpen) {
    g_pfnShellOpen(strTarget.c_str());
    return;
  }
  ::ShellExecuteW(nullptr, L"open", strTarget.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool KindFromName(const char* pszName, BkItemKind& kind) {
  static const struct {
    const char* psz;
    BkItemKind kind;
  } s_kinds[] = {
      {"text", BKKIND_TEXT},   {"img", BKKIND_IMG},         {"button", BKKIND_BUTTON},
      {"check", BKKIND_CHECK}, {"link", BKKIND_LINK},       {"richtext", BKKIND_RICHTEXT},
      {"div", BKKIND_DIV},     {"realwnd", BKKIND_REALWND},
  };
  for (const auto& k : s_kinds)
    if (!std::strcmp(k.psz, pszName)) {
      kind = k.kind;
      return true;
    }
  return false;
}

COLORREF ColorAttr(const CBkItem* p, const char* pszName, COLORREF crDefault) {
  COLORREF cr;
  return BkParseColor(p->Get(pszName), cr) ? cr : crDefault;
}

bool IsCjk(wchar_t ch) {
  return (ch >= 0x2E80 && ch <= 0x9FFF) || (ch >= 0xAC00 && ch <= 0xD7AF) || (ch >= 0xF900 && ch <= 0xFAFF) ||
         (ch >= 0xFE30 && ch <= 0xFE4F) || (ch >= 0xFF00 && ch <= 0xFFEF);
}

SIZE SkinFrameSize(const CBkItem* p) {
  if (CBkSkinBase* pSkin = BkSkinPool::GetSkin(p->Get("skin"))) return pSkin->GetSkinSize();
  return {0, 0};
}

}  // namespace

void BkSetShellOpenHook(BkShellOpenFn pfn) { g_pfnShellOpen = pfn; }

// ----- CBkItem -----

int CBkItem::GetInt(const char* pszName, int nDefault) const {
  int n = nDefault;
  return bkkit::ParseInt(Get(pszName), n) ? n : nDefault;
}

bool CBkItem::IsClickable() const {
  if (m_uId == 0) return false;
  if (const char* psz = Get("clickable")) return std::strcmp(psz, "0") != 0;
  switch (m_kind) {
    case BKKIND_BUTTON:
    case BKKIND_CHECK:
    case BKKIND_LINK:
    case BKKIND_TEXT:
    case BKKIND_IMG: return true;
    default: return false;
  }
}

bool CBkItem::IsShown() const {
  for (const CBkItem* p = this; p; p = p->m_pParent)
    if (!p->m_bVisible) return false;
  return true;
}

bool CBkItem::IsActive() const {
  for (const CBkItem* p = this; p; p = p->m_pParent)
    if (!p->m_bEnabled) return false;
  return true;
}

bool BkResolvePos(const char* pszPos, SIZE sizeLayout, SIZE sizeSkin, RECT& rc) {
  if (!pszPos) return false;
  long v[4] = {0, 0, 0, 0};
  bool bFar[4] = {false, false, false, false};
  int n = 0;
  const char* p = pszPos;
  while (n < 4) {
    while (*p == ' ') ++p;
    bFar[n] = *p == '-';
    char* pEnd = nullptr;
    long x = std::strtol(p, &pEnd, 10);
    if (pEnd == p) return false;
    v[n++] = x < 0 ? -x : x;
    p = pEnd;
    while (*p == ' ') ++p;
    if (*p == ',')
      ++p;
    else
      break;
  }
  while (*p == ' ') ++p;
  if (*p || (n != 2 && n != 4)) return false;
  auto at = [&](int i) -> long {
    long extent = (i % 2 == 0) ? sizeLayout.cx : sizeLayout.cy;
    return bFar[i] ? extent - v[i] : v[i];
  };
  rc.left = at(0);
  rc.top = at(1);
  if (n == 4) {
    rc.right = at(2);
    rc.bottom = at(3);
  } else {
    rc.right = rc.left + sizeSkin.cx;
    rc.bottom = rc.top + sizeSkin.cy;
  }
  return true;
}

// ----- loading -----

namespace {

void ApplyAttribute(CBkItem* p, const std::string& strName, const std::string& strValue, SIZE sizeLayout) {
  if (strName == "text" || strName == "caption") {
    p->m_strText = Utf8ToWide(strValue);
    p->m_bRich = false;
    p->m_aRuns.clear();
    p->m_mapAttr.erase("text");
    p->m_mapAttr.erase("caption");
    return;
  }
  if (strName == "textid") {
    int n = 0;
    if (bkkit::ParseInt(strValue.c_str(), n) && n >= 0) {
      p->m_strText = BkString::Get((UINT)n);
      p->m_bRich = false;
    }
  } else if (strName == "visible") {
    p->m_bVisible = strValue != "0";
  } else if (strName == "enabled") {
    p->m_bEnabled = strValue != "0";
  } else if (strName == "check") {
    p->m_bChecked = strValue != "0" && !strValue.empty();
    if (p->m_kind == BKKIND_CHECK) p->m_nSub = p->m_bChecked ? 2 : 0;
  } else if (strName == "sub") {
    int n = 0;
    if (bkkit::ParseInt(strValue.c_str(), n)) p->m_nSub = std::max(0, n);
  }
  p->m_mapAttr[strName] = strValue;
  if (strName == "pos" || strName == "skin") {
    RECT rc;
    if (BkResolvePos(p->Get("pos"), sizeLayout, SkinFrameSize(p), rc)) p->m_rc = rc;
  }
}

std::string ElementText(xml_node<>* pNode) {
  std::string s;
  for (xml_node<>* q = pNode->first_node(); q; q = q->next_sibling())
    if (q->type() == rapidxml::node_data || q->type() == rapidxml::node_cdata)
      s.append(q->value(), q->value_size());
  return s;
}

}  // namespace

CBkDialogView::CBkDialogView() = default;
CBkDialogView::~CBkDialogView() = default;

void CBkDialogView::ClearItems() {
  m_aAll.clear();
  m_aRoots.clear();
  m_mapHostLast.clear();
  m_uHotId = m_uPressedId = 0;
  m_bLoaded = FALSE;
  m_sizeLayout = {0, 0};
  m_rcCaption = {0, 0, 0, 0};
  m_strTitle.clear();
  m_crBg = CLR_INVALID;
  m_strBgSkin.clear();
}

BOOL CBkDialogView::LoadLayout(UINT uResId) {
  std::string strXml;
  if (!BkResManager::LoadResource(L"xml", uResId, strXml)) {
    ClearItems();
    return FALSE;
  }
  return LoadLayoutXml(strXml);
}

namespace {

void LoadChildren(xml_node<>* pParentNode, CBkItem* pParent, std::vector<std::unique_ptr<CBkItem>>& out,
                  std::vector<CBkItem*>& all, SIZE sizeLayout) {
  for (xml_node<>* p = pParentNode->first_node(); p; p = p->next_sibling()) {
    if (p->type() != rapidxml::node_element) continue;
    BkItemKind kind;
    if (!KindFromName(p->name(), kind)) continue;
    auto pItem = std::make_unique<CBkItem>();
    pItem->m_kind = kind;
    pItem->m_pParent = pParent;
    int nId = bkkit::AttrInt(p, "id", 0);
    pItem->m_uId = nId > 0 ? (UINT)nId : 0;
    // Class defaults first, the item's own attributes over them.
    std::vector<std::pair<std::string, std::string>> attrs;
    if (const char* pszClass = bkkit::Attr(p, "class"))
      if (const auto* pStyle = BkStylePool::Find(pszClass))
        for (const auto& kv : *pStyle) attrs.emplace_back(kv.first, kv.second);
    for (rapidxml::xml_attribute<>* a = p->first_attribute(); a; a = a->next_attribute()) {
      std::string strName(a->name(), a->name_size());
      if (strName == "id") continue;
      attrs.emplace_back(strName, std::string(a->value(), a->value_size()));
    }
    bool bHasText = false;
    for (const auto& kv : attrs) {
      // textid first, so that text wins when both are given
      if (kv.first == "textid") ApplyAttribute(pItem.get(), kv.first, kv.second, sizeLayout);
    }
    for (const auto& kv : attrs) {
      if (kv.first == "textid") continue;
      if (kv.first == "text" || kv.first == "caption") bHasText = true;
      ApplyAttribute(pItem.get(), kv.first, kv.second, sizeLayout);
    }
    // Resolve pos after the skin is known (pos="l,t" takes the skin's size).
    if (const char* pszPos = pItem->Get("pos")) {
      RECT rc;
      if (BkResolvePos(pszPos, sizeLayout, SkinFrameSize(pItem.get()), rc)) pItem->m_rc = rc;
    }
    if (kind == BKKIND_RICHTEXT) {
      BkRunsFromNode(p, pItem.get(), sizeLayout);
    } else if (!bHasText && pItem->IsTextKind() && !pItem->Get("textid")) {
      pItem->m_strText = Utf8ToWide(ElementText(p));
    }
    CBkItem* pRaw = pItem.get();
    all.push_back(pRaw);
    out.push_back(std::move(pItem));
    if (kind == BKKIND_DIV) LoadChildren(p, pRaw, pRaw->m_aChildren, all, sizeLayout);
  }
}

}  // namespace

BOOL CBkDialogView::LoadLayoutXml(const std::string& strXml) {
  ClearItems();
  bkkit::CXmlDoc doc;
  xml_node<>* pRoot = doc.Parse(strXml, "layout");
  if (!pRoot) return FALSE;
  int cx = bkkit::AttrInt(pRoot, "width", 0), cy = bkkit::AttrInt(pRoot, "height", 0);
  if (cx <= 0 || cy <= 0 || cx > 10000 || cy > 10000) return FALSE;
  m_sizeLayout = {cx, cy};
  m_strTitle = Utf8ToWide(bkkit::Attr(pRoot, "title", ""));
  RECT rc;
  if (BkResolvePos(bkkit::Attr(pRoot, "caption"), m_sizeLayout, SIZE{0, 0}, rc)) m_rcCaption = rc;
  COLORREF cr;
  if (BkParseColor(bkkit::Attr(pRoot, "crbg"), cr)) m_crBg = cr;
  m_strBgSkin = bkkit::Attr(pRoot, "skin", "");
  LoadChildren(pRoot, nullptr, m_aRoots, m_aAll, m_sizeLayout);
  m_bLoaded = TRUE;
  if (m_hWnd) {
    ::InvalidateRect(m_hWnd, nullptr, FALSE);
    RepositionRealWindows();
  }
  return TRUE;
}

HWND CBkDialogView::CreateView(HWND hWndParent, const RECT& rc) {
  CWndCreate cs;
  cs.hWndParent = hWndParent;
  cs.rc = rc;
  cs.dwStyle = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  cs.uId = BKDLG_VIEW_ID;
  cs.pszClassName = BKVIEW_CLASS;
  cs.uClassStyle = CS_DBLCLKS;
  HWND hWnd = Create(cs);
  if (!hWnd) return nullptr;
  if (m_pCreator) {
    for (CBkItem* p : m_aAll) {
      if (p->m_kind != BKKIND_REALWND || p->m_uId == 0 || ::GetDlgItem(hWnd, (int)p->m_uId)) continue;
      HWND hChild = m_pCreator->CreateControl(hWnd, p->m_uId, p->Get("class"), p->m_rc);
      if (hChild && ::GetParent(hChild) == hWnd) ::SetWindowLongPtrW(hChild, GWLP_ID, (LONG_PTR)p->m_uId);
    }
  }
  RepositionRealWindows();
  return hWnd;
}

// ----- item operations -----

CBkItem* CBkDialogView::FindItem(UINT uId) const {
  if (uId == 0) return nullptr;
  for (CBkItem* p : m_aAll)
    if (p->m_uId == uId) return p;
  return nullptr;
}

void CBkDialogView::InvalidateItem(CBkItem* pItem) {
  if (!m_hWnd || !pItem) return;
  ::InvalidateRect(m_hWnd, &pItem->m_rc, FALSE);
}

void CBkDialogView::SetItemText(UINT uId, LPCWSTR pszText) {
  CBkItem* p = FindItem(uId);
  if (!p) return;
  p->m_strText = pszText ? pszText : L"";
  p->m_bRich = false;
  p->m_aRuns.clear();
  InvalidateItem(p);
}

void CBkDialogView::SetItemTextFmt(UINT uId, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  SetItemTextFmtV(uId, pszFormat, args);
  va_end(args);
}

void CBkDialogView::SetItemTextFmtV(UINT uId, LPCWSTR pszFormat, va_list args) {
  if (!FindItem(uId) || !pszFormat) return;
  wchar_t szBuf[2048];
  // The Microsoft conventions (%s is wide in a wide format), cut safely at the buffer's end.
  int n = _vsnwprintf(szBuf, 2047, pszFormat, args);
  szBuf[2047] = L'\0';
  if (n < 0) szBuf[2047] = L'\0';
  SetItemText(uId, szBuf);
}

void CBkDialogView::SetItemRichText(UINT uId, LPCWSTR pszMarkup) {
  CBkItem* p = FindItem(uId);
  if (!p) return;
  InvalidateItem(p);
  BkParseRichText(WideToUtf8(pszMarkup ? pszMarkup : L""), p, m_sizeLayout);
  p->m_strText.clear();
  InvalidateItem(p);
}

void CBkDialogView::SetItemAttribute(UINT uId, const char* pszName, const char* pszValue) {
  CBkItem* p = FindItem(uId);
  if (!p || !pszName || !*pszName) return;
  std::string strName = pszName;
  if (strName == "id") return;
  InvalidateItem(p);
  bool bWasShown = p->IsShown();
  RECT rcOld = p->m_rc;
  if (strName == "class") {
    if (const auto* pStyle = BkStylePool::Find(pszValue))
      for (const auto& kv : *pStyle) ApplyAttribute(p, kv.first, kv.second, m_sizeLayout);
  }
  ApplyAttribute(p, strName, pszValue ? pszValue : "", m_sizeLayout);
  InvalidateItem(p);
  if (!m_hWnd) return;
  if (bWasShown != p->IsShown() || !::EqualRect(&rcOld, &p->m_rc)) {
    if (p->m_kind == BKKIND_DIV) ::InvalidateRect(m_hWnd, nullptr, FALSE);
    RepositionRealWindows();
  }
}

void CBkDialogView::SetItemIntAttribute(UINT uId, const char* pszName, int nValue) {
  char szBuf[16];
  std::snprintf(szBuf, sizeof(szBuf), "%d", nValue);
  SetItemAttribute(uId, pszName, szBuf);
}

void CBkDialogView::SetItemCheck(UINT uId, BOOL bCheck) {
  CBkItem* p = FindItem(uId);
  if (!p) return;
  p->m_bChecked = bCheck != FALSE;
  if (p->m_kind == BKKIND_CHECK) {
    p->m_nSub = p->m_bChecked ? 2 : 0;
    p->m_mapAttr["sub"] = p->m_bChecked ? "2" : "0";
  }
  InvalidateItem(p);
}

BOOL CBkDialogView::IsItemChecked(UINT uId) const {
  CBkItem* p = FindItem(uId);
  return p && p->m_bChecked;
}

void CBkDialogView::EnableItem(UINT uId, BOOL bEnable) {
  CBkItem* p = FindItem(uId);
  if (!p) return;
  p->m_bEnabled = bEnable != FALSE;
  p->m_mapAttr["enabled"] = bEnable ? "1" : "0";
  if (!p->m_bEnabled && m_uPressedId == uId) m_uPressedId = 0;
  if (p->m_kind == BKKIND_DIV && m_hWnd)
    ::InvalidateRect(m_hWnd, nullptr, FALSE);
  else
    InvalidateItem(p);
}

void CBkDialogView::SetItemVisible(UINT uId, BOOL bVisible) {
  CBkItem* p = FindItem(uId);
  if (!p) return;
  bool bNew = bVisible != FALSE;
  p->m_mapAttr["visible"] = bNew ? "1" : "0";
  if (p->m_bVisible == bNew) return;
  p->m_bVisible = bNew;
  if (!m_hWnd) return;
  // A container's children may lie outside its own rectangle.
  if (p->m_kind == BKKIND_DIV)
    ::InvalidateRect(m_hWnd, nullptr, FALSE);
  else
    InvalidateItem(p);
  if (!bNew) {
    // A hidden item can be neither hot nor pressed.
    CBkItem* pHot = FindItem(m_uHotId);
    if (pHot && !pHot->IsShown()) m_uHotId = 0;
    CBkItem* pPressed = FindItem(m_uPressedId);
    if (pPressed && !pPressed->IsShown()) m_uPressedId = 0;
  }
  RepositionRealWindows();
}

BOOL CBkDialogView::HasItem(UINT uId) const { return FindItem(uId) != nullptr; }

size_t CBkDialogView::GetItemCount() const { return m_aAll.size(); }

std::wstring CBkDialogView::GetItemText(UINT uId) const {
  CBkItem* p = FindItem(uId);
  if (!p) return std::wstring();
  if (!p->m_bRich) return p->m_strText;
  std::wstring s;
  for (const CBkRichRun& r : p->m_aRuns)
    if (r.type == BKRUN_TEXT) s += r.strText;
  return s;
}

std::string CBkDialogView::GetItemAttribute(UINT uId, const char* pszName) const {
  CBkItem* p = FindItem(uId);
  if (!p || !pszName) return std::string();
  if (!std::strcmp(pszName, "text") || !std::strcmp(pszName, "caption")) return WideToUtf8(GetItemText(uId));
  if (!std::strcmp(pszName, "sub")) return std::to_string(p->m_nSub);
  if (!std::strcmp(pszName, "visible")) return p->m_bVisible ? "1" : "0";
  if (!std::strcmp(pszName, "enabled")) return p->m_bEnabled ? "1" : "0";
  if (!std::strcmp(pszName, "check")) return p->m_bChecked ? "1" : "0";
  const char* psz = p->Get(pszName);
  return psz ? psz : "";
}

BOOL CBkDialogView::IsItemVisible(UINT uId) const {
  CBkItem* p = FindItem(uId);
  return p && p->IsShown();
}

BOOL CBkDialogView::IsItemEnabled(UINT uId) const {
  CBkItem* p = FindItem(uId);
  return p && p->IsActive();
}

BOOL CBkDialogView::GetItemRect(UINT uId, RECT& rc) const {
  CBkItem* p = FindItem(uId);
  if (!p) return FALSE;
  rc = p->m_rc;
  return TRUE;
}

UINT CBkDialogView::HitTestItem(POINT pt) const {
  for (auto it = m_aAll.rbegin(); it != m_aAll.rend(); ++it) {
    const CBkItem* p = *it;
    if (!p->IsClickable() || !::PtInRect(&p->m_rc, pt)) continue;
    if (!p->IsShown()) continue;
    // The topmost item under the point decides, even when it is disabled.
    return p->IsActive() ? p->m_uId : 0;
  }
  return 0;
}

// ----- hosted windows -----

void CBkDialogView::RepositionRealWindows() {
  if (!m_hWnd) return;
  // By id: a handler of the notification may change the items.
  std::vector<UINT> aHosts;
  for (CBkItem* p : m_aAll)
    if (p->m_kind == BKKIND_REALWND && p->m_uId != 0) aHosts.push_back(p->m_uId);
  for (UINT uHost : aHosts) {
    CBkItem* p = FindItem(uHost);
    if (!p || p->m_kind != BKKIND_REALWND) continue;
    HWND hChild = ::GetDlgItem(m_hWnd, (int)p->m_uId);
    if (!hChild) continue;
    UINT uId = p->m_uId;
    if (!p->IsShown()) {
      if (::GetWindowLongPtrW(hChild, GWL_STYLE) & WS_VISIBLE) ::ShowWindow(hChild, SW_HIDE);
      continue;
    }
    RECT rc = p->m_rc;
    ::SetWindowPos(hChild, nullptr, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
                   SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    CHostPlace& last = m_mapHostLast[uId];
    if (last.hWnd == hChild && ::EqualRect(&last.rc, &rc)) continue;
    last.hWnd = hChild;
    last.rc = rc;
    Notify(BKNM_REALWND_RESIZED, uId, rc);
    if (!m_hWnd) return;  // the handler may have ended everything
  }
}

// ----- notifications -----

void CBkDialogView::Notify(UINT uCode, UINT uItemId, const RECT& rc) {
  if (!m_hWnd) return;
  BKNMITEM nm{};
  nm.hdr.hwndFrom = m_hWnd;
  nm.hdr.idFrom = BKDLG_VIEW_ID;
  nm.hdr.code = uCode;
  nm.uItemID = uItemId;
  nm.rcItem = rc;
  ::SendMessageW(::GetParent(m_hWnd), WM_NOTIFY, (WPARAM)BKDLG_VIEW_ID, (LPARAM)&nm);
}

void CBkDialogView::Click(UINT uItemId) {
  CBkItem* p = FindItem(uItemId);
  if (!p) return;
  RECT rc = p->m_rc;
  if (p->m_kind == BKKIND_CHECK) {
    SetItemCheck(uItemId, !p->m_bChecked);
  }
  if (p->m_kind == BKKIND_LINK) {
    const char* pszHref = p->Get("href");
    if (pszHref && *pszHref) ShellOpen(Utf8ToWide(pszHref));
  }
  // The handler may change or reload the items: nothing of p is used after this.
  Notify(BKNM_CLICK, uItemId, rc);
}

// ----- mouse -----

void CBkDialogView::SetHot(UINT uId) {
  if (uId == m_uHotId) return;
  InvalidateItem(FindItem(m_uHotId));
  m_uHotId = uId;
  InvalidateItem(FindItem(m_uHotId));
}

bool CBkDialogView::OnMouseMove(CWndMsg& msg) {
  POINT pt{(short)LOWORD(msg.lParam), (short)HIWORD(msg.lParam)};
  if (!m_bTracking) {
    TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, m_hWnd, 0};
    m_bTracking = ::TrackMouseEvent(&tme) != FALSE;
  }
  SetHot(HitTestItem(pt));
  msg.lResult = 0;
  return true;
}

bool CBkDialogView::OnMouseLeave(CWndMsg& msg) {
  m_bTracking = false;
  if (!m_uPressedId) SetHot(0);
  msg.lResult = 0;
  return true;
}

bool CBkDialogView::OnLButtonDown(CWndMsg& msg) {
  POINT pt{(short)LOWORD(msg.lParam), (short)HIWORD(msg.lParam)};
  UINT uId = HitTestItem(pt);
  msg.lResult = 0;
  if (uId) {
    m_uPressedId = uId;
    m_uHotId = uId;
    ::SetCapture(m_hWnd);
    InvalidateItem(FindItem(uId));
    return true;
  }
  if (::PtInRect(&m_rcCaption, pt)) {
    // Let the system move the top-level window as if its caption had been pressed.
    HWND hRoot = ::GetAncestor(m_hWnd, GA_ROOT);
    POINT ptScreen = pt;
    ::ClientToScreen(m_hWnd, &ptScreen);
    ::ReleaseCapture();
    ::SendMessageW(hRoot, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(ptScreen.x, ptScreen.y));
  }
  return true;
}

bool CBkDialogView::OnLButtonUp(CWndMsg& msg) {
  POINT pt{(short)LOWORD(msg.lParam), (short)HIWORD(msg.lParam)};
  msg.lResult = 0;
  UINT uPressed = m_uPressedId;
  if (!uPressed) return true;
  m_uPressedId = 0;
  if (::GetCapture() == m_hWnd) ::ReleaseCapture();
  InvalidateItem(FindItem(uPressed));
  UINT uOver = HitTestItem(pt);
  SetHot(uOver);
  if (uOver == uPressed) Click(uPressed);
  return true;
}

bool CBkDialogView::OnCaptureChanged(CWndMsg& msg) {
  // Capture taken away (another window, a menu): the press is cancelled.
  if ((HWND)msg.lParam != m_hWnd && m_uPressedId) {
    InvalidateItem(FindItem(m_uPressedId));
    m_uPressedId = 0;
  }
  return false;
}

bool CBkDialogView::OnSetCursor(CWndMsg& msg) {
  if (LOWORD(msg.lParam) != HTCLIENT || (HWND)msg.wParam != m_hWnd) return false;
  CBkItem* p = FindItem(m_uHotId);
  if (p && p->m_kind == BKKIND_LINK) {
    ::SetCursor(::LoadCursorW(nullptr, (LPCWSTR)IDC_HAND));
    msg.lResult = TRUE;
    return true;
  }
  return false;
}

bool CBkDialogView::OnSize(CWndMsg&) {
  RepositionRealWindows();
  return false;
}

bool CBkDialogView::OnParentNotify(CWndMsg& msg) {
  if (LOWORD(msg.wParam) == WM_CREATE) ::PostMessageW(m_hWnd, BKVIEW_REPOSITION, 0, 0);
  return false;
}

bool CBkDialogView::ProcessMessage(CWndMsg& msg) {
  BKWIN_MSG(WM_PAINT, OnPaint)
  BKWIN_MSG(WM_ERASEBKGND, OnEraseBkgnd)
  BKWIN_MSG(WM_MOUSEMOVE, OnMouseMove)
  BKWIN_MSG(WM_MOUSELEAVE, OnMouseLeave)
  BKWIN_MSG(WM_LBUTTONDOWN, OnLButtonDown)
  BKWIN_MSG(WM_LBUTTONDBLCLK, OnLButtonDown)  // a quick second click is a click too
  BKWIN_MSG(WM_LBUTTONUP, OnLButtonUp)
  BKWIN_MSG(WM_CAPTURECHANGED, OnCaptureChanged)
  BKWIN_MSG(WM_SETCURSOR, OnSetCursor)
  BKWIN_MSG(WM_SIZE, OnSize)
  BKWIN_MSG(WM_PARENTNOTIFY, OnParentNotify)
  if (msg.uMsg == BKVIEW_REPOSITION) {
    RepositionRealWindows();
    return true;
  }
  if (msg.uMsg == WM_KEYDOWN && (msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE)) {
    // The dialog turns these into clicks of items 1 and 2.
    ::SendMessageW(::GetParent(m_hWnd), WM_COMMAND, msg.wParam == VK_RETURN ? IDOK : IDCANCEL, 0);
    return true;
  }
  return false;
}

// ----- drawing -----

bool CBkDialogView::OnEraseBkgnd(CWndMsg& msg) {
  msg.lResult = 1;
  return true;
}

bool CBkDialogView::OnPaint(CWndMsg& msg) {
  CScopedPaint ps(m_hWnd);
  RECT rcClient{};
  ::GetClientRect(m_hWnd, &rcClient);
  int cx = rcClient.right, cy = rcClient.bottom;
  msg.lResult = 0;
  if (cx <= 0 || cy <= 0) return true;
  // Off-screen, then one copy: no flicker. The buffer is kept between paints (the busy
  // animation repaints one item twenty times a second).
  if (!m_bmpBack || m_sizeBack.cx != cx || m_sizeBack.cy != cy) {
    m_bmpBack.Reset(::CreateCompatibleBitmap(ps.Get(), cx, cy));
    m_sizeBack = {cx, cy};
  }
  CScopedDC memDC(::CreateCompatibleDC(ps.Get()));
  if (!memDC || !m_bmpBack) {
    DrawItems(ps.Get(), ps.Info().rcPaint);
    return true;
  }
  CScopedSelect sel(memDC.Get(), m_bmpBack.Get());
  const RECT& rc = ps.Info().rcPaint;
  ::IntersectClipRect(memDC.Get(), rc.left, rc.top, rc.right, rc.bottom);
  DrawItems(memDC.Get(), rc);
  ::BitBlt(ps.Get(), rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, memDC.Get(), rc.left, rc.top,
           SRCCOPY);
  return true;
}

namespace {

HFONT ItemFont(const CBkItem* p, bool bUnderlineExtra = false) {
  return BkFontPool::GetFont(p->GetInt("fontsize", 0), p->GetInt("bold", 0) != 0,
                             p->GetInt("underline", 0) != 0 || bUnderlineExtra);
}

void FillColor(HDC hDC, const RECT& rc, COLORREF cr) {
  CScopedBrush br(::CreateSolidBrush(cr));
  ::FillRect(hDC, &rc, br.Get());
}

UINT AlignFlags(const CBkItem* p, bool bCenterDefault) {
  const char* pszAlign = p->Get("align");
  UINT u = bCenterDefault ? DT_CENTER : DT_LEFT;
  if (pszAlign) {
    if (!std::strcmp(pszAlign, "center"))
      u = DT_CENTER;
    else if (!std::strcmp(pszAlign, "right"))
      u = DT_RIGHT;
    else if (!std::strcmp(pszAlign, "left"))
      u = DT_LEFT;
  }
  return u;
}

void DrawPlainText(HDC hDC, const CBkItem* p, const std::wstring& strText, RECT rc, COLORREF cr, HFONT hFont,
                   bool bCenterDefault) {
  if (strText.empty() || rc.right <= rc.left) return;
  CScopedSelect selFont(hDC, hFont);
  ::SetTextColor(hDC, cr);
  ::SetBkMode(hDC, TRANSPARENT);
  UINT uFlags = AlignFlags(p, bCenterDefault) | DT_NOPREFIX;
  const char* pszVAlign = p->Get("valign");
  bool bMulti = p->m_kind == BKKIND_TEXT && p->GetInt("multiline", 0) != 0;
  if (!bMulti) {
    const char* pszEllipsis = p->Get("ellipsis");
    uFlags |= DT_SINGLELINE |
              (pszEllipsis && !std::strcmp(pszEllipsis, "path") ? DT_PATH_ELLIPSIS : DT_END_ELLIPSIS);
    if (!pszVAlign || !std::strcmp(pszVAlign, "middle"))
      uFlags |= DT_VCENTER;
    else if (!std::strcmp(pszVAlign, "bottom"))
      uFlags |= DT_BOTTOM;
    ::DrawTextW(hDC, strText.c_str(), (int)strText.size(), &rc, uFlags);
    return;
  }
  uFlags |= DT_WORDBREAK | DT_EDITCONTROL;
  RECT rcCalc = rc;
  ::DrawTextW(hDC, strText.c_str(), (int)strText.size(), &rcCalc, uFlags | DT_CALCRECT);
  int h = rcCalc.bottom - rcCalc.top, avail = rc.bottom - rc.top;
  if (h < avail) {
    if (!pszVAlign || !std::strcmp(pszVAlign, "middle"))
      rc.top += (avail - h) / 2;
    else if (!std::strcmp(pszVAlign, "bottom"))
      rc.top += avail - h;
  }
  ::DrawTextW(hDC, strText.c_str(), (int)strText.size(), &rc, uFlags);
}

void DrawRichRuns(HDC hDC, const CBkItem* p, COLORREF crDefault) {
  const RECT& rc = p->m_rc;
  if (rc.right <= rc.left) return;
  int nSize = p->GetInt("fontsize", 0);
  bool bBold = p->GetInt("bold", 0) != 0, bUnder = p->GetInt("underline", 0) != 0;
  ::SetBkMode(hDC, TRANSPARENT);
  HFONT hBase = BkFontPool::GetFont(nSize, bBold, bUnder);
  TEXTMETRICW tm{};
  {
    CScopedSelect sel(hDC, hBase);
    ::GetTextMetricsW(hDC, &tm);
  }
  const int nLine = tm.tmHeight + std::max(3L, tm.tmHeight / 3);
  int x = rc.left, y = rc.top;
  int nSave = ::SaveDC(hDC);
  ::IntersectClipRect(hDC, rc.left, rc.top, rc.right, rc.bottom);
  bool bLineEmpty = true;
  for (const CBkRichRun& run : p->m_aRuns) {
    if (run.type == BKRUN_OFFSET) {
      x += run.nOffset;
      continue;
    }
    if (run.type == BKRUN_BREAK) {
      x = rc.left;
      y += nLine;
      bLineEmpty = true;
      continue;
    }
    HFONT hFont = BkFontPool::GetFont(nSize, bBold || run.bBold, bUnder || run.bUnderline);
    CScopedSelect sel(hDC, hFont);
    ::SetTextColor(hDC, run.cr != CLR_INVALID ? run.cr : crDefault);
    const std::wstring& s = run.strText;
    size_t i = 0;
    while (i < s.size()) {
      wchar_t ch = s[i];
      if (ch == L'\r') {
        ++i;
        continue;
      }
      if (ch == L'\n') {
        x = rc.left;
        y += nLine;
        bLineEmpty = true;
        ++i;
        continue;
      }
      // One token: a run of blanks (drawn as one), one CJK character, or a word.
      size_t j = i + 1;
      std::wstring tok;
      if (ch == L' ' || ch == L'\t') {
        while (j < s.size() && (s[j] == L' ' || s[j] == L'\t')) ++j;
        tok = L" ";
      } else if (IsCjk(ch)) {
        tok.assign(1, ch);
      } else {
        while (j < s.size() && s[j] != L' ' && s[j] != L'\t' && s[j] != L'\n' && s[j] != L'\r' &&
               !IsCjk(s[j]))
          ++j;
        tok = s.substr(i, j - i);
      }
      SIZE sz{};
      ::GetTextExtentPoint32W(hDC, tok.c_str(), (int)tok.size(), &sz);
      if (x + sz.cx > rc.right && !bLineEmpty) {
        x = rc.left;
        y += nLine;
        bLineEmpty = true;
        if (tok == L" ") {
          i = j;
          continue;
        }  // no blank at a wrapped line's start
      }
      if (y > rc.bottom) break;
      ::TextOutW(hDC, x, y, tok.c_str(), (int)tok.size());
      x += sz.cx;
      bLineEmpty = false;
      i = j;
    }
  }
  ::RestoreDC(hDC, nSave);
}

}  // namespace

void CBkDialogView::DrawItems(HDC hDC, const RECT& rcClip) {
  RECT rcClient{};
  if (m_hWnd)
    ::GetClientRect(m_hWnd, &rcClient);
  else
    rcClient = {0, 0, m_sizeLayout.cx, m_sizeLayout.cy};
  FillColor(hDC, rcClient, m_crBg != CLR_INVALID ? m_crBg : BkColorTable::Get("bg", BKCR_DEFAULT_BG));
  if (CBkSkinBase* pBg = BkSkinPool::GetSkin(m_strBgSkin.c_str())) pBg->Draw(hDC, rcClient, 0);
  if (m_pPaintHook && m_pPaintHook->PaintWindow(hDC, rcClient)) return;

  const COLORREF crText = BkColorTable::Get("text", BKCR_DEFAULT_TEXT);
  const COLORREF crDisabled = BkColorTable::Get("disabled", BKCR_DEFAULT_DISABLED);
  for (CBkItem* p : m_aAll) {
    if (p->m_kind == BKKIND_REALWND || !p->IsShown()) continue;
    RECT rcTmp;
    if (!::IntersectRect(&rcTmp, &p->m_rc, &rcClip)) continue;
    const RECT& rc = p->m_rc;
    const bool bActive = p->IsActive();
    const bool bHot = bActive && m_uHotId == p->m_uId && p->m_uId != 0;
    const bool bPressed = bHot && m_uPressedId == p->m_uId;
    COLORREF crBg;
    if (BkParseColor(p->Get("crbg"), crBg)) FillColor(hDC, rc, crBg);
    CBkSkinBase* pSkin = BkSkinPool::GetSkin(p->Get("skin"));
    Gdiplus::Image* pSrcImg = pSkin ? nullptr : BkGetImage(p->Get("src"));
    COLORREF crItem = bActive ? ColorAttr(p, "crtext", crText) : ColorAttr(p, "crdisabled", crDisabled);

    switch (p->m_kind) {
      case BKKIND_IMG:
      case BKKIND_DIV:
      case BKKIND_TEXT:
      case BKKIND_RICHTEXT:
        if (pSkin)
          pSkin->Draw(hDC, rc, p->m_nSub);
        else if (pSrcImg) {
          RECT rcAll{0, 0, (LONG)pSrcImg->GetWidth(), (LONG)pSrcImg->GetHeight()};
          BkDrawImagePart(hDC, pSrcImg, rcAll, rc);
        }
        if (p->m_kind == BKKIND_TEXT || p->m_kind == BKKIND_RICHTEXT) {
          if (p->m_bRich)
            DrawRichRuns(hDC, p, crItem);
          else
            DrawPlainText(hDC, p, p->m_strText, rc, crItem, ItemFont(p), false);
        }
        break;
      case BKKIND_BUTTON: {
        int nState = !bActive   ? BKSTATE_DISABLED
                     : bPressed ? BKSTATE_PRESSED
                     : bHot     ? BKSTATE_HOVER
                                : BKSTATE_NORMAL;
        if (pSkin) {
          if (nState >= pSkin->GetStates()) nState = BKSTATE_NORMAL;
          pSkin->Draw(hDC, rc, nState);
        } else if (pSrcImg) {
          int fw = (int)pSrcImg->GetWidth() / 4;
          RECT rcF{nState * fw, 0, (nState + 1) * fw, (LONG)pSrcImg->GetHeight()};
          BkDrawImagePart(hDC, pSrcImg, rcF, rc);
        }
        COLORREF cr = bHot ? ColorAttr(p, "crhover", crItem) : crItem;
        RECT rcText = rc;
        if (bPressed) ::OffsetRect(&rcText, 0, 1);
        if (p->m_bRich)
          DrawRichRuns(hDC, p, cr);
        else
          DrawPlainText(hDC, p, p->m_strText, rcText, cr, ItemFont(p), true);
        break;
      }
      case BKKIND_CHECK: {
        SIZE szBox = pSkin ? pSkin->GetSkinSize() : SIZE{0, 0};
        int yBox = rc.top + ((rc.bottom - rc.top) - szBox.cy) / 2;
        RECT rcBox{rc.left, yBox, rc.left + szBox.cx, yBox + szBox.cy};
        if (pSkin) pSkin->Draw(hDC, rcBox, std::min(p->m_nSub, pSkin->GetStates() - 1));
        RECT rcText = rc;
        rcText.left += szBox.cx + (szBox.cx ? 4 : 0);
        DrawPlainText(hDC, p, p->m_strText, rcText, crItem, ItemFont(p), false);
        break;
      }
      case BKKIND_LINK: {
        COLORREF crLink =
            bActive ? ColorAttr(p, "crtext", BkColorTable::Get("link", BKCR_DEFAULT_LINK)) : crItem;
        COLORREF crHover = ColorAttr(p, "crhover", BkColorTable::Get("linkhover", BKCR_DEFAULT_LINKHOVER));
        if (pSkin) pSkin->Draw(hDC, rc, p->m_nSub);
        DrawPlainText(hDC, p, p->m_strText, rc, bHot ? crHover : crLink, ItemFont(p, bHot), false);
        break;
      }
      default: break;
    }
  }
}
