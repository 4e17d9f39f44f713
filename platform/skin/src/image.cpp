#include "bkskin.h"
#include "kitxml.h"

#include <gdiplus.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstring>

using bkkit::CXmlDoc;
using rapidxml::xml_node;

namespace {

ULONG_PTR g_uGdiplusToken = 0;

bool EnsureGdiplus() {
  if (g_uGdiplusToken) return true;
  Gdiplus::GdiplusStartupInput input;
  return Gdiplus::GdiplusStartup(&g_uGdiplusToken, &input, nullptr) == Gdiplus::Ok;
}

// One decoded image: premultiplied 32-bit pixels in a DIB section (what AlphaBlend draws) and a
// GDI+ bitmap over the same pixels (what the program may use).
struct CImageEntry {
  HBITMAP hDib = nullptr;
  void* pBits = nullptr;
  int cx = 0, cy = 0;
  Gdiplus::Bitmap* pBitmap = nullptr;

  ~CImageEntry() {
    delete pBitmap;
    if (hDib) ::DeleteObject(hDib);
  }
};

// Every decoded image of the pools, by the pointer handed out.
std::map<Gdiplus::Image*, CImageEntry*>& Registry() {
  static std::map<Gdiplus::Image*, CImageEntry*> s_map;
  return s_map;
}

HBITMAP CreateDib32(int cx, int cy, void** ppBits) {
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = cx;
  bmi.bmiHeader.biHeight = -cy;  // top-down
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  return ::CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, ppBits, nullptr, 0);
}

CImageEntry* Decode(const std::string& strData) {
  if (strData.empty() || !EnsureGdiplus()) return nullptr;
  CScopedCom<IStream> stream(::SHCreateMemStream((const BYTE*)strData.data(), (UINT)strData.size()));
  if (!stream) return nullptr;
  std::unique_ptr<Gdiplus::Bitmap> pSrc(Gdiplus::Bitmap::FromStream(stream.Get()));
  if (!pSrc || pSrc->GetLastStatus() != Gdiplus::Ok) return nullptr;
  int cx = (int)pSrc->GetWidth(), cy = (int)pSrc->GetHeight();
  if (cx <= 0 || cy <= 0 || cx > 16384 || cy > 16384) return nullptr;

  auto pEntry = std::make_unique<CImageEntry>();
  pEntry->hDib = CreateDib32(cx, cy, &pEntry->pBits);
  if (!pEntry->hDib || !pEntry->pBits) return nullptr;
  pEntry->cx = cx;
  pEntry->cy = cy;
  Gdiplus::Rect rc(0, 0, cx, cy);
  Gdiplus::BitmapData bd{};
  if (pSrc->LockBits(&rc, Gdiplus::ImageLockModeRead, PixelFormat32bppPARGB, &bd) != Gdiplus::Ok)
    return nullptr;
  for (int y = 0; y < cy; ++y)
    std::memcpy((BYTE*)pEntry->pBits + (size_t)y * cx * 4, (const BYTE*)bd.Scan0 + (ptrdiff_t)y * bd.Stride,
                (size_t)cx * 4);
  pSrc->UnlockBits(&bd);
  ::GdiFlush();
  pEntry->pBitmap = new Gdiplus::Bitmap(cx, cy, cx * 4, PixelFormat32bppPARGB, (BYTE*)pEntry->pBits);
  return pEntry.release();
}

// A cache of images by key; a failed lookup is remembered too, so a missing image costs one
// search until the pool is emptied.
class CImageCache {
 public:
  // At exit the registry may be gone already: free the entries without touching it.
  ~CImageCache() {
    for (auto& kv : m_map) delete kv.second;
  }

  template <class TLoader>
  Gdiplus::Image* Get(const std::wstring& strKey, TLoader load) {
    auto it = m_map.find(strKey);
    if (it != m_map.end()) return it->second ? it->second->pBitmap : nullptr;
    std::string strData;
    CImageEntry* pEntry = load(strData) ? Decode(strData) : nullptr;
    m_map[strKey] = pEntry;
    if (!pEntry) return nullptr;
    Registry()[pEntry->pBitmap] = pEntry;
    return pEntry->pBitmap;
  }

  void Clear() {
    for (auto& kv : m_map) {
      if (!kv.second) continue;
      Registry().erase(kv.second->pBitmap);
      delete kv.second;
    }
    m_map.clear();
  }

 private:
  std::map<std::wstring, CImageEntry*> m_map;
};

CImageCache& PngCache() {
  static CImageCache s;
  return s;
}
CImageCache& BmpCache() {
  static CImageCache s;
  return s;
}
CImageCache& JpgCache() {
  static CImageCache s;
  return s;
}
CImageCache& FileCache() {
  static CImageCache s;
  return s;
}

Gdiplus::Image* GetById(CImageCache& cache, LPCWSTR pszType, UINT uId) {
  return cache.Get(std::to_wstring(uId), [&](std::string& strData) {
    return BkResManager::LoadResource(pszType, uId, strData) != FALSE;
  });
}

bool IsAllDigits(const char* psz) {
  if (!psz || !*psz) return false;
  for (; *psz; ++psz)
    if (*psz < '0' || *psz > '9') return false;
  return true;
}

const BLENDFUNCTION BK_BLEND = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};

// Draw a part of a premultiplied DIB stretched into a destination rectangle.
void BlendDib(HDC hDC, HBITMAP hDib, int cxImg, int cyImg, RECT rcSrc, const RECT& rcDst) {
  rcSrc.left = std::max(0L, rcSrc.left);
  rcSrc.top = std::max(0L, rcSrc.top);
  rcSrc.right = std::min((LONG)cxImg, rcSrc.right);
  rcSrc.bottom = std::min((LONG)cyImg, rcSrc.bottom);
  if (rcSrc.right <= rcSrc.left || rcSrc.bottom <= rcSrc.top) return;
  if (rcDst.right <= rcDst.left || rcDst.bottom <= rcDst.top) return;
  CScopedDC memDC(::CreateCompatibleDC(hDC));
  if (!memDC) return;
  CScopedSelect sel(memDC.Get(), hDib);
  ::AlphaBlend(hDC, rcDst.left, rcDst.top, rcDst.right - rcDst.left, rcDst.bottom - rcDst.top, memDC.Get(),
               rcSrc.left, rcSrc.top, rcSrc.right - rcSrc.left, rcSrc.bottom - rcSrc.top, BK_BLEND);
}

enum BkSkinMode { BKMODE_STRETCH, BKMODE_NINE, BKMODE_TILE, BKMODE_CENTER };

class CBkImageSkin : public CBkSkinBase {
 public:
  std::string m_strName;
  std::string m_strSrc;
  int m_nStates = 1;
  bool m_bVertical = false;
  BkSkinMode m_mode = BKMODE_STRETCH;
  RECT m_rcMargin{0, 0, 0, 0};

  // Looked up at each use: the image pools may have been emptied and refilled since.
  Gdiplus::Image* Image() const { return BkGetImage(m_strSrc.c_str()); }

  SIZE GetImageSize() override {
    Gdiplus::Image* p = Image();
    if (!p) return {0, 0};
    return {(LONG)p->GetWidth(), (LONG)p->GetHeight()};
  }

  SIZE GetSkinSize() override {
    SIZE sz = GetImageSize();
    if (m_bVertical)
      sz.cy /= m_nStates;
    else
      sz.cx /= m_nStates;
    return sz;
  }

  int GetStates() override { return m_nStates; }
  const std::string& GetName() const override { return m_strName; }

  RECT FrameRect(int nState) {
    SIZE sz = GetSkinSize();
    nState = std::clamp(nState, 0, m_nStates - 1);
    if (m_bVertical) return {0, nState * sz.cy, sz.cx, (nState + 1) * sz.cy};
    return {nState * sz.cx, 0, (nState + 1) * sz.cx, sz.cy};
  }

  void DrawPart(HDC hDC, const RECT& rcSrc, const RECT& rcDst) override {
    BkDrawImagePart(hDC, Image(), rcSrc, rcDst);
  }

  void Draw(HDC hDC, const RECT& rc, int nState) override {
    Gdiplus::Image* pImg = Image();
    if (!pImg || rc.right <= rc.left || rc.bottom <= rc.top) return;
    RECT f = FrameRect(nState);
    int fw = f.right - f.left, fh = f.bottom - f.top;
    if (fw <= 0 || fh <= 0) return;
    switch (m_mode) {
      case BKMODE_STRETCH: BkDrawImagePart(hDC, pImg, f, rc); break;
      case BKMODE_CENTER: {
        int x = rc.left + ((rc.right - rc.left) - fw) / 2, y = rc.top + ((rc.bottom - rc.top) - fh) / 2;
        BkDrawImagePart(hDC, pImg, f, {x, y, x + fw, y + fh});
        break;
      }
      case BKMODE_TILE: {
        int nSave = ::SaveDC(hDC);
        ::IntersectClipRect(hDC, rc.left, rc.top, rc.right, rc.bottom);
        for (int y = rc.top; y < rc.bottom; y += fh)
          for (int x = rc.left; x < rc.right; x += fw) BkDrawImagePart(hDC, pImg, f, {x, y, x + fw, y + fh});
        ::RestoreDC(hDC, nSave);
        break;
      }
      case BKMODE_NINE: {
        int l = m_rcMargin.left, t = m_rcMargin.top, r = m_rcMargin.right, b = m_rcMargin.bottom;
        // Margins larger than the frame or the target shrink to fit.
        l = std::min(l, fw / 2);
        r = std::min(r, fw - l);
        t = std::min(t, fh / 2);
        b = std::min(b, fh - t);
        int dw = rc.right - rc.left, dh = rc.bottom - rc.top;
        int dl = std::min(l, dw / 2), dr = std::min(r, dw - dl);
        int dt = std::min(t, dh / 2), db = std::min(b, dh - dt);
        const int sx[4] = {f.left, f.left + l, f.right - r, f.right};
        const int sy[4] = {f.top, f.top + t, f.bottom - b, f.bottom};
        const int dx[4] = {rc.left, rc.left + dl, rc.right - dr, rc.right};
        const int dy[4] = {rc.top, rc.top + dt, rc.bottom - db, rc.bottom};
        for (int j = 0; j < 3; ++j)
          for (int i = 0; i < 3; ++i)
            BkDrawImagePart(hDC, pImg, {sx[i], sy[j], sx[i + 1], sy[j + 1]},
                            {dx[i], dy[j], dx[i + 1], dy[j + 1]});
        break;
      }
    }
  }
};

std::map<std::string, std::unique_ptr<CBkImageSkin>>& Skins() {
  static std::map<std::string, std::unique_ptr<CBkImageSkin>> s_map;
  return s_map;
}

bool ParseRect4(const char* psz, RECT& rc) {
  if (!psz) return false;
  long v[4];
  int n = 0;
  const char* p = psz;
  while (n < 4) {
    char* pEnd = nullptr;
    v[n] = std::strtol(p, &pEnd, 10);
    if (pEnd == p) return false;
    ++n;
    p = pEnd;
    while (*p == ' ') ++p;
    if (*p == ',')
      ++p;
    else
      break;
  }
  if (n != 4) return false;
  rc = {v[0], v[1], v[2], v[3]};
  return true;
}

}  // namespace

Gdiplus::Image* BkPngPool::Get(UINT uId) { return GetById(PngCache(), L"PNG", uId); }
void BkPngPool::Clear() {
  PngCache().Clear();
  FileCache().Clear();
}
Gdiplus::Image* BkBmpPool::Get(UINT uId) { return GetById(BmpCache(), L"BMP", uId); }
void BkBmpPool::Clear() { BmpCache().Clear(); }
Gdiplus::Image* BkJpgPool::Get(UINT uId) { return GetById(JpgCache(), L"JPG", uId); }
void BkJpgPool::Clear() { JpgCache().Clear(); }

Gdiplus::Image* BkGetImage(const char* pszSrc) {
  if (!pszSrc || !*pszSrc) return nullptr;
  if (IsAllDigits(pszSrc)) {
    UINT uId = (UINT)std::strtoul(pszSrc, nullptr, 10);
    if (Gdiplus::Image* p = BkPngPool::Get(uId)) return p;
    if (Gdiplus::Image* p = BkBmpPool::Get(uId)) return p;
    return BkJpgPool::Get(uId);
  }
  std::wstring strName = Utf8ToWide(pszSrc);
  return FileCache().Get(strName, [&](std::string& strData) {
    return BkResManager::LoadFile(strName.c_str(), strData) != FALSE;
  });
}

void BkDrawImagePart(HDC hDC, Gdiplus::Image* pImage, const RECT& rcSrc, const RECT& rcDst) {
  if (!hDC || !pImage) return;
  auto it = Registry().find(pImage);
  if (it != Registry().end()) {
    BlendDib(hDC, it->second->hDib, it->second->cx, it->second->cy, rcSrc, rcDst);
    return;
  }
  // An image of the caller's: copy it premultiplied into a DIB for this one draw.
  int cx = (int)pImage->GetWidth(), cy = (int)pImage->GetHeight();
  if (cx <= 0 || cy <= 0) return;
  void* pBits = nullptr;
  CScopedBitmap dib(CreateDib32(cx, cy, &pBits));
  if (!dib || !pBits) return;
  {
    Gdiplus::Bitmap target(cx, cy, cx * 4, PixelFormat32bppPARGB, (BYTE*)pBits);
    Gdiplus::Graphics g(&target);
    g.SetCompositingMode(Gdiplus::CompositingModeSourceCopy);
    g.DrawImage(pImage, 0, 0, cx, cy);
  }
  ::GdiFlush();
  BlendDib(hDC, dib.Get(), cx, cy, rcSrc, rcDst);
}

BOOL BkSkinPool::Load(UINT uResId) {
  Clear();
  std::string strXml;
  if (!BkResManager::LoadResource(L"xml", uResId, strXml)) return FALSE;
  return LoadFromXml(strXml);
}

BOOL BkSkinPool::LoadFromXml(const std::string& strXml) {
  Clear();
  CXmlDoc doc;
  xml_node<>* pRoot = doc.Parse(strXml, "skins");
  if (!pRoot) return FALSE;
  for (xml_node<>* p = pRoot->first_node("skin"); p; p = p->next_sibling("skin")) {
    const char* pszName = bkkit::Attr(p, "name");
    if (!pszName || !*pszName) continue;
    auto pSkin = std::make_unique<CBkImageSkin>();
    pSkin->m_strName = pszName;
    pSkin->m_strSrc = bkkit::Attr(p, "src", "");
    pSkin->m_nStates = std::clamp(bkkit::AttrInt(p, "states", 1), 1, 1000);
    pSkin->m_bVertical = bkkit::AttrInt(p, "vertical", 0) != 0;
    const char* pszMode = bkkit::Attr(p, "mode", "stretch");
    if (!std::strcmp(pszMode, "nine"))
      pSkin->m_mode = BKMODE_NINE;
    else if (!std::strcmp(pszMode, "tile"))
      pSkin->m_mode = BKMODE_TILE;
    else if (!std::strcmp(pszMode, "center"))
      pSkin->m_mode = BKMODE_CENTER;
    RECT rcMargin{};
    if (ParseRect4(bkkit::Attr(p, "margin"), rcMargin)) {
      rcMargin.left = std::max(0L, rcMargin.left);
      rcMargin.top = std::max(0L, rcMargin.top);
      rcMargin.right = std::max(0L, rcMargin.right);
      rcMargin.bottom = std::max(0L, rcMargin.bottom);
      pSkin->m_rcMargin = rcMargin;
    }
    Skins()[pszName] = std::move(pSkin);
  }
  return TRUE;
}

void BkSkinPool::Clear() { Skins().clear(); }

CBkSkinBase* BkSkinPool::GetSkin(const char* pszName) {
  if (!pszName) return nullptr;
  auto it = Skins().find(pszName);
  return it == Skins().end() ? nullptr : it->second.get();
}

size_t BkSkinPool::Count() { return Skins().size(); }

void BkKitShutdown() {
  BkSkinPool::Clear();
  BkPngPool::Clear();
  BkBmpPool::Clear();
  BkJpgPool::Clear();
  BkFontPool::Clear();
  if (g_uGdiplusToken) {
    Gdiplus::GdiplusShutdown(g_uGdiplusToken);
    g_uGdiplusToken = 0;
  }
}
