// A stand-in for the IOC engine, for the sweep's tests: same five entry points and records.
//
// A file matches when its contents start with "FAKE-IOC:"; the rest of the first line is the threat
// name ("<null>" gives no name). A match's provenance: value "FAKE-IOC:<name>", feed
// "fake-feed.txt", line its sid, no object. Settings, section [fake] of the config file it is given:
//   init_error=N    InitInstance fails with N
//   reports=N       every matching file gives N reports (default 1)
//   report_clean=1  a file that does not match gives one report with sid 0
//   delay_ms=N      every scan takes at least N milliseconds
//   delay_per_mib_ms=N  and N more per MiB of the file (a large file finishes after small ones)
//   log=PATH        appends "scan <length> <name>" per scan and "release <instance>" per release
//   threads_log=PATH  appends "<thread id> <name>" per scan (which threads the sweep scans on)
//   crash=WHAT      faults on purpose: init-overflow (InitInstance overflows its stack),
//                   scan-overflow, scan-fault (every scan overflows, or writes through null)
#define ZQNIOC_BUILDING
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zqnioc.h"

namespace {

struct SReport {
  int32_t nSid;
  bool bHasName;
  std::string strName;
  std::string strValue;
};

struct SSettings {
  int nReports = 1;
  bool bReportClean = false;
  DWORD nDelayMs = 0;
  DWORD nDelayPerMibMs = 0;
  std::string strLog;
  std::string strThreadsLog;
  std::string strCrash;
};

// Deep enough for any stack; the frame's buffer keeps the compiler from turning it into a loop.
volatile int g_nSink = 0;
int Overflow(int nDepth) {
  volatile char aFrame[256];
  aFrame[nDepth & 255] = static_cast<char>(nDepth);
  g_nSink = aFrame[0];
  return Overflow(nDepth + 1) + aFrame[1];
}

void CrashIf(const std::string& strCrash, const char* pszOverflow, const char* pszFault) {
  if (strCrash == pszOverflow) g_nSink = Overflow(0);
  if (pszFault && strCrash == pszFault) *static_cast<volatile int*>(nullptr) = 1;
}

std::mutex g_lock;
std::vector<SSettings> g_vecInstances;  // index + 1 is the instance id
// The reports of the scan in progress on each thread, by thread id (the sweep scans on several
// threads at once). No thread_local: its destructors in a DLL can hang the process's exit.
struct SScanState {
  int32_t nInstance = 0;
  std::vector<SReport> vecReports;
};
std::map<DWORD, SScanState> g_mapScans;

void AppendLog(const std::string& strLog, const std::string& strLine) {
  if (strLog.empty()) return;
  std::lock_guard<std::mutex> guard(g_lock);
  FILE* pFile = std::fopen(strLog.c_str(), "ab");
  if (!pFile) return;
  std::fwrite(strLine.data(), 1, strLine.size(), pFile);
  std::fclose(pFile);
}

bool GetSettings(int32_t nInstance, SSettings* pSettings) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (nInstance <= 0 || nInstance > static_cast<int32_t>(g_vecInstances.size())) return false;
  *pSettings = g_vecInstances[nInstance - 1];
  return true;
}

}  // namespace

extern "C" {

int32_t ZQNIOC_CALL ZQN_IOC_InitInstance(const char* pszConfig, int32_t* pnInstance) {
  if (!pszConfig || !pnInstance) return IOC_E_ARGUMENT;
  if (GetFileAttributesA(pszConfig) == INVALID_FILE_ATTRIBUTES) return IOC_E_CONFIG_UNREADABLE;
  int nError = GetPrivateProfileIntA("fake", "init_error", 0, pszConfig);
  if (nError != 0) return nError;
  SSettings settings;
  settings.nReports = GetPrivateProfileIntA("fake", "reports", 1, pszConfig);
  settings.bReportClean = GetPrivateProfileIntA("fake", "report_clean", 0, pszConfig) != 0;
  settings.nDelayMs = GetPrivateProfileIntA("fake", "delay_ms", 0, pszConfig);
  settings.nDelayPerMibMs = GetPrivateProfileIntA("fake", "delay_per_mib_ms", 0, pszConfig);
  char szLog[MAX_PATH] = {};
  GetPrivateProfileStringA("fake", "log", "", szLog, MAX_PATH, pszConfig);
  settings.strLog = szLog;
  GetPrivateProfileStringA("fake", "threads_log", "", szLog, MAX_PATH, pszConfig);
  settings.strThreadsLog = szLog;
  char szCrash[32] = {};
  GetPrivateProfileStringA("fake", "crash", "", szCrash, sizeof(szCrash), pszConfig);
  settings.strCrash = szCrash;
  CrashIf(settings.strCrash, "init-overflow", nullptr);
  std::lock_guard<std::mutex> guard(g_lock);
  g_vecInstances.push_back(settings);
  *pnInstance = static_cast<int32_t>(g_vecInstances.size());
  return IOC_OK;
}

int32_t ZQNIOC_CALL ZQN_IOC_Release(int32_t nInstance) {
  SSettings settings;
  if (!GetSettings(nInstance, &settings)) return IOC_E_INSTANCE;
  AppendLog(settings.strLog, "release " + std::to_string(nInstance) + "\n");
  return IOC_OK;
}

int32_t ZQNIOC_CALL ZQN_IOC_Scan(int32_t nInstance, const IocTarget* pTarget,
                                 const IocCallback* pCallback) {
  SSettings settings;
  if (!GetSettings(nInstance, &settings)) return IOC_E_INSTANCE;
  if (!pTarget || !pCallback || !pCallback->function) return IOC_E_ARGUMENT;
  DWORD nDelay = settings.nDelayMs + settings.nDelayPerMibMs * (pTarget->length >> 20);
  if (nDelay) Sleep(nDelay);
  CrashIf(settings.strCrash, "scan-overflow", "scan-fault");
  AppendLog(settings.strLog, "scan " + std::to_string(pTarget->length) + " " +
                                 std::string(pTarget->name) + "\n");
  AppendLog(settings.strThreadsLog,
            std::to_string(GetCurrentThreadId()) + " " + std::string(pTarget->name) + "\n");

  static const char kMarker[] = "FAKE-IOC:";
  const size_t cbMarker = sizeof(kMarker) - 1;
  const char* pData = static_cast<const char*>(pTarget->data);
  SScanState state;
  state.nInstance = nInstance;
  if (pTarget->length >= cbMarker && std::memcmp(pData, kMarker, cbMarker) == 0) {
    size_t nEnd = cbMarker;
    while (nEnd < pTarget->length && pData[nEnd] != '\n' && pData[nEnd] != '\r') ++nEnd;
    std::string strName(pData + cbMarker, nEnd - cbMarker);
    for (int i = 0; i < settings.nReports; ++i)
      state.vecReports.push_back(SReport{7 + i, strName != "<null>", strName, "FAKE-IOC:" + strName});
  } else if (settings.bReportClean) {
    state.vecReports.push_back(SReport{0, false, std::string(), std::string()});
  }
  size_t nReports = state.vecReports.size();
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_mapScans[GetCurrentThreadId()] = std::move(state);
  }
  for (size_t i = 0; i < nReports; ++i)
    pCallback->function(pTarget, static_cast<int32_t>(i + 1), pCallback->context);
  std::lock_guard<std::mutex> guard(g_lock);
  g_mapScans.erase(GetCurrentThreadId());
  return IOC_OK;
}

// Both queries look a report up the same way: only during a scan of that instance, on its thread.
// The entry of a thread is changed only by that thread, so what is found stays valid while it
// scans.
static const SReport* FindReport(int32_t nInstance, int32_t nReportId) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_mapScans.find(GetCurrentThreadId());
  if (it == g_mapScans.end() || it->second.nInstance != nInstance || nReportId <= 0 ||
      nReportId > static_cast<int32_t>(it->second.vecReports.size()))
    return nullptr;
  return &it->second.vecReports[nReportId - 1];
}

int32_t ZQNIOC_CALL ZQN_IOC_QueryReportInt(int32_t nInstance, int32_t nReportId, int32_t nQueryId,
                                           int32_t* pnValue) {
  const SReport* pReport = FindReport(nInstance, nReportId);
  if (!pReport) return IOC_E_REPORT;
  if (!pnValue) return IOC_E_ARGUMENT;
  if (nQueryId == IOC_REPORT_SID || nQueryId == IOC_REPORT_LINE) *pnValue = pReport->nSid;
  else if (nQueryId == IOC_REPORT_EXTRA) *pnValue = pReport->nSid > 0 ? 1 : 0;
  else return IOC_E_QUERY;
  return IOC_OK;
}

int32_t ZQNIOC_CALL ZQN_IOC_QueryReportStr(int32_t nInstance, int32_t nReportId, int32_t nQueryId,
                                           const char** ppszValue) {
  const SReport* pReport = FindReport(nInstance, nReportId);
  if (!pReport) return IOC_E_REPORT;
  if (!ppszValue) return IOC_E_ARGUMENT;
  bool bMatched = pReport->nSid > 0;
  if (nQueryId == IOC_REPORT_NAME) *ppszValue = pReport->bHasName ? pReport->strName.c_str() : nullptr;
  else if (nQueryId == IOC_REPORT_VALUE) *ppszValue = bMatched ? pReport->strValue.c_str() : nullptr;
  else if (nQueryId == IOC_REPORT_FEED) *ppszValue = bMatched ? "fake-feed.txt" : nullptr;
  else if (nQueryId == IOC_REPORT_OBJECT) *ppszValue = nullptr;
  else return IOC_E_QUERY;
  return IOC_OK;
}

}  // extern "C"
