// The list view and container, the skinned scroll bar, the results list control, the tip window
// and the shadow pieces, driven in-process with the messages that the system would send.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../src/ui/messages.h"
#include "custom_tip.h"
#include "list_view.h"
#include "skin_scrollbar.h"
#include "tool_list_ctrl.h"
#include "ui_test_util.h"

namespace {

LPARAM Pt(int x, int y) { return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)); }

// An owner with a fixed number of rows of one height; records what it was asked to draw.
class CFakeOwner : public IListParent {
public:
    int m_nRows = 0;
    int m_nHeight = 34;
    std::vector<int> m_aDrawn;
    CListViewMgr* m_pView = nullptr;

    int DrawItem(HDC, int nItem, const RECT&, BOOL, BOOL, const RECT&) override {
        m_aDrawn.push_back(nItem);
        return 0;
    }
    RECT& GetItemRect(RECT& rc, int, int nWidth, int nTop) override {
        rc = {0, nTop, nWidth, nTop + m_nHeight};
        return rc;
    }
    BOOL OnItemMouse(int, int, int, UINT, const RECT&) override { return TRUE; }
    bool GetItemTip(int, int, int, std::wstring&) override { return false; }
    int GetTotalHeight(const RECT&) override { return m_nRows * m_nHeight; }
    void SetListView(CListViewMgr* pView) override { m_pView = pView; }
};

// A container of 300 x 340 client pixels with a fake owner of nRows rows.
struct CViewFixture {
    CTestHost host;
    CScrollListViewContainer box;
    CFakeOwner owner;

    explicit CViewFixture(int nRows, int cy = 340) {
        host.CreateHost(300, cy);
        box.SetListParent(&owner);
        box.CreateContainer(host.m_hWnd, 1, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, RECT{0, 0, 300, cy});
        owner.m_nRows = nRows;
        box.SetRowCount(nRows);
        box.GetView().SetWheelLines(3);
        RedrawWindow(host.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    }
    CListViewMgr& View() { return box.GetView(); }
    int Offset() { return View().GetScrollOffset().y; }
    void Scroll(int nCode, int nPos = 0) {
        View().SendMessage(WM_VSCROLL, MAKEWPARAM(nCode, static_cast<WORD>(nPos)), 0);
    }
    void Wheel(HWND hWnd, int nDelta) { SendMessageW(hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, nDelta), Pt(100, 100)); }
};

// ---- scroll model ------------------------------------------------------------------------------

TEST(ListView, StepsFollowTheContent) {
    struct {
        int nRows;
        int nLine, nPage;
    } cases[] = {{10, 3, 34}, {1000, 340, 3400}, {1, 1, 3}};
    for (const auto& c : cases) {
        CViewFixture f(c.nRows, 100);
        EXPECT_EQ(c.nLine, f.View().GetScrollLine().cy) << c.nRows << " rows";
        EXPECT_EQ(c.nPage, f.View().GetScrollPage().cy) << c.nRows << " rows";
    }
}

TEST(ListView, OffsetStaysInRange) {
    CViewFixture f(100);  // 3400 px content in a 340 px view: offsets 0..3060
    const int nMax = 3400 - 340;
    struct {
        int nCode, nPos, nExpected;
        const char* pszWhat;
    } cases[] = {
        {SB_THUMBTRACK, 500, 500, "thumb inside the range"},
        {SB_THUMBTRACK, -95, 0, "thumb above the top (wheel over the bar)"},
        {SB_THUMBPOSITION, 32000, nMax, "thumb beyond the bottom"},
        {SB_BOTTOM, 0, nMax, "bottom"},
        {SB_LINEDOWN, 0, nMax, "line down at the bottom"},
        {SB_PAGEUP, 0, nMax - 340, "page up (a tenth of the content)"},
        {SB_TOP, 0, 0, "top"},
        {SB_LINEUP, 0, 0, "line up at the top"},
        {SB_LINEDOWN, 0, 34, "line down"},
        {SB_ENDSCROLL, 0, 34, "end of scroll moves nothing"},
    };
    for (const auto& c : cases) {
        f.Scroll(c.nCode, c.nPos);
        EXPECT_EQ(c.nExpected, f.Offset()) << c.pszWhat;
        SCROLLINFO si{sizeof(si), SIF_ALL};
        ASSERT_TRUE(GetScrollInfo(f.View().m_hWnd, SB_VERT, &si));
        EXPECT_EQ(c.nExpected, si.nPos) << c.pszWhat << ": published position";
        EXPECT_EQ(3399, si.nMax);
        EXPECT_EQ(340u, si.nPage);
    }
    // A request naming a system bar that keeps no such position: the 16-bit field stands.
    HWND hSysBar = CreateWindowExW(0, L"SCROLLBAR", L"", WS_CHILD | SBS_VERT, 0, 0, 10, 100, f.host.m_hWnd, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(nullptr, hSysBar);
    f.View().SendMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 700), reinterpret_cast<LPARAM>(hSysBar));
    EXPECT_EQ(700, f.Offset());
    DestroyWindow(hSysBar);
    // The system's own bars never appear on the view.
    EXPECT_EQ(0, GetWindowLongPtrW(f.View().m_hWnd, GWL_STYLE) & (WS_VSCROLL | WS_HSCROLL));
}

TEST(ListView, RowCountReturnsToTopWhileResetAndDeleteKeepTheOffset) {
    CViewFixture f(100);
    f.Scroll(SB_THUMBTRACK, 2000);
    f.View().ResetItems();
    EXPECT_EQ(2000, f.Offset());
    f.owner.m_nRows = 40;  // 1360 px: the offset is clipped to 1020
    f.View().DeleteItems(40, 60);
    EXPECT_EQ(40, f.View().GetItemCount());
    EXPECT_EQ(1360 - 340, f.Offset());
    f.owner.m_nRows = 41;
    f.box.SetRowCount(41);
    EXPECT_EQ(0, f.Offset());
}

TEST(ListView, WheelTakesLineStepsAndNothingMovesWhenContentFits) {
    CViewFixture f(100);
    f.Wheel(f.View().m_hWnd, -WHEEL_DELTA);
    EXPECT_EQ(3 * 34, f.Offset());  // one notch: three line steps of 34
    f.Wheel(f.View().m_hWnd, WHEEL_DELTA);
    EXPECT_EQ(0, f.Offset());

    CViewFixture small(5);  // 170 px in 340
    for (int nCode : {SB_LINEDOWN, SB_PAGEDOWN, SB_BOTTOM}) {
        small.Scroll(nCode);
        EXPECT_EQ(0, small.Offset()) << "code " << nCode;
    }
    small.Wheel(small.View().m_hWnd, -WHEEL_DELTA);
    EXPECT_EQ(0, small.Offset());
    EXPECT_FALSE(GetWindowLongPtrW(small.box.GetScrollBar().m_hWnd, GWL_STYLE) & WS_VISIBLE);
}

TEST(ListView, PaintDrawsOnlyVisibleRowsAndBarNarrowsTheView) {
    CViewFixture f(100000, 340);
    EXPECT_TRUE(GetWindowLongPtrW(f.box.GetScrollBar().m_hWnd, GWL_STYLE) & WS_VISIBLE);
    EXPECT_EQ(300 - 18, f.View().GetClientRect().right);
    f.Scroll(SB_THUMBTRACK, 20000);
    f.owner.m_aDrawn.clear();
    f.View().Invalidate();
    UpdateWindow(f.View().m_hWnd);
    // 340 px of 34 px rows from 20000: rows 588..598 (the edges touching the clip included).
    ASSERT_FALSE(f.owner.m_aDrawn.empty());
    EXPECT_LE(f.owner.m_aDrawn.size(), 12u);
    EXPECT_EQ(588, f.owner.m_aDrawn.front());
    // Hit-testing uses the rectangles of that paint, in content coordinates.
    int x = 10, y = 20000 + 40;
    RECT rc{};
    EXPECT_EQ(589, f.View().HitTest(x, y, rc));
    EXPECT_EQ(10, x);
    EXPECT_EQ(20000 + 40 - 589 * 34, y);
}

// ---- skinned bar ---------------------------------------------------------------------------------

// A bar of 12 x 200 beside a view, both in one container of nRows rows.
struct CBarFixture : CViewFixture {
    explicit CBarFixture(int nRows) : CViewFixture(nRows, 200) {}
    CSkinScrollbar& Bar() { return box.GetScrollBar(); }
    void Press(int x, int y) { Bar().SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, Pt(x, y)); }
    void Release(int x, int y) { Bar().SendMessage(WM_LBUTTONUP, 0, Pt(x, y)); }
};

TEST(SkinScrollbar, ThumbGeometry) {
    struct {
        int nRows;
        int nThumb;  // expected height, 0 = no thumb
    } cases[] = {{3, 0}, {10, 112}, {100000, 20}};
    for (const auto& c : cases) {
        CBarFixture f(c.nRows);
        const auto geo = f.Bar().GetGeometry();
        EXPECT_EQ(c.nThumb, geo.rcThumb.bottom - geo.rcThumb.top) << c.nRows << " rows";
        if (c.nThumb) {
            EXPECT_EQ(5, geo.rcTrack.top);
            EXPECT_EQ(195, geo.rcTrack.bottom);
            EXPECT_EQ(5, geo.rcThumb.left);
            EXPECT_EQ(17, geo.rcThumb.right);
            EXPECT_EQ(5, geo.rcThumb.top);
        }
    }
}

TEST(SkinScrollbar, PressesOnBandsAndTrackScrollTheTarget) {
    CBarFixture f(100);  // 3400 px, page 340
    f.Press(6, 2);       // upper band at the top: nothing to go up to
    f.Release(6, 2);
    EXPECT_EQ(0, f.Offset());
    f.Press(6, 197);  // lower band: one line
    f.Release(6, 197);
    EXPECT_EQ(34, f.Offset());
    f.Press(6, 150);  // track below the thumb: one page
    f.Release(6, 150);
    EXPECT_EQ(34 + 340, f.Offset());
    // A right click and a double-click send nothing.
    f.Bar().SendMessage(WM_RBUTTONUP, 0, Pt(6, 197));
    f.Bar().SendMessage(WM_LBUTTONDBLCLK, MK_LBUTTON, Pt(6, 197));
    f.Release(6, 197);
    EXPECT_EQ(34 + 340, f.Offset());
    EXPECT_FALSE(f.Bar().IsRepeating());
}

TEST(SkinScrollbar, HeldBandRepeatsUntilRelease) {
    CBarFixture f(1000);  // line step 340
    f.Press(6, 197);
    EXPECT_EQ(340, f.Offset());
    PumpUntil([&] { return f.Offset() >= 3 * 340; }, 2000);
    EXPECT_GE(f.Offset(), 3 * 340) << "repeats every 300 ms while held";
    f.Release(6, 197);
    const int nAt = f.Offset();
    PumpFor(700);
    EXPECT_EQ(nAt, f.Offset()) << "no repeat after release";
}

TEST(SkinScrollbar, DragAndWheelReachTheWholeOfALongList) {
    CBarFixture f(100000);  // 3,400,000 px: far beyond a 16-bit position
    const int nMax = 3400000 - 200;
    // Grab the thumb (20 px at the top of the track), drag it to the bottom.
    f.Press(8, 10);
    EXPECT_EQ(SKINBAR_PART_THUMB, f.Bar().GetHitPart());
    f.Bar().SendMessage(WM_MOUSEMOVE, MK_LBUTTON, Pt(8, 100));
    UpdateWindow(f.Bar().m_hWnd);  // the track request goes after the thumb is drawn
    const int nMid = f.Offset();
    EXPECT_GT(nMid, 32767);
    // Thumb top 95 of a 5..175 travel: 52 % of the range, in whole hundredths.
    EXPECT_EQ(nMax * 52 / 100, nMid);
    f.Bar().SendMessage(WM_MOUSEMOVE, MK_LBUTTON, Pt(8, 300));  // below the track: frozen
    UpdateWindow(f.Bar().m_hWnd);
    EXPECT_EQ(nMid, f.Offset());
    f.Bar().SendMessage(WM_MOUSEMOVE, MK_LBUTTON, Pt(8, 194));
    f.Release(8, 194);
    EXPECT_EQ(nMax, f.Offset());
    // The wheel over the bar: 95 px a notch from wherever the list is.
    f.Scroll(SB_THUMBTRACK, 0);
    f.View().SetScrollOffset(0, 2000000);
    f.Wheel(f.Bar().m_hWnd, -WHEEL_DELTA);
    EXPECT_EQ(2000095, f.Offset());
    f.Wheel(f.Bar().m_hWnd, 2 * WHEEL_DELTA);
    EXPECT_EQ(2000095 - 190, f.Offset());
    f.Wheel(f.Bar().m_hWnd, 60);  // less than a notch: nothing, nothing kept
    f.Wheel(f.Bar().m_hWnd, 60);
    EXPECT_EQ(2000095 - 190, f.Offset());
}

TEST(SkinScrollbar, HidingEndsAPress) {
    CBarFixture f(1000);
    f.Press(6, 197);
    EXPECT_TRUE(f.Bar().IsRepeating());
    f.Bar().ShowWindow(SW_HIDE);
    EXPECT_FALSE(f.Bar().IsRepeating());
    EXPECT_EQ(SKINBAR_PART_NONE, f.Bar().GetHitPart());
    EXPECT_NE(f.Bar().m_hWnd, GetCapture());
}

TEST(SkinScrollbar, LosingTheMouseEndsAPress) {
    CBarFixture f(1000);
    f.Press(6, 197);
    ASSERT_TRUE(f.Bar().IsRepeating());
    SetCapture(f.View().m_hWnd);  // another window takes the mouse: the release goes there
    EXPECT_FALSE(f.Bar().IsRepeating());
    EXPECT_EQ(SKINBAR_PART_NONE, f.Bar().GetHitPart());
    ReleaseCapture();
    const int nAt = f.Offset();
    PumpFor(700);
    EXPECT_EQ(nAt, f.Offset()) << "no repeat once the mouse went elsewhere";
}

// ---- results list control ---------------------------------------------------------------------

// The main window's set-up: 600 x 340 host, column 0 = 550, rows of 34.
struct CListFixture {
    CTestHost host;
    CToolListCtrl list;

    explicit CListFixture(int nRows) {
        host.m_aWatch = {WM_LIST_CHECK_CHANGED};
        host.CreateHost(600, 340);
        list.Create(host.m_hWnd);
        list.SetColumnWidth(0, 520);
        list.SetItemHeight(34);
        list.SetNotifyWindow(host.m_hWnd);
        list.ShowWindow(SW_SHOW);
        list.MoveWindow(RECT{0, 0, 600, 340});
        list.SetColumnWidth(0, 550);
        for (int i = 0; i < nRows; ++i) {
            int nRow = list.AddItem(L"ITEM", LIST_STYLE_CHECKBOX);
            list.AddSubItem(nRow, (L"detection " + std::to_wstring(i)).c_str(), 0, 2, 0);
        }
        // The view takes the new rows in when the messages are handled; hit-testing then uses the
        // rectangles of the last paint.
        PumpUntil([&] { return View().GetItemCount() == nRows; }, 5000);
        RedrawWindow(host.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    }
    CListViewMgr& View() { return list.GetView(); }
    void Click(int x, int y) {
        View().SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, Pt(x, y));
        View().SendMessage(WM_LBUTTONUP, 0, Pt(x, y));
    }
    int Posted() {
        PumpFor(20);
        return host.Count(WM_LIST_CHECK_CHANGED);
    }
};

TEST(ToolList, OnlyTheCheckBoxTogglesAndNotifiesOnce) {
    CListFixture f(3);
    // Row 1 spans y 34..68; its box is x 24..37, y 44..57.
    struct {
        int x, y;
        int nChecked;
        int nPosted;
        const char* pszWhat;
    } cases[] = {
        {200, 51, 0, 0, "on the text"},
        {23, 51, 0, 0, "just left of the box"},
        {37, 51, 0, 0, "just right of the box"},
        {30, 43, 0, 0, "just above the box"},
        {24, 44, 1, 1, "box top-left corner"},
        {36, 56, 0, 2, "box bottom-right corner, again"},
    };
    for (const auto& c : cases) {
        f.Click(c.x, c.y);
        EXPECT_EQ(c.nChecked, f.list.GetCheck(1)) << c.pszWhat;
        EXPECT_EQ(c.nPosted, f.Posted()) << c.pszWhat;
    }
    EXPECT_EQ(0, f.list.GetCheck(0));
    EXPECT_EQ(0, f.list.GetCheck(2));
    // CheckAll marks every row and posts nothing.
    f.list.CheckAll(1);
    EXPECT_EQ(3, f.list.GetCheckedCount());
    EXPECT_EQ(2, f.Posted());
}

TEST(ToolList, CellRectanglesAndRowGeometry) {
    CListFixture f(2);
    RECT rc{};
    ASSERT_EQ(1, f.list.GetCellRect(1, 0, rc));
    EXPECT_EQ(0, rc.left);
    EXPECT_EQ(34, rc.top);
    EXPECT_EQ(550, rc.right);  // column 0 after the fit
    EXPECT_EQ(68, rc.bottom);
    EXPECT_EQ(0, f.list.GetCellRect(2, 0, rc));
    EXPECT_EQ(0, f.list.GetCellRect(-1, 0, rc));
    EXPECT_EQ(0, f.list.GetCellRect(1, 2, rc));
    EXPECT_EQ(2 * 34, f.list.GetTotalHeight(RECT{}));
}

TEST(ToolList, NewRowReturnsToTopAndDeleteAllEmptiesTheView) {
    CListFixture f(50);
    EXPECT_TRUE(GetWindowLongPtrW(f.list.GetScrollBar().m_hWnd, GWL_STYLE) & WS_VISIBLE);
    f.View().SendMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 600), 0);
    EXPECT_EQ(600, f.View().GetScrollOffset().y);
    f.list.AddItemWithText(L"ITEM", LIST_STYLE_CHECKBOX, L"late detection");
    EXPECT_TRUE(PumpUntil([&] { return f.View().GetScrollOffset().y == 0; }, 2000));
    // Hovering row 0 refreshes rows above it as full refreshes: same content, same offset.
    f.View().SendMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 0), 0);
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, 10));
    EXPECT_EQ(0, f.list.GetHoverItem());
    EXPECT_EQ(51, f.View().GetItemCount());

    f.list.DeleteAllItems();
    EXPECT_EQ(0, f.list.GetItemCount());
    EXPECT_EQ(0, f.View().GetItemCount());
    EXPECT_EQ(-1, f.list.GetHoverItem());
    f.list.RefreshItem(-1);  // the next layout hides the bar
    EXPECT_FALSE(GetWindowLongPtrW(f.list.GetScrollBar().m_hWnd, GWL_STYLE) & WS_VISIBLE);
}

// A cleaning-like worker removes checked rows while the window thread paints and hit-tests; at
// the end the view and the rows agree and every removal was seen once.
TEST(ToolList, WorkerDeletesWhileTheWindowDraws) {
    CListFixture f(3000);
    f.list.CheckAll(1);
    std::atomic<int> nDeleted{0};
    std::thread worker([&] {
        std::wstring strText;
        for (int nRow = f.list.GetItemCount() - 1; nRow >= 0; --nRow) {
            if (f.list.GetCheckedItemText(nRow, strText) && f.list.DeleteItem(nRow)) ++nDeleted;
        }
    });
    const bool bDone = PumpUntil([&] {
        f.View().Invalidate();
        UpdateWindow(f.View().m_hWnd);
        f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, GetTickCount() % 300));
        return nDeleted == 3000;
    }, 30000);
    worker.join();
    EXPECT_TRUE(bDone);
    PumpFor(50);  // the posted relayout
    EXPECT_EQ(0, f.list.GetItemCount());
    EXPECT_EQ(0, f.View().GetItemCount());
}

// The tip: shown for the row under the resting pointer at a timer tick, hidden on another row.
TEST(ToolList, TipFollowsThePointerRow) {
    CListFixture f(5);
    POINT pt{100, 34 + 17};  // row 1
    POINT ptScreen = pt;
    ClientToScreen(f.View().m_hWnd, &ptScreen);
    SetCursorPos(ptScreen.x, ptScreen.y);
    // The first tick finds another row than the last move reported (the rows appeared under a
    // resting pointer): no tip, but the next move on a row starts the wait again.
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(pt.x, 300));
    EXPECT_EQ(-1, f.list.GetHoverItem());
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    EXPECT_EQ(nullptr, f.list.GetTip());
    EXPECT_FALSE(KillTimer(f.list.m_hWnd, LIST_TIMER_TIP)) << "the tick that found another row stops the timer";
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(pt.x, pt.y));
    EXPECT_EQ(1, f.list.GetHoverItem());
    EXPECT_TRUE(KillTimer(f.list.m_hWnd, LIST_TIMER_TIP)) << "a move on a row after that did not restart the wait";
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    ASSERT_NE(nullptr, f.list.GetTip());
    CCustomTipDlg& tip = *f.list.GetTip();
    EXPECT_TRUE(IsWindowVisible(tip.m_hWnd));
    EXPECT_EQ(L"detection 1", tip.GetText());
    RECT rcTip = tip.GetWindowRect();
    POINT ptCur{};
    GetCursorPos(&ptCur);
    EXPECT_EQ(ptCur.x, rcTip.left);
    EXPECT_EQ(ptCur.y + 20, rcTip.top);
    EXPECT_EQ(30, rcTip.bottom - rcTip.top);
    // Its shadow lies behind it, also once Wine has heard that the shadow is on the screen.
    PumpFor(1200);
    EXPECT_EQ(tip.GetShadow().m_hWnd, GetWindow(tip.m_hWnd, GW_HWNDNEXT));
    // Onto row 2: the tip goes.
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(pt.x, pt.y + 34));
    EXPECT_FALSE(IsWindowVisible(tip.m_hWnd));
    // Rows gone: no tip may stay for them.
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    f.list.DeleteAllItems();
    EXPECT_FALSE(IsWindowVisible(tip.m_hWnd));
}

// A tick that finds another row under the resting pointer than the tip's (the rows moved: a drag
// of the bar, a new detection) takes the tip away.
TEST(ToolList, TipGoesWhenTheRowsMoveUnderIt) {
    CListFixture f(40);
    POINT ptScreen{100, 34 + 17};  // row 1
    ClientToScreen(f.View().m_hWnd, &ptScreen);
    SetCursorPos(ptScreen.x, ptScreen.y);
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, 300));
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, 34 + 17));
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    ASSERT_NE(nullptr, f.list.GetTip());
    ASSERT_TRUE(IsWindowVisible(f.list.GetTip()->m_hWnd));
    f.View().SendMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 170), 0);
    RedrawWindow(f.View().m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    EXPECT_FALSE(IsWindowVisible(f.list.GetTip()->m_hWnd));
}

// The tip holds the foreground once shown, so Alt+F4 closes it like any window: the next tick
// must bring up a new one rather than keep driving the gone window.
TEST(ToolList, TipComesBackAfterItsWindowWasClosed) {
    CListFixture f(5);
    POINT ptScreen{100, 34 + 17};  // row 1
    ClientToScreen(f.View().m_hWnd, &ptScreen);
    SetCursorPos(ptScreen.x, ptScreen.y);
    // Off the rows first: the pointer may already rest at this point, and a move to the same
    // point again is no new hover.
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, 300));
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, 34 + 17));
    ASSERT_EQ(1, f.list.GetHoverItem());
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    ASSERT_NE(nullptr, f.list.GetTip());
    SendMessageW(f.list.GetTip()->m_hWnd, WM_CLOSE, 0, 0);
    ASSERT_FALSE(f.list.GetTip()->IsWindow());
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    ASSERT_NE(nullptr, f.list.GetTip());
    ASSERT_TRUE(f.list.GetTip()->IsWindow());
    EXPECT_TRUE(IsWindowVisible(f.list.GetTip()->m_hWnd));
    EXPECT_EQ(L"detection 1", f.list.GetTip()->GetText());
}

// The tip window's rectangle for a pointer at pt, in a work area of 0,0 - 1000,700.
TEST(CustomTip, PlacedInsideTheWorkArea) {
    const RECT rcWork{0, 0, 1000, 700};
    struct {
        SIZE sz;
        POINT pt;
        RECT rcWant;
        const char* pszWhat;
    } cases[] = {
        {{300, 30}, {100, 100}, {100, 120, 400, 150}, "fits: left at the pointer, 20 px below"},
        {{300, 30}, {900, 100}, {700, 120, 1000, 150}, "near the right edge: moved left"},
        {{300, 30}, {-50, 100}, {0, 120, 300, 150}, "left of the work area: moved right"},
        {{300, 30}, {100, 690}, {100, 656, 400, 686}, "near the bottom: above the pointer"},
        {{300, 80}, {100, 40}, {100, 60, 400, 140}, "tall, at the top: below"},
        {{1000, 90}, {400, 300}, {0, 320, 1000, 410}, "as wide as the work area"},
        {{1200, 900}, {400, 300}, {0, 0, 1000, 700}, "larger than the work area: kept inside"},
    };
    for (const auto& c : cases) {
        const RECT rc = PlaceTip(c.sz, c.pt, rcWork);
        EXPECT_TRUE(EqualRect(&rc, &c.rcWant)) << c.pszWhat << ": " << rc.left << "," << rc.top << "," << rc.right
                                                << "," << rc.bottom;
    }
}

// One line as wide as the text while it fits the monitor's work area; a detection of a 400-character
// path wraps onto lines that fit it, and the whole tip stays inside it.
TEST(CustomTip, LongTextWrapsWithinTheWorkArea) {
    CCustomTipDlg tip;
    ASSERT_TRUE(tip.CreateTip());
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONEAREST), &mi));
    const RECT rcWork = mi.rcWork;
    std::wstring strPath = L"C:\\";
    while (strPath.size() < 400) strPath += L"Program Files (x86)\\Vendor\\tool_" + std::to_wstring(strPath.size()) + L"\\";
    strPath.resize(400);
    const std::wstring strLong = L"检测到威胁，文件路径【" + strPath + L"】，病毒名【APT.Implant.A】";
    const std::wstring strNoBlanks = L"检测到威胁，文件路径【C:\\" + std::wstring(397, L'x') + L"】，病毒名【A】";
    CScopedDC dc(CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr));
    CScopedSelect sel(dc.Get(), BkFontPool::GetDefaultFont());
    struct {
        std::wstring strText;
        POINT pt;
        const char* pszWhat;
    } cases[] = {
        {L"短", {10, 10}, "short"},
        {L"检测到威胁，文件路径【C:\\a.exe】，病毒名【A】", {rcWork.right - 5, 10}, "short, at the right edge"},
        {strLong, {10, 10}, "400-character path"},
        {strLong, {rcWork.right - 5, rcWork.bottom - 5}, "400-character path, bottom right"},
        {strNoBlanks, {300, 200}, "400-character path without blanks"},
    };
    for (const auto& c : cases) {
        tip.ShowTip(c.strText, c.pt);
        SIZE sz{};
        GetTextExtentPoint32W(dc.Get(), c.strText.c_str(), static_cast<int>(c.strText.size()), &sz);
        const RECT rc = tip.GetWindowRect();
        RECT rcInside{};
        IntersectRect(&rcInside, &rc, &rcWork);
        EXPECT_TRUE(EqualRect(&rcInside, &rc)) << c.pszWhat << ": " << rc.left << "," << rc.top << "," << rc.right
                                                << "," << rc.bottom;
        EXPECT_TRUE(GetWindowLongPtrW(tip.m_hWnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
        if (sz.cx + 25 <= rcWork.right - rcWork.left) {
            EXPECT_FALSE(tip.IsWrapped()) << c.pszWhat;
            EXPECT_EQ(sz.cx + 25, rc.right - rc.left) << c.pszWhat;
            EXPECT_EQ(30, rc.bottom - rc.top) << c.pszWhat;
            continue;
        }
        // Wrapped: every line fits the text's room, and the room is as tall as the lines.
        EXPECT_TRUE(tip.IsWrapped()) << c.pszWhat;
        EXPECT_EQ(rcWork.right - rcWork.left, rc.right - rc.left) << c.pszWhat;
        RECT rcText{0, 0, (rc.right - rc.left) - 25, 0};
        DrawTextW(dc.Get(), c.strText.c_str(), static_cast<int>(c.strText.size()), &rcText,
                  DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
        EXPECT_LE(rcText.right, (rc.right - rc.left) - 25) << c.pszWhat;
        EXPECT_GT(rcText.bottom, sz.cy) << c.pszWhat << ": more than one line";
        EXPECT_EQ(rcText.bottom + 12, rc.bottom - rc.top) << c.pszWhat;
    }
}

// A window manager that frames the tip as it appears may have it reported at the screen's corner:
// the tip goes back where it was placed, once.
TEST(CustomTip, ReturnsOnceWhereItWasPlaced) {
    CCustomTipDlg tip;
    ASSERT_TRUE(tip.CreateTip());
    tip.ShowTip(L"检测到威胁，文件路径【C:\\a.exe】，病毒名【A】", POINT{200, 150});
    tip.ShowWindow(SW_SHOWNOACTIVATE);
    const RECT rcPlaced = tip.GetWindowRect();
    SetWindowPos(tip.m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(PumpUntil([&] { return tip.GetWindowRect().left == rcPlaced.left; }, 2000));
    EXPECT_EQ(rcPlaced.top, tip.GetWindowRect().top);
    SetWindowPos(tip.m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    PumpFor(300);
    EXPECT_EQ(0, tip.GetWindowRect().left) << "a second move is left alone";
}

// The pointer passes through the tip to the rows beneath it, and the wheel turned with the tip up
// moves the rows and takes the tip away, whichever window the system gives the wheel to.
TEST(ToolList, PointerAndWheelGoThroughTheTip) {
    CListFixture f(40);
    POINT ptScreen{100, 34 + 17};  // row 1
    ClientToScreen(f.View().m_hWnd, &ptScreen);
    SetCursorPos(ptScreen.x, ptScreen.y);
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, 300));
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, 34 + 17));
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    ASSERT_NE(nullptr, f.list.GetTip());
    CCustomTipDlg& tip = *f.list.GetTip();
    ASSERT_TRUE(IsWindowVisible(tip.m_hWnd));
    // The next row lies under the tip.
    const RECT rcTip = tip.GetWindowRect();
    POINT ptUnder{rcTip.left + 10, rcTip.top + 15};
    const LONG_PTR lEx = GetWindowLongPtrW(tip.m_hWnd, GWL_EXSTYLE);
    EXPECT_EQ(WS_EX_LAYERED | WS_EX_TRANSPARENT, lEx & (WS_EX_LAYERED | WS_EX_TRANSPARENT));
    EXPECT_EQ(f.View().m_hWnd, WindowFromPoint(ptUnder));

    // The wheel at the tip (it holds the focus): hidden, and the rows scroll.
    ASSERT_EQ(0, f.View().GetScrollOffset().y);
    tip.SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, -120), MAKELPARAM(ptScreen.x, ptScreen.y));
    EXPECT_FALSE(IsWindowVisible(tip.m_hWnd));
    EXPECT_TRUE(PumpUntil([&] { return f.View().GetScrollOffset().y > 0; }, 2000));
    // The wheel at the list: the tip shown again goes as well.
    f.View().SendMessage(WM_MOUSEMOVE, 0, Pt(100, 34 + 20));
    f.list.SendMessage(WM_TIMER, LIST_TIMER_TIP, 0);
    ASSERT_TRUE(IsWindowVisible(tip.m_hWnd));
    f.list.SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, -120), MAKELPARAM(ptScreen.x, ptScreen.y));
    EXPECT_FALSE(IsWindowVisible(tip.m_hWnd));
}

// ---- shadow ---------------------------------------------------------------------------------------

class CRecordingSkin : public CBkSkinBase {
public:
    SIZE m_size{20, 20};
    std::vector<std::pair<RECT, RECT>> m_aParts;
    std::string m_strName = "fake";
    void Draw(HDC, const RECT&, int) override {}
    void DrawPart(HDC, const RECT& rcSrc, const RECT& rcDst) override { m_aParts.push_back({rcSrc, rcDst}); }
    SIZE GetSkinSize() override { return m_size; }
    SIZE GetImageSize() override { return m_size; }
    int GetStates() override { return 1; }
    const std::string& GetName() const override { return m_strName; }
};

bool Eq(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(Shadow, EightPiecesOfATwentyPixelImage) {
    CRecordingSkin skin;
    const RECT rcShadow{0, 0, 108, 68};  // a 100 x 60 window
    EXPECT_EQ(0, PaintShadowWith(&skin, nullptr, rcShadow));
    const std::pair<RECT, RECT> expected[] = {
        {{0, 0, 9, 9}, {0, 0, 9, 9}},            // top-left, unscaled
        {{11, 0, 20, 9}, {99, 0, 108, 9}},       // top-right
        {{0, 11, 9, 20}, {0, 59, 9, 68}},        // bottom-left
        {{11, 11, 20, 20}, {99, 59, 108, 68}},   // bottom-right
        {{9, 0, 10, 9}, {9, 0, 99, 9}},          // top edge from the 10th column
        {{9, 11, 10, 20}, {9, 59, 99, 68}},      // bottom edge
        {{0, 9, 9, 10}, {0, 9, 9, 59}},          // left edge from the 10th row
        {{11, 9, 20, 10}, {99, 9, 108, 59}},     // right edge
    };
    ASSERT_EQ(8u, skin.m_aParts.size());
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(Eq(expected[i].first, skin.m_aParts[i].first)) << "source of piece " << i;
        EXPECT_TRUE(Eq(expected[i].second, skin.m_aParts[i].second)) << "destination of piece " << i;
    }
    // No image: nothing drawn, still "painted" so the kit adds no shadow of its own.
    EXPECT_EQ(0, PaintShadowWith(nullptr, nullptr, rcShadow));
}

}  // namespace
