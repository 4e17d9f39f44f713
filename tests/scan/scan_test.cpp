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
  sweep.Target(strTree);
  sweep.settings.nWorkers = 1;  // one file in hand at a time, so that each is shown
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
  EXPECT_EQ(sweep.Progress().nScannedFiles, 4u);
  EXPECT_EQ(sweep.Progress().nTotalFiles, 4u);
  EXPECT_TRUE(sweep.Progress().bCountDone);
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
  sweep.Target(strTree);
  sweep.settings.nWorkers = 1;  // one file in hand at a time, so that each is shown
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
    sweep.Target(strTree);
    ASSERT_TRUE(sweep.Run());
    ASSERT_EQ(sweep.host.m_vecSeen.size(), 1u);
    EXPECT_EQ(sweep.host.m_vecSeen[0].nCode, static_cast<UINT>(SN_FINISHED));
  }
  WriteFile(strTree + L"\\sub\\x.bin", "FAKE-IOC:<null>");
  SSweep sweep(WriteFakeConfig(tmp, "reports=2\r\n"));
  sweep.Target(strTree);
  ASSERT_TRUE(sweep.Run());
  auto vecDetections = sweep.host.Of(SN_DETECTION);
  ASSERT_EQ(vecDetections.size(), 2u);
  EXPECT_EQ(vecDetections[0].strText, vecDetections[1].strText);
  EXPECT_EQ(vecDetections[0].strText, L"检测到威胁，文件路径【" + strTree + L"\\sub\\x.bin】，病毒名【】");
}

// The targets that yield nothing (each said so, as a folder not checked), and a folder given with a
// trailing backslash.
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
    LONG nSkip;  // the target's own record, or SCAN_FILE_CHECKED for none
  } cases[] = {
      {"missing folder", tmp / L"missing", 0, SCAN_SKIP_TARGET_MISSING},
      {"empty path", L"", 0, SCAN_SKIP_TARGET_MISSING},
      {"a file", strTree + L"\\f1", 0, SCAN_SKIP_TARGET_MISSING},
      {"quoted folder", L"\"" + strTree + L"\"", 0, SCAN_SKIP_TARGET_MISSING},
      {"folder", strTree, 2, SCAN_FILE_CHECKED},
      {"trailing backslash", strTree + L"\\", 2, SCAN_FILE_CHECKED},
  };
  for (const auto& c : cases) {
    SSweep sweep(WriteFakeConfig(tmp, ""));
    sweep.Target(c.strTarget);
    sweep.settings.nWorkers = 1;  // one file in hand at a time, so that each is shown
    sweep.settings.bReportSkips = true;
    ASSERT_TRUE(sweep.Run()) << c.pszCase;
    EXPECT_EQ(sweep.Progress().nScannedFiles, c.nFiles) << c.pszCase;
    EXPECT_EQ(sweep.Progress().nTotalFiles, c.nFiles) << c.pszCase;
    EXPECT_EQ(sweep.Progress().nTargetsSwept, c.nSkip == SCAN_FILE_CHECKED ? 1u : 0u) << c.pszCase;
    EXPECT_EQ(sweep.host.Of(SN_CURRENT_FILE).size(), c.nFiles) << c.pszCase;
    for (const SSeen& seen : sweep.host.Of(SN_DETECTION))
      EXPECT_EQ(ExtractFilePath(seen.strText), strTree + L"\\f2") << c.pszCase;
    auto vecSkips = sweep.host.Of(SN_FILE_SKIPPED);
    if (c.nSkip == SCAN_FILE_CHECKED) {
      EXPECT_TRUE(vecSkips.empty()) << c.pszCase;
    } else {
      ASSERT_EQ(vecSkips.size(), 1u) << c.pszCase;
      EXPECT_EQ(vecSkips[0].nDetail, c.nSkip) << c.pszCase;
      EXPECT_EQ(sweep.Progress().anSkips[c.nSkip], 1u) << c.pszCase;
    }
  }
}

// A missing target among others: it gets its record, and the others are swept all the same, with
// the sweeping thread checking alone or with workers (the file after the record needs a larger
// buffer than the one before it).
TEST(SweepTargets, AMissingTargetDoesNotStopTheOthers) {
  CTempFolder tmp(L"targets-missing");
  std::wstring strA = tmp / L"a", strB = tmp / L"b";
  CreateDirectoryW(strA.c_str(), nullptr);
  CreateDirectoryW(strB.c_str(), nullptr);
  WriteFile(strA + L"\\x", "FAKE-IOC:A");
  WriteFile(strB + L"\\y", "FAKE-IOC:B\n" + std::string(1u << 20, 'y'));
  for (int nWorkers : {1, 4}) {
    SSweep sweep(WriteFakeConfig(tmp, ""));
    sweep.settings.vecTargets = {strA, tmp / L"nope", strB};
    sweep.settings.bReportSkips = true;
    sweep.settings.nWorkers = nWorkers;
    ASSERT_TRUE(sweep.Run()) << nWorkers << " workers";
    std::vector<std::wstring> vecSeen;
    for (const SSeen& seen : sweep.host.m_vecSeen) {
      if (seen.nCode == static_cast<UINT>(SN_DETECTION)) vecSeen.push_back(ExtractFilePath(seen.strText));
      if (seen.nCode == SN_FILE_SKIPPED)
        vecSeen.push_back(std::to_wstring(seen.nDetail) + L" " + seen.strText);
    }
    EXPECT_EQ(vecSeen, (std::vector<std::wstring>{
                           strA + L"\\x", std::to_wstring(SCAN_SKIP_TARGET_MISSING) + L" " + (tmp / L"nope"),
                           strB + L"\\y"}))
        << nWorkers << " workers";
    EXPECT_EQ(sweep.Progress().nTargetsSwept, 2u);
  }
}

// Paths too long for the walk: a file is counted and reported as not checked, a folder is counted
// apart; what was counted is what was checked plus what was not.
TEST(SweepFiles, CountsAddUpWithPathsTooLong) {
  CTempFolder tmp(L"counts");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  const std::wstring strLong(200, L'd');
  std::wstring strDeep = strTree + L"\\" + strLong + L"\\" + strLong;
  CreateDirectoryW(ToSystemPath(strTree + L"\\" + strLong).c_str(), nullptr);
  ASSERT_TRUE(CreateDirectoryW(ToSystemPath(strDeep).c_str(), nullptr));
  const std::wstring strTooLong(100, L'n');
  ASSERT_GT(strDeep.size() + 1 + strTooLong.size() + 1, SCAN_PATH_CCH);
  ASSERT_TRUE(CreateDirectoryW(ToSystemPath(strDeep + L"\\" + strTooLong + L"-folder").c_str(), nullptr));
  WriteFile(ToSystemPath(strDeep + L"\\" + strTooLong + L".txt"), "FAKE-IOC:Deep");
  WriteFile(strDeep + L"\\ok.txt", "clean");
  WriteFile(strTree + L"\\top.txt", "FAKE-IOC:Top");
  SSweep sweep(WriteFakeConfig(tmp, ""));
  sweep.Target(strTree);
  sweep.settings.bReportSkips = true;
  ASSERT_TRUE(sweep.Run());
  const SScanProgress progress = sweep.Progress();
  EXPECT_EQ(progress.nTotalFiles, 3u);
  EXPECT_EQ(progress.nCheckedFiles, 2u);
  EXPECT_EQ(progress.anSkips[SCAN_SKIP_PATH_TOO_LONG], 1u);
  EXPECT_EQ(progress.anSkips[SCAN_SKIP_FOLDER_TOO_LONG], 1u);
  ULONG nFilesNotChecked = 0;
  for (LONG n = 1; n < SCAN_SKIP_REASON_COUNT; ++n)
    if (!IsFolderSkipReason(n)) nFilesNotChecked += progress.anSkips[n];
  EXPECT_EQ(progress.nTotalFiles, progress.nCheckedFiles + nFilesNotChecked);
}

// A folder gone between its parent's listing and its own: "vanished", not a folder that could not
// be read.
TEST(SweepFiles, AFolderGoneBeforeItIsEnteredVanished) {
  CTempFolder tmp(L"vanish");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\a.txt", "clean");
  for (int i = 0; i < 8; ++i) {
    CreateDirectoryW((strTree + L"\\z" + std::to_wstring(i)).c_str(), nullptr);
    WriteFile(strTree + L"\\z" + std::to_wstring(i) + L"\\f", "clean");
  }
  // The folders the listing gives after the file: they are deleted while the file is in hand.
  std::vector<std::wstring> vecAfter;
  {
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((strTree + L"\\*.*").c_str(), &data);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    bool bFileSeen = false;
    do {
      std::wstring strName = data.cFileName;
      if (strName == L"a.txt")
        bFileSeen = true;
      else if (bFileSeen && strName[0] == L'z')
        vecAfter.push_back(strTree + L"\\" + strName);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
  }
  // The order is the file system's: one that gives every folder first leaves nothing to delete.
  if (vecAfter.empty()) GTEST_SKIP() << "this file system lists every folder before the file";
  SSweep sweep(WriteFakeConfig(tmp, "delay_ms=500\r\n"));
  sweep.Target(strTree);
  sweep.settings.nWorkers = 1;
  sweep.settings.bReportSkips = true;
  ASSERT_EQ(sweep.Start(), SCAN_START_STARTED);
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto InHand = [&] {
    for (const SSeen& seen : sweep.host.Of(SN_CURRENT_FILE))
      if (seen.strText.size() >= 5 && seen.strText.compare(seen.strText.size() - 5, 5, L"a.txt") == 0)
        return true;
    return false;
  };
  while (!InHand() && std::chrono::steady_clock::now() < tEnd) {
    WaitForSingleObject(sweep.queue.GetEvent(), 20);
    sweep.host.DrainNotifications();
  }
  ASSERT_TRUE(InHand()) << "a.txt was never in hand";
  for (const std::wstring& strFolder : vecAfter) CTempFolder::Remove(strFolder);
  ASSERT_TRUE(sweep.DrainUntilFinished());
  std::vector<std::wstring> vecVanished;
  for (const SSeen& seen : sweep.host.Of(SN_FILE_SKIPPED)) {
    EXPECT_EQ(seen.nDetail, SCAN_SKIP_FOLDER_VANISHED) << Narrow(seen.strText);
    vecVanished.push_back(seen.strText);
  }
  EXPECT_EQ(vecVanished, vecAfter);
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
    hWriter = CreateFileW((strTree + L"\\locked.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  }).join();
  ASSERT_NE(hWriter, INVALID_HANDLE_VALUE);

  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "log=" + Narrow(strLog) + "\r\n"));
  sweep.Target(strTree);
  sweep.settings.nWorkers = 1;  // one file in hand at a time, so that each is shown
  sweep.settings.bReportSkips = true;
  ASSERT_TRUE(sweep.Run(60));
  CloseHandle(hWriter);

  std::string strText = ReadText(strLog);
  EXPECT_NE(strText.find("scan 0 " + Narrow(strTree) + "\\empty.bin\n"), std::string::npos) << strText;
  EXPECT_NE(strText.find("scan 104857600 " + Narrow(strTree) + "\\limit.bin\n"), std::string::npos);
  EXPECT_EQ(strText.find("over.bin"), std::string::npos);
  EXPECT_EQ(strText.find("locked.bin"), std::string::npos);
  EXPECT_TRUE(sweep.host.Of(SN_DETECTION).empty());
  EXPECT_EQ(sweep.Progress().nScannedFiles, 4u);
  EXPECT_EQ(sweep.Progress().nTotalFiles, 4u);
  EXPECT_EQ(sweep.host.Of(SN_CURRENT_FILE).size(), 4u);
  EXPECT_EQ(sweep.host.Of(SN_PROGRESS).size(), 4u);

  std::vector<std::pair<std::wstring, LONG>> vecSkips;
  for (const SSeen& seen : sweep.host.Of(SN_FILE_SKIPPED)) vecSkips.push_back({seen.strText, seen.nDetail});
  std::sort(vecSkips.begin(), vecSkips.end());
  std::vector<std::pair<std::wstring, LONG>> vecExpected = {{strTree + L"\\locked.bin", SCAN_SKIP_LOCKED},
                                                            {strTree + L"\\over.bin", SCAN_SKIP_TOO_LARGE}};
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
  sweep.Target(strTree);
  sweep.settings.nWorkers = 1;  // one file in hand at a time, so that each is shown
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
  const std::wstring aNames[] = {L"ｓｖｃｈｏｓｔ.exe", L"a＼b.exe",
                                 L"样本\u0E01.exe"};  // Thai ko kai: in neither 1252 nor 936
  for (const std::wstring& strName : aNames) WriteFile(strTree + L"\\" + strName, "FAKE-IOC:Cp.Test");
  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "log=" + Narrow(strLog) + "\r\n"));
  sweep.Target(strTree);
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
      EXPECT_EQ(std::count(vecEngine.begin(), vecEngine.end(), strTree + L"\\" + pszName), 1)
          << Narrow(pszName);
  } else if (GetACP() == 936) {
    // The page has the full-width forms and the Chinese name, not the Thai letter.
    for (const wchar_t* pszName : {L"ｓｖｃｈｏｓｔ.exe", L"a＼b.exe", L"样本?.exe"})
      EXPECT_EQ(std::count(vecEngine.begin(), vecEngine.end(), strTree + L"\\" + pszName), 1)
          << Narrow(pszName);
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
  sweep.Target(strTree);
  sweep.settings.nWorkers = 1;  // one file in hand at a time, so that each is shown
  sweep.Start();
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sweep.Progress().nScannedFiles < 5 && std::chrono::steady_clock::now() < tEnd) Sleep(5);
  sweep.controller.TogglePause();
  EXPECT_EQ(sweep.host.m_strPauseCaption, L"继续");
  // The files in flight finish (each takes 10 ms: 100 ms without one is the end of them); nothing
  // is taken after them.
  ASSERT_TRUE(WaitUntilStill([&] { return sweep.Progress().nScannedFiles; }, std::chrono::milliseconds(100),
                             std::chrono::seconds(10)))
      << "files were still being checked 10 s after the pause: " << sweep.Progress().nScannedFiles;
  ULONG nAtPause = sweep.Progress().nScannedFiles;
  Sleep(300);
  EXPECT_EQ(sweep.Progress().nScannedFiles, nAtPause) << "files taken while paused";
  EXPECT_LT(nAtPause, 300u);
  EXPECT_EQ(sweep.Progress().nTotalFiles, 300u) << "counting goes on while paused";

  auto tStop = std::chrono::steady_clock::now();
  sweep.controller.StopScan();
  auto msStop =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStop);
  EXPECT_LT(msStop.count(), 500);
  EXPECT_FALSE(sweep.controller.IsSweepRunning());
  EXPECT_FALSE(sweep.controller.IsCountRunning());
  // Nothing found: the start page comes back, then the queued end is handled.
  EXPECT_EQ(sweep.host.m_vecStates, (std::vector<int>{SCAN_UI_SCANNING, SCAN_UI_IDLE}));
  EXPECT_EQ(sweep.host.m_nFinished, 1);
  EXPECT_EQ(sweep.host.m_vecSeen.back().nCode, static_cast<UINT>(SN_FINISHED));
  EXPECT_TRUE(sweep.Progress().bPaused);
  EXPECT_EQ(sweep.host.m_strPauseCaption, L"继续");

  // Start after the stop: every shared word starts again from 0 and the rows are emptied.
  sweep.host.m_nFinished = 0;
  sweep.host.m_vecSeen.clear();
  g_bThreatFound = 1;
  ASSERT_TRUE(sweep.Run());
  EXPECT_EQ(g_bThreatFound, 0);
  EXPECT_FALSE(sweep.Progress().bPaused);
  EXPECT_FALSE(sweep.Progress().bStopped);
  EXPECT_EQ(sweep.Progress().nScannedFiles, 300u);
  EXPECT_EQ(sweep.Progress().nTotalFiles, 300u);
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
  sweep.Target(strTree);
  sweep.Start();
  ASSERT_TRUE(sweep.controller.WaitForWorkers(20000));
  sweep.controller.StopScan();
  EXPECT_EQ(sweep.host.m_vecStates, std::vector<int>{SCAN_UI_SCANNING});
  EXPECT_EQ(sweep.host.Of(SN_DETECTION).size(), 1u);
  EXPECT_EQ(sweep.host.m_nFinished, 1);
}

// Close during a sweep: the workers end and the engine is released before the wait returns.
TEST(SweepControl, CloseDuringASweep) {
  CTempFolder tmp(L"close");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 100; ++i) WriteFile(strTree + L"\\f" + std::to_wstring(i), "x");
  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "delay_ms=20\r\nlog=" + Narrow(strLog) + "\r\n"));
  sweep.Target(strTree);
  sweep.Start();
  Sleep(100);
  sweep.controller.StopAndWait();
  EXPECT_FALSE(sweep.controller.IsSweepRunning());
  EXPECT_FALSE(sweep.controller.IsCountRunning());
  EXPECT_LT(sweep.Progress().nScannedFiles, 100u);
  EXPECT_NE(ReadText(strLog).find("release "), std::string::npos);
  EXPECT_TRUE(sweep.queue.HasPending(SN_FINISHED));
}

// An engine that does not initialise: one message with its code, and nothing else changes (the
// counts of the sweep before stay, no worker starts).
TEST(SweepControl, EngineInitFailureChangesNothing) {
  CTempFolder tmp(L"initfail");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 3; ++i) WriteFile(strTree + L"\\f" + std::to_wstring(i), "x");
  SSweep sweep(WriteFakeConfig(tmp, ""));
  sweep.Target(strTree);
  ASSERT_TRUE(sweep.Run());
  sweep.host.m_vecStates.clear();
  sweep.host.m_nRowResets = 0;
  sweep.host.m_vecSeen.clear();

  sweep.settings.strConfigPath = WriteFakeConfig(tmp, "init_error=5\r\n", L"failing.ini");
  EXPECT_EQ(sweep.Start(), SCAN_START_ENGINE_FAILED);
  EXPECT_EQ(sweep.host.m_vecErrors, std::vector<std::wstring>{L"引擎|引擎初始化失败：5"});
  EXPECT_TRUE(sweep.host.m_vecStates.empty());
  EXPECT_EQ(sweep.host.m_nRowResets, 0);
  EXPECT_FALSE(sweep.controller.IsSweepRunning());
  EXPECT_EQ(sweep.Progress().nScannedFiles, 3u);
  EXPECT_EQ(sweep.Progress().nTotalFiles, 3u);
}

// The percentage: 0 until counting is done, the integer share after, 100 for a total of 0.
TEST(SweepProgress, Percentages) {
  struct {
    bool bCountDone;
    ULONG nTotal, nScanned, nExpected;
  } cases[] = {
      {false, 7, 3, 0},  {true, 7, 3, 42},  {true, 7, 7, 100},
      {true, 7, 9, 128}, {true, 0, 1, 100}, {true, 100000000, 50000000, 50},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SweepPercentage(c.bCountDone, c.nTotal, c.nScanned), c.nExpected)
        << c.nScanned << "/" << c.nTotal;
}

TEST(SweepTargets, FixedDrivesAreRoots) {
  const std::vector<std::wstring> vecRoots = FixedDriveRoots();
  ASSERT_FALSE(vecRoots.empty());
  for (const std::wstring& strRoot : vecRoots) {
    EXPECT_EQ(strRoot.size(), 3u);
    EXPECT_EQ(strRoot.substr(1), L":\\");
    EXPECT_EQ(GetDriveTypeW(strRoot.c_str()), static_cast<UINT>(DRIVE_FIXED));
  }
  EXPECT_TRUE(std::is_sorted(vecRoots.begin(), vecRoots.end()));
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
  sweep.Target(strTree);
  HANDLE hHold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_hHoldEnd.store(hHold);
  g_pHeldQueue.store(&sweep.queue);
  sweep.queue.SetPostFunction(HoldingPost);
  sweep.queue.SetLazyWake(true);  // only a detection and the end wake the window
  sweep.queue.SetWindow(reinterpret_cast<HWND>(1));
  sweep.Start();
  // The end is queued; its worker is held right behind it.
  ASSERT_TRUE(sweep.DrainUntilFinished());
  ASSERT_TRUE(sweep.controller.IsSweepRunning());
  std::thread release([&] {
    Sleep(300);
    SetEvent(hHold);
  });
  sweep.Start();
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
