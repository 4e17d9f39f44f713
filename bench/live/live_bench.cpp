// The live step on a large machine, through the sweep's own path: tables in place of the system's
// (2,000 processes running 400 distinct programs, each loading 40 of 1,500 distinct modules; 20,000
// IPv4 connections spread over the processes, 2,000 IPv6 ones; a hosts file of 1,000 entries; a DNS
// cache of 2,000 names) and the real engine with a feed of 10,000 SHA-256, 4,000 IPv4 and 2,000
// host indicators. The files are real files, written once into the data folder.
//   live_bench.exe OUT_FOLDER DATA_FOLDER [RUNS] [--window]
// OUT_FOLDER holds the engine. Prints to standard error one line per run and the median: the step's
// time, the files read and the findings (the feed matches one program, one module, 20 connections,
// 2 hosts entries and 2 cached names). The engine's per-report lines are silenced as the console
// does; --window keeps them on standard output, as the window prints them.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_records.h"
#include "engine/detection.h"
#include "engine/engine.h"
#include "notify/notify_queue.h"
#include "scan/scan_controller.h"

namespace {

constexpr int kProcesses = 2000;
constexpr int kPrograms = 400;
constexpr int kModules = 1500;
constexpr int kModulesPerProcess = 40;
constexpr int kConnections = 20000;
constexpr int kHostsEntries = 1000;
constexpr int kDnsNames = 2000;

class CQuietHost : public IScanHost {
 public:
  void OnSweepStarted() override {}
  void OnSweepPaused(bool) override {}
  void OnSweepStopped(bool) override {}
  void OnSweepEnded() override {}
  void OnSweepFailed(int32_t nCode) override {
    std::fprintf(stderr, "the engine failed to start: %d\n", nCode);
  }
};

bool WriteBytes(const std::wstring& strPath, const std::string& strBytes) {
  if (GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  HANDLE h =
      CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD cb = 0;
  const bool bOk = WriteFile(h, strBytes.data(), static_cast<DWORD>(strBytes.size()), &cb, nullptr) != FALSE;
  CloseHandle(h);
  return bOk;
}

// A file of cb bytes that differ from every other file's (its name in each 4 KiB block).
std::string Contents(const std::wstring& strName, size_t cb) {
  std::string str(cb, 'x');
  const std::string strMark = WideToUtf8(strName);
  for (size_t nAt = 0; nAt < cb; nAt += 4096) str.replace(nAt, std::min(strMark.size(), cb - nAt), strMark);
  return str;
}

uint32_t Address(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring strOut = argv[1];
  const std::wstring strData = argv[2];
  const int nRuns = argc > 3 ? std::max(1, _wtoi(argv[3])) : 3;
  const bool bWindow = argc > 4 && std::wstring(argv[4]) == L"--window";
  SetDllDirectoryW(strOut.c_str());
  if (!LoadEngine(strOut)) {
    std::fprintf(stderr, "no engine in %ls\n", strOut.c_str());
    return 2;
  }
  if (!bWindow) SetDiagnosticWriter(nullptr);
  for (const wchar_t* pszFolder : {L"\\files", L"\\ioc", L"\\empty"})
    CreateDirectoryW((strData + pszFolder).c_str(), nullptr);

  CLiveTableSource source;
  source.m_nIpv6 = 2000;
  source.m_bDns = true;
  std::vector<std::wstring> vecPrograms, vecModules;
  ULONGLONG cbFiles = 0;
  for (int i = 0; i < kPrograms; ++i) {
    vecPrograms.push_back(strData + L"\\files\\program" + std::to_wstring(i) + L".exe");
    cbFiles += 256u << 10;
    if (!WriteBytes(vecPrograms.back(), Contents(vecPrograms.back(), 256u << 10))) return 2;
  }
  for (int i = 0; i < kModules; ++i) {
    vecModules.push_back(strData + L"\\files\\module" + std::to_wstring(i) + L".dll");
    cbFiles += 128u << 10;
    if (!WriteBytes(vecModules.back(), Contents(vecModules.back(), 128u << 10))) return 2;
  }
  for (int i = 0; i < kProcesses; ++i) {
    SLiveProcess process;
    process.dwPid = 1000 + 4 * static_cast<DWORD>(i);
    process.strImage = vecPrograms[static_cast<size_t>(i % kPrograms)];
    process.strName = process.strImage.substr(process.strImage.rfind(L'\\') + 1);
    process.vecModules.push_back(process.strImage);
    for (int m = 0; m < kModulesPerProcess; ++m)
      process.vecModules.push_back(vecModules[static_cast<size_t>((i * 7 + m * 37) % kModules)]);
    source.m_vecProcesses.push_back(std::move(process));
  }
  for (int i = 0; i < kConnections; ++i) {
    SLiveEndpoint endpoint;
    endpoint.nLocalAddr = Address(10, 0, 0, 5);
    endpoint.nLocalPort = static_cast<uint16_t>(49152 + i % 16000);
    // Every thousandth connection goes to an indicator's address; the others to addresses of no feed.
    endpoint.nRemoteAddr =
        i % 1000 == 0 ? Address(198, 18, 0, 1) : Address(100, 64 + (i >> 16), (i >> 8) & 0xFF, i & 0xFF);
    endpoint.nRemotePort = 443;
    endpoint.dwState = i % 50 == 0 ? 2 : 5;
    endpoint.dwPid = source.m_vecProcesses[static_cast<size_t>(i % kProcesses)].dwPid;
    source.m_vecEndpoints.push_back(endpoint);
  }
  std::string strHosts = "# hosts\r\n";
  for (int i = 0; i < kHostsEntries; ++i)
    strHosts += "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " host" +
                std::to_string(i) + (i % 500 == 0 ? ".c2-bench.org" : ".corp.example.com") + "\r\n";
  source.m_strHosts = strData + L"\\hosts";
  WriteBytes(source.m_strHosts, strHosts);
  for (int i = 0; i < kDnsNames; ++i)
    source.m_vecDns.push_back("name" + std::to_string(i) +
                              (i % 1000 == 0 ? ".c2-bench.org" : ".cdn.example.net"));

  // The feed: a quarter network indicators, as in the third-party feeds the program is tested with.
  std::string strFeed;
  unsigned long long nSize = 0;
  strFeed += Sha256OfFile(vecPrograms[7], &nSize) + ";Bench.Program\n";
  strFeed += Sha256OfFile(vecModules[11], &nSize) + ";Bench.Module\n";
  for (int i = 0; i < 10000; ++i) strFeed += Sha256Hex(&i, sizeof(i)) + ";Bench.Hash\n";
  strFeed += "198.18.0.1;Bench.C2\n";
  for (int i = 1; i < 4000; ++i)
    strFeed += "203." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".9;Bench.Net\n";
  strFeed += "c2-bench.org;Bench.Domain\n";
  for (int i = 1; i < 2000; ++i) strFeed += "d" + std::to_string(i) + ".bench-bad.org;Bench.Host\n";
  WriteBytes(strData + L"\\ioc\\feed.txt", strFeed);
  WriteBytes(strData + L"\\config.ini", "[engine]\r\nfeeds=" + WideToUtf8(strData + L"\\ioc") + "\r\n");

  std::fprintf(
      stderr,
      "processes %d (%d programs, %d modules each of %d), files %.0f MB, connections %d, hosts %d, dns %d\n",
      kProcesses, kPrograms, kModulesPerProcess, kModules, cbFiles / 1048576.0, kConnections, kHostsEntries,
      kDnsNames);
  std::vector<DWORD> vecMs;
  for (int nRun = 0; nRun < nRuns; ++nRun) {
    CNotifyQueue queue;
    CQuietHost host;
    CScanController controller(&host, &queue);
    SScanSettings settings;
    settings.strExeDir = strOut;
    settings.strConfigPath = strData + L"\\config.ini";
    settings.vecTargets = {strData + L"\\empty"};
    settings.nLive = 1;
    settings.pLiveSource = &source;
    settings.bLiveNotices = true;
    controller.SetSettings(settings);
    if (controller.StartScan() != SCAN_START_STARTED) return 2;
    ULONG nDetections = 0, nFindings = 0;
    bool bFinished = false;
    while (!bFinished) {
      WaitForSingleObject(queue.GetEvent(), 50);
      queue.Drain([&](const SScanNotice& notice) {
        if (notice.nCode == SN_DETECTION) ++nDetections;
        if (notice.nCode == SN_LIVE_FINDING) ++nFindings;
        if (notice.nCode == SN_FINISHED) bFinished = true;
        CNotifyQueue::FreeNotice(notice);
      });
    }
    controller.WaitForWorkers(INFINITE);
    const SLiveProgress live = controller.GetProgress().live;
    std::fprintf(
        stderr,
        "run %d: live step %lu ms; %lu files checked, %lu connections, %lu hosts entries, %ld cached names;"
        " %lu detections, %lu findings\n",
        nRun + 1, live.dwMilliseconds, live.nFilesChecked, live.nEndpoints,
        static_cast<unsigned long>(live.nHostsEntries), static_cast<long>(live.nDnsNames), nDetections,
        nFindings);
    vecMs.push_back(live.dwMilliseconds);
  }
  std::sort(vecMs.begin(), vecMs.end());
  std::fprintf(stderr, "median live step: %lu ms\n", vecMs[vecMs.size() / 2]);
  return 0;
}
