// The report command and the upload worker, in process, with the real QUploadFile.dll copied into a
// folder of the test's own. Its config.ini names no server, so every file is reported as "not
// configured" at once: the runs are quick and every file counts as failed.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/detection.h"
#include "rows/list_rows.h"
#include "report/report_controller.h"
#include "notify/notify_queue.h"

namespace {

std::wstring OutDir() {
  const char* out = std::getenv("APTSWEEP_OUT");
  std::string s = out ? out : ".";
  if (!s.empty() && s[0] == '/') s = "Z:" + s;
  std::wstring w(s.begin(), s.end());
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

// A fresh folder; with bComponent the upload component and a config.ini without [upload].
std::wstring MakeModuleFolder(const wchar_t* pszName, bool bComponent) {
  wchar_t szTemp[MAX_PATH];
  GetTempPathW(MAX_PATH, szTemp);
  std::wstring strDir =
      std::wstring(szTemp) + L"aptsweep-report-" + pszName + L"-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(strDir.c_str(), nullptr);
  DeleteFileW((strDir + L"\\upload.log").c_str());
  // Wine gives process ids again across runs in one prefix: an earlier run's folder may be here.
  DeleteFileW((strDir + L"\\QUploadFile.dll").c_str());
  if (bComponent) {
    // The component and the libgcrypt libraries it is linked to, as the program's folder has them.
    for (const wchar_t* pszName : {L"\\QUploadFile.dll", L"\\libgcrypt-20.dll", L"\\libgpg-error-0.dll"})
      EXPECT_TRUE(CopyFileW((OutDir() + pszName).c_str(), (strDir + pszName).c_str(), FALSE)) << pszName;
    std::ofstream(std::filesystem::path(strDir + L"\\config.ini"), std::ios::binary)
        << "[handle]\r\nvalue=0\r\n";
  }
  return strDir;
}

class CRecordingHost : public IReportHost {
 public:
  void ShowReportMessage(const wchar_t* pszText, const wchar_t* pszCaption) override {
    m_vecEvents.push_back(std::wstring(pszCaption) + L"|" + pszText);
  }
  void BeginReportRun() override { m_vecEvents.push_back(L"begin"); }
  void ShowReportStatus(const wchar_t* pszText) override {
    m_vecEvents.push_back(std::wstring(L"status|") + pszText);
  }
  std::vector<std::wstring> m_vecEvents;
};

struct CReportFixture {
  CRecordingHost host;
  CListRowStore rows;
  CNotifyQueue queue;
  CReportController report{&host, &rows, &queue};

  explicit CReportFixture(const std::wstring& strFolder) { report.m_strModuleFolder = strFolder; }
  // Rows for the paths; "-" makes a row whose text holds no path.
  void AddRows(const std::vector<std::wstring>& vecPaths, const std::vector<int>& vecChecked) {
    for (const std::wstring& strPath : vecPaths) {
      const std::wstring strText =
          strPath == L"-" ? L"not a detection text" : FormatDetectionText(strPath, L"Threat.X");
      rows.AddItemWithText(L"ITEM", LIST_STYLE_CHECKBOX, strText.c_str());
    }
    std::lock_guard<CRowLock> guard(rows.Lock());
    for (int i : vecChecked) rows.ItemLocked(i)->m_nChecked = 1;
  }
  bool WaitIdle(DWORD nMs = 10000) {
    for (ULONGLONG ullEnd = GetTickCount64() + nMs; GetTickCount64() < ullEnd; Sleep(5))
      if (!report.IsBusy()) return true;
    return false;
  }
  // What the worker told the window, in order: "progress 20", "file C:\x", "done 2".
  std::vector<std::wstring> Notices() {
    std::vector<std::wstring> vec;
    queue.Drain([&](const SScanNotice& n) {
      if (n.nCode == SN_PROGRESS) vec.push_back(L"progress " + std::to_wstring(n.wArg));
      if (n.nCode == SN_UPLOAD_DONE) vec.push_back(L"done " + std::to_wstring(n.wArg));
      if (n.nCode == SN_CURRENT_FILE) {
        vec.push_back(std::wstring(L"file ") + reinterpret_cast<BSTR>(n.wArg));
        SysFreeString(reinterpret_cast<BSTR>(n.wArg));
      }
    });
    return vec;
  }
};

std::vector<std::wstring> Paths(int n) {
  std::vector<std::wstring> vec;
  for (int i = 0; i < n; ++i) vec.push_back(L"C:\\evidence\\f" + std::to_wstring(i) + L".bin");
  return vec;
}

// The percent is the row's place in the whole list; unchecked rows and rows without a path pass
// without a notice; the end carries the number of files not reported.
TEST(ReportWorker, NoticesFollowTheCheckedRows) {
  const std::wstring strFolder = MakeModuleFolder(L"notices", true);
  struct SCase {
    const char* pszName;
    std::vector<std::wstring> vecPaths;
    std::vector<int> vecChecked;
    std::vector<std::wstring> vecExpected;
  } aCases[] = {
      {"ten rows, the 2nd and the 5th checked",
       Paths(10),
       {1, 4},
       {L"progress 20", L"file C:\\evidence\\f1.bin", L"progress 50", L"file C:\\evidence\\f4.bin",
        L"done 2"}},
      {"only the last of four", Paths(4), {3}, {L"progress 100", L"file C:\\evidence\\f3.bin", L"done 1"}},
      {"a name holding 】 and a row without a path",
       {L"-", L"C:\\x\\a】，病毒名【b.exe", L"C:\\y.bin"},
       {0, 1, 2},
       {L"progress 66", L"file C:\\x\\a】，病毒名【b.exe", L"progress 100", L"file C:\\y.bin", L"done 2"}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.pszName);
    DeleteFileW((strFolder + L"\\upload.log").c_str());
    CReportFixture f(strFolder);
    f.AddRows(c.vecPaths, c.vecChecked);
    f.report.OnReportCommand();
    ASSERT_TRUE(f.WaitIdle());
    EXPECT_EQ(std::vector<std::wstring>{L"begin"}, f.host.m_vecEvents);
    EXPECT_EQ(c.vecExpected, f.Notices());
    // The component had each file in hand, and the rows stay as they were.
    std::ifstream log(std::filesystem::path(strFolder + L"\\upload.log"), std::ios::binary);
    std::string strLog((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, strLog.find("not configured"));
    EXPECT_EQ(static_cast<int>(c.vecChecked.size()), f.rows.GetCheckedCount());
  }
}

// The command loads the component before it looks at the check marks, so a missing component is
// told even when no row is checked; a failed load keeps nothing and the next command tries again;
// a library that is not the component is a failed load too.
TEST(ReportCommand, LoadBeforeChoice) {
  const std::wstring strFolder = MakeModuleFolder(L"load", false);
  CReportFixture f(strFolder);
  f.report.OnReportCommand();
  f.AddRows(Paths(2), {0});
  f.report.OnReportCommand();
  EXPECT_EQ((std::vector<std::wstring>{L"提示|加载文件上报模块失败", L"提示|加载文件上报模块失败"}),
            f.host.m_vecEvents);
  EXPECT_EQ(nullptr, f.report.GetUploadObject());

  // Another DLL under the component's name: no factory.
  ASSERT_TRUE(
      CopyFileW((OutDir() + L"\\qskinmgr.dll").c_str(), (strFolder + L"\\QUploadFile.dll").c_str(), FALSE));
  f.host.m_vecEvents.clear();
  f.report.OnReportCommand();
  EXPECT_EQ(std::vector<std::wstring>{L"提示|加载文件上报模块失败"}, f.host.m_vecEvents);
  EXPECT_EQ(nullptr, f.report.GetUploadObject());
  EXPECT_EQ(nullptr, GetModuleHandleW((strFolder + L"\\QUploadFile.dll").c_str()))
      << "a failed load let go of the library";

  // The component arrives: loaded once, then the empty choice is what stops the command.
  ASSERT_TRUE(DeleteFileW((strFolder + L"\\QUploadFile.dll").c_str()));
  for (const wchar_t* pszName : {L"\\QUploadFile.dll", L"\\libgcrypt-20.dll", L"\\libgpg-error-0.dll"})
    ASSERT_TRUE(CopyFileW((OutDir() + pszName).c_str(), (strFolder + pszName).c_str(), FALSE)) << pszName;
  f.host.m_vecEvents.clear();
  f.rows.CheckAll(0);
  f.report.OnReportCommand();
  EXPECT_EQ(std::vector<std::wstring>{L"提示|请选中要上报的项目"}, f.host.m_vecEvents);
  IQUploadFile3* pObject = f.report.GetUploadObject();
  ASSERT_NE(nullptr, pObject);
  f.rows.CheckAll(1);
  f.report.OnReportCommand();
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(pObject, f.report.GetUploadObject()) << "the object is kept, not made again";
  EXPECT_EQ(L"done 2", f.Notices().back());
}

std::string ReadLog(const std::wstring& strFolder) {
  std::ifstream log(std::filesystem::path(strFolder + L"\\upload.log"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
}

size_t CountOf(const std::string& strText, const std::string& strPart) {
  size_t n = 0;
  for (size_t i = strText.find(strPart); i != std::string::npos; i = strText.find(strPart, i + 1)) ++n;
  return n;
}

// While a run is under way a second command does nothing. The rows' lock, held here, keeps the
// worker from starting.
TEST(ReportCommand, BusyAndClose) {
  const std::wstring strFolder = MakeModuleFolder(L"busy", true);
  CReportFixture f(strFolder);
  f.AddRows(Paths(3), {0, 1, 2});
  {
    std::lock_guard<CRowLock> guard(f.rows.Lock());
    f.report.OnReportCommand();
    EXPECT_TRUE(f.report.IsBusy());
    f.report.OnReportCommand();
    f.report.OnReportCommand();
  }
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(std::vector<std::wstring>{L"begin"}, f.host.m_vecEvents);
  std::vector<std::wstring> vecNotices = f.Notices();
  ASSERT_FALSE(vecNotices.empty());
  EXPECT_EQ(L"done 3", vecNotices.back());
  EXPECT_EQ(7u, vecNotices.size());

  // Closing while the worker waits for the rows: the close returns at once and says the worker
  // is still ending; a report command meanwhile says so too. The worker then hands every file to
  // the component only to be logged as not sent, with no notice but the end.
  f.host.m_vecEvents.clear();
  DeleteFileW((strFolder + L"\\upload.log").c_str());
  {
    std::lock_guard<CRowLock> guard(f.rows.Lock());
    f.report.OnReportCommand();
    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_TRUE(f.report.BeginStop());
    EXPECT_LT(GetTickCount64() - ullStart, 1000u) << "the close waited for the worker";
    EXPECT_TRUE(f.report.IsRunning());
    f.report.OnReportCommand();
  }
  for (ULONGLONG ullEnd = GetTickCount64() + 10000; f.report.IsRunning() && GetTickCount64() < ullEnd;)
    Sleep(5);
  EXPECT_FALSE(f.report.IsRunning());
  EXPECT_FALSE(f.report.BeginStop());
  EXPECT_FALSE(f.report.IsBusy());
  EXPECT_EQ((std::vector<std::wstring>{L"begin", std::wstring(L"status|") + REPORT_TEXT_STILL_ENDING}),
            f.host.m_vecEvents);
  EXPECT_EQ(std::vector<std::wstring>{L"done 3"}, f.Notices());
  const std::string strLog = ReadLog(strFolder);
  EXPECT_EQ(3u, CountOf(strLog, "\tnot sent (cancelled)\t0\r\n")) << strLog;
  for (const std::wstring& strPath : Paths(3))
    EXPECT_NE(std::string::npos, strLog.find(std::string(strPath.begin(), strPath.end()) + "\t")) << strLog;
}

// A new sweep replaces the rows during a run: the worker reads none of the new rows, whenever the
// list is emptied after the cancel, sends no end (the window shows the sweep now), and the next
// command reports the new rows. Holding the rows' lock puts the cancel before the worker's first
// read; a run of 300 rows puts it somewhere in the middle.
TEST(ReportCommand, ANewSweepEndsTheRun) {
  const std::wstring strFolder = MakeModuleFolder(L"cancel", true);
  const auto NewRows = [](int n) {
    std::vector<std::wstring> vec;
    for (int i = 0; i < n; ++i) vec.push_back(L"C:\\new\\n" + std::to_wstring(i) + L".bin");
    return vec;
  };
  for (const bool bHeld : {true, false}) {
    SCOPED_TRACE(bHeld ? "cancel before the first read" : "cancel during the run");
    DeleteFileW((strFolder + L"\\upload.log").c_str());
    CReportFixture f(strFolder);
    f.AddRows(Paths(300), {});
    f.rows.CheckAll(1);
    {
      std::unique_lock<CRowLock> guard(f.rows.Lock(), std::defer_lock);
      if (bHeld) guard.lock();
      f.report.OnReportCommand();
      if (!bHeld) Sleep(5);
      // What CMainDlg::DeleteAllResultRows does, then the new sweep's rows.
      f.report.Cancel();
      f.rows.DeleteAllItems();
      f.AddRows(NewRows(3), {0, 1, 2});
      // A report command while the cut-off run is still ending says so.
      if (bHeld) {
        f.host.m_vecEvents.clear();
        f.report.OnReportCommand();
        EXPECT_EQ(std::vector<std::wstring>{std::wstring(L"status|") + REPORT_TEXT_STILL_ENDING},
                  f.host.m_vecEvents);
      }
    }
    ASSERT_TRUE(f.WaitIdle());
    std::vector<std::wstring> vecNotices = f.Notices();
    for (const std::wstring& strNotice : vecNotices) {
      EXPECT_EQ(std::wstring::npos, strNotice.find(L"\\new\\")) << "a new row was reported";
      if (bHeld || strNotice.rfind(L"done", 0) != 0) continue;
      // The old run may have ended on its own before the cancel: then all 300 were reported.
      EXPECT_EQ(L"done 300", strNotice);
    }
    if (bHeld) {
      EXPECT_TRUE(vecNotices.empty());
    }

    f.report.OnReportCommand();
    ASSERT_TRUE(f.WaitIdle());
    EXPECT_EQ((std::vector<std::wstring>{L"progress 33", L"file C:\\new\\n0.bin", L"progress 66",
                                         L"file C:\\new\\n1.bin", L"progress 100", L"file C:\\new\\n2.bin",
                                         L"done 3"}),
              f.Notices());
  }
}

}  // namespace
