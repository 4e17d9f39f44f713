// The sweep's checking workers: walk order whatever finishes first, pause and stop with large files
// in flight, no thread left behind, the file in hand at most once an interval, the worker count.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "sweep_fixture.h"

using namespace sweeptest;

namespace {

const auto* g_pEnvironment = ::testing::AddGlobalTestEnvironment(new CFakeEngineEnvironment);

// "<thread id> <name>" lines of the fake engine's threads_log: the thread each file was scanned on.
std::map<std::wstring, DWORD> ScanThreads(const std::wstring& strLog) {
  std::map<std::wstring, DWORD> map;
  std::istringstream in(ReadText(strLog));
  std::string strLine;
  while (std::getline(in, strLine)) {
    size_t nSpace = strLine.find(' ');
    if (nSpace == std::string::npos) continue;
    std::string strName = strLine.substr(nSpace + 1);
    std::wstring wstrName(strName.size(), L'\0');
    wstrName.resize(MultiByteToWideChar(CP_ACP, 0, strName.data(), static_cast<int>(strName.size()),
                                        wstrName.data(), static_cast<int>(wstrName.size())));
    map[wstrName] = static_cast<DWORD>(std::stoul(strLine.substr(0, nSpace)));
  }
  return map;
}

std::set<DWORD> ThreadsOfThisProcess() {
  std::set<DWORD> set;
  HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (hSnap == INVALID_HANDLE_VALUE) return set;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL b = Thread32First(hSnap, &entry); b; b = Thread32Next(hSnap, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) set.insert(entry.th32ThreadID);
  CloseHandle(hSnap);
  return set;
}

bool ThreadIsGone(DWORD dwId) {
  HANDLE h = OpenThread(SYNCHRONIZE, FALSE, dwId);
  if (!h) return true;
  bool bEnded = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return bEnded;
}

size_t CountLines(const std::wstring& strLog) {
  std::string strText = ReadText(strLog);
  return static_cast<size_t>(std::count(strText.begin(), strText.end(), '\n'));
}

}  // namespace

// The first file listed is large and slow to check, the many small ones after it finish first;
// some match, some are locked. Detections and skipped records still come out in walk order, and the
// files were checked on several threads, matching ones among them on different workers.
TEST(SweepWorkers, ResultsLeaveInWalkOrder) {
  CTempFolder tmp(L"workers-order");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  CreateDirectoryW((strTree + L"\\sub").c_str(), nullptr);
  for (int i = 0; i < 160; ++i) {
    std::wstring strName = (i % 40 == 39 ? L"sub\\f" : L"f") + std::to_wstring(i);
    WriteFile(strTree + L"\\" + strName, i % 9 == 0 ? "FAKE-IOC:T" + std::to_string(i) : "clean");
  }
  std::vector<std::wstring> vecFiles;
  ListDepthFirst(strTree, &vecFiles);
  ASSERT_EQ(vecFiles.size(), 160u);
  // The first in walk order becomes 24 MiB that matches: with 40 ms a MiB it is done long after
  // the rest.
  WriteFile(vecFiles[0], "FAKE-IOC:big\n" + std::string(24u << 20, 'x'));
  std::vector<HANDLE> vecLocks;
  std::set<std::wstring> setLocked;
  for (size_t i = 5; i < vecFiles.size(); i += 31) {
    vecLocks.push_back(CreateFileW(vecFiles[i].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(vecLocks.back(), INVALID_HANDLE_VALUE);
    setLocked.insert(vecFiles[i]);
  }
  std::vector<std::wstring> vecExpected;
  for (const std::wstring& strFile : vecFiles) {
    if (setLocked.count(strFile))
      vecExpected.push_back(L"skip " + strFile);
    else if (ReadText(strFile).rfind("FAKE-IOC:", 0) == 0)
      vecExpected.push_back(L"found " + strFile);
  }

  std::wstring strThreads = tmp / L"threads.log";
  SSweep sweep(WriteFakeConfig(
      tmp, "delay_ms=3\r\ndelay_per_mib_ms=40\r\nthreads_log=" + Narrow(strThreads) + "\r\n"));
  sweep.settings.nWorkers = 4;
  sweep.settings.bReportSkips = true;
  sweep.Target(strTree);
  ASSERT_TRUE(sweep.Run(120));
  for (HANDLE h : vecLocks) CloseHandle(h);
  EXPECT_EQ(sweep.Progress().nWorkersUsed, 4);

  std::vector<std::wstring> vecSeen;
  for (const SSeen& seen : sweep.host.m_vecSeen) {
    if (seen.nCode == static_cast<UINT>(SN_DETECTION)) {
      std::wstring strText, strFacts;
      SplitDetectionNotice(seen.strText, &strText, &strFacts);
      vecSeen.push_back(L"found " + ExtractFilePath(strText));
    } else if (seen.nCode == static_cast<UINT>(SN_FILE_SKIPPED)) {
      vecSeen.push_back(L"skip " + seen.strText);
    }
  }
  EXPECT_EQ(vecSeen, vecExpected);

  std::map<std::wstring, DWORD> mapThreads = ScanThreads(strThreads);
  std::set<DWORD> setAll, setMatching;
  for (const auto& [strName, dwThread] : mapThreads) setAll.insert(dwThread);
  for (const std::wstring& strLine : vecExpected)
    if (strLine.rfind(L"found ", 0) == 0 && mapThreads.count(strLine.substr(6)))
      setMatching.insert(mapThreads[strLine.substr(6)]);
  EXPECT_GE(setAll.size(), 2u) << "the engine was called on one thread only";
  EXPECT_GE(setMatching.size(), 2u) << "every matching file was checked by the same worker";
}

// Files of 96 MiB, several workers: paused, no file is taken or finished while the pause lasts;
// stopped from there, the sweep ends within the bound with every one of its threads gone, and the
// buffers never held more than the budget.
TEST(SweepWorkers, PauseAndStopWhileLargeFilesAreInFlight) {
  CTempFolder tmp(L"workers-large");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  WriteFile(strTree + L"\\warm", "x");
  std::wstring strThreads = tmp / L"threads.log";
  SSweep sweep(WriteFakeConfig(tmp, "threads_log=" + Narrow(strThreads) + "\r\n"));
  sweep.settings.nWorkers = 4;
  sweep.Target(strTree);
  // A first sweep, so that threads the system starts once per process already run when counting.
  ASSERT_TRUE(sweep.Run());
  DeleteFileW((strTree + L"\\warm").c_str());
  DeleteFileW(strThreads.c_str());
  for (int i = 0; i < 6; ++i) WriteSizedFile(strTree + L"\\big" + std::to_wstring(i), 96ull << 20);
  std::set<DWORD> setBefore = ThreadsOfThisProcess();

  sweep.host.m_nFinished = 0;
  sweep.Start();
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CountLines(strThreads) < 1 && std::chrono::steady_clock::now() < tEnd) Sleep(5);
  ASSERT_GE(CountLines(strThreads), 1u) << "no file was checked within 60 s";

  sweep.controller.TogglePause();
  // The files in flight finish first; then nothing moves.
  ASSERT_TRUE(WaitUntilStill([&] { return CountLines(strThreads); }, std::chrono::milliseconds(300),
                             std::chrono::seconds(30)))
      << "files were still being checked 30 s after the pause: " << CountLines(strThreads) << " so far";
  size_t nAtPause = CountLines(strThreads);
  Sleep(700);
  EXPECT_EQ(CountLines(strThreads), nAtPause) << "a file was checked while paused";

  auto tStop = std::chrono::steady_clock::now();
  sweep.controller.StopScan();
  auto msStop =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStop);
  std::cout << "stop from paused with 96 MiB files in flight: " << msStop.count() << " ms\n";
  EXPECT_LT(msStop.count(), 1000);
  EXPECT_FALSE(sweep.controller.IsSweepRunning());
  EXPECT_LE(sweep.Progress().cbBufferPeak, SWEEP_BUFFER_BUDGET);
  EXPECT_GE(sweep.Progress().cbBufferPeak, static_cast<size_t>(96u << 20));

  for (const auto& [strName, dwThread] : ScanThreads(strThreads))
    EXPECT_TRUE(ThreadIsGone(dwThread)) << "worker " << dwThread << " outlived the sweep";
  // Threads that end are gone from the list a moment later: wait for that, within a bound.
  std::set<DWORD> setAfter;
  for (int nTry = 0; nTry < 100; ++nTry) {
    setAfter = ThreadsOfThisProcess();
    if (setAfter.size() <= setBefore.size()) break;
    Sleep(50);
  }
  std::string strExtra;
  for (DWORD dw : setAfter)
    if (!setBefore.count(dw)) strExtra += " " + std::to_string(dw);
  EXPECT_LE(setAfter.size(), setBefore.size()) << "threads that outlived the sweep:" << strExtra;
}

// The file in hand and the percentage reach the window at most once an interval, and the last file
// and 100% always do; so does the file in hand when the sweep is paused.
TEST(SweepWorkers, FileInHandAtMostOnceAnInterval) {
  CTempFolder tmp(L"workers-inhand");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 300; ++i) WriteFile(strTree + L"\\f" + std::to_wstring(i), "x");
  std::vector<std::wstring> vecFiles;
  ListDepthFirst(strTree, &vecFiles);
  SSweep sweep(WriteFakeConfig(tmp, "delay_ms=2\r\n"));
  sweep.settings.nWorkers = 2;
  sweep.settings.nPublishIntervalMs = SCAN_PUBLISH_INTERVAL_MS;
  sweep.Target(strTree);
  auto tStart = std::chrono::steady_clock::now();
  sweep.Start();
  // Paused, the window is shown the file the sweep stands at (the one taken last), not one up to an
  // interval older, nor one already behind it.
  auto tEnd = tStart + std::chrono::seconds(30);
  while (sweep.Progress().nScannedFiles < 50 && std::chrono::steady_clock::now() < tEnd) Sleep(2);
  sweep.controller.TogglePause();
  // The files in flight come out and each is shown: until nothing moves for 200 ms (bounded).
  ASSERT_TRUE(WaitUntilStill(
      [&] {
        sweep.host.DrainNotifications();
        return static_cast<ULONGLONG>(sweep.Progress().nScannedFiles) << 32 |
               sweep.host.Of(SN_CURRENT_FILE).size();
      },
      std::chrono::milliseconds(200), std::chrono::seconds(10)))
      << "the sweep did not stand still within 10 s of the pause";
  ULONG nReleased = sweep.Progress().nScannedFiles;
  ASSERT_GT(nReleased, 0u);
  auto vecPaused = sweep.host.Of(SN_CURRENT_FILE);
  ASSERT_FALSE(vecPaused.empty());
  auto NameOf = [](const std::wstring& str) { return str.substr(str.rfind(L'\\')); };
  size_t nShown = vecFiles.size();
  for (size_t i = 0; i < vecFiles.size(); ++i)
    if (NameOf(vecFiles[i]) == NameOf(vecPaused.back().strText)) nShown = i;
  ASSERT_LT(nShown, vecFiles.size()) << "not a file of the tree";
  EXPECT_GE(nShown + 1, nReleased) << "the file shown is behind the files that came out";
  EXPECT_LE(nShown, nReleased + 2) << "the file shown is ahead of what the two workers can have taken";
  sweep.controller.TogglePause();
  ASSERT_TRUE(sweep.DrainUntilFinished() && sweep.controller.WaitForWorkers(30000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);

  auto vecInHand = sweep.host.Of(SN_CURRENT_FILE);
  auto vecProgress = sweep.host.Of(SN_PROGRESS);
  ASSERT_FALSE(vecInHand.empty());
  EXPECT_LE(vecInHand.size(), static_cast<size_t>(ms.count() / SCAN_PUBLISH_INTERVAL_MS + 3))
      << "in " << ms.count() << " ms";
  // Shown in its short form: the folder's names differ, the file's own does not.
  EXPECT_EQ(NameOf(vecInHand.back().strText), NameOf(vecFiles.back()));
  EXPECT_EQ(vecProgress.size(), vecInHand.size());
  EXPECT_EQ(vecProgress.back().wArg, 100u);
  EXPECT_EQ(sweep.Progress().nScannedFiles, 300u);
}

// The count: the setting when given (capped), else one per processor up to four; one means the
// sweeping thread checks every file itself; [scan] workers= in the settings file is taken.
TEST(SweepWorkers, WorkerCount) {
  struct SCase {
    int nSetting, nProcessors, nExpected;
  } const aCases[] = {
      {0, 1, 1},  {0, 2, 2},  {0, 4, 4},
      {0, 15, 4}, {0, 0, 1},  {1, 15, 1},
      {3, 2, 3},  {8, 15, 8}, {100, 2, SWEEP_MAX_WORKERS},
  };
  for (const SCase& c : aCases)
    EXPECT_EQ(ChooseWorkerCount(c.nSetting, c.nProcessors), c.nExpected)
        << c.nSetting << " on " << c.nProcessors;

  CTempFolder tmp(L"workers-count");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 20; ++i) WriteFile(strTree + L"\\f" + std::to_wstring(i), "FAKE-IOC:T");
  std::wstring strThreads = tmp / L"threads.log";
  SSweep sweep(WriteFakeConfig(tmp, "threads_log=" + Narrow(strThreads) + "\r\n[scan]\r\nworkers=1\r\n"));
  sweep.Target(strTree);
  ASSERT_TRUE(sweep.Run());
  EXPECT_EQ(sweep.Progress().nWorkersUsed, 1);
  EXPECT_EQ(sweep.host.Of(SN_DETECTION).size(), 20u);
  std::set<DWORD> setThreads;
  for (const auto& [strName, dwThread] : ScanThreads(strThreads)) setThreads.insert(dwThread);
  EXPECT_EQ(setThreads.size(), 1u);
  EXPECT_FALSE(setThreads.count(GetCurrentThreadId()));

  sweep.settings.nWorkers = 3;
  sweep.host.m_nFinished = 0;
  ASSERT_TRUE(sweep.Run());
  EXPECT_EQ(sweep.Progress().nWorkersUsed, 3);
}

namespace {

// A detection's path or a skipped entry ("skip <reason> <path>"), in the order they came out.
std::vector<std::wstring> RecordsOf(const CRecordingHost& host) {
  std::vector<std::wstring> vec;
  for (const SSeen& seen : host.m_vecSeen) {
    if (seen.nCode == static_cast<UINT>(SN_DETECTION)) {
      std::wstring strText, strFacts;
      SplitDetectionNotice(seen.strText, &strText, &strFacts);
      vec.push_back(ExtractFilePath(strText));
    } else if (seen.nCode == SN_FILE_SKIPPED) {
      const std::string strReason = ScanSkipReasonName(seen.nDetail);
      vec.push_back(L"skip " + std::wstring(strReason.begin(), strReason.end()) + L" " + seen.strText);
    }
  }
  return vec;
}

// A file that matches: its first line names the threat; nSize bytes in all, the rest left sparse.
void WriteLargeThreat(const std::wstring& strPath, ULONGLONG nSize) {
  WriteSizedFile(strPath, nSize);
  HANDLE h = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const char szHead[] = "FAKE-IOC:Large\n";
  DWORD cb = 0;
  ::WriteFile(h, szHead, sizeof(szHead) - 1, &cb, nullptr);
  CloseHandle(h);
}

// Waits (bounded) until the fake engine's log has a line: some file has been checked.
bool WaitForFirstCheck(const std::wstring& strLog, int nSeconds = 60) {
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (CountLines(strLog) < 1) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    Sleep(2);
  }
  return true;
}

}  // namespace

// A stop, at any moment, leaves an exact prefix of the walk: the records are those of the first K
// files, each checked, nothing of a later file; the large threat at the front is always among them
// (its check was under way when the stop came). Large files sit at the front and further in; one,
// two and four workers, many moments.
TEST(SweepWorkers, AStopLeavesAnExactPrefixOfTheWalk) {
  CTempFolder tmp(L"workers-prefix");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 400; ++i)
    WriteFile(strTree + L"\\f" + std::to_wstring(i), "FAKE-IOC:Small" + std::to_string(i));
  std::vector<std::wstring> vecFiles;
  ListDepthFirst(strTree, &vecFiles);
  ASSERT_EQ(vecFiles.size(), 400u);
  WriteLargeThreat(vecFiles[0], 100ull << 20);
  for (size_t n : {100, 200, 300}) WriteLargeThreat(vecFiles[n], 30ull << 20);

  struct SCase {
    int nWorkers;
    DWORD nStopAfterMs;  // after the first file was checked
  };
  std::vector<SCase> vecCases;
  for (DWORD ms = 0; ms < 400; ms += 20) vecCases.push_back({4, ms});
  for (DWORD ms : {0u, 30u, 90u, 200u, 350u}) {
    vecCases.push_back({1, ms});
    vecCases.push_back({2, ms});
  }
  for (const SCase& c : vecCases) {
    std::wstring strLog =
        tmp / (L"engine-" + std::to_wstring(c.nWorkers) + L"-" + std::to_wstring(c.nStopAfterMs) + L".log");
    SSweep sweep(WriteFakeConfig(tmp, "delay_ms=1\r\ndelay_per_mib_ms=1\r\nlog=" + Narrow(strLog) + "\r\n"));
    sweep.settings.nWorkers = c.nWorkers;
    sweep.settings.bReportSkips = true;
    sweep.Target(strTree);
    ASSERT_EQ(sweep.Start(), SCAN_START_STARTED);
    ASSERT_TRUE(WaitForFirstCheck(strLog)) << "nothing was checked within 60 s";
    Sleep(c.nStopAfterMs);
    sweep.controller.StopScan();
    ASSERT_EQ(sweep.host.m_nFinished, 1) << c.nWorkers << " workers, " << c.nStopAfterMs << " ms";

    const std::vector<std::wstring> vecRecords = RecordsOf(sweep.host);
    const std::string strCase = std::to_string(c.nWorkers) + " workers, stop " +
                                std::to_string(c.nStopAfterMs) + " ms after the first check, " +
                                std::to_string(vecRecords.size()) + " records";
    ASSERT_GE(vecRecords.size(), 1u) << strCase << ": the file at the front is missing";
    ASSERT_LE(vecRecords.size(), vecFiles.size()) << strCase;
    for (size_t i = 0; i < vecRecords.size(); ++i)
      ASSERT_EQ(vecRecords[i], vecFiles[i]) << strCase << ": record " << i;
    EXPECT_EQ(sweep.Progress().nScannedFiles, vecRecords.size()) << strCase;
    EXPECT_EQ(sweep.Progress().nCheckedFiles, vecRecords.size()) << strCase;
  }
}

// Paused, no file is held: another process can open every file of the tree for writing, however
// large the files the workers were reading. Going on, every file is still checked.
TEST(SweepWorkers, APauseHoldsNoFileOpen) {
  CTempFolder tmp(L"workers-pausefree");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 8; ++i) WriteLargeThreat(strTree + L"\\big" + std::to_wstring(i), 40ull << 20);
  for (int i = 0; i < 40; ++i) WriteFile(strTree + L"\\f" + std::to_wstring(i), "FAKE-IOC:Small");
  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "delay_per_mib_ms=3\r\nlog=" + Narrow(strLog) + "\r\n"));
  sweep.settings.nWorkers = 4;
  sweep.settings.bReportSkips = true;
  sweep.Target(strTree);
  ASSERT_EQ(sweep.Start(), SCAN_START_STARTED);
  ASSERT_TRUE(WaitForFirstCheck(strLog));
  sweep.controller.TogglePause();

  // The files open at the pause are closed within one piece of their read: wait for that, bounded.
  const std::wstring strCommand = L"\"" + ExeFolder() + L"\\e2e_probe.exe\" openwrite \"" + strTree + L"\"";
  DWORD dwExit = 1;
  auto tStart = std::chrono::steady_clock::now();
  for (int nTry = 0; nTry < 50 && dwExit != 0; ++nTry) {
    if (nTry) Sleep(100);
    std::wstring strLine = strCommand;
    STARTUPINFOW si{sizeof(si)};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, strLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0) << "the probe did not end";
    GetExitCodeProcess(pi.hProcess, &dwExit);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
  std::cout << "every file could be opened for writing " << ms.count() << " ms into the pause\n";
  EXPECT_EQ(dwExit, 0u) << "a file was still held 5 s into the pause";

  sweep.controller.TogglePause();
  ASSERT_TRUE(sweep.DrainUntilFinished(120) && sweep.controller.WaitForWorkers(30000));
  EXPECT_EQ(sweep.host.Of(SN_DETECTION).size(), 48u) << "a file put back by the pause was lost";
  EXPECT_TRUE(sweep.host.Of(SN_FILE_SKIPPED).empty());
}

// The memory budget goes in walk order: with files too large for two to be read at once, they are
// read (and so checked) in the order of the walk, the front first, never a later one ahead of it.
TEST(SweepWorkers, TheFrontGoesFirstForTheBudget) {
  CTempFolder tmp(L"workers-budget");
  std::wstring strTree = tmp / L"tree";
  CreateDirectoryW(strTree.c_str(), nullptr);
  for (int i = 0; i < 6; ++i) WriteLargeThreat(strTree + L"\\big" + std::to_wstring(i), 100ull << 20);
  std::vector<std::wstring> vecFiles;
  ListDepthFirst(strTree, &vecFiles);
  std::wstring strLog = tmp / L"engine.log";
  SSweep sweep(WriteFakeConfig(tmp, "log=" + Narrow(strLog) + "\r\n"));
  sweep.settings.nWorkers = 4;
  sweep.Target(strTree);
  ASSERT_TRUE(sweep.Run(120));
  std::vector<std::wstring> vecOut;
  for (const std::wstring& strRecord : RecordsOf(sweep.host)) vecOut.push_back(strRecord);
  EXPECT_EQ(vecOut, vecFiles);
  EXPECT_EQ(ScanLogNames(strLog), vecFiles) << "the files were checked out of walk order";
  EXPECT_EQ(sweep.host.Of(SN_DETECTION).size(), 6u);
  EXPECT_LE(sweep.Progress().cbBufferPeak, SWEEP_BUFFER_BUDGET);
}
