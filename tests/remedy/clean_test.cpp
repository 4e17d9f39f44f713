// Cleaning: what becomes of a file (deleted, read-only cleared and deleted, renamed with ".at",
// left), which processes are ended, and the cleaning run over the rows - the order, what stays and
// how (a file left on disk under either name keeps its row), the end message, a second click during
// a run, a new sweep during a run, a close while the worker waits on its end message, and detected
// files beside innocent twins that their plain paths would name.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/twin_files.h"
#include "../scan/sweep_fixture.h"
#include "clean.h"
#include "engine/detection.h"
#include "tool_list_ctrl.h"
#include "notify/notices.h"
#include "ui_test_util.h"

using namespace sweeptest;

namespace {

bool Exists(const std::wstring& strPath) {
  return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteReadOnly(const std::wstring& strPath, const std::string& strContents) {
  WriteFile(strPath, strContents);
  SetFileAttributesW(strPath.c_str(), FILE_ATTRIBUTE_READONLY);
}

std::wstring Row(const std::wstring& strPath) { return FormatDetectionText(strPath, L"Test.Threat"); }

bool IsReadOnly(const std::wstring& strPath) {
  const DWORD dw = GetFileAttributesW(twins::Exact(strPath).c_str());
  return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_READONLY);
}

// A file loaded as a module of this process (a copy of the stand-in engine): as on Windows, it cannot
// be deleted while loaded, but it can be renamed, and no process has it as its image.
class CHeldModule {
 public:
  explicit CHeldModule(const std::wstring& strPath) {
    if (CopyFileW((FakeEngineFolder() + L"\\ZQNIOC.so").c_str(), twins::Exact(strPath).c_str(), FALSE))
      m_hModule = LoadLibraryW(twins::Exact(strPath).c_str());
  }
  ~CHeldModule() {
    if (m_hModule) FreeLibrary(m_hModule);
  }
  CHeldModule(const CHeldModule&) = delete;
  CHeldModule& operator=(const CHeldModule&) = delete;
  bool Held() const { return m_hModule != nullptr; }

 private:
  HMODULE m_hModule = nullptr;
};

// A wait that would hang fails the test instead of the ctest timeout.
class CWatchdog {
 public:
  explicit CWatchdog(DWORD nMs) : m_hEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_nMs(nMs) {
    m_hThread = CreateThread(nullptr, 0, &Proc, this, 0, nullptr);
  }
  ~CWatchdog() {
    SetEvent(m_hEvent);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    CloseHandle(m_hEvent);
  }

 private:
  static DWORD WINAPI Proc(LPVOID p) {
    auto* pThis = static_cast<CWatchdog*>(p);
    if (WaitForSingleObject(pThis->m_hEvent, pThis->m_nMs) == WAIT_TIMEOUT) {
      fprintf(stderr, "watchdog: a wait did not end within %lu ms\n", pThis->m_nMs);
      ExitProcess(3);
    }
    return 0;
  }
  HANDLE m_hEvent;
  DWORD m_nMs;
  HANDLE m_hThread;
};

// The list without a window (the rows work alone) and a window that receives WM_CLEAN_DONE and
// notes the number of rows at that moment.
struct CRunFixture {
  CToolListCtrl list;
  CTestHost host;
  CCleanRunner runner{list.GetRows()};
  std::vector<int> vecRowsAtDone;

  CRunFixture() {
    host.m_aWatch = {WM_CLEAN_DONE};
    EXPECT_NE(nullptr, host.CreateHost(50, 50));
  }
  ~CRunFixture() {
    runner.Join();
    host.DestroyWindow();
  }
  void Add(const std::wstring& strText, int nChecked) {
    const int nRow = list.AddItemWithText(L"ITEM", LIST_STYLE_CHECKBOX, strText.c_str());
    CListItem* pItem = list.GetRows().ItemLocked(nRow);
    pItem->m_nChecked = nChecked;
  }
  int Done() const { return host.Count(WM_CLEAN_DONE); }
  bool PumpUntilDone(int nRuns) {
    return PumpUntil([&] { return Done() >= nRuns; }, 20000);
  }
  std::vector<std::wstring> Texts() {
    std::vector<std::wstring> vec;
    for (int i = 0; i < list.GetItemCount(); ++i) {
      CListItem* pItem = list.GetRows().ItemLocked(i);
      vec.push_back(std::to_wstring(pItem->m_nChecked) + L" " + pItem->m_aCells.front().m_strText);
    }
    return vec;
  }
};

// A copy of the helper program started as a real process that sleeps.
class CProbeProcess {
 public:
  explicit CProbeProcess(const std::wstring& strExe) {
    CopyFileW((ExeFolder() + L"\\e2e_probe.exe").c_str(), strExe.c_str(), FALSE);
    std::wstring strCommand = L"\"" + strExe + L"\" sleep 60";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    if (CreateProcessW(strExe.c_str(), strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &m_pi)) {
      CloseHandle(m_pi.hThread);
      WaitUntilItsImageIsKnown();
    }
  }
  ~CProbeProcess() {
    if (!m_pi.hProcess) return;
    if (Running()) TerminateProcess(m_pi.hProcess, 9);
    WaitForSingleObject(m_pi.hProcess, 5000);
    CloseHandle(m_pi.hProcess);
  }
  bool Started() const { return m_pi.hProcess != nullptr; }
  bool Running() const { return WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT; }
  DWORD ExitCode() const {
    DWORD dw = 0;
    GetExitCodeProcess(m_pi.hProcess, &dw);
    return dw;
  }

 private:
  // A process that has only just been created may not name its image yet (its modules are still
  // loading): the walk would pass it over. Bounded; a test then fails on the process's state.
  void WaitUntilItsImageIsKnown() const {
    for (int i = 0; i < 200; ++i) {
      wchar_t szImage[MAX_PATH] = {};
      if (GetModuleFileNameExW(m_pi.hProcess, nullptr, szImage, MAX_PATH) > 0) return;
      Sleep(25);
    }
  }

  PROCESS_INFORMATION m_pi{};
};

}  // namespace

TEST(NeutraliseFile, EachOutcome) {
  CTempFolder tmp(L"neutralise");
  const std::wstring strPlain = tmp / L"plain.bin", strGone = tmp / L"gone.bin";
  const std::wstring strReadOnly = tmp / L"ro.bin", strReadOnlyBlocked = tmp / L"ro-blocked.bin";
  const std::wstring strHeld = tmp / L"held.dll", strHeldBlocked = tmp / L"held-blocked.dll";
  WriteFile(strPlain, "plain");
  // Read-only (attrib +r): the delete fails for access denied until the attribute is cleared.
  WriteReadOnly(strReadOnly, "read-only");
  // The same with "<name>.at" there: it is never reached, and stays as it was.
  WriteReadOnly(strReadOnlyBlocked, "read-only, blocked");
  WriteFile(strReadOnlyBlocked + L".at", "an earlier file");
  // Loaded: the deletes fail, the rename works, the renamed file cannot be deleted either.
  CHeldModule held(strHeld);
  // The same with "<name>.at" already there: the rename must not replace it.
  CHeldModule heldBlocked(strHeldBlocked);
  WriteFile(strHeldBlocked + L".at", "an earlier file");
  // Read-only as well: cleared for the delete, which still fails; the file stays as it was.
  const std::wstring strHeldReadOnly = tmp / L"held-ro.dll";
  CHeldModule heldReadOnly(strHeldReadOnly);
  WriteFile(strHeldReadOnly + L".at", "an earlier file");
  ASSERT_TRUE(held.Held() && heldBlocked.Held() && heldReadOnly.Held());
  ASSERT_TRUE(SetFileAttributesW(strHeldReadOnly.c_str(), FILE_ATTRIBUTE_READONLY));

  struct {
    const std::wstring& strPath;
    ECleanOutcome eExpected;
    bool bLeftUnderName;
    bool bLeftRenamed;
  } cases[] = {
      {strPlain, CLEAN_DELETED, false, false},
      {strGone, CLEAN_GONE, false, false},
      {strReadOnly, CLEAN_DELETED_READ_ONLY, false, false},
      {strReadOnlyBlocked, CLEAN_DELETED_READ_ONLY, false, true},
      {strHeld, CLEAN_RENAMED, false, true},
      {strHeldBlocked, CLEAN_STILL_PRESENT, true, true},
      {strHeldReadOnly, CLEAN_STILL_PRESENT, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.strPath));
    EXPECT_EQ(c.eExpected, NeutraliseFile(c.strPath));
    EXPECT_EQ(c.bLeftUnderName, Exists(c.strPath));
    EXPECT_EQ(c.bLeftRenamed, Exists(c.strPath + L".at"));
  }
  EXPECT_EQ("an earlier file", ReadText(strReadOnlyBlocked + L".at"));
  EXPECT_EQ("an earlier file", ReadText(strHeldBlocked + L".at"));
  EXPECT_NE(0u, GetFileAttributesW(strHeldReadOnly.c_str()) & FILE_ATTRIBUTE_READONLY)
      << "a file left where it was lost its read-only mark";
}

// Real processes: the one whose image is the file is ended (exit code 0) even when the folder is
// written in other case; the same name in another folder and a name that differs in case stay.
TEST(KillProcessesByImagePath, OnlyTheFilesOwnImage) {
  CTempFolder tmp(L"kill");
  for (const wchar_t* psz : {L"run", L"other", L"case"}) CreateDirectoryW((tmp / psz).c_str(), nullptr);
  CProbeProcess target(tmp / L"run\\implant.exe");
  CProbeProcess sameName(tmp / L"other\\implant.exe");
  CProbeProcess otherCase(tmp / L"case\\Implant.exe");
  ASSERT_TRUE(target.Started() && sameName.Started() && otherCase.Started());

  // The file name must match exactly: "Implant.exe" is not "implant.exe", whatever the file system.
  EXPECT_EQ(0, KillProcessesByImagePath(tmp / L"case\\implant.exe"));
  EXPECT_TRUE(otherCase.Running());

  std::wstring strUpperFolder = tmp / L"RUN\\implant.exe";
  EXPECT_EQ(1, KillProcessesByImagePath(strUpperFolder));
  EXPECT_FALSE(target.Running());
  EXPECT_EQ(0u, target.ExitCode());
  EXPECT_TRUE(sameName.Running());
  EXPECT_TRUE(otherCase.Running());

  // A running program is undeletable until it is ended; NeutraliseFile ends it and deletes it.
  CProbeProcess again(tmp / L"other\\second.exe");
  ASSERT_TRUE(again.Started());
  EXPECT_EQ(CLEAN_DELETED_AFTER_KILL, NeutraliseFile(tmp / L"other\\second.exe"));
  EXPECT_FALSE(again.Running());
  EXPECT_FALSE(Exists(tmp / L"other\\second.exe.at"));
  EXPECT_TRUE(sameName.Running());
}

// The rows a run takes and what it leaves: top to bottom, one a pass; a file still on disk, under
// its name or renamed with ".at", keeps its row, unchecked (a renamed one's row names it where it
// now is); a read-only file goes; a row without a
// path keeps its mark; unchecked rows and their files stay.
TEST(CleanRun, RowsAndFiles) {
  CWatchdog watchdog(60000);
  CTempFolder tmp(L"run");
  const std::wstring strA = tmp / L"a.bin", strB = tmp / L"b.bin", strStuck = tmp / L"stuck.dll";
  const std::wstring strBracket = tmp / L"x】y.bin", strBracketSibling = tmp / L"x";
  const std::wstring strReadOnly = tmp / L"ro.exe", strRenamed = tmp / L"held.dll";
  WriteFile(strA, "a");
  WriteFile(strB, "b");
  CHeldModule stuck(strStuck);
  WriteFile(strStuck + L".at", "in the way");
  WriteFile(strBracket, "bracket");
  WriteFile(strBracketSibling, "sibling");
  WriteReadOnly(strReadOnly, "read-only implant");
  CHeldModule renamed(strRenamed);
  ASSERT_TRUE(stuck.Held() && renamed.Held());

  CRunFixture f;
  f.Add(Row(strA), 1);
  f.Add(Row(strB), 0);
  f.Add(L"检测到威胁，病毒名【no path marker】", 1);
  f.Add(Row(strStuck), 1);
  f.Add(Row(tmp / L"missing.bin"), 1);
  f.Add(Row(strBracket), 1);
  f.Add(Row(strReadOnly), 1);
  f.Add(Row(strRenamed), 1);
  f.runner.Start(f.host.m_hWnd);
  ASSERT_TRUE(f.PumpUntilDone(1));
  f.runner.Join();

  EXPECT_EQ(1, f.Done());
  EXPECT_EQ((std::vector<std::wstring>{L"0 " + Row(strB), L"1 检测到威胁，病毒名【no path marker】",
                                       L"0 " + Row(strStuck), L"0 " + Row(strRenamed + L".at")}),
            f.Texts());
  EXPECT_FALSE(Exists(strA));
  EXPECT_EQ("b", ReadText(strB));
  EXPECT_TRUE(Exists(strStuck));
  EXPECT_EQ("in the way", ReadText(strStuck + L".at"));
  EXPECT_FALSE(Exists(strBracket));
  EXPECT_EQ("sibling", ReadText(strBracketSibling));
  EXPECT_FALSE(Exists(strReadOnly));
  EXPECT_FALSE(Exists(strReadOnly + L".at"));
  EXPECT_FALSE(Exists(strRenamed));
  EXPECT_TRUE(Exists(strRenamed + L".at"));
}

// A second click while a run is under way: one more run after it, never two at once. The first
// run's worker waits in its end message until this thread handles it, so the second click lands
// while it runs.
TEST(CleanRun, SecondClickRunsAfterTheFirst) {
  CWatchdog watchdog(60000);
  CTempFolder tmp(L"twice");
  const std::wstring strFirst = tmp / L"first.bin", strSecond = tmp / L"second.bin";
  WriteFile(strFirst, "1");
  WriteFile(strSecond, "2");
  CRunFixture f;
  f.Add(Row(strFirst), 1);
  f.Add(Row(strSecond), 0);
  f.runner.Start(f.host.m_hWnd);
  EXPECT_TRUE(f.runner.IsRunning());
  f.list.CheckAll(1);
  f.runner.Start(f.host.m_hWnd);
  ASSERT_TRUE(f.PumpUntilDone(2));
  f.runner.Join();
  EXPECT_EQ(2, f.Done());
  EXPECT_EQ(0, f.list.GetItemCount());
  EXPECT_FALSE(Exists(strFirst));
  EXPECT_FALSE(Exists(strSecond));
}

// Closing while the worker waits in SendMessage for its end message: Join handles the message
// instead of waiting for ever (the watchdog would end the test).
TEST(CleanRun, JoinHandlesTheEndMessage) {
  CWatchdog watchdog(20000);
  CRunFixture f;
  f.Add(L"unchecked row", 0);
  f.runner.Start(f.host.m_hWnd);  // nothing checked: the end message comes at once
  f.runner.Join();
  EXPECT_FALSE(f.runner.IsRunning());
  EXPECT_EQ(1, f.Done());
  // Closed: further clicks start nothing.
  f.runner.Start(f.host.m_hWnd);
  EXPECT_FALSE(f.runner.IsRunning());
}

// A new sweep empties the list during a run: the rows that replace the old ones are never taken,
// whenever the cancel lands; a run that was cut short sends no end message.
TEST(CleanRun, ANewSweepEndsTheRun) {
  CWatchdog watchdog(60000);
  CTempFolder tmp(L"cancel");
  CRunFixture f;
  for (int i = 0; i < 200; ++i) {
    const std::wstring strOld = tmp / (L"old" + std::to_wstring(i) + L".bin");
    WriteFile(strOld, "old");
    f.Add(Row(strOld), 1);
  }
  f.runner.Start(f.host.m_hWnd);
  Sleep(5);
  f.runner.Cancel();
  f.list.DeleteAllItems();
  std::vector<std::wstring> vecNew;
  for (int i = 0; i < 20; ++i) {
    vecNew.push_back(tmp / (L"new" + std::to_wstring(i) + L".bin"));
    WriteFile(vecNew.back(), "new");
    f.Add(Row(vecNew.back()), 1);
  }
  ASSERT_TRUE(PumpUntil([&] { return !f.runner.IsRunning(); }, 20000));
  EXPECT_LE(f.Done(), 1);
  EXPECT_EQ(20, f.list.GetCheckedCount());
  for (const std::wstring& strNew : vecNew) EXPECT_EQ("new", ReadText(strNew)) << Narrow(strNew);
  // The next click cleans the new rows.
  const int nDoneBefore = f.Done();
  f.runner.Start(f.host.m_hWnd);
  ASSERT_TRUE(f.PumpUntilDone(nDoneBefore + 1));
  EXPECT_EQ(0, f.list.GetItemCount());
  for (const std::wstring& strNew : vecNew) EXPECT_FALSE(Exists(strNew));
}

// Detected files whose plain paths name other files: the run deletes (or renames) exactly the
// detected ones; every innocent twin keeps its bytes (and its read-only mark), and nothing else
// appears or goes.
TEST(CleanRun, ExactFilesBesideTheirTwins) {
  CWatchdog watchdog(60000);
  CTempFolder tmp(L"twins");
  twins::CTwinFolder fixture(tmp / L"tree");
  ASSERT_TRUE(fixture.Made());
  // Read-only, so that the attribute must be cleared ("ro.bin." cleared and deleted), beside a
  // read-only innocent "ro.bin" whose mark the plain path would clear.
  const std::wstring strReadOnly = fixture.Folder() + L"\\ro.bin.",
                     strReadOnlyTwin = fixture.Folder() + L"\\ro.bin";
  ASSERT_TRUE(twins::WriteExact(strReadOnly, "detected, read-only"));
  ASSERT_TRUE(twins::WriteExact(strReadOnlyTwin, "innocent, read-only"));
  for (const std::wstring& strPath : {strReadOnly, strReadOnlyTwin})
    ASSERT_TRUE(SetFileAttributesW(twins::Exact(strPath).c_str(), FILE_ATTRIBUTE_READONLY));
  // Loaded, so that only the rename step takes it ("held.dll." to "held.dll..at"; the renamed file
  // cannot be deleted either, and keeps its row, which now names it), beside an innocent
  // "held.dll" that the plain rename would move.
  const std::wstring strHeld = fixture.Folder() + L"\\held.dll.",
                     strHeldTwin = fixture.Folder() + L"\\held.dll";
  ASSERT_TRUE(twins::WriteExact(strHeldTwin, "innocent"));
  CHeldModule held(strHeld);
  ASSERT_TRUE(held.Held());

  CRunFixture f;
  for (const std::wstring& strPath : fixture.DetectedPaths()) f.Add(Row(strPath), 1);
  f.Add(Row(strReadOnly), 1);
  f.Add(Row(strHeld), 1);
  f.runner.Start(f.host.m_hWnd);
  ASSERT_TRUE(f.PumpUntilDone(1));
  f.runner.Join();

  EXPECT_EQ(std::vector<std::wstring>{L"0 " + Row(strHeld + L".at")}, f.Texts())
      << "every other detected file is gone";
  for (const twins::STwinFile& file : twins::Files()) {
    SCOPED_TRACE(Narrow(file.strName));
    EXPECT_EQ(file.bDetected ? "<missing>" : file.strBytes, twins::ReadExact(fixture.Path(file)));
  }
  EXPECT_EQ("innocent, read-only", twins::ReadExact(strReadOnlyTwin));
  EXPECT_TRUE(IsReadOnly(strReadOnlyTwin));
  EXPECT_EQ("innocent", twins::ReadExact(strHeldTwin));
  EXPECT_EQ((std::vector<std::wstring>{L"cfg", L"cfg.", L"held.dll", L"held.dll..at", L"report.pdf",
                                       L"ro.bin", L"tool.exe"}),
            twins::ListExact(fixture.Folder()));
  EXPECT_TRUE(twins::ListExact(fixture.Folder() + L"\\cfg.").empty());
}
