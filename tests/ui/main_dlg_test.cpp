// The real main window's message routing, in process with the window hidden: the command
// routing table (Escape, Enter, the system close and 8005 change nothing), the list host's
// resize fitting the first column, worker messages through the routing and through the queue.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/main_dlg_testing.h"
#include "engine/detection.h"
#include "ui_test_util.h"

namespace {

// What a user sees of the items the window drives.
std::string Snapshot(CMainDlg& dlg) {
  static const UINT aIds[] = {7004, 7005, 7006, 7008, 7009, 7010, 7011, 8003, 8004,
                              8008, 8010, 8011, 8012, 9003, 9004, 9005, 9006};
  std::string str;
  for (UINT uId : aIds) {
    str += std::to_string(uId) + ":" + dlg.GetItemAttribute(uId, "visible") + "/" +
           std::to_string(dlg.IsItemEnabled(uId)) + "/" + std::to_string(dlg.IsItemChecked(uId)) + "/" +
           dlg.GetItemAttribute(uId, "sub") + "/" + WideToUtf8(dlg.GetItemText(uId)) + " ";
  }
  return str + "rows " + std::to_string(dlg.m_wndList.GetItemCount()) + " checked " +
         std::to_string(dlg.m_wndList.GetCheckedCount());
}

struct CDlgFixture {
  CQuietMainDlg dlg;
  CDlgFixture() {
    g_bThreatFound = 0;
    EXPECT_NE(nullptr, dlg.Create(nullptr, FALSE));
  }
  ~CDlgFixture() {
    if (dlg.IsWindow()) dlg.DestroyWindow();
  }
  void Post(int nCode, WPARAM wArg) { PostMessageW(dlg.m_hWnd, WM_SCAN_NOTIFY, wArg, nCode); }
  void Finish(int nRows) {
    dlg.SetScanUIState(SCAN_UI_SCANNING);
    for (int i = 0; i < nRows; ++i) Post(SN_DETECTION, reinterpret_cast<WPARAM>(SysAllocString(L"row")));
    Post(SN_FINISHED, SCAN_UI_FINISHED);
    PumpUntil([&] { return dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 3000);
  }
};

TEST(MainDlgRouting, CommandsThatChangeNothing) {
  CDlgFixture f;
  f.Finish(2);
  const std::string strBefore = Snapshot(f.dlg);
  // Enter and Escape (items 1 and 2), the system close and 8005.
  SendKitNotify(f.dlg, BKNM_CLICK, BKITEM_OK);
  SendKitNotify(f.dlg, BKNM_CLICK, BKITEM_CANCEL);
  SendMessageW(f.dlg.m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  SendMessageW(f.dlg.m_hWnd, WM_CLOSE, 0, 0);
  SendKitNotify(f.dlg, BKNM_CLICK, IDC_MAIN_CONSUMED);
  PumpFor(100);
  ASSERT_TRUE(f.dlg.IsWindow());
  EXPECT_EQ(strBefore, Snapshot(f.dlg));
  // Worker messages that change nothing: unknown codes, a check change, cleaning with rows left.
  // Code 100 is the queue's skipped-file notice; posted from outside, its wParam is no string.
  f.Post(0, 5);
  f.Post(6, 5);
  BSTR bstrNotOurs = SysAllocString(L"not the window's");
  f.Post(100, reinterpret_cast<WPARAM>(bstrNotOurs));
  PostMessageW(f.dlg.m_hWnd, WM_LIST_CHECK_CHANGED, 0, 0);
  EXPECT_EQ(0, SendMessageW(f.dlg.m_hWnd, WM_CLEAN_DONE, 0, 0));
  PumpFor(100);
  EXPECT_EQ(strBefore, Snapshot(f.dlg));
  // Had the window freed it, the next string of its size would take its place.
  BSTR bstrNext = SysAllocString(L"the next string");
  EXPECT_NE(bstrNotOurs, bstrNext) << "the window freed the wParam of code 100";
  EXPECT_EQ(std::wstring(L"not the window's"), std::wstring(bstrNotOurs));
  SysFreeString(bstrNext);
  SysFreeString(bstrNotOurs);
}

TEST(MainDlgRouting, ClicksAndNotificationsReachTheController) {
  CDlgFixture f;
  f.Finish(3);
  EXPECT_EQ(3, f.dlg.m_wndList.GetCheckedCount());
  SendKitNotify(f.dlg, BKNM_CLICK, IDC_MAIN_SELECT_ALL);
  EXPECT_EQ(0, f.dlg.m_wndList.GetCheckedCount());
  EXPECT_EQ("0", f.dlg.GetItemAttribute(IDC_MAIN_SELECT_ALL, "sub"));

  // The list host moved: column 0 = width - 50, a width of 50 or less keeps it.
  SendKitNotify(f.dlg, BKNM_REALWND_RESIZED, IDC_MAIN_LIST_HOST, RECT{16, 192, 616, 480});
  EXPECT_EQ(550, f.dlg.m_wndList.GetColumnWidth(0));
  SendKitNotify(f.dlg, BKNM_REALWND_RESIZED, IDC_MAIN_LIST_HOST, RECT{16, 192, 56, 480});
  EXPECT_EQ(550, f.dlg.m_wndList.GetColumnWidth(0));

  f.Post(SN_PROGRESS, 57);
  PumpUntil([&] { return f.dlg.GetItemText(IDC_MAIN_PERCENT) == L"57%"; }, 2000);
  EXPECT_EQ(L"57%", f.dlg.GetItemText(IDC_MAIN_PERCENT));

  // Back: the start page, the timer stopped, select-all and 8008 disabled, the rows kept.
  SendKitNotify(f.dlg, BKNM_CLICK, IDC_MAIN_BACK);
  EXPECT_NE("0", f.dlg.GetItemAttribute(IDC_MAIN_START_PAGE, "visible"));
  EXPECT_EQ("0", f.dlg.GetItemAttribute(IDC_MAIN_SWEEP_PAGE, "visible"));
  EXPECT_FALSE(f.dlg.IsItemEnabled(IDC_MAIN_SELECT_ALL));
  EXPECT_FALSE(f.dlg.IsItemEnabled(IDC_MAIN_RESULTS_LABEL));
  EXPECT_FALSE(KillTimer(f.dlg.m_hWnd, TIMER_SPINNER));
  EXPECT_EQ(3, f.dlg.m_wndList.GetItemCount());

  // Cleaning that removed every row.
  f.dlg.m_wndList.DeleteAllItems();
  EXPECT_EQ(0, SendMessageW(f.dlg.m_hWnd, WM_CLEAN_DONE, 0, 0));
  EXPECT_EQ(BkString::Get(MAIN_STR_CLEANED_ALL), f.dlg.GetItemText(IDC_MAIN_STATUS_TEXT));
  EXPECT_EQ("0", f.dlg.GetItemAttribute(IDC_MAIN_STATUS_IMAGE, "sub"));
}

// 7008 reaches the report command: with no component beside the program, its message box.
TEST(MainDlgRouting, ReportCommand) {
  CDlgFixture f;
  f.Finish(2);
  f.dlg.m_report.m_strModuleFolder = L"C:\\no-such-folder";
  f.dlg.m_vecBoxes.clear();  // the engine's, at start-up
  SendClick(f.dlg, IDC_MAIN_REPORT);
  EXPECT_EQ(std::vector<std::wstring>{L"提示|加载文件上报模块失败|64"}, f.dlg.m_vecBoxes);
  EXPECT_FALSE(f.dlg.m_report.IsBusy());
}

// Export with nothing checked: the note, and no export window.
TEST(MainDlgRouting, ExportWithNothingChecked) {
  CDlgFixture f;
  f.Finish(2);
  SendClick(f.dlg, IDC_MAIN_SELECT_ALL);
  ASSERT_EQ(0, f.dlg.m_wndList.GetCheckedCount());
  f.dlg.m_vecBoxes.clear();  // the missing engine's box at start-up
  SendClick(f.dlg, IDC_MAIN_EXPORT);
  EXPECT_EQ(std::vector<std::wstring>{L"提示|请选中要导出的项目|64"}, f.dlg.m_vecBoxes);
  EXPECT_TRUE(::IsWindowEnabled(f.dlg.m_hWnd)) << "an export window was left behind";
}

// Clean, then close at once: the close waits for the run, handling its end message (the list is
// empty: the "all cleaned" status), and only then ends the window.
TEST(MainDlgRouting, CloseDuringACleaningRun) {
  wchar_t szFolder[MAX_PATH];
  GetTempPathW(MAX_PATH, szFolder);
  std::vector<std::wstring> vecFiles;
  CDlgFixture f;
  f.dlg.SetScanUIState(SCAN_UI_SCANNING);
  for (int i = 0; i < 30; ++i) {
    vecFiles.push_back(std::wstring(szFolder) + L"aptsweep-close-" + std::to_wstring(i) + L".bin");
    CloseHandle(CreateFileW(vecFiles.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    const std::wstring strText = FormatDetectionText(vecFiles.back(), L"T");
    f.Post(SN_DETECTION, reinterpret_cast<WPARAM>(SysAllocString(strText.c_str())));
  }
  f.Post(SN_FINISHED, SCAN_UI_FINISHED);
  PumpUntil([&] { return f.dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 3000);
  ASSERT_EQ(30, f.dlg.m_wndList.GetCheckedCount());
  SendClick(f.dlg, IDC_MAIN_CLEAN);
  SendClick(f.dlg, IDC_MAIN_CLOSE);
  EXPECT_FALSE(f.dlg.IsWindow());
  EXPECT_FALSE(f.dlg.m_clean.IsRunning());
  EXPECT_EQ(0, f.dlg.m_wndList.GetItemCount());
  EXPECT_EQ(BkString::Get(MAIN_STR_CLEANED_ALL), f.dlg.GetItemText(IDC_MAIN_STATUS_TEXT));
  for (const std::wstring& strFile : vecFiles)
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(strFile.c_str()));
}

// Through the queue, as the sweeping worker delivers: every notice handled in order, the last
// file shown, the detections as rows, the spinner running until the end.
TEST(MainDlgRouting, QueueDeliversAWholeSweep) {
  CDlgFixture f;
  f.dlg.SetScanUIState(SCAN_UI_SCANNING);
  for (int i = 0; i < 2000; ++i) {
    const std::wstring strFile = L"C:\\F" + std::to_wstring(i) + L".BIN";
    f.dlg.m_notifyQueue.PushString(SN_CURRENT_FILE, strFile.c_str(), strFile.size());
    if (i % 100 == 0) f.dlg.m_notifyQueue.PushString(SN_DETECTION, L"hit", 3);
    f.dlg.m_notifyQueue.Push(SN_PROGRESS, i * 100 / 2000);
  }
  EXPECT_TRUE(PumpUntil([&] { return f.dlg.m_notifyQueue.GetCount() == 0; }, 5000));
  EXPECT_EQ(L"C:\\F1999.BIN", f.dlg.GetItemText(IDC_MAIN_CURRENT_FILE));
  EXPECT_EQ(L"99%", f.dlg.GetItemText(IDC_MAIN_PERCENT));
  EXPECT_EQ(20, f.dlg.m_wndList.GetItemCount());
  EXPECT_TRUE(KillTimer(f.dlg.m_hWnd, TIMER_SPINNER)) << "the busy timer stopped during the sweep";
  f.dlg.m_notifyQueue.Push(SN_FINISHED, SCAN_UI_FINISHED);
  EXPECT_TRUE(PumpUntil([&] { return f.dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 3000));
  EXPECT_EQ(20, f.dlg.m_wndList.GetCheckedCount());
}

}  // namespace
