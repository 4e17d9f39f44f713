#include "bkskin.h"

#include <tuple>

namespace {

const int BKFONT_DEFAULT_SIZE = 12;

struct CFontState {
    bool bChosen = false;
    std::wstring strFace;
    std::map<std::tuple<int, bool, bool>, HFONT> mapFonts;
};

CFontState& State()
{
    static CFontState s_state;
    return s_state;
}

int CALLBACK OnFontFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM lParam)
{
    *(bool*)lParam = true;
    return 0;
}

bool FaceExists(HDC hDC, const wchar_t* pszFace)
{
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(lf.lfFaceName, pszFace, LF_FACESIZE);
    bool bFound = false;
    ::EnumFontFamiliesExW(hDC, &lf, OnFontFound, (LPARAM)&bFound, 0);
    return bFound;
}

void ChooseFace()
{
    CFontState& st = State();
    if (st.bChosen) return;
    st.bChosen = true;
    // In order of preference; all but the last show Chinese text.
    static const wchar_t* const s_faces[] = {L"Microsoft YaHei", L"\x5FAE\x8F6F\x96C5\x9ED1", L"WenQuanYi Micro Hei",
                                             L"SimSun", L"\x5B8B\x4F53", L"Tahoma"};
    CScopedGetDC dc(nullptr);
    for (const wchar_t* pszFace : s_faces) {
        if (FaceExists(dc.Get(), pszFace)) {
            st.strFace = pszFace;
            return;
        }
    }
    st.strFace = L"Tahoma";
}

}  // namespace

HFONT BkFontPool::GetDefaultFont()
{
    return GetFont(0, FALSE, FALSE);
}

HFONT BkFontPool::GetFont(int nSize, BOOL bBold, BOOL bUnderline)
{
    ChooseFace();
    CFontState& st = State();
    if (nSize <= 0) nSize = BKFONT_DEFAULT_SIZE;
    if (nSize > 200) nSize = 200;
    auto key = std::make_tuple(nSize, bBold != FALSE, bUnderline != FALSE);
    auto it = st.mapFonts.find(key);
    if (it != st.mapFonts.end()) return it->second;
    LOGFONTW lf{};
    lf.lfHeight = -nSize;
    lf.lfWeight = bBold ? FW_BOLD : FW_NORMAL;
    lf.lfUnderline = bUnderline ? TRUE : FALSE;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    lf.lfOutPrecision = OUT_TT_PRECIS;
    lstrcpynW(lf.lfFaceName, st.strFace.c_str(), LF_FACESIZE);
    HFONT hFont = ::CreateFontIndirectW(&lf);
    if (!hFont) hFont = (HFONT)::GetStockObject(DEFAULT_GUI_FONT);
    else st.mapFonts[key] = hFont;
    return hFont;
}

const std::wstring& BkFontPool::GetFaceName()
{
    ChooseFace();
    return State().strFace;
}

int BkFontPool::GetDefaultSize()
{
    return BKFONT_DEFAULT_SIZE;
}

void BkFontPool::Clear()
{
    CFontState& st = State();
    for (auto& kv : st.mapFonts) ::DeleteObject(kv.second);
    st.mapFonts.clear();
    st.bChosen = false;
}
