// The main window's live step with the real engine, real processes and a real loopback connection
// (in process, the window hidden, every wait bounded): a program of ours runs from a folder outside
// the swept one, a listener and a client hold a TCP connection, the test prefix's hosts file names
// an indicator domain (put back at the end). Their rows come first, in the texts the window shows;
// cleaning ends the running program and deletes it and leaves the rows that name no file; with
// [scan] live=0 none of them is found.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/main_dlg_testing.h"
#include "../scan/sweep_fixture.h"
#include "cli/cli_records.h"
#include "engine/detection.h"

using namespace sweeptest;

namespace {

// A helper process of the tests (e2e_probe.exe or a copy), its standard output in a file; ended
// when it goes.
class CHelper {
 public:
  CHelper(const std::wstring& strExe, const std::wstring& strArgs, const std::wstring& strLog)
      : m_strLog(strLog) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE hLog = CreateFileW(strLog.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = hLog;
    std::wstring strLine = L"\"" + strExe + L"\" " + strArgs;
    if (CreateProcessW(strExe.c_str(), strLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &m_pi)) {
      CloseHandle(m_pi.hThread);
      m_pi.hThread = nullptr;
    }
    CloseHandle(hLog);
  }
  ~CHelper() {
    if (!m_pi.hProcess) return;
    TerminateProcess(m_pi.hProcess, 0);
    WaitForSingleObject(m_pi.hProcess, 5000);
    CloseHandle(m_pi.hProcess);
  }
  DWORD Pid() const { return m_pi.dwProcessId; }
  bool Running() const { return m_pi.hProcess && WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT; }
  // The number after "<word> " on a line of its output, waiting for it at most nSeconds (-1: none).
  long WaitFor(const std::string& strWord, int nSeconds) const {
    long nValue = -1;
    auto Found = [&] {
      const std::string strText = ReadText(m_strLog);
      const size_t nAt = strText.find(strWord);
      if (nAt == std::string::npos) return false;
      nValue = std::atol(strText.c_str() + nAt + strWord.size());
      return true;
    };
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (!Found() && std::chrono::steady_clock::now() < tEnd) Sleep(50);
    return nValue;
  }

 private:
  std::wstring m_strLog;
  PROCESS_INFORMATION m_pi{};
};

// The prefix's hosts file with one more line while the guard lives.
class CHostsLine {
 public:
  explicit CHostsLine(const std::string& strLine) {
    wchar_t szWindows[MAX_PATH];
    GetSystemWindowsDirectoryW(szWindows, MAX_PATH);
    m_strPath = std::wstring(szWindows) + L"\\System32\\drivers\\etc\\hosts";
    m_strOriginal = ReadText(m_strPath);
    std::string strText = m_strOriginal;
    if (!strText.empty() && strText.back() != '\n') strText += "\r\n";
    m_nLine = static_cast<int>(std::count(strText.begin(), strText.end(), '\n')) + 1;
    m_strWritten = strText + strLine + "\r\n";
    WriteFile(m_strPath, m_strWritten);
  }
  ~CHostsLine() { WriteFile(m_strPath, m_strOriginal); }
  const std::wstring& Path() const { return m_strPath; }
  int Line() const { return m_nLine; }
  bool Unchanged() const { return ReadText(m_strPath) == m_strWritten; }

 private:
  std::wstring m_strPath;
  std::string m_strOriginal, m_strWritten;
  int m_nLine = 0;
};

std::vector<std::wstring> RowTexts(CToolListCtrl& list) {
  std::vector<std::wstring> vec;
  CListRowStore& rows = list.GetRows();
  std::lock_guard<CRowLock> guard(rows.Lock());
  for (int i = 0; i < rows.CountLocked(); ++i) {
    const CListItem* pItem = rows.ItemLocked(i);
    vec.push_back(pItem && !pItem->m_aCells.empty() ? pItem->m_aCells.front().m_strText : L"");
  }
  return vec;
}

}  // namespace

TEST(MainWindowLive, RunningProgramConnectionAndHostsEntryComeFirstAndCleaningEndsTheProgram) {
  SetDllDirectoryW(OutputFolder().c_str());
  ASSERT_TRUE(LoadEngine(OutputFolder()));
  SetDiagnosticWriter(nullptr);
  CTempFolder tmp(L"livewin");
  const std::wstring strApp = tmp / L"app", strTree = tmp / L"tree", strElsewhere = tmp / L"elsewhere";
  for (const std::wstring& strFolder : {strApp, strTree, strElsewhere, tmp / L"ioc"})
    CreateDirectoryW(strFolder.c_str(), nullptr);
  WriteFile(strTree + L"\\notes.txt", "a clean file\n");

  // The program's bytes made its own: only this test's copy is in the feed.
  const std::wstring strImplant = strElsewhere + L"\\implant.exe";
  std::string strBytes = ReadText(ExeFolder() + L"\\e2e_probe.exe");
  ASSERT_FALSE(strBytes.empty());
  strBytes +=
      "live window test " + std::to_string(GetCurrentProcessId()) + " " + std::to_string(GetTickCount());
  WriteFile(strImplant, strBytes);
  unsigned long long nSize = 0;
  const std::string strSha = Sha256OfFile(strImplant, &nSize);
  ASSERT_EQ(strSha.size(), 64u);

  std::unique_ptr<CHelper> implant(new CHelper(strImplant, L"sleep 60", tmp / L"implant.log"));
  CHelper listener(ExeFolder() + L"\\e2e_probe.exe", L"listen 60", tmp / L"listen.log");
  const long nPort = listener.WaitFor("listening ", 20);
  ASSERT_GT(nPort, 0) << ReadText(tmp / L"listen.log");
  CHelper client(ExeFolder() + L"\\e2e_probe.exe", L"connect " + std::to_wstring(nPort) + L" 60",
                 tmp / L"connect.log");
  const long nClientPort = client.WaitFor("connected ", 20);
  ASSERT_GT(nClientPort, 0) << ReadText(tmp / L"connect.log");
  ASSERT_GT(listener.WaitFor("accepted", 20), -1);
  ASSERT_GT(implant->WaitFor("pid ", 20), 0);
  const std::string strDomain = "c2-" + std::to_string(GetCurrentProcessId()) + ".aptsweep-window.org";
  CHostsLine hosts("192.0.2.45 www." + strDomain);

  WriteFile(tmp / L"ioc\\live.txt", strSha + ";Live.Implant\n127.0.0.1:" + std::to_string(nPort) +
                                        ";Live.C2\n" + strDomain + ";Live.Domain\n");
  const std::wstring strConfig = strApp + L"\\config.ini";
  auto WriteConfig = [&](const char* pszScan) {
    WriteFile(strConfig, std::string("[handle]\r\nvalue=1\r\n[scan]\r\n") + pszScan +
                             "[engine]\r\nfeeds=" + Narrow(tmp / L"ioc") + "\r\n");
  };
  WriteConfig("");

  CQuietMainDlg dlg;
  dlg.m_strExeDir = strApp;
  ASSERT_NE(dlg.Create(nullptr, FALSE), nullptr);
  ASSERT_EQ(dlg.m_bHandleMode, 1);
  SScanSettings settings;
  settings.strExeDir = OutputFolder();
  settings.strConfigPath = strConfig;
  settings.vecTargets = {strTree};
  dlg.m_scan.SetSettings(settings);

  SendClick(dlg, IDC_MAIN_START);
  ASSERT_TRUE(PumpForSeconds([&] { return dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 30));
  std::vector<std::wstring> vecRows = RowTexts(dlg.m_wndList);
  ASSERT_EQ(vecRows.size(), 5u);
  EXPECT_EQ(vecRows[0], L"检测到威胁，文件路径【" + strImplant + L"】，病毒名【Live.Implant】");
  const std::wstring strPort = std::to_wstring(nPort), strClientPort = std::to_wstring(nClientPort);
  std::vector<std::wstring> vecConnections(vecRows.begin() + 1, vecRows.begin() + 4);
  std::sort(vecConnections.begin(), vecConnections.end());
  std::vector<std::wstring> vecExpected = {
      L"检测到威胁连接，进程【未知】，本地地址【127.0.0.1:" + strPort + L"】（监听），病毒名【Live.C2】",
      L"检测到威胁连接，进程【未知】，远程地址【127.0.0.1:" + strPort + L"】，病毒名【Live.C2】",
      L"检测到威胁连接，进程【未知】，远程地址【127.0.0.1:" + strClientPort + L"】，病毒名【Live.C2】",
  };
  std::sort(vecExpected.begin(), vecExpected.end());
  EXPECT_EQ(vecConnections, vecExpected) << "Wine names no owner of an endpoint";
  EXPECT_EQ(vecRows[4], L"检测到威胁 hosts 条目，文件【" + hosts.Path() + L"】，第 " +
                            std::to_wstring(hosts.Line()) + L" 行【192.0.2.45 www." + Utf8ToWide(strDomain) +
                            L"】，病毒名【Live.Domain】");
  EXPECT_EQ(dlg.GetItemText(IDC_MAIN_STATUS_TEXT), BkString::Get(MAIN_STR_FOUND));
  EXPECT_EQ(dlg.m_wndList.GetCheckedCount(), 5);
  const std::wstring strCoverage = dlg.GetItemText(IDC_MAIN_COVERAGE);
  EXPECT_NE(strCoverage.find(L" 个网络连接"), std::wstring::npos) << Narrow(strCoverage);
  EXPECT_NE(strCoverage.find(L"，1 条 hosts 记录"), std::wstring::npos) << Narrow(strCoverage);
  // The running programs' files are among the files checked.
  const ULONG nChecked = 1 + dlg.m_scan.GetProgress().live.nFilesChecked;
  EXPECT_EQ(strCoverage.find(L"已检查 " + FormatCount(nChecked) + L" 个文件"), 0u) << Narrow(strCoverage);

  // Cleaning: the running program is ended and its file deleted; the rows that name no file stay,
  // checked, and a second run with only them says so and changes nothing.
  SendClick(dlg, IDC_MAIN_CLEAN);
  auto Cleaned = [&] {
    return !implant->Running() && GetFileAttributesW(strImplant.c_str()) == INVALID_FILE_ATTRIBUTES;
  };
  ASSERT_TRUE(PumpForSeconds(Cleaned, 20)) << "the running program was not ended and deleted";
  ASSERT_TRUE(PumpForSeconds([&] { return dlg.m_wndList.GetItemCount() == 4; }, 10));
  EXPECT_EQ(RowTexts(dlg.m_wndList), std::vector<std::wstring>(vecRows.begin() + 1, vecRows.end()));
  EXPECT_EQ(dlg.m_wndList.GetCheckedCount(), 4);
  SendClick(dlg, IDC_MAIN_CLEAN);
  EXPECT_EQ(dlg.GetItemText(IDC_MAIN_STATUS_TEXT), CLEAN_TEXT_NO_FILES);
  EXPECT_FALSE(dlg.m_clean.IsRunning());
  EXPECT_EQ(dlg.m_wndList.GetItemCount(), 4);
  EXPECT_TRUE(hosts.Unchanged());
  EXPECT_TRUE(listener.Running() && client.Running()) << "cleaning ends only the programs of files";

  // [scan] live=0: the walk alone, which finds nothing of them.
  implant.reset();
  WriteConfig("live=0\r\n");
  dlg.SetItemText(IDC_MAIN_PERCENT, L"");
  SendClick(dlg, IDC_MAIN_START);
  ASSERT_TRUE(PumpForSeconds([&] { return dlg.GetItemText(IDC_MAIN_PERCENT) == L"100%"; }, 30));
  EXPECT_EQ(dlg.m_wndList.GetItemCount(), 0);
  EXPECT_EQ(dlg.GetItemText(IDC_MAIN_STATUS_TEXT), BkString::Get(MAIN_STR_NOTHING_FOUND));
  EXPECT_EQ(dlg.GetItemText(IDC_MAIN_COVERAGE_ALONE), L"已检查 1 个文件");
  dlg.m_scan.StopAndWait();
  dlg.DestroyWindow();
}
