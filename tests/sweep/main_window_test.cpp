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

namespace {



bool PumpUntil(const std::function<bool()>& done, int nSeconds) {
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

}  // namespace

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
      EXPECT_EQ(dlg.GetItemAttribute(IDC_MAIN_LINK, "href"), ("https://example.org/" + strLong).substr(0, 259));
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
  dlg.m_scan.m_strExeDir = FakeEngineFolder();
  dlg.m_scan.m_strConfigPath = WriteFakeConfig(tmp, "");
  dlg.m_scan.m_bPathGiven = 1;
  dlg.m_scan.m_strScanPath = strTree;

  for (int nRun = 0; nRun < 2; ++nRun) {
    SendClick(dlg, nRun == 0 ? IDC_MAIN_START : IDC_MAIN_START2);
    ASSERT_TRUE(PumpUntil([&] { return dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 20))
        << "run " << nRun << ": the window did not reach the finished state";
    EXPECT_EQ(dlg.m_wndList.GetItemCount(), 1) << "run " << nRun;
    EXPECT_EQ(dlg.m_wndList.GetCheckedCount(), 1) << "run " << nRun;
    std::wstring strRow;
    EXPECT_EQ(dlg.m_wndList.GetCheckedItemText(0, strRow), 1);
    EXPECT_EQ(ExtractFilePath(strRow), strTree + L"\\b.exe");
    EXPECT_EQ(dlg.GetItemText(IDC_MAIN_STATUS_TEXT), BkString::Get(133));
    EXPECT_EQ(g_bThreatFound, 1);
    EXPECT_EQ(dlg.m_scan.m_nScannedFiles.load(), 3u);
    dlg.SetItemText(IDC_MAIN_PERCENT, L"");
  }
  dlg.m_scan.CloseMainWindow();
  EXPECT_FALSE(dlg.m_scan.IsSweepRunning());
  dlg.DestroyWindow();
}
