// Paint time of the results list with 100,000 rows against the same list with one screenful of
// rows (baseline, same run): a paint must cost the same whatever the number of rows, since only
// the visible rows are drawn. Also the cost of appending a row and of a hit-test.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_list_ctrl.h"

namespace {

double Seconds(LONGLONG llTicks) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(llTicks) / f.QuadPart;
}
LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

class CHost : public CWindowImpl {};

struct CPaintFigures {
    double dMedianMs;
    double dMaxMs;
    int nRowsDrawn;
};

// Whole-view paints at one offset; median and worst of nRounds.
CPaintFigures MeasurePaints(CToolListCtrl& list, int nOffset, int nRounds) {
    CListViewMgr& view = list.GetView();
    view.SendMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 0), 0);
    view.SetScrollOffset(0, nOffset, FALSE);
    std::vector<double> aMs;
    for (int i = 0; i < nRounds; ++i) {
        RedrawWindow(view.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        aMs.push_back(Seconds(view.GetLastPaintTicks()) * 1000.0);
    }
    std::sort(aMs.begin(), aMs.end());
    return {aMs[aMs.size() / 2], aMs.back(), view.GetLastDrawnRows()};
}

struct CListRun {
    CHost host;
    CToolListCtrl list;
    double dAppendSec = 0;

    explicit CListRun(int nRows) {
        CWndCreate cs;
        cs.rc = {40, 40, 640, 440};
        cs.dwStyle = WS_POPUP | WS_CLIPCHILDREN;
        cs.pszClassName = L"AptBenchHost";
        host.Create(cs);
        ShowWindow(host.m_hWnd, SW_SHOWNOACTIVATE);
        list.Create(host.m_hWnd);
        list.SetColumnWidth(0, 520);
        list.SetItemHeight(34);
        list.ShowWindow(SW_SHOW);
        list.MoveWindow(RECT{0, 0, 600, 400});
        list.SetColumnWidth(0, 550);
        const LONGLONG llStart = Now();
        for (int i = 0; i < nRows; ++i) {
            std::wstring strText = L"检测到威胁，文件路径【C:\\sweep\\folder" + std::to_wstring(i % 100) +
                                   L"\\file" + std::to_wstring(i) + L".bin】，病毒名【APT.Sample.Hash】";
            int nRow = list.AddItem(L"ITEM", LIST_STYLE_CHECKBOX);
            list.AddSubItem(nRow, strText.c_str(), 0, 2, 0);
        }
        // The view takes the rows in when the messages are handled.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        dAppendSec = Seconds(Now() - llStart);
        list.CheckAll(1);
        RedrawWindow(host.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    }
};

}  // namespace

int main() {
    constexpr int N_ROWS = 100000;
    constexpr int N_SCREEN = 12;  // 400 px of 34 px rows
    constexpr int N_ROUNDS = 41;

    CListRun base(N_SCREEN);
    CListRun big(N_ROWS);
    const int nBottom = N_ROWS * 34 - 400;

    const CPaintFigures fBase = MeasurePaints(base.list, 0, N_ROUNDS);
    struct {
        const char* pszWhere;
        int nOffset;
    } places[] = {{"top", 0}, {"middle", nBottom / 2}, {"bottom", nBottom}};
    std::printf("results list paint, %d rounds each, whole view 600 x 400 (rows of 34 px)\n", N_ROUNDS);
    std::printf("  baseline %6d rows          : median %.3f ms, worst %.3f ms, rows drawn %d\n", N_SCREEN,
                fBase.dMedianMs, fBase.dMaxMs, fBase.nRowsDrawn);
    for (const auto& p : places) {
        const CPaintFigures f = MeasurePaints(big.list, p.nOffset, N_ROUNDS);
        std::printf("  %6d rows, %-6s (y %7d): median %.3f ms, worst %.3f ms, rows drawn %d, ratio %.2f\n", N_ROWS,
                    p.pszWhere, p.nOffset, f.dMedianMs, f.dMaxMs, f.nRowsDrawn, f.dMedianMs / fBase.dMedianMs);
    }

    // Hit-test at the bottom walks the stored rectangles from the first row.
    {
        CListViewMgr& view = big.list.GetView();
        view.SetScrollOffset(0, nBottom, FALSE);
        RedrawWindow(view.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        const LONGLONG llStart = Now();
        int nHit = -1;
        for (int i = 0; i < 1000; ++i) {
            int x = 100, y = nBottom + 200;
            RECT rc;
            nHit = view.HitTest(x, y, rc);
        }
        std::printf("hit-test at the bottom of %d rows: %.1f us (row %d)\n", N_ROWS, Seconds(Now() - llStart) * 1000.0, nHit);
    }
    std::printf("appending rows (AddItem + AddSubItem, then one layout): %d rows %.2f s, %.1f us a row; %d rows %.1f us a row\n",
                N_ROWS, big.dAppendSec, big.dAppendSec * 1e6 / N_ROWS, N_SCREEN, base.dAppendSec * 1e6 / N_SCREEN);
    return 0;
}
