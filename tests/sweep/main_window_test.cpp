// The main window's start-up from config.ini and a sweep started from its start control, with the
// stand-in engine: in process, the window hidden, every wait bounded.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../scan/sweep_fixture.h"
#include "engine/detection.h"
#include "../common/main_dlg_testing.h"

using namespace sweeptest;

// Both editions from config.ini; the engine library is missing from the folder, which start-up
// reports once and goes on.
TEST(MainWindowStartUp, EditionsLinkAndMissingEngine) {
  CTempFolder tmp(L"startup");
  struct {
    const char* pszConfig;
    int nHandleMode;
    const char* pszLogoSkin;
    UINT uFirstText;
    bool bLinkShown;
  } cases[] = {
      {"[handle]\r\nvalue=5\r\n[ui]\r\nlink=LINK\r\n", 5, "nLogo", 300, true},
      {"[handle]\r\nvalue=abc\r\n[ui]\r\nlink=\r\n", 0, "Logo", 400, false},
      {"", 0, "Logo", 400, false},
  };
  std::string strLong(300, 'x');
  for (const auto& c : cases) {
    std::string strConfig = c.pszConfig;
    size_t nAt = strConfig.find("LINK");
    if (nAt != std::string::npos) strConfig.replace(nAt, 4, "https://example.org/" + strLong);
    WriteFile(tmp / L"config.ini", strConfig);
    CQuietMainDlg dlg;
    dlg.m_strExeDir = tmp.Path();
    ASSERT_NE(dlg.Create(nullptr, FALSE), nullptr);
    EXPECT_EQ(dlg.m_vecBoxes, std::vector<std::wstring>{L"引擎|加载引擎失败|16"});
    EXPECT_EQ(dlg.m_bHandleMode, c.nHandleMode);
    EXPECT_EQ(dlg.GetItemAttribute(IDC_MAIN_LOGO, "skin"), c.pszLogoSkin);
    EXPECT_EQ(dlg.GetItemAttribute(IDC_MAIN_STATUS_IMAGE, "skin"), c.pszLogoSkin);
    EXPECT_EQ(dlg.GetItemAttribute(IDC_MAIN_PERCENT, "crtext"), "1a8cb5");
    EXPECT_EQ(dlg.GetItemText(IDC_MAIN_TEXT_TITLE), BkString::Get(c.uFirstText));
    EXPECT_EQ(dlg.GetItemText(IDC_MAIN_TEXT_FEATURE2), BkString::Get(c.uFirstText + 3));
    if (c.nHandleMode) {
      EXPECT_EQ(dlg.GetItemAttribute(IDC_MAIN_START, "skin"), "nstart");
      EXPECT_EQ(dlg.GetItemAttribute(IDC_MAIN_CLEAN, "skin"), "nfooterBtn");
    }
    EXPECT_EQ(dlg.IsItemVisible(IDC_MAIN_LINK) != FALSE, c.bLinkShown);
    if (c.bLinkShown) {
      // The setting is read into 260 units: the first 259 characters stay.
      EXPECT_EQ(dlg.GetItemAttribute(IDC_MAIN_LINK, "href"),
                ("https://example.org/" + strLong).substr(0, 259));
    }
    EXPECT_EQ(dlg.m_bPathGiven, 0);
    dlg.DestroyWindow();
  }
}

// The start control sweeps the folder; a detection becomes a checked row; a second start empties
// the rows first; close waits for the sweep and ends the window.
TEST(MainWindowSweep, StartControlSweepsIntoRows) {
  ASSERT_TRUE(LoadEngine(FakeEngineFolder()));
  SetDiagnosticWriter(nullptr);
  CTempFolder tmp(L"window");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\a.txt", "clean");
  WriteFile(strTree + L"\\b.exe", "FAKE-IOC:Win.Test");
  WriteFile(strTree + L"\\c.txt", "clean");

  CQuietMainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr, FALSE), nullptr);
  EXPECT_TRUE(dlg.m_vecBoxes.empty()) << "the engine is bound already";
  dlg.m_scan.SetSettings(FakeSweepSettings(WriteFakeConfig(tmp, ""), {strTree}));

  for (int nRun = 0; nRun < 2; ++nRun) {
    SendClick(dlg, nRun == 0 ? IDC_MAIN_START : IDC_MAIN_START2);
    ASSERT_TRUE(PumpForSeconds([&] { return dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 20))
        << "run " << nRun << ": the window did not reach the finished state";
    EXPECT_EQ(dlg.m_wndList.GetItemCount(), 1) << "run " << nRun;
    EXPECT_EQ(dlg.m_wndList.GetCheckedCount(), 1) << "run " << nRun;
    std::wstring strRow;
    EXPECT_EQ(dlg.m_wndList.GetCheckedItemText(0, strRow), 1);
    EXPECT_EQ(ExtractFilePath(strRow), strTree + L"\\b.exe");
    EXPECT_EQ(dlg.GetItemText(IDC_MAIN_STATUS_TEXT), BkString::Get(133));
    EXPECT_EQ(g_bThreatFound, 1);
    EXPECT_EQ(dlg.m_scan.GetProgress().nScannedFiles, 3u);
    dlg.SetItemText(IDC_MAIN_PERCENT, L"");
  }
  dlg.m_scan.StopAndWait();
  EXPECT_FALSE(dlg.m_scan.IsSweepRunning());
  dlg.DestroyWindow();
}

// The finished page says how much was covered: over a tree with a file held open by another
// program without sharing and a file over 100 MiB, the counts the console keeps are shown below
// the status line; with nothing found, in the empty list's place.
TEST(MainWindowSweep, FinishedPageSaysWhatWasCovered) {
  ASSERT_TRUE(LoadEngine(FakeEngineFolder()));
  SetDiagnosticWriter(nullptr);
  CTempFolder tmp(L"coverage");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\a.txt", "clean");
  WriteFile(strTree + L"\\b.exe", "FAKE-IOC:Win.Test");
  WriteFile(strTree + L"\\c.txt", "clean");
  WriteFile(strTree + L"\\locked.bin", "held open");
  WriteSizedFile(strTree + L"\\big.bin", 100ULL * 1024 * 1024 + 1);
  HANDLE hLock = CreateFileW((strTree + L"\\locked.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hLock, INVALID_HANDLE_VALUE);

  CQuietMainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr, FALSE), nullptr);
  dlg.m_scan.SetSettings(FakeSweepSettings(WriteFakeConfig(tmp, ""), {strTree}));
  struct {
    bool bFound;
    const wchar_t* pszLine;
  } runs[] = {
      {true, L"已检查 3 个文件，2 个未能检查（被占用 1、超过 100 MB 1）"},
      {false, L"已检查 2 个文件，2 个未能检查（被占用 1、超过 100 MB 1）"},
  };
  for (const auto& run : runs) {
    if (!run.bFound) DeleteFileW((strTree + L"\\b.exe").c_str());
    SendClick(dlg, IDC_MAIN_START);
    ASSERT_TRUE(PumpForSeconds([&] { return dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 20));
    const CSweepCoverage& cov = dlg.m_ui.GetCoverage();
    EXPECT_EQ(cov.GetSkips(SCAN_SKIP_LOCKED), 1u);
    EXPECT_EQ(cov.GetSkips(SCAN_SKIP_TOO_LARGE), 1u);
    EXPECT_EQ(cov.GetNotChecked(), 2u);
    const UINT uShown = run.bFound ? IDC_MAIN_COVERAGE : IDC_MAIN_COVERAGE_ALONE;
    EXPECT_EQ(dlg.GetItemText(uShown), run.pszLine);
    EXPECT_NE(dlg.GetItemAttribute(uShown, "visible"), "0");
    EXPECT_EQ(dlg.GetItemAttribute(IDC_MAIN_COVERAGE, "visible") != "0", run.bFound);
    // (The window itself stays hidden in this test: the list window's own style tells.)
    EXPECT_EQ((GetWindowLongPtrW(dlg.m_wndList.m_hWnd, GWL_STYLE) & WS_VISIBLE) != 0, run.bFound)
        << "the list gives way when nothing was found";
    dlg.SetItemText(IDC_MAIN_PERCENT, L"");
  }
  CloseHandle(hLock);
  dlg.m_scan.StopAndWait();
  dlg.DestroyWindow();
}

// The file in hand is the file being read: while a slow large file (the last the walk takes) is
// checked, the window names it, not the small file before it that has already come out.
TEST(MainWindowSweep, TheFileInHandIsTheOneBeingChecked) {
  ASSERT_TRUE(LoadEngine(FakeEngineFolder()));
  SetDiagnosticWriter(nullptr);
  CTempFolder tmp(L"inhand");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 6; ++i) WriteFile(strTree + L"\\f" + std::to_wstring(i) + L".txt", "clean");
  std::vector<std::wstring> vecFiles;
  ListDepthFirst(strTree, &vecFiles);
  const std::wstring strBig = vecFiles.back();
  WriteSizedFile(strBig, 60ull << 20);
  wchar_t szShort[MAX_PATH];
  DWORD cch = GetShortPathNameW(strBig.c_str(), szShort, MAX_PATH);
  ASSERT_GT(cch, 0u);
  const std::wstring strShown(szShort, cch);

  CQuietMainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr, FALSE), nullptr);
  // 50 ms a MiB: the large file is in the engine for 3 s, the small ones pass at once.
  // The engine's log gets the large file's line when its check is over.
  const std::wstring strLog = tmp / L"engine.log";
  dlg.m_scan.SetSettings(FakeSweepSettings(
      WriteFakeConfig(tmp, "delay_per_mib_ms=50\r\nlog=" + Narrow(strLog) + "\r\n[scan]\r\nworkers=4\r\n"),
      {strTree}));
  SendClick(dlg, IDC_MAIN_START);
  ASSERT_TRUE(PumpForSeconds([&] { return dlg.GetItemText(IDC_MAIN_CURRENT_FILE) == strShown; }, 20))
      << "the window shows " << Narrow(dlg.GetItemText(IDC_MAIN_CURRENT_FILE)) << " while "
      << Narrow(strShown) << " is in hand";
  const std::vector<std::wstring> vecChecked = ScanLogNames(strLog);
  EXPECT_EQ(std::count(vecChecked.begin(), vecChecked.end(), strBig), 0)
      << "shown only once its check was over";
  ASSERT_TRUE(PumpForSeconds([&] { return dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 30));
  dlg.m_scan.StopAndWait();
  dlg.DestroyWindow();
}
