// The sweep against the fake engine: walks, file reading, notifications, pause, stop, close.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/detection.h"
#include "sweep_fixture.h"

using namespace sweeptest;

namespace {

const auto* g_pEnvironment = ::testing::AddGlobalTestEnvironment(new CFakeEngineEnvironment);

std::vector<std::wstring> ScanLogNames(const std::wstring& strLog) {
  std::vector<std::wstring> vec;
  std::string strText = ReadText(strLog);
  size_t nPos = 0;
  while ((nPos = strText.find("scan ", nPos)) != std::string::npos) {
    size_t nEnd = strText.find('\n', nPos);
    std::string strLine = strText.substr(nPos, nEnd - nPos);
    std::string strName = strLine.substr(strLine.find(' ', 5) + 1);
    int cch = MultiByteToWideChar(CP_ACP, 0, strName.c_str(), -1, nullptr, 0);
    std::wstring wstr(cch - 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, strName.c_str(), -1, wstr.data(), cch);
    vec.push_back(wstr);
    nPos = nEnd;
  }
  return vec;
}

}  // namespace

// a, b, s\c and deeper folders: every file once, each folder walked where the listing meets it,
// and the files reach the engine under their full paths.
TEST(SweepWalk, FollowsTheListingDepthFirst) {
  CTempFolder tmp(L"order");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\a", "1");
  CreateDirectoryW((strTree + L"\\s").c_str(), nullptr);
  WriteFile(strTree + L"\\s\\c", "2");
  CreateDirectoryW((strTree + L"\\s\\t").c_str(), nullptr);
  WriteFile(strTree + L"\\s\\t\\d", "3");
  CreateDirectoryW((strTree + L"\\empty").c_str(), nullptr);
  WriteFile(strTree + L"\\b", "4");
  std::vector<std::wstring> vecExpected;
  ListDepthFirst(strTree, &vecExpected);
  ASSERT_EQ(vecExpected.size(), 4u);

  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "log=" + Narrow(strLog) + "\r\n"));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  ASSERT_TRUE(sweep.Run());

  // The workers may reach the engine in any order; what the window is told follows the walk.
  std::vector<std::wstring> vecEngine = ScanLogNames(strLog);
  std::sort(vecEngine.begin(), vecEngine.end());
  std::vector<std::wstring> vecSorted = vecExpected;
  std::sort(vecSorted.begin(), vecSorted.end());
  EXPECT_EQ(vecEngine, vecSorted);
  wchar_t szShortTree[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(strTree.c_str(), szShortTree, MAX_PATH), 0u);
  std::vector<std::wstring> vecShown, vecWalk;
  for (const SSeen& seen : sweep.host.Of(SN_CURRENT_FILE))
    vecShown.push_back(seen.strText.substr(wcslen(szShortTree)));
  for (const std::wstring& strFile : vecExpected) vecWalk.push_back(strFile.substr(strTree.size()));
  EXPECT_EQ(vecShown, vecWalk);
  EXPECT_EQ(sweep.controller.m_nScannedFiles.load(), 4u);
  EXPECT_EQ(sweep.controller.m_nTotalFiles.load(), 4u);
  EXPECT_EQ(sweep.controller.m_bCountDone.load(), 1);
  // The engine is released by the sweeping worker, once, before the end is announced.
  std::string strText = ReadText(strLog);
  EXPECT_EQ(strText.rfind("release "), strText.find("release "));
  EXPECT_GT(strText.rfind("release "), strText.rfind("scan "));
}

// Three files, the second a match: the order of what the window receives, the percentages, and
// every string handed over exactly once.
TEST(SweepNotifications, OrderForThreeFilesWithOneDetection) {
  CTempFolder tmp(L"notify");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\one.txt", "clean");
  WriteFile(strTree + L"\\two.txt", "FAKE-IOC:Trojan.Two\nrest");
  WriteFile(strTree + L"\\three.txt", "clean too");
  std::vector<std::wstring> vecListed;
  ListDepthFirst(strTree, &vecListed);

  SSweep sweep(WriteFakeConfig(tmp, ""));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  ASSERT_TRUE(sweep.Run());

  std::vector<UINT> vecExpected;
  for (const std::wstring& strFile : vecListed) {
    vecExpected.push_back(SN_CURRENT_FILE);
    if (strFile == strTree + L"\\two.txt") vecExpected.push_back(SN_DETECTION);
    vecExpected.push_back(SN_PROGRESS);
  }
  vecExpected.push_back(SN_FINISHED);
  std::vector<UINT> vecSeen;
  for (const SSeen& seen : sweep.host.m_vecSeen) vecSeen.push_back(seen.nCode);
  EXPECT_EQ(vecSeen, vecExpected);

  auto vecDetections = sweep.host.Of(SN_DETECTION);
  ASSERT_EQ(vecDetections.size(), 1u);
  EXPECT_EQ(vecDetections[0].strText,
            L"检测到威胁，文件路径【" + strTree + L"\\two.txt】，病毒名【Trojan.Two】");
  EXPECT_EQ(vecDetections[0].nDetail, 7);  // the sid travels beside the text
  for (const SSeen& seen : sweep.host.Of(SN_PROGRESS)) EXPECT_LE(seen.wArg, 100u);
  // 100 once counting has finished; 0 when the counting worker, which the sweep never waits for,
  // was still walking at the last file.
  WPARAM wLast = sweep.host.Of(SN_PROGRESS).back().wArg;
  EXPECT_TRUE(wLast == 100u || wLast == 0u) << wLast;
  EXPECT_EQ(sweep.host.Of(SN_FINISHED)[0].wArg, static_cast<WPARAM>(SCAN_UI_FINISHED));
  EXPECT_EQ(sweep.host.m_nStringsFreed, 4);
  EXPECT_EQ(sweep.queue.GetCount(), 0u);
  EXPECT_EQ(sweep.host.m_vecStates, std::vector<int>{SCAN_UI_SCANNING});
  EXPECT_EQ(sweep.host.m_nRowResets, 1);
}

// Two reports for one file make two detections; a folder without files posts only the end.
TEST(SweepNotifications, TwoReportsTwoRowsAndEmptyFolderOnlyFinishes) {
  CTempFolder tmp(L"two");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  CreateDirectoryW((strTree + L"\\sub").c_str(), nullptr);
  {
    SSweep sweep(WriteFakeConfig(tmp, "reports=2\r\n"));
    sweep.controller.m_bPathGiven = 1;
    sweep.controller.m_strScanPath = strTree;
    ASSERT_TRUE(sweep.Run());
    ASSERT_EQ(sweep.host.m_vecSeen.size(), 1u);
    EXPECT_EQ(sweep.host.m_vecSeen[0].nCode, static_cast<UINT>(SN_FINISHED));
  }
  WriteFile(strTree + L"\\sub\\x.bin", "FAKE-IOC:<null>");
  SSweep sweep(WriteFakeConfig(tmp, "reports=2\r\n"));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  ASSERT_TRUE(sweep.Run());
  auto vecDetections = sweep.host.Of(SN_DETECTION);
  ASSERT_EQ(vecDetections.size(), 2u);
  EXPECT_EQ(vecDetections[0].strText, vecDetections[1].strText);
  EXPECT_EQ(vecDetections[0].strText,
            L"检测到威胁，文件路径【" + strTree + L"\\sub\\x.bin】，病毒名【】");
}

// The targets that yield nothing, and a folder given with a trailing backslash.
TEST(SweepTargets, WhatATargetYields) {
  CTempFolder tmp(L"targets");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\f1", "x");
  WriteFile(strTree + L"\\f2", "FAKE-IOC:T");
  struct {
    const char* pszCase;
    std::wstring strTarget;
    ULONG nFiles;
  } cases[] = {
      {"missing folder", tmp / L"missing", 0},
      {"empty path", L"", 0},
      {"a file", strTree + L"\\f1", 0},
      {"quoted folder", L"\"" + strTree + L"\"", 0},
      {"folder", strTree, 2},
      {"trailing backslash", strTree + L"\\", 2},
  };
  for (const auto& c : cases) {
    SSweep sweep(WriteFakeConfig(tmp, ""));
    sweep.controller.m_bPathGiven = 1;
    sweep.controller.m_strScanPath = c.strTarget;
    ASSERT_TRUE(sweep.Run()) << c.pszCase;
    EXPECT_EQ(sweep.controller.m_nScannedFiles.load(), c.nFiles) << c.pszCase;
    EXPECT_EQ(sweep.controller.m_nTotalFiles.load(), c.nFiles) << c.pszCase;
    EXPECT_EQ(sweep.host.Of(SN_CURRENT_FILE).size(), c.nFiles) << c.pszCase;
    for (const SSeen& seen : sweep.host.Of(SN_DETECTION))
      EXPECT_EQ(ExtractFilePath(seen.strText), strTree + L"\\f2") << c.pszCase;
  }
}

// Sizes: empty, exactly 100 MiB and one byte more; a file locked by a writer. Files that are not
// read stay counted, and still show as the file in hand.
TEST(SweepFiles, SizeLimitEmptyAndLockedFiles) {
  CTempFolder tmp(L"sizes");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\empty.bin", "");
  WriteSizedFile(strTree + L"\\limit.bin", MAX_SCAN_FILE_SIZE);
  WriteSizedFile(strTree + L"\\over.bin", MAX_SCAN_FILE_SIZE + 1);
  WriteFile(strTree + L"\\locked.bin", "FAKE-IOC:Locked");
  // A writer that shares nothing, on another thread, for the whole sweep.
  HANDLE hWriter = INVALID_HANDLE_VALUE;
  std::thread([&] {
    hWriter = CreateFileW((strTree + L"\\locked.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }).join();
  ASSERT_NE(hWriter, INVALID_HANDLE_VALUE);

  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "log=" + Narrow(strLog) + "\r\n"));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  sweep.controller.m_bReportSkips = true;
  ASSERT_TRUE(sweep.Run(60));
  CloseHandle(hWriter);

  std::string strText = ReadText(strLog);
  EXPECT_NE(strText.find("scan 0 " + Narrow(strTree) + "\\empty.bin\n"), std::string::npos) << strText;
  EXPECT_NE(strText.find("scan 104857600 " + Narrow(strTree) + "\\limit.bin\n"), std::string::npos);
  EXPECT_EQ(strText.find("over.bin"), std::string::npos);
  EXPECT_EQ(strText.find("locked.bin"), std::string::npos);
  EXPECT_TRUE(sweep.host.Of(SN_DETECTION).empty());
  EXPECT_EQ(sweep.controller.m_nScannedFiles.load(), 4u);
  EXPECT_EQ(sweep.controller.m_nTotalFiles.load(), 4u);
  EXPECT_EQ(sweep.host.Of(SN_CURRENT_FILE).size(), 4u);
  EXPECT_EQ(sweep.host.Of(SN_PROGRESS).size(), 4u);

  std::vector<std::pair<std::wstring, LONG>> vecSkips;
  for (const SSeen& seen : sweep.host.Of(SN_FILE_SKIPPED)) vecSkips.push_back({seen.strText, seen.nDetail});
  std::sort(vecSkips.begin(), vecSkips.end());
  std::vector<std::pair<std::wstring, LONG>> vecExpected = {
      {strTree + L"\\locked.bin", SCAN_SKIP_LOCKED}, {strTree + L"\\over.bin", SCAN_SKIP_TOO_LARGE}};
  EXPECT_EQ(vecSkips, vecExpected);
}

// The file in hand is shown by its short form, built from the listings: the same text the system
// gives for it.
TEST(SweepFiles, CurrentFileIsTheShortForm) {
  CTempFolder tmp(L"short");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  CreateDirectoryW((strTree + L"\\A Long Folder Name").c_str(), nullptr);
  WriteFile(strTree + L"\\A Long Folder Name\\a rather long file name.text", "x");
  WriteFile(strTree + L"\\short.txt", "y");
  SSweep sweep(WriteFakeConfig(tmp, ""));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  ASSERT_TRUE(sweep.Run());
  auto vecShown = sweep.host.Of(SN_CURRENT_FILE);
  ASSERT_EQ(vecShown.size(), 2u);
  std::vector<std::wstring> vecFiles;
  ListDepthFirst(strTree, &vecFiles);
  for (size_t i = 0; i < vecFiles.size(); ++i) {
    wchar_t szShort[260];
    DWORD cch = GetShortPathNameW(vecFiles[i].c_str(), szShort, 260);
    ASSERT_GT(cch, 0u);
    EXPECT_EQ(vecShown[i].strText, std::wstring(szShort, cch));
  }
}

// Names the ANSI code page cannot carry: the engine gets them without best-fit mapping (under
// 1252 "ｓｖｃｈｏｓｔ.exe" would become "svchost.exe", the innocent file beside it, and "＼" a real
// backslash), and the detection texts name each file by its true path.
TEST(SweepFiles, NameOutsideTheAnsiCodePageKeepsItsTruePath) {
  if (const char* pszAcp = getenv("APTSWEEP_EXPECT_ACP")) {
    ASSERT_EQ(GetACP(), UINT(atoi(pszAcp)));
  }
  CTempFolder tmp(L"ansi");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\svchost.exe", "innocent");
  const std::wstring aNames[] = {L"ｓｖｃｈｏｓｔ.exe", L"a＼b.exe", L"样本\u0E01.exe"};  // Thai ko kai: in neither 1252 nor 936
  for (const std::wstring& strName : aNames) WriteFile(strTree + L"\\" + strName, "FAKE-IOC:Cp.Test");
  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "log=" + Narrow(strLog) + "\r\n"));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  ASSERT_TRUE(sweep.Run());

  std::vector<std::wstring> vecFound, vecExpected;
  for (const SSeen& seen : sweep.host.Of(SN_DETECTION)) vecFound.push_back(ExtractFilePath(seen.strText));
  for (const std::wstring& strName : aNames) vecExpected.push_back(strTree + L"\\" + strName);
  std::sort(vecFound.begin(), vecFound.end());
  std::sort(vecExpected.begin(), vecExpected.end());
  EXPECT_EQ(vecFound, vecExpected) << "code page " << GetACP();

  // What the engine was given: the innocent file's name once, and no look-alike of it.
  std::vector<std::wstring> vecEngine = ScanLogNames(strLog);
  EXPECT_EQ(std::count(vecEngine.begin(), vecEngine.end(), strTree + L"\\svchost.exe"), 1);
  EXPECT_EQ(std::count(vecEngine.begin(), vecEngine.end(), strTree + L"\\a\\b.exe"), 0);
  if (GetACP() == 1252) {
    for (const wchar_t* pszName : {L"???????.exe", L"a?b.exe", L"???.exe"})
      EXPECT_EQ(std::count(vecEngine.begin(), vecEngine.end(), strTree + L"\\" + pszName), 1) << Narrow(pszName);
  } else if (GetACP() == 936) {
    // The page has the full-width forms and the Chinese name, not the Thai letter.
    for (const wchar_t* pszName : {L"ｓｖｃｈｏｓｔ.exe", L"a＼b.exe", L"样本?.exe"})
      EXPECT_EQ(std::count(vecEngine.begin(), vecEngine.end(), strTree + L"\\" + pszName), 1) << Narrow(pszName);
  }
}

// Pausing stops the walk from taking another file, counting goes on, and a stop from paused ends
// every worker at once; the pause control keeps "继续" until next start.
TEST(SweepControl, PauseThenStopFromPaused) {
  CTempFolder tmp(L"pause");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 300; ++i) WriteFile(strTree + L"\\f" + std::to_wstring(i), "x");
  SSweep sweep(WriteFakeConfig(tmp, "delay_ms=10\r\n"));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  sweep.controller.StartScan();
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sweep.controller.m_nScannedFiles.load() < 5 && std::chrono::steady_clock::now() < tEnd)
    Sleep(5);
  sweep.controller.TogglePause();
  EXPECT_EQ(sweep.host.m_strPauseCaption, L"继续");
  // The files in flight finish (each takes 10 ms: 100 ms without one is the end of them); nothing
  // is taken after them.
  ASSERT_TRUE(WaitUntilStill([&] { return sweep.controller.m_nScannedFiles.load(); }, std::chrono::milliseconds(100),
                             std::chrono::seconds(10)))
      << "files were still being checked 10 s after the pause: " << sweep.controller.m_nScannedFiles.load();
  ULONG nAtPause = sweep.controller.m_nScannedFiles.load();
  Sleep(300);
  EXPECT_EQ(sweep.controller.m_nScannedFiles.load(), nAtPause) << "files taken while paused";
  EXPECT_LT(nAtPause, 300u);
  EXPECT_EQ(sweep.controller.m_nTotalFiles.load(), 300u) << "counting goes on while paused";

  auto tStop = std::chrono::steady_clock::now();
  sweep.controller.StopScan();
  auto msStop = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStop);
  EXPECT_LT(msStop.count(), 500);
  EXPECT_FALSE(sweep.controller.IsSweepRunning());
  EXPECT_FALSE(sweep.controller.IsCountRunning());
  // Nothing found: the start page comes back, then the queued end is handled.
  EXPECT_EQ(sweep.host.m_vecStates, (std::vector<int>{SCAN_UI_SCANNING, SCAN_UI_IDLE}));
  EXPECT_EQ(sweep.host.m_nFinished, 1);
  EXPECT_EQ(sweep.host.m_vecSeen.back().nCode, static_cast<UINT>(SN_FINISHED));
  EXPECT_EQ(sweep.controller.m_bPause.load(), 1);
  EXPECT_EQ(sweep.host.m_strPauseCaption, L"继续");

  // Start after the stop: every shared word starts again from 0 and the rows are emptied.
  sweep.host.m_nFinished = 0;
  sweep.host.m_vecSeen.clear();
  g_bThreatFound = 1;
  ASSERT_TRUE(sweep.Run());
  EXPECT_EQ(g_bThreatFound, 0);
  EXPECT_EQ(sweep.controller.m_bPause.load(), 0);
  EXPECT_EQ(sweep.controller.m_bStop.load(), 0);
  EXPECT_EQ(sweep.controller.m_nScannedFiles.load(), 300u);
  EXPECT_EQ(sweep.controller.m_nTotalFiles.load(), 300u);
  EXPECT_EQ(sweep.host.m_nRowResets, 2);
  EXPECT_EQ(sweep.host.Of(SN_CURRENT_FILE).size(), 300u);
}

// A stop whose detections are still queued (the window thread was busy) keeps the results page:
// the start page must not hide what was found.
TEST(SweepControl, StopWithQueuedDetectionKeepsResults) {
  CTempFolder tmp(L"stopfound");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\m.bin", "FAKE-IOC:Queued");
  SSweep sweep(WriteFakeConfig(tmp, ""));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  sweep.controller.StartScan();
  ASSERT_TRUE(sweep.controller.WaitForWorkers(20000));
  sweep.controller.StopScan();
  EXPECT_EQ(sweep.host.m_vecStates, std::vector<int>{SCAN_UI_SCANNING});
  EXPECT_EQ(sweep.host.Of(SN_DETECTION).size(), 1u);
  EXPECT_EQ(sweep.host.m_nFinished, 1);
}

// Close during a sweep: the workers end, the engine is released, and the modal loop ends with 0.
TEST(SweepControl, CloseDuringASweep) {
  CTempFolder tmp(L"close");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 100; ++i) WriteFile(strTree + L"\\f" + std::to_wstring(i), "x");
  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "delay_ms=20\r\nlog=" + Narrow(strLog) + "\r\n"));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  sweep.controller.StartScan();
  Sleep(100);
  sweep.controller.CloseMainWindow();
  EXPECT_EQ(sweep.host.m_vecEnds, std::vector<int>{0});
  EXPECT_FALSE(sweep.controller.IsSweepRunning());
  EXPECT_FALSE(sweep.controller.IsCountRunning());
  EXPECT_LT(sweep.controller.m_nScannedFiles.load(), 100u);
  EXPECT_NE(ReadText(strLog).find("release "), std::string::npos);
  EXPECT_TRUE(sweep.queue.HasPending(SN_FINISHED));
}

// An engine that does not initialise: one message with its code, and nothing else changes.
TEST(SweepControl, EngineInitFailureChangesNothing) {
  CTempFolder tmp(L"initfail");
  SSweep sweep(WriteFakeConfig(tmp, "init_error=5\r\n"));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = tmp.Path();
  sweep.controller.m_nScannedFiles.store(3);
  sweep.controller.StartScan();
  EXPECT_EQ(sweep.host.m_vecErrors, std::vector<std::wstring>{L"引擎|引擎初始化失败：5"});
  EXPECT_TRUE(sweep.host.m_vecStates.empty());
  EXPECT_EQ(sweep.host.m_nRowResets, 0);
  EXPECT_FALSE(sweep.controller.m_hScanThread);
  EXPECT_EQ(sweep.controller.m_nScannedFiles.load(), 3u);
}

// The percentage: 0 until counting is done, the integer share after, 100 for a total of 0.
TEST(SweepProgress, Percentages) {
  CNotifyQueue queue;
  CRecordingHost host;
  CScanController controller(&host, &queue);
  struct {
    LONG bCountDone;
    ULONG nTotal, nScanned, nExpected;
  } cases[] = {
      {0, 7, 3, 0}, {1, 7, 3, 42}, {1, 7, 7, 100}, {1, 7, 9, 128},
      {1, 0, 1, 100}, {1, 100000000, 50000000, 50},
  };
  for (const auto& c : cases) {
    controller.m_bCountDone.store(c.bCountDone);
    controller.m_nTotalFiles.store(c.nTotal);
    controller.m_nScannedFiles.store(c.nScanned);
    EXPECT_EQ(controller.ComputeProgress(), c.nExpected) << c.nScanned << "/" << c.nTotal;
  }
}

TEST(SweepTargets, FixedDrivesAreRoots) {
  CNotifyQueue queue;
  CRecordingHost host;
  CScanController controller(&host, &queue);
  controller.m_vecRoots.push_back(L"stale");
  controller.CollectFixedDrives();
  ASSERT_FALSE(controller.m_vecRoots.empty());
  for (const std::wstring& strRoot : controller.m_vecRoots) {
    EXPECT_EQ(strRoot.size(), 3u);
    EXPECT_EQ(strRoot.substr(1), L":\\");
    EXPECT_EQ(GetDriveTypeW(strRoot.c_str()), static_cast<UINT>(DRIVE_FIXED));
  }
  EXPECT_TRUE(std::is_sorted(controller.m_vecRoots.begin(), controller.m_vecRoots.end()));
}

// The "\\?\" form by which every entry is opened.
TEST(SweepPaths, SystemForm) {
  struct {
    std::wstring strIn, strOut;
  } cases[] = {
      {L"D:\\x\\report.pdf.", L"\\\\?\\D:\\x\\report.pdf."},
      {L"D:", L"\\\\?\\D:"},
      {L"\\\\server\\share\\x ", L"\\\\?\\UNC\\server\\share\\x "},
      // Kept: already in that form, a device path, anything not absolute.
      {L"\\\\?\\D:\\aux", L"\\\\?\\D:\\aux"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"D:x", L"D:x"},
      {L"x\\y", L"x\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSystemPath(c.strIn), c.strOut) << Narrow(c.strIn);
}

// Each folder is swept once: the same folder again (however spelled) and folders inside another
// target are dropped, the rest keep their order.
TEST(SweepTargets, OverlappingTargetsAreSweptOnce) {
  CTempFolder tmp(L"overlap");
  std::wstring strA = tmp / L"A Long Folder Name", strB = tmp / L"b";
  CreateDirectoryW(strA.c_str(), nullptr);
  CreateDirectoryW((strA + L"\\sub").c_str(), nullptr);
  CreateDirectoryW(strB.c_str(), nullptr);
  wchar_t szShort[MAX_PATH];
  DWORD cch = GetShortPathNameW(strA.c_str(), szShort, MAX_PATH);
  ASSERT_GT(cch, 0u);
  std::wstring strShortA(szShort, cch), strMissing = tmp / L"missing";
  std::wstring strUpperA = strA;
  CharUpperBuffW(strUpperA.data(), static_cast<DWORD>(strUpperA.size()));
  struct {
    const char* pszCase;
    std::vector<std::wstring> vecIn, vecOut;
  } cases[] = {
      {"distinct", {strA, strB}, {strA, strB}},
      {"twice", {strA, strB, strA}, {strA, strB}},
      {"trailing backslash", {strA, strA + L"\\"}, {strA}},
      {"other spellings", {strShortA, strUpperA, strA}, {strShortA}},
      {"inside another, before it", {strA + L"\\sub", strB, strA}, {strB, strA}},
      {"inside another, after it", {strA, strA + L"\\sub\\"}, {strA}},
      {"missing folders are kept", {strMissing, strA, strMissing}, {strMissing, strA, strMissing}},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveOverlappingTargets(c.vecIn), c.vecOut) << c.pszCase;
}

// A start that arrives after the sweep's end was queued but before its worker returned is taken,
// not dropped: the end of the old sweep is handled first, then the new sweep runs.
namespace {
std::atomic<HANDLE> g_hHoldEnd{nullptr};
std::atomic<CNotifyQueue*> g_pHeldQueue{nullptr};
BOOL WINAPI HoldingPost(HWND, UINT, WPARAM, LPARAM) {
  // The worker wakes the window right after it queued SN_FINISHED: hold it there.
  CNotifyQueue* pQueue = g_pHeldQueue.load();
  if (pQueue && pQueue->HasPending(SN_FINISHED))
    if (HANDLE hHold = g_hHoldEnd.exchange(nullptr)) WaitForSingleObject(hHold, 5000);
  return TRUE;
}
}  // namespace

TEST(SweepControl, StartWhileTheLastWorkerReturns) {
  CTempFolder tmp(L"restart");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  // A clean file: with lazy wake-ups only the end then wakes the window, so the one post of the
  // first sweep is surely its end's (a detection's wake-up could still be pending and take its
  // place).
  WriteFile(strTree + L"\\m.bin", "clean");
  SSweep sweep(WriteFakeConfig(tmp, ""));
  sweep.controller.m_bPathGiven = 1;
  sweep.controller.m_strScanPath = strTree;
  HANDLE hHold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_hHoldEnd.store(hHold);
  g_pHeldQueue.store(&sweep.queue);
  sweep.queue.SetPostFunction(HoldingPost);
  sweep.queue.SetLazyWake(true);  // only a detection and the end wake the window
  sweep.queue.SetWindow(reinterpret_cast<HWND>(1));
  sweep.controller.StartScan();
  // The end is queued; its worker is held right behind it.
  ASSERT_TRUE(sweep.DrainUntilFinished());
  ASSERT_TRUE(sweep.controller.IsSweepRunning());
  std::thread release([&] { Sleep(300); SetEvent(hHold); });
  sweep.controller.StartScan();
  release.join();
  EXPECT_EQ(sweep.host.m_nRowResets, 2) << "the second start was dropped";
  sweep.host.m_nFinished = 0;
  ASSERT_TRUE(sweep.DrainUntilFinished());
  EXPECT_EQ(sweep.host.Of(SN_CURRENT_FILE).size(), 2u) << "each sweep checks the file once";
  EXPECT_EQ(sweep.host.m_vecStates, (std::vector<int>{SCAN_UI_SCANNING, SCAN_UI_SCANNING}));
  ASSERT_TRUE(sweep.controller.WaitForWorkers(20000));
  sweep.queue.SetWindow(nullptr);
  g_pHeldQueue.store(nullptr);
  CloseHandle(hHold);
}
