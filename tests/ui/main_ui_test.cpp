// The main window's controller logic on the real layout 1021 and string table of the package:
// the sweep states of both editions, the notifications, select-all, the column fit, the busy
// animation and the check after cleaning.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main_dlg.h"
#include "main_ui.h"
#include "ui_test_util.h"

namespace {

std::wstring PackageFolder() {
    const char* pszSrc = std::getenv("APTSWEEP_SRC");
    std::string str = std::string(pszSrc ? pszSrc : "..") + "/skin/ranvik/package";
    return std::wstring(str.begin(), str.end());
}

// The window of layout 1021 (hidden) with the results list on its view, as start-up makes it.
struct CMainFixture {
    CBkDialog dlg{MAIN_LAYOUT_ID};
    CToolListCtrl list;
    LONG bThreatFound = 0;
    BOOL bAllChecked = 0;
    CMainScanUi ui{dlg, list, &bThreatFound, &bAllChecked};

    explicit CMainFixture(int bHandleMode) {
        BkResManager::SetResourcePath(PackageFolder().c_str());
        EXPECT_TRUE(BkString::Load(60002));
        EXPECT_FALSE(BkString::Get(MAIN_STR_FOUND).empty());
        dlg.SetShadowEnabled(FALSE);
        EXPECT_NE(nullptr, dlg.Create(nullptr, FALSE));
        list.Create(dlg.GetViewHwnd());
        list.SetColumnWidth(0, 520);
        list.SetItemHeight(34);
        list.SetNotifyWindow(dlg.m_hWnd);
        list.ShowWindow(SW_SHOW);
        ui.SetHandleMode(bHandleMode);
    }
    ~CMainFixture() {
        list.DestroyWindow();
        dlg.DestroyWindow();
    }
    void Notify(int nCode, WPARAM wArg) { ui.OnScanNotify(wArg, nCode); }
    void Detect(const wchar_t* psz) { Notify(SN_DETECTION, reinterpret_cast<WPARAM>(SysAllocString(psz))); }
    std::wstring Text(UINT uId) { return dlg.GetItemText(uId); }
    std::string Attr(UINT uId, const char* pszName) { return dlg.GetItemAttribute(uId, pszName); }
};

// Which items show (1), hide (0) or are left as they were (-1).
struct CVisibility {
    UINT uId;
    int nAfterScanning, nAfterFinished, nAfterIdle;
};

void CheckStates(int bHandleMode, const std::vector<CVisibility>& rows) {
    CMainFixture f(bHandleMode);
    int aStates[] = {SCAN_UI_SCANNING, SCAN_UI_FINISHED, SCAN_UI_IDLE};
    for (int nStep = 0; nStep < 3; ++nStep) {
        f.ui.SetScanUIState(aStates[nStep]);
        for (const CVisibility& r : rows) {
            const int nWant = nStep == 0 ? r.nAfterScanning : nStep == 1 ? r.nAfterFinished : r.nAfterIdle;
            if (nWant < 0) continue;
            // IsItemVisible also asks the containers; the page containers decide for their items.
            EXPECT_EQ(nWant != 0, f.dlg.GetItemAttribute(r.uId, "visible") != "0")
                << "edition " << bHandleMode << ", state " << aStates[nStep] << ", item " << r.uId;
        }
        const bool bFinished = aStates[nStep] == SCAN_UI_FINISHED;
        EXPECT_EQ(bFinished, f.dlg.IsItemEnabled(IDC_MAIN_SELECT_ALL) != FALSE) << "state " << aStates[nStep];
        EXPECT_EQ(bFinished, f.dlg.IsItemEnabled(IDC_MAIN_RESULTS_LABEL) != FALSE) << "state " << aStates[nStep];
    }
}

TEST(MainScanUi, StatesOfTheExportEdition) {
    CheckStates(0, {
        // item                         scanning finished idle
        {IDC_MAIN_START_PAGE,           0,       0,       1},  // finished keeps the page in view
        {IDC_MAIN_START_PAGE2,          0,       0,       1},
        {IDC_MAIN_SWEEP_PAGE,           1,       1,       0},
        {IDC_MAIN_RESULTS_PAGE,         1,       1,       0},
        {IDC_MAIN_BUSY,                 1,       0,      -1},
        {IDC_MAIN_PAUSE,                1,       0,      -1},
        {IDC_MAIN_STOP,                 1,       0,      -1},
        {IDC_MAIN_REPORT,               0,       1,      -1},
        {IDC_MAIN_EXPORT,               0,       1,      -1},
        {IDC_MAIN_BACK,                 0,       1,      -1},
        {IDC_MAIN_CLEAN,                0,       0,       0},  // never shown in this edition
        // Nothing found: the coverage line takes the empty list's place.
        {IDC_MAIN_LIST_HOST,            1,       0,      -1},
        {IDC_MAIN_COVERAGE,             0,       0,      -1},
        {IDC_MAIN_COVERAGE_ALONE,       0,       1,      -1},
    });
}

TEST(MainScanUi, StatesOfTheCleaningEdition) {
    CheckStates(1, {
        {IDC_MAIN_START_PAGE,           0,       0,       1},
        {IDC_MAIN_SWEEP_PAGE,           1,       1,       0},
        {IDC_MAIN_BUSY,                 1,       0,      -1},
        {IDC_MAIN_PAUSE,                1,       0,      -1},
        {IDC_MAIN_STOP,                 1,       0,      -1},
        {IDC_MAIN_REPORT,               0,       0,      -1},
        {IDC_MAIN_EXPORT,               0,       0,      -1},
        {IDC_MAIN_BACK,                 0,       1,      -1},
        {IDC_MAIN_CLEAN,                0,       1,      -1},
    });
}

TEST(MainScanUi, OtherStateValuesChangeNothing) {
    CMainFixture f(0);
    f.ui.SetScanUIState(SCAN_UI_SCANNING);
    for (int nState : {0, 4, -1}) f.ui.SetScanUIState(nState);
    EXPECT_NE("0", f.Attr(IDC_MAIN_SWEEP_PAGE, "visible"));
    EXPECT_NE("0", f.Attr(IDC_MAIN_PAUSE, "visible"));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_BACK, "visible"));
}

TEST(MainScanUi, PercentageText) {
    CMainFixture f(0);
    struct {
        int nCode;
        WPARAM wArg;
        const wchar_t* pszWant;
    } cases[] = {
        {SN_PROGRESS, 0, L"0%"},     {SN_PROGRESS, 57, L"57%"},   {SN_PROGRESS, 99, L"99%"},
        {SN_PROGRESS, 100, L"99%"},  {SN_PROGRESS, 150, L"99%"},  {SN_FINISHED, SCAN_UI_FINISHED, L"100%"},
        {0, 12, L"100%"},            {6, 12, L"100%"},  // unknown codes: nothing
    };
    for (const auto& c : cases) {
        f.Notify(c.nCode, c.wArg);
        EXPECT_EQ(c.pszWant, f.Text(IDC_MAIN_PERCENT)) << "code " << c.nCode << " argument " << c.wArg;
    }
}

TEST(MainScanUi, ADrainShowsItsLastFileOnce) {
    CMainFixture f(0);
    auto File = [&](const wchar_t* psz) { f.Notify(SN_CURRENT_FILE, reinterpret_cast<WPARAM>(SysAllocString(psz))); };
    File(L"C:\\A.EXE");
    EXPECT_EQ(L"C:\\A.EXE", f.Text(IDC_MAIN_CURRENT_FILE));
    f.ui.BeginBatch();
    File(L"C:\\B.EXE");
    f.Detect(L"between");
    File(L"C:\\C.EXE");
    EXPECT_EQ(L"C:\\A.EXE", f.Text(IDC_MAIN_CURRENT_FILE));
    f.ui.EndBatch();
    EXPECT_EQ(L"C:\\C.EXE", f.Text(IDC_MAIN_CURRENT_FILE));
    EXPECT_EQ(1, f.list.GetItemCount());
    f.ui.BeginBatch();  // a batch without files leaves the text alone
    f.ui.EndBatch();
    EXPECT_EQ(L"C:\\C.EXE", f.Text(IDC_MAIN_CURRENT_FILE));
}

TEST(MainScanUi, SweepWithTwoThreatsThenOneWithNone) {
    CMainFixture f(0);
    f.ui.SetScanUIState(SCAN_UI_SCANNING);
    EXPECT_EQ(BkString::Get(131), f.Text(IDC_MAIN_STATUS_TEXT));
    f.Notify(SN_CURRENT_FILE, reinterpret_cast<WPARAM>(SysAllocString(L"C:\\SWEEP~1\\A.EXE")));
    EXPECT_EQ(L"C:\\SWEEP~1\\A.EXE", f.Text(IDC_MAIN_CURRENT_FILE));
    f.Detect(L"检测到威胁，文件路径【C:\\sweep\\a.exe】，病毒名【APT.One】");
    EXPECT_EQ(BkString::Get(133), f.Text(IDC_MAIN_STATUS_TEXT));
    f.Detect(L"检测到威胁，文件路径【C:\\sweep\\b.exe】，病毒名【APT.Two】");
    EXPECT_EQ("1", f.Attr(IDC_MAIN_STATUS_IMAGE, "sub"));
    ASSERT_EQ(2, f.list.GetItemCount());
    EXPECT_EQ(0, f.list.GetCheckedCount());
    std::wstring strText;
    f.Notify(SN_FINISHED, SCAN_UI_FINISHED);
    EXPECT_EQ(BkString::Get(133), f.Text(IDC_MAIN_STATUS_TEXT));
    EXPECT_EQ(2, f.list.GetCheckedCount());
    ASSERT_EQ(1, f.list.GetCheckedItemText(1, strText));
    EXPECT_EQ(L"检测到威胁，文件路径【C:\\sweep\\b.exe】，病毒名【APT.Two】", strText);
    EXPECT_TRUE(f.dlg.IsItemChecked(IDC_MAIN_SELECT_ALL));
    EXPECT_EQ("2", f.Attr(IDC_MAIN_SELECT_ALL, "sub"));
    // Something found: the coverage line below the status line, the rows in their place.
    EXPECT_EQ(L"已检查 0 个文件", f.Text(IDC_MAIN_COVERAGE));
    EXPECT_NE("0", f.Attr(IDC_MAIN_COVERAGE, "visible"));
    EXPECT_NE("0", f.Attr(IDC_MAIN_LIST_HOST, "visible"));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_COVERAGE_ALONE, "visible"));

    // The next sweep: the rows are emptied by the start, the flag is cleared by the start.
    f.bThreatFound = 0;
    f.list.DeleteAllItems();
    f.ui.SetScanUIState(SCAN_UI_SCANNING);
    EXPECT_FALSE(f.dlg.IsItemChecked(IDC_MAIN_SELECT_ALL));
    EXPECT_EQ(0, f.ui.GetAllChecked());
    EXPECT_EQ(BkString::Get(131), f.Text(IDC_MAIN_STATUS_TEXT));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_STATUS_IMAGE, "sub"));
    f.ui.GetCoverage().AddSkip(SCAN_SKIP_LOCKED);
    f.ui.GetCoverage().Finish(7, false);
    f.Notify(SN_FINISHED, SCAN_UI_FINISHED);
    EXPECT_EQ(BkString::Get(132), f.Text(IDC_MAIN_STATUS_TEXT));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_STATUS_IMAGE, "sub"));
    // Nothing found: the line in the list's place, the commands as always.
    EXPECT_EQ(L"已检查 6 个文件，1 个未能检查（被占用 1）", f.Text(IDC_MAIN_COVERAGE_ALONE));
    EXPECT_NE("0", f.Attr(IDC_MAIN_COVERAGE_ALONE, "visible"));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_LIST_HOST, "visible"));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_COVERAGE, "visible"));
    for (UINT uId : {IDC_MAIN_REPORT, IDC_MAIN_EXPORT, IDC_MAIN_BACK}) EXPECT_NE("0", f.Attr(uId, "visible")) << uId;
    // A new sweep counts anew and brings the list back.
    f.ui.SetScanUIState(SCAN_UI_SCANNING);
    EXPECT_EQ(0u, f.ui.GetCoverage().GetNotChecked());
    EXPECT_NE("0", f.Attr(IDC_MAIN_LIST_HOST, "visible"));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_COVERAGE_ALONE, "visible"));
}

// The coverage line from the counts of a sweep: files the walk took, entries not checked by reason.
TEST(SweepCoverage, LineSaysWhatWasCheckedAndWhyTheRestWasNot) {
    struct {
        ULONG nTaken;
        std::vector<LONG> aSkips;
        bool bStopped;
        const wchar_t* pszLine;
    } cases[] = {
        {0, {}, false, L"已检查 0 个文件"},
        {40320, {}, false, L"已检查 40,320 个文件"},
        {12, {SCAN_SKIP_LOCKED, SCAN_SKIP_TOO_LARGE}, false, L"已检查 10 个文件，2 个未能检查（被占用 1、超过 100 MB 1）"},
        // A name too long for the walk was never taken; folders it did not enter are no files.
        {5, {SCAN_SKIP_PATH_TOO_LONG, SCAN_SKIP_FOLDER_UNREADABLE, SCAN_SKIP_FOLDER_UNREADABLE, SCAN_SKIP_LOOP}, false,
         L"已检查 5 个文件，1 个未能检查（路径过长 1），3 个文件夹未进入（无法读取 2、循环链接 1）"},
        // A reason this window has no words for still counts.
        {3, {SCAN_SKIP_ACCESS_DENIED, SCAN_SKIP_ACCESS_DENIED, 42}, true,
         L"已检查 1 个文件，3 个未能检查（无权访问 2、其他 1）；扫描已停止，其余文件未检查"},
        {1002, {SCAN_SKIP_VANISHED, SCAN_SKIP_OPEN_FAILED, SCAN_SKIP_SIZE_UNKNOWN, SCAN_SKIP_SHORT_READ, SCAN_SKIP_NO_MEMORY}, false,
         L"已检查 997 个文件，5 个未能检查（已消失 1、无法打开 1、大小未知 1、未能读完 1、内存不足 1）"},
        // A file whose read a stop cut short was taken but not checked; a folder too long, one gone
        // before it was entered and a target that is not there are folders, not files.
        {4, {SCAN_SKIP_STOPPED, SCAN_SKIP_FOLDER_TOO_LONG, SCAN_SKIP_FOLDER_VANISHED, SCAN_SKIP_TARGET_MISSING}, true,
         L"已检查 3 个文件，1 个未能检查（已停止 1），3 个文件夹未进入（路径过长 1、已消失 1、目标不存在 1）；扫描已停止，其余文件未检查"},
    };
    for (const auto& c : cases) {
        CSweepCoverage cov;
        cov.AddSkip(SCAN_SKIP_LOCKED);  // left from an earlier sweep
        cov.Reset();
        for (LONG n : c.aSkips) cov.AddSkip(n);
        cov.Finish(c.nTaken, c.bStopped);
        EXPECT_EQ(c.pszLine, cov.FormatLine()) << c.nTaken;
    }
    EXPECT_EQ(L"1,234,567", FormatCount(1234567));
    EXPECT_EQ(L"999", FormatCount(999));
    EXPECT_EQ(L"扫描文件夹 D:\\suspect ›", FormatScanFolderText(L"D:\\suspect"));
}

TEST(MainScanUi, SelectAllToggles) {
    CMainFixture f(0);
    f.ui.SetScanUIState(SCAN_UI_SCANNING);
    for (int i = 0; i < 3; ++i) f.Detect(L"row");
    f.Notify(SN_FINISHED, SCAN_UI_FINISHED);
    struct {
        const char* pszWhat;
        bool bUncheckRow0First;
        int nChecked;
        const char* pszSub;
    } steps[] = {
        {"first click unchecks all", false, 0, "0"},
        {"second click checks all", false, 3, "2"},
        {"one row unchecked by hand, then a click: all unchecked", true, 0, "0"},
        {"and again: all checked", false, 3, "2"},
    };
    for (const auto& s : steps) {
        if (s.bUncheckRow0First) {
            std::lock_guard<CRowLock> guard(f.list.GetRows().Lock());
            f.list.GetRows().ItemLocked(0)->m_nChecked = 0;
        }
        f.ui.ToggleSelectAll();
        EXPECT_EQ(s.nChecked, f.list.GetCheckedCount()) << s.pszWhat;
        EXPECT_EQ(s.pszSub, f.Attr(IDC_MAIN_SELECT_ALL, "sub")) << s.pszWhat;
    }
}

TEST(MainScanUi, ColumnFitAndCleanDone) {
    CMainFixture f(1);
    struct {
        int nHostWidth, nWant;
    } cases[] = {{40, 520}, {50, 520}, {600, 550}, {51, 1}};
    for (const auto& c : cases) {
        f.ui.FitListColumn(RECT{10, 0, 10 + c.nHostWidth, 300});
        EXPECT_EQ(c.nWant, f.list.GetColumnWidth(0)) << "host " << c.nHostWidth << " px";
    }

    f.ui.SetScanUIState(SCAN_UI_SCANNING);
    f.Detect(L"one");
    f.Detect(L"two");
    f.Notify(SN_FINISHED, SCAN_UI_FINISHED);
    const std::wstring strFound = f.Text(IDC_MAIN_STATUS_TEXT);
    f.list.DeleteItem(0);
    f.ui.OnCleanDone();  // a row is left: nothing changes
    EXPECT_EQ(strFound, f.Text(IDC_MAIN_STATUS_TEXT));
    EXPECT_EQ("1", f.Attr(IDC_MAIN_STATUS_IMAGE, "sub"));
    f.list.DeleteItem(0);
    f.ui.OnCleanDone();
    EXPECT_EQ(BkString::Get(304), f.Text(IDC_MAIN_STATUS_TEXT));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_STATUS_IMAGE, "sub"));
}

TEST(MainScanUi, BusyAnimationAndReportRun) {
    CMainFixture f(0);
    g_nBusyFrame = 0;
    std::string strFrames;
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(f.ui.OnTimer(TIMER_SPINNER));
        strFrames += f.Attr(IDC_MAIN_BUSY, "sub");
    }
    EXPECT_EQ("012345678901", strFrames);
    EXPECT_FALSE(f.ui.OnTimer(1000));
    EXPECT_EQ("1", f.Attr(IDC_MAIN_BUSY, "sub"));

    // The real timer drives it while a report runs, and stops with the run.
    f.ui.SetScanUIState(SCAN_UI_FINISHED);
    f.ui.BeginReportRun();
    EXPECT_NE("0", f.Attr(IDC_MAIN_BUSY, "visible"));
    EXPECT_EQ(L"正在上报,请不要关闭窗口......", f.Text(IDC_MAIN_STATUS_TEXT));
    const std::string strBefore = f.Attr(IDC_MAIN_BUSY, "sub");
    // The kit's dialog does not know the timer: its ticks are handed to the controller here.
    bool bStepped = false;
    for (ULONGLONG ullEnd = GetTickCount64() + 2000; !bStepped && GetTickCount64() < ullEnd;) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_TIMER);
        MSG msg;
        while (PeekMessageW(&msg, f.dlg.m_hWnd, WM_TIMER, WM_TIMER, PM_REMOVE)) f.ui.OnTimer(msg.wParam);
        bStepped = f.Attr(IDC_MAIN_BUSY, "sub") != strBefore;
    }
    EXPECT_TRUE(bStepped) << "no tick of the busy timer within 2 s";
    // The end of a run that could not report three files says so.
    f.Notify(SN_UPLOAD_DONE, 3);
    EXPECT_EQ(L"上报完成，3 个文件上报失败，详见 upload.log", f.Text(IDC_MAIN_STATUS_TEXT));
    f.Notify(SN_UPLOAD_DONE, 0);
    EXPECT_EQ(L"上报完成", f.Text(IDC_MAIN_STATUS_TEXT));
    EXPECT_EQ("0", f.Attr(IDC_MAIN_BUSY, "visible"));
    EXPECT_FALSE(KillTimer(f.dlg.m_hWnd, TIMER_SPINNER)) << "the busy timer still ran";
}

}  // namespace
