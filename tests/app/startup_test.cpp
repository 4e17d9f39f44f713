// Start-up as a process: AptSweep.exe from the output folder, copied alone into a fresh folder,
// must end at once without any window when the skin manager component is missing.
#include <gtest/gtest.h>

#include <string>

#include "bkwin.h"

namespace {

std::wstring Env(const wchar_t* pszName) {
  wchar_t sz[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(pszName, sz, MAX_PATH * 2);
  return n && n < MAX_PATH * 2 ? std::wstring(sz, n) : std::wstring();
}

// The output folder as a Windows path (APTSWEEP_OUT is a Unix path under Wine: Z: maps "/").
std::wstring OutFolder() {
  std::wstring str = Env(L"APTSWEEP_OUT");
  if (!str.empty() && str[0] == L'/') {
    for (auto& ch : str) if (ch == L'/') ch = L'\\';
    str = L"Z:" + str;
  }
  return str;
}

struct SWindowSearch {
  DWORD dwPid;
  int nWindows;
};

BOOL CALLBACK CountWindowsOf(HWND hWnd, LPARAM lParam) {
  auto* p = reinterpret_cast<SWindowSearch*>(lParam);
  DWORD dwPid = 0;
  GetWindowThreadProcessId(hWnd, &dwPid);
  if (dwPid == p->dwPid && IsWindowVisible(hWnd)) ++p->nWindows;
  return TRUE;
}

}  // namespace

TEST(Startup, MissingComponentEndsTheProcessWithoutAWindow) {
  std::wstring strOut = OutFolder();
  ASSERT_FALSE(strOut.empty()) << "APTSWEEP_OUT is not set";
  wchar_t szTemp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, szTemp), 0u);
  std::wstring strDir = std::wstring(szTemp) + L"aptsweep-nocomponent-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(strDir.c_str(), nullptr);
  std::wstring strExe = strDir + L"\\AptSweep.exe";
  ASSERT_TRUE(CopyFileW((strOut + L"\\AptSweep.exe").c_str(), strExe.c_str(), FALSE))
      << "cannot copy AptSweep.exe from the output folder";

  STARTUPINFOW si{sizeof(si)};
  PROCESS_INFORMATION pi{};
  std::wstring strCmd = L"\"" + strExe + L"\"";
  ASSERT_TRUE(CreateProcessW(strExe.c_str(), &strCmd[0], nullptr, nullptr, FALSE, 0, nullptr,
                             strDir.c_str(), &si, &pi));
  CScopedHandle process(pi.hProcess), thread(pi.hThread);

  // Watch for a window of the child while waiting (bounded: 30 s).
  SWindowSearch search{pi.dwProcessId, 0};
  DWORD dwWait = WAIT_TIMEOUT;
  for (int i = 0; i < 600 && dwWait == WAIT_TIMEOUT; ++i) {
    EnumWindows(CountWindowsOf, reinterpret_cast<LPARAM>(&search));
    dwWait = WaitForSingleObject(process.Get(), 50);
  }
  if (dwWait == WAIT_TIMEOUT) TerminateProcess(process.Get(), 99);
  ASSERT_EQ(dwWait, WAIT_OBJECT_0) << "the program did not end";
  DWORD dwCode = 0;
  GetExitCodeProcess(process.Get(), &dwCode);
  EXPECT_EQ(dwCode, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << "exit code is the last error of the load";
  EXPECT_EQ(search.nWindows, 0);

  DeleteFileW(strExe.c_str());
  RemoveDirectoryW(strDir.c_str());
}
