// The window library: message maps, binding and destroy order, system-class and sub-classing,
// the modal loop, the scroll-window model.
#include "bkwin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Creates real hidden windows, drives them with messages and checks the reply, the order in which
// handlers ran and the state left behind. The small window classes write what they see into
// members or into the test's own variables, and the tests read those after each call. SendMessageW
// runs the handlers before it returns, so results can be checked on the next line; the modal tests
// post their messages instead, because the loop has to fetch them itself. Most windows come from
// CreateHidden and live no longer than the stack object bound to them.
const UINT WM_TEST_A = WM_APP + 1;
const UINT WM_TEST_B = WM_APP + 2;

// Records which handlers saw a message, in order.
class CMapWnd : public CWindowImpl {
public:
    std::vector<std::string> m_aSeen;
    bool m_bFirstTakes = false;

    bool ProcessMessage(CWndMsg& msg) override
    {
        // One message is listed three times on purpose: an entry whose handler returns false
        // leaves the message to the next entry, and one that returns true ends the map.
        BKWIN_MSG(WM_TEST_A, OnFirst)
        BKWIN_MSG(WM_TEST_A, OnSecond)
        BKWIN_MSG(WM_TEST_A, OnThird)
        BKWIN_MSG_RANGE(WM_TEST_B, WM_TEST_B + 5, OnRange)
        return false;
    }
    bool OnFirst(CWndMsg& msg)
    {
        m_aSeen.push_back("first");
        // Set even when the message is passed on, so the test can show that this 7 is dropped and
        // the reply is the 42 of the handler that took it.
        msg.lResult = 7;
        return m_bFirstTakes;
    }
    bool OnSecond(CWndMsg& msg)
    {
        m_aSeen.push_back("second");
        msg.lResult = 42;
        return true;
    }
    bool OnThird(CWndMsg&)
    {
        m_aSeen.push_back("third");
        return true;
    }
    bool OnRange(CWndMsg& msg)
    {
        // Notes the offset inside the range, so WM_TEST_B + 2 is recorded as "range2"; returning
        // false then leaves the answer to the default procedure.
        m_aSeen.push_back("range" + std::to_string(msg.uMsg - WM_TEST_B));
        return false;
    }
};

class CDerivedWnd : public CMapWnd {
public:
    bool ProcessMessage(CWndMsg& msg) override
    {
        if (msg.uMsg == WM_TEST_A && msg.wParam == 1) {
            m_aSeen.push_back("derived");
            msg.lResult = 1;
            return true;
        }
        // Tries the whole base map as a single entry. With wParam 0 the base takes WM_TEST_A and
        // its 42 is the reply; with wParam 1 the code above has already returned and the base sees
        // nothing.
        BKWIN_CHAIN(CMapWnd)
        return false;
    }
};

// The default style lacks WS_VISIBLE, so the window stays off the screen. The default title is one
// character long, which the WM_GETTEXTLENGTH check counts on. A null base class gives a plain
// window; a class name builds on that system class.
HWND CreateHidden(CWindowImpl& wnd, LPCWSTR pszTitle = L"t", LPCWSTR pszBase = nullptr, DWORD dwStyle = WS_POPUP,
                  HWND hParent = nullptr)
{
    CWndCreate cs;
    cs.rc = {0, 0, 100, 100};
    cs.pszTitle = pszTitle;
    cs.dwStyle = dwStyle;
    cs.pszBaseClass = pszBase;
    cs.hWndParent = hParent;
    return wnd.Create(cs);
}

TEST(MessageMap, HandlersAreOfferedInOrderUntilOneTakes)
{
    CMapWnd wnd;
    ASSERT_TRUE(CreateHidden(wnd));

    // first lets it pass (its lResult is not used), second takes it, third never sees it
    EXPECT_EQ(42, ::SendMessageW(wnd, WM_TEST_A, 0, 0));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), wnd.m_aSeen);

    wnd.m_aSeen.clear();
    wnd.m_bFirstTakes = true;
    EXPECT_EQ(7, ::SendMessageW(wnd, WM_TEST_A, 0, 0));
    EXPECT_EQ((std::vector<std::string>{"first"}), wnd.m_aSeen);

    // nobody takes it: the default procedure answers (DefWindowProc gives the title length)
    wnd.m_aSeen.clear();
    EXPECT_EQ(0, ::SendMessageW(wnd, WM_TEST_B + 2, 0, 0));
    EXPECT_EQ((std::vector<std::string>{"range2"}), wnd.m_aSeen);
    EXPECT_EQ(1, ::SendMessageW(wnd, WM_GETTEXTLENGTH, 0, 0));
}

TEST(MessageMap, ChainedBaseIsOneStepOfTheDerivedMap)
{
    CDerivedWnd wnd;
    ASSERT_TRUE(CreateHidden(wnd));
    EXPECT_EQ(1, ::SendMessageW(wnd, WM_TEST_A, 1, 0));
    EXPECT_EQ((std::vector<std::string>{"derived"}), wnd.m_aSeen);
    wnd.m_aSeen.clear();
    EXPECT_EQ(42, ::SendMessageW(wnd, WM_TEST_A, 0, 0));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), wnd.m_aSeen);
}

// Destroy order: default procedure, unbind, then OnFinalMessage - once, after any nesting.
class CFinalWnd : public CWindowImpl {
public:
    // The results live in the test and are reached through pointers, because the object may
    // already be deleted when the test reads them. Both pointers must be set before the window is
    // destroyed.
    int* m_pnFinal = nullptr;
    bool* m_pbUnboundAtFinal = nullptr;
    bool m_bDestroyInHandler = false;
    bool m_bDeleteSelf = false;

    bool ProcessMessage(CWndMsg& msg) override
    {
        if (msg.uMsg == WM_TEST_A) {
            ::DestroyWindow(msg.hWnd);   // the window goes while this handler runs
            // Written after the window is gone, so the object and msg must outlive DestroyWindow:
            // the final message has to wait until this handler has returned, or a self-deleting
            // object would vanish under it.
            msg.lResult = 5;
            return true;
        }
        return false;
    }
    void OnFinalMessage(HWND hWnd) override
    {
        ++*m_pnFinal;
        *m_pbUnboundAtFinal = m_hWnd == nullptr && CWindowImpl::FromHandle(hWnd) == nullptr;
        // Has to stay the last statement, since the lines above read members. It also requires an
        // object made with new.
        if (m_bDeleteSelf) delete this;
    }
};

TEST(WindowBinding, FinalMessageComesOnceAfterUnbinding)
{
    struct Case {
        const char* pszName;
        bool bFromHandler;
        bool bDeleteSelf;
    } cases[] = {
        {"DestroyWindow from outside", false, false},
        {"DestroyWindow inside a handler", true, false},
        {"object deletes itself", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        int nFinal = 0;
        bool bUnbound = false;
        // On the heap because one case deletes the object from OnFinalMessage.
        auto* p = new CFinalWnd;
        p->m_pnFinal = &nFinal;
        p->m_pbUnboundAtFinal = &bUnbound;
        p->m_bDeleteSelf = c.bDeleteSelf;
        HWND hWnd = CreateHidden(*p);
        ASSERT_TRUE(hWnd);
        EXPECT_EQ(p, CWindowImpl::FromHandle(hWnd));
        if (c.bFromHandler) EXPECT_EQ(5, ::SendMessageW(hWnd, WM_TEST_A, 0, 0));
        else ::DestroyWindow(hWnd);
        EXPECT_FALSE(::IsWindow(hWnd));
        EXPECT_EQ(1, nFinal);
        EXPECT_TRUE(bUnbound);
        // In the self-deleting case p already dangles here, and a second delete would free it
        // twice; for the same reason the checks above use only hWnd and the locals.
        if (!c.bDeleteSelf) delete p;
    }
}

TEST(WindowBinding, ObjectGoneFirstDestroysItsWindowWithoutCallingTheMap)
{
    // Declared outside the block so the handle can still be tested after the object's destructor
    // has run. By the time the base destructor runs, m_aSeen is already gone, so the derived map
    // must not be reached from there.
    HWND hWnd;
    {
        CMapWnd wnd;
        hWnd = CreateHidden(wnd);
        ASSERT_TRUE(hWnd);
    }
    EXPECT_FALSE(::IsWindow(hWnd));
    EXPECT_EQ(nullptr, CWindowImpl::FromHandle(::GetDesktopWindow()));
}

// Built on the system scroll bar: what the map lets pass reaches the system class.
class CBarWnd : public CWindowImpl {
public:
    int m_nSeenSetPos = 0;
    bool ProcessMessage(CWndMsg& msg) override
    {
        // Taking the message here would keep the position from the scroll bar, and SBM_GETPOS
        // would not return 123.
        if (msg.uMsg == SBM_SETPOS) ++m_nSeenSetPos;   // seen, not taken
        if (msg.uMsg == WM_TEST_A) {
            msg.lResult = 99;
            return true;
        }
        return false;
    }
};

TEST(SystemClass, ScrollBarBaseGetsWhatTheMapLetsPass)
{
    // A WS_CHILD window needs a parent; declared before the bars, it is also destroyed after them.
    CMapWnd parent;
    ASSERT_TRUE(CreateHidden(parent));
    CBarWnd bar;
    HWND hBar = CreateHidden(bar, L"", L"SCROLLBAR", WS_CHILD | SBS_VERT, parent);
    ASSERT_TRUE(hBar);
    wchar_t szClass[64] = {};
    ::GetClassNameW(hBar, szClass, 64);
    // The registered name is "Bk" followed by the base class name.
    EXPECT_STREQ(L"BkSCROLLBAR", szClass);

    ::SendMessageW(hBar, SBM_SETRANGE, 0, 500);
    ::SendMessageW(hBar, SBM_SETPOS, 123, FALSE);
    EXPECT_EQ(1, bar.m_nSeenSetPos);
    EXPECT_EQ(123, ::SendMessageW(hBar, SBM_GETPOS, 0, 0));
    SCROLLINFO si{sizeof(si), SIF_RANGE};
    ASSERT_TRUE(::GetScrollInfo(hBar, SB_CTL, &si));
    EXPECT_EQ(500, si.nMax);
    EXPECT_EQ(99, ::SendMessageW(hBar, WM_TEST_A, 0, 0));

    // A second window of the same class reuses the registration.
    CBarWnd bar2;
    EXPECT_TRUE(CreateHidden(bar2, L"", L"SCROLLBAR", WS_CHILD | SBS_VERT, parent));
}

TEST(SystemClass, SubclassAndUnsubclassAnExistingWindow)
{
    HWND hWnd = ::CreateWindowExW(0, L"STATIC", L"abc", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hWnd);
    {
        CBarWnd sub;
        ASSERT_TRUE(sub.SubclassWindow(hWnd));
        // The refused temporary is destroyed before the next line, and its destructor must leave
        // the window and the first binding alone: the next send still gets 99.
        EXPECT_FALSE(CMapWnd().SubclassWindow(hWnd)) << "a bound window cannot be bound twice";
        EXPECT_EQ(99, ::SendMessageW(hWnd, WM_TEST_A, 0, 0));
        // The static control still answers its own messages.
        ::SetWindowTextW(hWnd, L"hello");
        wchar_t sz[16] = {};
        ::GetWindowTextW(hWnd, sz, 16);
        EXPECT_STREQ(L"hello", sz);
        EXPECT_EQ(hWnd, sub.UnsubclassWindow());
        EXPECT_EQ(nullptr, sub.m_hWnd);
        // With the map out of the way the static control answers, and it returns 0 for a message
        // it does not know.
        EXPECT_EQ(0, ::SendMessageW(hWnd, WM_TEST_A, 0, 0));
    }
    EXPECT_TRUE(::IsWindow(hWnd)) << "unsubclassing leaves the window alive";
    ::DestroyWindow(hWnd);
}

// ----- modal loop -----

class CModalWnd : public CWindowImpl {
public:
    CModalLoop m_loop;
    HWND m_hWndOwner = nullptr;
    // Starts as TRUE so that the check for a disabled owner fails if the handler never ran.
    BOOL m_bOwnerEnabledInside = TRUE;

    bool ProcessMessage(CWndMsg& msg) override
    {
        if (msg.uMsg == WM_TEST_A) {
            // Sampled while the loop runs, because Run restores the owner before it returns.
            m_bOwnerEnabledInside = ::IsWindowEnabled(m_hWndOwner);
            m_loop.End((INT_PTR)msg.wParam);
            return true;
        }
        if (msg.uMsg == WM_TEST_B) {
            ::DestroyWindow(msg.hWnd);
            return true;
        }
        if (msg.uMsg == WM_TIMER) {   // never hang: the loop ends by itself if a case fails
            // Differs from each result the tests expect, so a timeout shows up as a failure.
            m_loop.End(-99);
            return true;
        }
        return false;
    }
};

TEST(ModalLoop, RunsUntilEndWithTheOwnerDisabled)
{
    CMapWnd owner;
    ASSERT_TRUE(CreateHidden(owner));
    CModalWnd dlg;
    ASSERT_TRUE(CreateHidden(dlg, L"", nullptr, WS_POPUP, owner));
    dlg.m_hWndOwner = owner;
    ::SetTimer(dlg, 1, 5000, nullptr);

    ::PostMessageW(dlg, WM_TEST_A, 5, 0);
    // The message posted above waits in the queue until Run fetches it, and the value given to End
    // becomes Run's result: wParam 5 comes back as 5.
    EXPECT_EQ(5, dlg.m_loop.Run(dlg, owner));
    EXPECT_FALSE(dlg.m_bOwnerEnabledInside);
    EXPECT_TRUE(::IsWindowEnabled(owner));
    EXPECT_FALSE(dlg.m_loop.IsRunning());

    // A quit ends the loop and is kept for the outer loop.
    ::PostQuitMessage(3);
    EXPECT_EQ(-1, dlg.m_loop.Run(dlg, owner));
    MSG msg;
    // Takes the quit message out of the queue; left there, it would end the next Run before the
    // window is destroyed.
    ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(3, (int)msg.wParam);
    EXPECT_TRUE(::IsWindowEnabled(owner));

    // The window vanishing ends it too.
    ::PostMessageW(dlg, WM_TEST_B, 0, 0);
    EXPECT_EQ(-1, dlg.m_loop.Run(dlg, owner));
    EXPECT_TRUE(::IsWindowEnabled(owner));
}

// Run must put back the state it found, not simply enable the owner when it ends.
TEST(ModalLoop, LeavesADisabledOwnerDisabled)
{
    CMapWnd owner;
    ASSERT_TRUE(CreateHidden(owner));
    ::EnableWindow(owner, FALSE);
    CModalWnd dlg;
    ASSERT_TRUE(CreateHidden(dlg, L"", nullptr, WS_POPUP, owner));
    dlg.m_hWndOwner = owner;
    ::SetTimer(dlg, 1, 5000, nullptr);
    ::PostMessageW(dlg, WM_TEST_A, 1, 0);
    EXPECT_EQ(1, dlg.m_loop.Run(dlg, owner));
    EXPECT_FALSE(::IsWindowEnabled(owner));
}

// ----- scroll-window base -----

class CScrollView : public CScrollWindowImpl {
public:
    // Starts away from zero so that the x check cannot pass without a paint.
    POINT m_ptOrgAtPaint{1, 1};
    RECT m_rcPaint{};
    int m_nPaints = 0;
    void DoPaint(HDC hDC, const RECT& rcPaint) override
    {
        ::GetViewportOrgEx(hDC, &m_ptOrgAtPaint);
        m_rcPaint = rcPaint;
        ++m_nPaints;
    }
};

struct ScrollFixture : ::testing::Test {
    CScrollView view;
    void SetUp() override
    {
        view.SetSystemBarsHidden(true);
        ASSERT_TRUE(CreateHidden(view));   // a borderless 100 x 100 client area
        view.SetWheelLines(3);
        // With 1000 units of content in a 100 unit view the largest offset is 900, the limit the
        // tests below run into.
        view.SetScrollSize(100, 1000);
    }
    int Y() const { return view.GetScrollOffset().y; }
};

TEST_F(ScrollFixture, StepsAndRequestsStayInRange)
{
    EXPECT_EQ(10, view.GetScrollLine().cy);    // a hundredth of the content
    EXPECT_EQ(100, view.GetScrollPage().cy);   // a tenth
    // Each row starts from the offset the row before it left: 20 plus a page of 100 gives 120, and
    // a line up gives 110. Only the thumb codes use nPos; 5000 is cut to 900 and -95 to 0.
    struct Step {
        int nCode;
        int nPos;
        int nExpected;
    } steps[] = {
        {SB_LINEDOWN, 0, 10},   {SB_LINEDOWN, 0, 20},    {SB_PAGEDOWN, 0, 120}, {SB_LINEUP, 0, 110},
        {SB_PAGEUP, 0, 10},     {SB_PAGEUP, 0, 0},       {SB_LINEUP, 0, 0},     {SB_BOTTOM, 0, 900},
        {SB_LINEDOWN, 0, 900},  {SB_TOP, 0, 0},          {SB_THUMBTRACK, 450, 450},
        {SB_THUMBPOSITION, 5000, 900}, {SB_THUMBTRACK, -95, 0}, {SB_ENDSCROLL, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "code " << s.nCode << " pos " << s.nPos);
        ::SendMessageW(view, WM_VSCROLL, MAKEWPARAM(s.nCode, (WORD)(short)s.nPos), 0);
        EXPECT_EQ(s.nExpected, Y());
        SCROLLINFO si{sizeof(si), SIF_ALL};
        ASSERT_TRUE(::GetScrollInfo(view, SB_VERT, &si));
        EXPECT_EQ(0, si.nMin);
        // The maximum is inclusive, so 1000 units end at 999, and the last reachable position is
        // 999 - 100 + 1 = 900.
        EXPECT_EQ(999, si.nMax);
        EXPECT_EQ(100u, si.nPage);
        EXPECT_EQ(s.nExpected, si.nPos);
    }
}

TEST_F(ScrollFixture, ContentSizeResetsOrKeepsTheOffset)
{
    view.DoScroll(SB_VERT, SB_THUMBTRACK, 800);
    view.SetScrollSize(100, 500, FALSE, FALSE);   // kept, clipped to the new range
    // The old offset of 800 is past the new limit of 500 - 100 = 400.
    EXPECT_EQ(400, Y());
    EXPECT_EQ(5, view.GetScrollLine().cy);
    view.SetScrollSize(100, 2000);                 // reset
    EXPECT_EQ(0, Y());

    // Content no taller than the view: nothing moves.
    view.SetScrollSize(100, 80);
    for (int nCode : {SB_LINEDOWN, SB_PAGEDOWN, SB_BOTTOM}) {
        EXPECT_FALSE(view.DoScroll(SB_VERT, nCode, 0));
        EXPECT_EQ(0, Y());
    }
    EXPECT_FALSE(view.DoWheel(SB_VERT, -360));
    EXPECT_EQ(0, Y());
}

TEST_F(ScrollFixture, WheelTakesLineStepsByTheWheelSetting)
{
    ::SendMessageW(view, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(short)-120), 0);
    // 120 is one notch and a negative delta scrolls down: 3 lines of 10 units make 30.
    EXPECT_EQ(30, Y()) << "one notch down is three line steps";
    ::SendMessageW(view, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    EXPECT_EQ(0, Y());

    // A fine wheel: four quarter notches move as far as one notch.
    for (int i = 0; i < 4; ++i) view.DoWheel(SB_VERT, -30);
    EXPECT_EQ(30, Y());
    EXPECT_EQ(0, view.GetWheelAccumulator());

    // One line a notch: a part notch stays in the accumulator with its sign.
    view.SetWheelLines(1);
    view.DoWheel(SB_VERT, -60);
    EXPECT_EQ(30, Y());
    // Half a notch is half a line, too little to move; the next -60 completes the notch and moves
    // one line, from 30 to 40.
    EXPECT_EQ(-60, view.GetWheelAccumulator());
    view.DoWheel(SB_VERT, -60);
    EXPECT_EQ(40, Y());

    // A page a notch.
    view.SetWheelLines((int)WHEEL_PAGESCROLL);
    view.DoWheel(SB_VERT, -240);
    // Two notches are two pages of 100, added to the 40 already scrolled.
    EXPECT_EQ(240, Y());
}

TEST_F(ScrollFixture, PaintsWithTheOriginMovedByMinusTheOffset)
{
    view.DoScroll(SB_VERT, SB_THUMBTRACK, 250);
    ::InvalidateRect(view, nullptr, FALSE);
    ::SendMessageW(view, WM_PAINT, 0, 0);
    ASSERT_EQ(1, view.m_nPaints);
    EXPECT_EQ(0, view.m_ptOrgAtPaint.x);
    // An origin of -250 puts content row 250 at the top of the client area, so DoPaint can draw in
    // content coordinates without knowing the offset.
    EXPECT_EQ(-250, view.m_ptOrgAtPaint.y);
    EXPECT_EQ(250, view.m_rcPaint.top) << "the paint rectangle is in content coordinates";
}

TEST(AppModule, KeepsTheInstance)
{
    CAppModule mod;
    // The instance is available before Init; passing null to Init then leaves the resource
    // instance at the program's own module.
    EXPECT_EQ(::GetModuleHandleW(nullptr), mod.GetModuleInstance());
    EXPECT_EQ(S_OK, mod.Init(nullptr));
    EXPECT_TRUE(mod.IsInitialised());
    EXPECT_EQ(::GetModuleHandleW(nullptr), mod.GetResourceInstance());
    mod.Term();
    EXPECT_FALSE(mod.IsInitialised());
}

}  // namespace
