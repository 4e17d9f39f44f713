// sweep_fixture.h - what the sweep's tests share: a temporary folder, files, a host that records
// what the controller asks of its window, and a bounded run of one sweep.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/detection.h"
#include "engine/engine.h"
#include "scan/scan_controller.h"
#include "notify/notify_queue.h"

namespace sweeptest {

inline std::wstring ExeFolder() {
  wchar_t szPath[MAX_PATH];
  DWORD cch = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
  std::wstring strPath(szPath, cch);
  return strPath.substr(0, strPath.rfind(L'\\'));
}

inline std::wstring FakeEngineFolder() { return ExeFolder() + L"\\fake_engine"; }

// The output folder ($APTSWEEP_OUT, a Unix path as Wine's drive Z: sees it), with the real engine.
inline std::wstring OutputFolder() {
  const char* pszOut = std::getenv("APTSWEEP_OUT");
  std::string str = pszOut ? pszOut : ".";
  if (!str.empty() && str[0] == '/') str = "Z:" + str;
  std::wstring wstr(str.begin(), str.end());
  for (wchar_t& c : wstr)
    if (c == L'/') c = L'\\';
  return wstr;
}

// A fresh folder under the test programs' folder (inside the build tree), removed at the end.
class CTempFolder {
 public:
  explicit CTempFolder(const std::wstring& strName) {
    m_strPath = ExeFolder() + L"\\tmp-" + strName + L"-" + std::to_wstring(GetCurrentProcessId());
    Remove(m_strPath);
    CreateDirectoryW(m_strPath.c_str(), nullptr);
  }
  ~CTempFolder() { Remove(m_strPath); }
  const std::wstring& Path() const { return m_strPath; }
  std::wstring operator/(const std::wstring& strChild) const { return m_strPath + L"\\" + strChild; }

  static void Remove(const std::wstring& strPath) {
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((strPath + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
      do {
        std::wstring strName = data.cFileName;
        if (strName == L"." || strName == L"..") continue;
        std::wstring strChild = strPath + L"\\" + strName;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          Remove(strChild);
        } else {
          SetFileAttributesW(strChild.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(strChild.c_str());
        }
      } while (FindNextFileW(hFind, &data));
      FindClose(hFind);
    }
    RemoveDirectoryW(strPath.c_str());
  }

 private:
  std::wstring m_strPath;
};

inline void WriteFile(const std::wstring& strPath, const std::string& strContents) {
  HANDLE h =
      CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot create a fixture file";
  DWORD cb = 0;
  if (!strContents.empty())
    ::WriteFile(h, strContents.data(), static_cast<DWORD>(strContents.size()), &cb, nullptr);
  CloseHandle(h);
}

// A file of the given size without writing its bytes (the file system keeps it sparse).
inline void WriteSizedFile(const std::wstring& strPath, ULONGLONG nSize) {
  HANDLE h =
      CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(nSize);
  SetFilePointerEx(h, li, nullptr, FILE_BEGIN);
  SetEndOfFile(h);
  CloseHandle(h);
}

inline std::string ReadText(const std::wstring& strPath) {
  std::ifstream in(strPath.c_str(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Narrow(const std::wstring& str) {
  int cb = WideCharToMultiByte(CP_UTF8, 0, str.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(cb > 0 ? cb - 1 : 0, '\0');
  if (cb > 1) WideCharToMultiByte(CP_UTF8, 0, str.c_str(), -1, out.data(), cb, nullptr, nullptr);
  return out;
}

// Loads the fake engine once for a test program, its diagnostics silenced.
class CFakeEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(LoadEngine(FakeEngineFolder())) << "the fake engine did not load";
    SetDiagnosticWriter(nullptr);
  }
};

// The order in which the system lists a folder, folders walked where they are met: what the
// sweep must follow.
inline void ListDepthFirst(const std::wstring& strFolder, std::vector<std::wstring>* pvecFiles) {
  WIN32_FIND_DATAW data;
  HANDLE hFind = FindFirstFileW((strFolder + L"\\*.*").c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring strName = data.cFileName;
    if (strName == L"." || strName == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ListDepthFirst(strFolder + L"\\" + strName, pvecFiles);
    else
      pvecFiles->push_back(strFolder + L"\\" + strName);
  } while (FindNextFileW(hFind, &data));
  FindClose(hFind);
}

// The names the fake engine's log says it scanned ("scan <length> <name>" lines), in order.
inline std::vector<std::wstring> ScanLogNames(const std::wstring& strLog) {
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

// One notification as the window saw it; the string was copied and freed on arrival.
struct SSeen {
  UINT nCode;
  WPARAM wArg;  // the percentage for SN_PROGRESS, the state for SN_FINISHED
  std::wstring strText;
  LONG nDetail;
};

// The window side of a sweep, without a window: records what the window would do on each of the
// controller's calls (the states it would show, its pause caption, its message, its emptied rows)
// and drains the queue when the window would, freeing every string exactly as the window does.
class CRecordingHost : public IScanHost {
 public:
  void OnSweepStarted() override {
    m_vecStates.push_back(SCAN_UI_SCANNING);
    ++m_nRowResets;
  }
  void OnSweepPaused(bool bPaused) override { m_strPauseCaption = bPaused ? L"继续" : L"暂停"; }
  void OnSweepStopped(bool bWorkersEnded) override {
    if (bWorkersEnded && !g_bThreatFound && !m_pQueue->HasPending(SN_DETECTION))
      m_vecStates.push_back(SCAN_UI_IDLE);
    DrainNotifications();
  }
  void OnSweepEnded() override { DrainNotifications(); }
  void OnSweepFailed(int32_t nEngineCode) override {
    m_vecErrors.push_back(L"引擎|引擎初始化失败：" + std::to_wstring(nEngineCode));
  }
  void DrainNotifications() {
    m_pQueue->Drain([this](const SScanNotice& notice) { Take(notice); });
  }

  void Take(const SScanNotice& notice) {
    SSeen seen{notice.nCode, notice.wArg, std::wstring(), notice.nDetail};
    if (CNotifyQueue::IsStringCode(notice.nCode)) {
      BSTR bstr = reinterpret_cast<BSTR>(notice.wArg);
      seen.strText.assign(bstr, SysStringLen(bstr));
      SysFreeString(bstr);
      ++m_nStringsFreed;
      seen.wArg = 0;
    }
    if (notice.nCode == static_cast<UINT>(SN_FINISHED)) ++m_nFinished;
    m_vecSeen.push_back(seen);
  }

  std::vector<SSeen> Of(UINT nCode) const {
    std::vector<SSeen> vec;
    for (const SSeen& seen : m_vecSeen)
      if (seen.nCode == nCode) vec.push_back(seen);
    return vec;
  }

  CNotifyQueue* m_pQueue = nullptr;
  std::vector<int> m_vecStates;
  std::wstring m_strPauseCaption;
  std::vector<std::wstring> m_vecErrors;
  int m_nRowResets = 0;
  std::vector<SSeen> m_vecSeen;
  int m_nStringsFreed = 0;
  int m_nFinished = 0;
};

// Settings of a sweep with the fake engine, a settings file of the test's own and these folders.
inline SScanSettings FakeSweepSettings(const std::wstring& strConfigPath,
                                       std::vector<std::wstring> vecTargets) {
  SScanSettings settings;
  settings.strExeDir = FakeEngineFolder();
  settings.strConfigPath = strConfigPath;
  settings.vecTargets = std::move(vecTargets);
  // The walk alone: the machine's running processes and connections are not these tests' subject
  // (the live step's own tests turn it on).
  settings.nLive = 0;
  return settings;
}

// A controller bound to the fake engine, with a settings file of the test's own. The test changes
// `settings` (Target() names the one folder to sweep); Start() and Run() hand them over.
struct SSweep {
  CNotifyQueue queue;
  CRecordingHost host;
  CScanController controller{&host, &queue};
  SScanSettings settings;

  SSweep(const std::wstring& strConfigPath) : settings(FakeSweepSettings(strConfigPath, {})) {
    host.m_pQueue = &queue;
    // Every file's name and percentage, so that the tests can follow the walk file by file.
    settings.nPublishIntervalMs = 0;
  }
  void Target(const std::wstring& strFolder) { settings.vecTargets = {strFolder}; }
  EScanStart Start() {
    controller.SetSettings(settings);
    return controller.StartScan();
  }
  SScanProgress Progress() const { return controller.GetProgress(); }
  // Drains until SN_FINISHED has been seen, for at most nSeconds.
  bool DrainUntilFinished(int nSeconds = 30) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (host.m_nFinished == 0 && std::chrono::steady_clock::now() < tEnd) {
      WaitForSingleObject(queue.GetEvent(), 50);
      host.DrainNotifications();
    }
    return host.m_nFinished > 0;
  }
  bool Run(int nSeconds = 30) {
    Start();
    return DrainUntilFinished(nSeconds) && controller.WaitForWorkers(nSeconds * 1000);
  }
};

// Writes a settings file for the fake engine: "key=value" lines of section [fake].
inline std::wstring WriteFakeConfig(const CTempFolder& folder, const std::string& strLines,
                                    const std::wstring& strName = L"fake.ini") {
  std::wstring strPath = folder / strName;
  WriteFile(strPath, "[fake]\r\n" + strLines);
  return strPath;
}

// Waits until fnCount() has given the same value for msQuiet (looked at every 5 ms), at most
// msLimit; true once it has. For counts that still move a little after a request, such as the
// files in flight when a sweep is paused.
template <class F>
bool WaitUntilStill(F fnCount, std::chrono::milliseconds msQuiet, std::chrono::milliseconds msLimit) {
  const auto tEnd = std::chrono::steady_clock::now() + msLimit;
  auto nLast = fnCount();
  auto tChanged = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < tEnd) {
    Sleep(5);
    const auto n = fnCount();
    if (n != nLast) {
      nLast = n;
      tChanged = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - tChanged >= msQuiet) {
      return true;
    }
  }
  return false;
}

}  // namespace sweeptest
