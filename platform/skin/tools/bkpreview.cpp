// bkpreview: draws one layout of a skin package into a BMP file, without a window, so a package
// can be looked at (and compared) on a machine without a display.
//   bkpreview <loose-file folder> <layout number> <out.bmp> [resource module] [colour level]
//             [-r <item> <rich-text markup>]... [-t <item> <text>]...
// The resource module (for instance AptSweep.exe) is read for what the folder lacks (images).
// -r and -t fill items as a program would; %s in the markup takes the next string number given
// as #<number>, e.g. -r 8001 "<c color=\"6a97af\">%s</c>" #351 .
#include "bkskin.h"

#include <cstdio>
#include <cstdlib>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4) {
        std::fwprintf(stderr, L"usage: bkpreview <folder> <layout> <out.bmp> [module] [level]\n");
        return 2;
    }
    BkResManager::SetResourcePath(argv[1]);
    if (argc > 4 && *argv[4] && !BkResManager::SetResourceDLL(argv[4]))
        std::fwprintf(stderr, L"cannot read resources of %ls\n", argv[4]);
    int nLevel = argc > 5 ? _wtoi(argv[5]) : 1;
    BkString::Load(60002);
    BkColorTable::Load(60003, nLevel);
    BkSkinPool::Load(60000);
    BkStylePool::Load(60001);

    CBkDialogView view;
    if (!view.LoadLayout((UINT)_wtoi(argv[2]))) {
        std::fwprintf(stderr, L"layout %ls: missing or malformed\n", argv[2]);
        return 1;
    }
    for (int i = 6; i + 2 < argc;) {
        std::wstring strFlag = argv[i];
        UINT uItem = (UINT)_wtoi(argv[i + 1]);
        std::wstring strValue = argv[i + 2];
        i += 3;
        if (i < argc && argv[i][0] == L'#') {
            std::wstring strArg = BkString::Get((UINT)_wtoi(argv[i] + 1));
            size_t at = strValue.find(L"%s");
            if (at != std::wstring::npos) strValue.replace(at, 2, strArg);
            ++i;
        }
        if (strFlag == L"-r") view.SetItemRichText(uItem, strValue.c_str());
        else if (strFlag == L"-t") view.SetItemText(uItem, strValue.c_str());
    }
    SIZE sz = view.GetLayoutSize();
    BITMAPINFO bmi{};
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), sz.cx, -sz.cy, 1, 32, BI_RGB};
    void* pBits = nullptr;
    CScopedBitmap dib(::CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &pBits, nullptr, 0));
    CScopedDC dc(::CreateCompatibleDC(nullptr));
    if (!dib || !dc) return 1;
    {
        CScopedSelect sel(dc.Get(), dib.Get());
        view.DrawItems(dc.Get(), {0, 0, sz.cx, sz.cy});
        ::GdiFlush();
    }
    // Bottom-up file rows, opaque.
    BITMAPFILEHEADER bf{};
    BITMAPINFOHEADER bih = bmi.bmiHeader;
    bih.biHeight = sz.cy;
    DWORD cbRow = (DWORD)sz.cx * 4, cbPixels = cbRow * (DWORD)sz.cy;
    bf.bfType = 0x4D42;
    bf.bfOffBits = sizeof(bf) + sizeof(bih);
    bf.bfSize = bf.bfOffBits + cbPixels;
    FILE* f = _wfopen(argv[3], L"wb");
    if (!f) return 1;
    std::fwrite(&bf, sizeof(bf), 1, f);
    std::fwrite(&bih, sizeof(bih), 1, f);
    for (int y = sz.cy - 1; y >= 0; --y) {
        DWORD* row = (DWORD*)pBits + (size_t)y * sz.cx;
        for (int x = 0; x < sz.cx; ++x) row[x] |= 0xFF000000u;
        std::fwrite(row, cbRow, 1, f);
    }
    std::fclose(f);
    BkKitShutdown();
    return 0;
}
