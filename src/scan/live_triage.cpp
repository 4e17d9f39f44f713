#include "scan/live_triage.h"

#include <iphlpapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstring>
#include <new>
#include <set>
#include <tuple>
#include <utility>

#include "engine/detection.h"
#include "engine/engine.h"
#include "scan/sweep_pipeline.h"
#include "win32/handles.h"
#include "win32/utf8.h"
#include "win32/wow64.h"

namespace {

// Address families of the tables (winsock's values; its headers would have to come before windows.h).
constexpr ULONG kAfInet = 2;
constexpr ULONG kAfInet6 = 23;

// Fields of the notices' texts: no path, name or engine text holds this control character.
constexpr wchar_t kFieldSeparator = L'\x1f';

std::wstring UpperCase(std::wstring str) {
  if (!str.empty()) ::CharUpperBuffW(str.data(), static_cast<DWORD>(str.size()));
  return str;
}

// Text of a file or the system, made one line and without the brackets the row texts use.
std::wstring OneLine(std::wstring str) {
  for (wchar_t& c : str) {
    if (c < 0x20 || c == 0x7f) c = L' ';
    if (c == L'【') c = L'[';
    if (c == L'】') c = L']';
  }
  return str;
}

// Bytes of a file read as UTF-8 where they are, else in the ANSI code page.
std::wstring TextOfBytes(const std::string& str) {
  if (str.empty()) return std::wstring();
  const int cb = static_cast<int>(str.size());
  int cch = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, str.data(), cb, nullptr, 0);
  UINT uCodePage = CP_UTF8;
  DWORD dwFlags = MB_ERR_INVALID_CHARS;
  if (cch <= 0) {
    uCodePage = CP_ACP;
    dwFlags = 0;
    cch = ::MultiByteToWideChar(CP_ACP, 0, str.data(), cb, nullptr, 0);
  }
  if (cch <= 0) return std::wstring();
  std::wstring strOut(static_cast<size_t>(cch), L'\0');
  ::MultiByteToWideChar(uCodePage, dwFlags, str.data(), cb, strOut.data(), cch);
  return strOut;
}

std::wstring JoinFields(const std::vector<std::wstring>& vecFields) {
  std::wstring strOut;
  for (size_t i = 0; i < vecFields.size(); ++i) {
    if (i) strOut += kFieldSeparator;
    for (wchar_t c : vecFields[i]) strOut += c == kFieldSeparator ? L'?' : c;
  }
  return strOut;
}

std::vector<std::wstring> SplitFields(const std::wstring& strText) {
  std::vector<std::wstring> vecFields(1);
  for (wchar_t c : strText) {
    if (c == kFieldSeparator)
      vecFields.emplace_back();
    else
      vecFields.back() += c;
  }
  return vecFields;
}

bool ToNumber(const std::wstring& str, unsigned long long* pn) {
  if (str.empty() || str.size() > 20) return false;
  unsigned long long n = 0;
  for (wchar_t c : str) {
    if (c < L'0' || c > L'9') return false;
    n = n * 10 + static_cast<unsigned>(c - L'0');
  }
  *pn = n;
  return true;
}

std::wstring Number(unsigned long long n) { return std::to_wstring(n); }

uint32_t NetworkToHost32(DWORD dw) {
  return ((dw & 0xFF) << 24) | ((dw & 0xFF00) << 8) | ((dw >> 8) & 0xFF00) | (dw >> 24);
}

uint16_t NetworkPortToHost(DWORD dw) {
  return static_cast<uint16_t>(((dw & 0xFF) << 8) | ((dw >> 8) & 0xFF));
}

// The engine's answers for matched address and host targets, queried while its report is in hand.
class CLiveMatchSink : public IDetectionSink {
 public:
  const std::wstring* ScannedPath() const override { return nullptr; }
  bool TakeDetection(const std::wstring&, int32_t) override { return true; }  // no file is asked here
  void TakeIndicatorMatch(const IocTarget*, const SEngineMatch& engineMatch, const char* pszThreat) override {
    try {
      SLiveMatch match;
      match.nSid = engineMatch.nSid;
      match.nIndicatorKind = engineMatch.nKind;
      if (pszThreat) match.strThreat = Utf8ToWide(pszThreat, std::strlen(pszThreat));
      match.strValue = Utf8ToWide(engineMatch.strValue);
      match.strFeed = Utf8ToWide(engineMatch.strFeed);
      match.nFeedLine = engineMatch.nLine;
      match.strObject = Utf8ToWide(engineMatch.strObject);
      m_vecMatches.push_back(std::move(match));
    } catch (const std::bad_alloc&) {
      CountLostDetection();
    }
  }
  std::vector<SLiveMatch> m_vecMatches;
};

std::vector<SLiveMatch> AskAddress(uint32_t nSource, uint32_t nDestination, uint16_t nSourcePort,
                                   uint16_t nDestinationPort) {
  IocIpPair pair{nSource, nDestination, nSourcePort, nDestinationPort};
  CLiveMatchSink sink;
  SEngineTarget target;
  target.nKind = IOC_KIND_IP;
  target.pData = &pair;
  target.cbData = sizeof(pair);
  ScanEngineTarget(target, &sink);
  return std::move(sink.m_vecMatches);
}

std::vector<SLiveMatch> AskDomain(const std::string& strName) {
  CLiveMatchSink sink;
  SEngineTarget target;
  target.nKind = IOC_KIND_DOMAIN;
  target.pData = strName.c_str();
  ScanEngineTarget(target, &sink);
  return std::move(sink.m_vecMatches);
}

std::wstring WindowsFolder() {
  wchar_t szFolder[MAX_PATH] = {};
  UINT cch = ::GetSystemWindowsDirectoryW(szFolder, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH) return std::wstring();
  std::wstring str(szFolder, cch);
  if (!str.empty() && str.back() == L'\\') str.pop_back();
  return str;
}

// Paths as the system gives them for processes it started itself ("\SystemRoot\System32\smss.exe",
// "\??\C:\x.exe") in the form files are opened by.
std::wstring PlainFormOf(const std::wstring& strPath, const std::wstring& strWindows) {
  if (StartsWithNoCase(strPath, L"\\SystemRoot\\") && !strWindows.empty())
    return strWindows + strPath.substr(11);
  if (strPath.compare(0, 4, L"\\??\\") == 0) return strPath.substr(4);
  return strPath;
}

LONG NoteOfError(DWORD dwError) {
  switch (dwError) {
    case ERROR_ACCESS_DENIED: return LIVE_NOTE_ACCESS_DENIED;
    case ERROR_INVALID_PARAMETER: return LIVE_NOTE_EXITED;  // no process of that id any more
    case ERROR_PARTIAL_COPY: return LIVE_NOTE_64BIT;        // what Windows answers for a 64-bit one
    default: return LIVE_NOTE_FAILED;
  }
}

class CSystemLiveSource : public ILiveSource {
 public:
  bool ListProcesses(std::vector<SLiveProcess>* pvecProcesses) override;
  bool ListEndpoints(std::vector<SLiveEndpoint>* pvecEndpoints, ULONG* pnIpv6) override;
  std::wstring HostsFilePath() override {
    const std::wstring strWindows = WindowsFolder();
    return strWindows.empty() ? std::wstring() : strWindows + L"\\System32\\drivers\\etc\\hosts";
  }
  bool ListDnsCache(std::vector<std::string>* pvecNames) override;

 private:
  static void ListModules(SLiveProcess* pProcess);
};

void CSystemLiveSource::ListModules(SLiveProcess* pProcess) {
  // The snapshot may fail with ERROR_BAD_LENGTH while the process loads or unloads a module: the
  // system asks for another try.
  CScopedHandle snapshot;
  DWORD dwError = 0;
  for (int nTry = 0; nTry < 8 && !snapshot; ++nTry) {
    snapshot.Reset(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pProcess->dwPid));
    dwError = snapshot ? 0 : ::GetLastError();
    if (dwError != ERROR_BAD_LENGTH) break;
  }
  if (!snapshot) {
    pProcess->nModulesNote = NoteOfError(dwError);
    return;
  }
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL bEntry = ::Module32FirstW(snapshot.Get(), &entry); bEntry;
       bEntry = ::Module32NextW(snapshot.Get(), &entry))
    pProcess->vecModules.emplace_back(entry.szExePath);
}

bool CSystemLiveSource::ListProcesses(std::vector<SLiveProcess>* pvecProcesses) {
  CScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  const bool bSelfWow64 = IsWow64();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  std::vector<wchar_t> vecImage(32768);
  for (BOOL bEntry = ::Process32FirstW(snapshot.Get(), &entry); bEntry;
       bEntry = ::Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ProcessID == 0) continue;  // the idle process: no program of its own
    SLiveProcess process;
    process.dwPid = entry.th32ProcessID;
    process.strName = entry.szExeFile;
    CScopedHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.dwPid));
    if (!handle) {
      process.nImageNote = process.nModulesNote = NoteOfError(::GetLastError());
      pvecProcesses->push_back(std::move(process));
      continue;
    }
    DWORD cch = static_cast<DWORD>(vecImage.size());
    if (::QueryFullProcessImageNameW(handle.Get(), 0, vecImage.data(), &cch) && cch > 0)
      process.strImage.assign(vecImage.data(), cch);
    else
      process.nImageNote = NoteOfError(::GetLastError());
    BOOL bWow64 = FALSE;
    if (bSelfWow64 && ::IsWow64Process(handle.Get(), &bWow64)) process.bWow64 = bWow64 != FALSE;
    // Seen from WOW64, a process that is not under it is a 64-bit one: its modules are out of reach.
    if (bSelfWow64 && !process.bWow64)
      process.nModulesNote = LIVE_NOTE_64BIT;
    else
      ListModules(&process);
    pvecProcesses->push_back(std::move(process));
  }
  return true;
}

// One of the system's tables, grown until it fits (it may grow between the two calls).
template <typename FnGet>
bool GetTable(FnGet fnGet, std::vector<BYTE>* pvecBuffer) {
  ULONG cb = 0;
  DWORD dwResult = fnGet(nullptr, &cb);
  for (int nTry = 0; nTry < 8; ++nTry) {
    if (dwResult != ERROR_INSUFFICIENT_BUFFER && dwResult != NO_ERROR) return false;
    pvecBuffer->assign(cb + 4096, 0);
    cb = static_cast<ULONG>(pvecBuffer->size());
    dwResult = fnGet(pvecBuffer->data(), &cb);
    if (dwResult == NO_ERROR) return true;
  }
  return false;
}

bool CSystemLiveSource::ListEndpoints(std::vector<SLiveEndpoint>* pvecEndpoints, ULONG* pnIpv6) {
  std::vector<BYTE> vecBuffer;
  bool bListed = false;
  if (GetTable(
          [](void* p, ULONG* pcb) {
            return ::GetExtendedTcpTable(p, pcb, FALSE, kAfInet, TCP_TABLE_OWNER_PID_ALL, 0);
          },
          &vecBuffer)) {
    bListed = true;
    const auto* pTable = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(vecBuffer.data());
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = pTable->table[i];
      SLiveEndpoint endpoint;
      endpoint.eTransport = LIVE_TCP;
      endpoint.nLocalAddr = NetworkToHost32(row.dwLocalAddr);
      endpoint.nLocalPort = NetworkPortToHost(row.dwLocalPort);
      endpoint.nRemoteAddr = NetworkToHost32(row.dwRemoteAddr);
      endpoint.nRemotePort = NetworkPortToHost(row.dwRemotePort);
      endpoint.dwState = row.dwState;
      endpoint.dwPid = row.dwOwningPid;
      pvecEndpoints->push_back(endpoint);
    }
  }
  if (GetTable(
          [](void* p, ULONG* pcb) {
            return ::GetExtendedUdpTable(p, pcb, FALSE, kAfInet, UDP_TABLE_OWNER_PID, 0);
          },
          &vecBuffer)) {
    bListed = true;
    const auto* pTable = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(vecBuffer.data());
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i) {
      SLiveEndpoint endpoint;
      endpoint.eTransport = LIVE_UDP;
      endpoint.nLocalAddr = NetworkToHost32(pTable->table[i].dwLocalAddr);
      endpoint.nLocalPort = NetworkPortToHost(pTable->table[i].dwLocalPort);
      endpoint.dwPid = pTable->table[i].dwOwningPid;
      pvecEndpoints->push_back(endpoint);
    }
  }
  *pnIpv6 = 0;
  if (GetTable(
          [](void* p, ULONG* pcb) {
            return ::GetExtendedTcpTable(p, pcb, FALSE, kAfInet6, TCP_TABLE_OWNER_PID_ALL, 0);
          },
          &vecBuffer))
    *pnIpv6 += reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(vecBuffer.data())->dwNumEntries;
  if (GetTable(
          [](void* p, ULONG* pcb) {
            return ::GetExtendedUdpTable(p, pcb, FALSE, kAfInet6, UDP_TABLE_OWNER_PID, 0);
          },
          &vecBuffer))
    *pnIpv6 += reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(vecBuffer.data())->dwNumEntries;
  return bListed;
}

namespace {

// The system's dnsapi.dll. Loading a DLL needs the file system's WOW64 redirection, which the
// sweeping thread has turned off (it would find the 64-bit System32): a thread of its own, where
// redirection is on as in every new thread, loads it. Null when it cannot (bounded wait).
HMODULE LoadSystemDnsApi() {
  static std::atomic<HMODULE> s_hLoaded{nullptr};
  struct SLoader {
    static DWORD WINAPI Run(LPVOID) {
      wchar_t szSystem[MAX_PATH] = {};
      const UINT cch = ::GetSystemDirectoryW(szSystem, MAX_PATH);
      if (cch == 0 || cch >= MAX_PATH) return 0;
      s_hLoaded.store(::LoadLibraryW((std::wstring(szSystem, cch) + L"\\dnsapi.dll").c_str()));
      return 0;
    }
  };
  CScopedHandle thread(::CreateThread(nullptr, 0, &SLoader::Run, nullptr, 0, nullptr));
  if (!thread || ::WaitForSingleObject(thread.Get(), 10000) != WAIT_OBJECT_0) return nullptr;
  return s_hLoaded.load();
}

}  // namespace

bool CSystemLiveSource::ListDnsCache(std::vector<std::string>* pvecNames) {
  // The cache table is dnsapi's own, not a documented call: looked up by name in the system's copy
  // (never one found by the search order), and taken as unavailable wherever it is missing or fails.
  struct SDnsCacheEntry {
    SDnsCacheEntry* pNext;
    PWSTR pszName;
    WORD wType;
    WORD wDataLength;
    DWORD dwFlags;
  };
  using PFN_GetCacheDataTable = BOOL(WINAPI*)(SDnsCacheEntry**);
  using PFN_DnsFree = void(WINAPI*)(PVOID, int);
  constexpr int kDnsFreeFlat = 0;
  static HMODULE s_hDnsApi = LoadSystemDnsApi();
  if (!s_hDnsApi) return false;
  auto pfnGet = reinterpret_cast<PFN_GetCacheDataTable>(
      reinterpret_cast<void*>(::GetProcAddress(s_hDnsApi, "DnsGetCacheDataTable")));
  auto pfnFree =
      reinterpret_cast<PFN_DnsFree>(reinterpret_cast<void*>(::GetProcAddress(s_hDnsApi, "DnsFree")));
  if (!pfnGet || !pfnFree) return false;
  SDnsCacheEntry* pEntry = nullptr;
  if (!pfnGet(&pEntry)) return false;
  std::unordered_set<std::string> setSeen;  // a name has an entry per record type
  while (pEntry) {
    SDnsCacheEntry* pNext = pEntry->pNext;
    if (pEntry->pszName) {
      std::string strName = WideToUtf8(pEntry->pszName);
      if (!strName.empty() && setSeen.insert(strName).second) pvecNames->push_back(strName);
      pfnFree(pEntry->pszName, kDnsFreeFlat);
    }
    pfnFree(pEntry, kDnsFreeFlat);
    pEntry = pNext;
  }
  return true;
}

}  // namespace

const char* LiveNoteName(LONG nNote) {
  switch (nNote) {
    case LIVE_NOTE_64BIT: return "64bit";
    case LIVE_NOTE_ACCESS_DENIED: return "access_denied";
    case LIVE_NOTE_EXITED: return "exited";
    case LIVE_NOTE_FAILED: return "failed";
    default: return "none";
  }
}

ILiveSource* SystemLiveSource() {
  static CSystemLiveSource s_source;
  return &s_source;
}

std::wstring Wow64ViewPath(const std::wstring& strPath, const std::wstring& strWindows) {
  if (strWindows.empty()) return strPath;
  const std::wstring strSystem = strWindows + L"\\System32\\";
  if (!StartsWithNoCase(strPath, strSystem)) return strPath;
  const std::wstring strRest = strPath.substr(strSystem.size());
  // The folders the redirector leaves alone: a WOW64 process sees the real ones there.
  for (const wchar_t* pszExempt : {L"catroot\\", L"catroot2\\", L"drivers\\etc\\", L"logfiles\\", L"spool\\"})
    if (StartsWithNoCase(strRest, pszExempt)) return strPath;
  return strWindows + L"\\SysWOW64\\" + strRest;
}

std::vector<SHostsEntry> ParseHostsText(const std::string& strBytes) {
  std::vector<SHostsEntry> vecEntries;
  size_t nPos = strBytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int nLine = 0;
  while (nPos < strBytes.size()) {
    size_t nEnd = strBytes.find_first_of("\r\n", nPos);
    if (nEnd == std::string::npos) nEnd = strBytes.size();
    ++nLine;
    std::string strLine = strBytes.substr(nPos, nEnd - nPos);
    nPos = nEnd;
    if (nPos < strBytes.size() && strBytes[nPos] == '\r') ++nPos;
    if (nPos < strBytes.size() && strBytes[nPos] == '\n' && (nPos == nEnd || strBytes[nEnd] == '\r')) ++nPos;
    const size_t nHash = strLine.find('#');
    if (nHash != std::string::npos) strLine.resize(nHash);
    SHostsEntry entry;
    entry.nLine = nLine;
    size_t nAt = 0;
    for (;;) {
      nAt = strLine.find_first_not_of(" \t", nAt);
      if (nAt == std::string::npos) break;
      size_t nStop = strLine.find_first_of(" \t", nAt);
      if (nStop == std::string::npos) nStop = strLine.size();
      std::string strField = strLine.substr(nAt, nStop - nAt);
      if (entry.strAddress.empty())
        entry.strAddress = strField;
      else
        entry.vecNames.push_back(strField);
      nAt = nStop;
    }
    if (entry.vecNames.empty()) continue;
    const size_t nFirst = strLine.find_first_not_of(" \t");
    const size_t nLast = strLine.find_last_not_of(" \t");
    entry.strEntry = strLine.substr(nFirst, nLast - nFirst + 1);
    vecEntries.push_back(std::move(entry));
  }
  return vecEntries;
}

bool ParseIpv4Address(const std::string& strText, uint32_t* pnAddr) {
  uint32_t nAddr = 0;
  int nParts = 0;
  size_t nAt = 0;
  while (nParts < 4) {
    size_t nDigits = 0;
    unsigned nPart = 0;
    while (nAt < strText.size() && strText[nAt] >= '0' && strText[nAt] <= '9' && nDigits < 3) {
      nPart = nPart * 10 + static_cast<unsigned>(strText[nAt++] - '0');
      ++nDigits;
    }
    if (nDigits == 0 || nPart > 255) return false;
    nAddr = (nAddr << 8) | nPart;
    if (++nParts < 4) {
      if (nAt >= strText.size() || strText[nAt] != '.') return false;
      ++nAt;
    }
  }
  if (nAt != strText.size()) return false;
  *pnAddr = nAddr;
  return true;
}

bool ParseAddressValue(const std::wstring& strValue, uint32_t* pnAddr, int* pnPort, int* pnPrefix) {
  const std::string strText = WideToUtf8(strValue);
  const size_t nMark = strText.find_first_of(":/");
  if (!ParseIpv4Address(strText.substr(0, nMark), pnAddr)) return false;
  *pnPort = -1;
  *pnPrefix = 32;
  if (nMark == std::string::npos) return true;
  const std::string strRest = strText.substr(nMark + 1);
  if (strRest.empty() || strRest.size() > 5 || strRest.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int nNumber = std::stoi(strRest);
  if (strText[nMark] == ':') {
    if (nNumber > 0xFFFF) return false;
    *pnPort = nNumber;
  } else {
    if (nNumber > 32) return false;
    *pnPrefix = nNumber;
  }
  return true;
}

ELiveEnd MatchedEnd(const SLiveEndpoint& endpoint, const std::wstring& strValue) {
  uint32_t nAddr = 0;
  int nPort = -1, nPrefix = 32;
  if (!ParseAddressValue(strValue, &nAddr, &nPort, &nPrefix)) return LIVE_END_UNKNOWN;
  const uint32_t nMask = nPrefix == 0 ? 0 : 0xFFFFFFFFu << (32 - nPrefix);
  auto Names = [&](uint32_t nEndAddr, uint16_t nEndPort) {
    return (nEndAddr & nMask) == (nAddr & nMask) && (nPort < 0 || nPort == nEndPort);
  };
  const bool bRemote = endpoint.eTransport == LIVE_TCP && (endpoint.nRemoteAddr || endpoint.nRemotePort);
  if (bRemote && Names(endpoint.nRemoteAddr, endpoint.nRemotePort)) return LIVE_END_REMOTE;
  if (Names(endpoint.nLocalAddr, endpoint.nLocalPort)) return LIVE_END_LOCAL;
  return LIVE_END_UNKNOWN;
}

std::wstring FormatIpv4(uint32_t nAddr) {
  return Number(nAddr >> 24) + L"." + Number((nAddr >> 16) & 0xFF) + L"." + Number((nAddr >> 8) & 0xFF) +
         L"." + Number(nAddr & 0xFF);
}

std::wstring FormatIpv4Endpoint(uint32_t nAddr, uint16_t nPort) {
  return FormatIpv4(nAddr) + L":" + Number(nPort);
}

const char* TcpStateName(DWORD dwState) {
  static const char* const kNames[] = {
      "",           "closed",     "listen",  "syn_sent", "syn_received", "established", "fin_wait_1",
      "fin_wait_2", "close_wait", "closing", "last_ack", "time_wait",    "delete_tcb"};
  return dwState < sizeof(kNames) / sizeof(kNames[0]) ? kNames[dwState] : "unknown";
}

std::wstring EncodeLiveOwner(const SLiveOwner& owner) {
  return JoinFields({Number(owner.dwPid), owner.strName, owner.strImage, owner.bModule ? L"1" : L"0"});
}

bool DecodeLiveOwner(const std::wstring& strText, SLiveOwner* pOwner) {
  const std::vector<std::wstring> vecFields = SplitFields(strText);
  unsigned long long nPid = 0;
  if (vecFields.size() != 4 || !ToNumber(vecFields[0], &nPid) || nPid > 0xFFFFFFFFull) return false;
  pOwner->dwPid = static_cast<DWORD>(nPid);
  pOwner->strName = vecFields[1];
  pOwner->strImage = vecFields[2];
  pOwner->bModule = vecFields[3] == L"1";
  return true;
}

const char* LiveFindingKindName(int nKind) {
  switch (nKind) {
    case LIVE_FINDING_CONNECTION: return "connection";
    case LIVE_FINDING_HOSTS_ENTRY: return "hosts_entry";
    case LIVE_FINDING_DNS_CACHE: return "dns_cache_entry";
    default: return "unknown";
  }
}

std::wstring FormatOwnerText(const SLiveOwner& owner) {
  if (owner.dwPid == 0) return L"未知";
  const std::wstring strPid = L"PID " + Number(owner.dwPid);
  if (!owner.strImage.empty()) return owner.strImage + L" (" + strPid + L")";
  if (!owner.strName.empty()) return owner.strName + L" (" + strPid + L")";
  return strPid;
}

std::wstring FormatLiveFindingText(const SLiveFinding& finding) {
  const std::wstring strThreat = L"，病毒名【" + finding.match.strThreat + L"】";
  switch (finding.eKind) {
    case LIVE_FINDING_CONNECTION: {
      const SLiveEndpoint& endpoint = finding.endpoint;
      std::wstring strText = L"检测到威胁连接，进程【" + OneLine(FormatOwnerText(finding.owner)) + L"】，";
      if (endpoint.eTransport == LIVE_TCP && (endpoint.nRemoteAddr || endpoint.nRemotePort))
        strText += L"远程地址【" + FormatIpv4Endpoint(endpoint.nRemoteAddr, endpoint.nRemotePort) + L"】";
      else
        strText += L"本地地址【" + FormatIpv4Endpoint(endpoint.nLocalAddr, endpoint.nLocalPort) + L"】" +
                   (endpoint.eTransport == LIVE_UDP ? L"（UDP）" : L"（监听）");
      return strText + strThreat;
    }
    case LIVE_FINDING_HOSTS_ENTRY:
      return L"检测到威胁 hosts 条目，文件【" + OneLine(finding.strHostsPath) + L"】，第 " +
             Number(static_cast<unsigned long long>(finding.nHostsLine)) + L" 行【" +
             OneLine(finding.strHostsEntry) + L"】" + strThreat;
    case LIVE_FINDING_DNS_CACHE:
      return L"检测到威胁域名，DNS 缓存【" + OneLine(finding.strAsked) + L"】" + strThreat;
  }
  return std::wstring();
}

std::wstring EncodeLiveFinding(const SLiveFinding& finding) {
  const SLiveMatch& match = finding.match;
  const SLiveEndpoint& endpoint = finding.endpoint;
  return JoinFields({Number(static_cast<unsigned>(finding.eKind)),
                     Number(static_cast<uint32_t>(match.nSid)),
                     Number(static_cast<uint32_t>(match.nIndicatorKind)),
                     match.strThreat,
                     match.strValue,
                     match.strFeed,
                     Number(static_cast<uint32_t>(match.nFeedLine)),
                     match.strObject,
                     Number(static_cast<unsigned>(endpoint.eTransport)),
                     Number(endpoint.dwState),
                     Number(endpoint.nLocalAddr),
                     Number(endpoint.nLocalPort),
                     Number(endpoint.nRemoteAddr),
                     Number(endpoint.nRemotePort),
                     Number(finding.owner.dwPid),
                     finding.owner.strName,
                     finding.owner.strImage,
                     finding.owner.bModule ? L"1" : L"0",
                     finding.strHostsPath,
                     Number(static_cast<uint32_t>(finding.nHostsLine)),
                     finding.strHostsEntry,
                     finding.strAsked});
}

bool DecodeLiveFinding(const std::wstring& strText, SLiveFinding* pFinding) {
  const std::vector<std::wstring> vecFields = SplitFields(strText);
  // The owner is four fields of its own.
  if (vecFields.size() != 22) return false;
  unsigned long long an[11] = {};
  const size_t anAt[] = {0, 1, 2, 6, 8, 9, 10, 11, 12, 13, 19};
  for (size_t i = 0; i < sizeof(anAt) / sizeof(anAt[0]); ++i)
    if (!ToNumber(vecFields[anAt[i]], &an[i]) || an[i] > 0xFFFFFFFFull) return false;
  if (an[0] < LIVE_FINDING_CONNECTION || an[0] > LIVE_FINDING_DNS_CACHE || an[4] > LIVE_UDP ||
      an[7] > 0xFFFF || an[9] > 0xFFFF)
    return false;
  SLiveFinding finding;
  finding.eKind = static_cast<ELiveFindingKind>(an[0]);
  finding.match.nSid = static_cast<int32_t>(an[1]);
  finding.match.nIndicatorKind = static_cast<int32_t>(an[2]);
  finding.match.strThreat = vecFields[3];
  finding.match.strValue = vecFields[4];
  finding.match.strFeed = vecFields[5];
  finding.match.nFeedLine = static_cast<int32_t>(an[3]);
  finding.match.strObject = vecFields[7];
  finding.endpoint.eTransport = static_cast<ELiveTransport>(an[4]);
  finding.endpoint.dwState = static_cast<DWORD>(an[5]);
  finding.endpoint.nLocalAddr = static_cast<uint32_t>(an[6]);
  finding.endpoint.nLocalPort = static_cast<uint16_t>(an[7]);
  finding.endpoint.nRemoteAddr = static_cast<uint32_t>(an[8]);
  finding.endpoint.nRemotePort = static_cast<uint16_t>(an[9]);
  std::wstring strOwner;
  for (size_t i = 14; i < 18; ++i)
    strOwner += (i > 14 ? std::wstring(1, kFieldSeparator) : std::wstring()) + vecFields[i];
  if (!DecodeLiveOwner(strOwner, &finding.owner)) return false;
  finding.endpoint.dwPid = finding.owner.dwPid;
  finding.strHostsPath = vecFields[18];
  finding.nHostsLine = static_cast<int>(an[10]);
  finding.strHostsEntry = vecFields[20];
  finding.strAsked = vecFields[21];
  *pFinding = std::move(finding);
  return true;
}

void CLiveFileSet::Clear() {
  m_vecFiles.clear();
  m_setUpperPaths.clear();
  m_mapByName.clear();
  m_mapByIndex.clear();
}

bool CLiveFileSet::HasSystemPath(const std::wstring& strSystemPath) const {
  return m_setUpperPaths.count(UpperCase(strSystemPath)) != 0;
}

bool CLiveFileSet::SameIdentity(const SFile& file, const std::wstring& strOtherSystemPath) const {
  SFileId idOther;
  if (!GetFileIdOfSystemPath(strOtherSystemPath, &idOther)) return false;
  CSlimGuard guard(m_lock);
  if (file.nId == 0) file.nId = GetFileIdOfSystemPath(file.strSystemPath, &file.id) ? 1 : -1;
  return file.nId == 1 && file.id == idOther;
}

bool CLiveFileSet::Add(const std::wstring& strSystemPath, bool bIndex, ULONGLONG nIndex) {
  if (!m_setUpperPaths.insert(UpperCase(strSystemPath)).second) return false;
  if (bIndex) {
    auto range = m_mapByIndex.equal_range(nIndex);
    for (auto it = range.first; it != range.second; ++it)
      if (SameIdentity(m_vecFiles[it->second], strSystemPath)) return false;
  }
  SFile file;
  file.strSystemPath = strSystemPath;
  file.bIndex = bIndex;
  file.nIndex = nIndex;
  const size_t nFile = m_vecFiles.size();
  m_vecFiles.push_back(std::move(file));
  m_mapByName.emplace(UpperCase(LastPathPart(strSystemPath)), nFile);
  if (bIndex) m_mapByIndex.emplace(nIndex, nFile);
  return true;
}

bool CLiveFileSet::Contains(const std::wstring& strSystemBase, const WIN32_FIND_DATAW& data) const {
  std::vector<size_t> vecCandidates;
  for (const wchar_t* pszName : {data.cFileName, data.cAlternateFileName}) {
    if (!pszName[0]) continue;
    auto range = m_mapByName.equal_range(UpperCase(pszName));
    for (auto it = range.first; it != range.second; ++it) vecCandidates.push_back(it->second);
  }
  if (vecCandidates.empty()) return false;
  const std::wstring strSystemPath = strSystemBase + L'\\' + data.cFileName;
  if (HasSystemPath(strSystemPath)) return true;
  ULONGLONG nIndex = 0;
  if (!GetFileIndexOfSystemPath(strSystemPath, &nIndex)) return false;
  for (size_t nFile : vecCandidates) {
    const SFile& file = m_vecFiles[nFile];
    if (file.bIndex && file.nIndex == nIndex && SameIdentity(file, strSystemPath)) return true;
  }
  return false;
}

void CLiveStep::Reset(bool bAsked) {
  m_files.Clear();
  m_vecOwners.clear();
  CSlimGuard guard(m_lock);
  m_progress = SLiveProgress();
  m_progress.bAsked = bAsked;
}

SLiveProgress CLiveStep::Progress() const {
  CSlimGuard guard(m_lock);
  return m_progress;
}

void CLiveStep::NoteFileReleased(bool bChecked) {
  if (bChecked) Update([](SLiveProgress& p) { ++p.nFilesChecked; });
}

void CLiveStep::TakeFile(const std::wstring& strPath, const SLiveOwner& owner, bool bWow64,
                         std::vector<SSweepItem>* pvecItems) {
  std::wstring strPlain = PlainFormOf(strPath, m_strWindows);
  if (bWow64) strPlain = Wow64ViewPath(strPlain, m_strWindows);
  if (strPlain.empty()) return;
  const std::wstring strSystem = ToSystemPath(strPlain);
  if (m_files.HasSystemPath(strSystem)) return;
  ULONGLONG nIndex = 0, cbSize = 0;
  const bool bIndex = GetFileIndexOfSystemPath(strSystem, &nIndex, &cbSize);
  if (!m_files.Add(strSystem, bIndex, nIndex)) return;
  SSweepItem item;
  item.strPath = strPlain;
  item.strSystemPath = strSystem;
  item.strShown = strPlain;
  item.cbListed = cbSize;
  item.nLiveFile = static_cast<int>(m_vecOwners.size());
  m_vecOwners.push_back(owner);
  pvecItems->push_back(std::move(item));
}

void CLiveStep::Run(ILiveSource* pSource, ILiveStepHost* pHost) {
  const DWORD dwStart = ::GetTickCount();
  m_strWindows = WindowsFolder();
  std::vector<SLiveProcess> vecProcesses;
  pSource->ListProcesses(&vecProcesses);

  // Images first, then the modules: an implant's own program comes out ahead of what it loads.
  // An image's path is where the file is (a 32-bit program really in System32 is read there); the
  // modules' are as the process sees them.
  std::vector<SSweepItem> vecItems;
  for (const SLiveProcess& process : vecProcesses) {
    if (!process.strImage.empty())
      TakeFile(process.strImage, SLiveOwner{process.dwPid, process.strName, process.strImage, false}, false,
               &vecItems);
  }
  ULONG nModules = 0;
  for (const SLiveProcess& process : vecProcesses) {
    nModules += static_cast<ULONG>(process.vecModules.size());
    for (const std::wstring& strModule : process.vecModules)
      TakeFile(strModule, SLiveOwner{process.dwPid, process.strName, process.strImage, true}, process.bWow64,
               &vecItems);
  }
  Update([&](SLiveProgress& p) {
    p.nProcesses = static_cast<ULONG>(vecProcesses.size());
    for (const SLiveProcess& process : vecProcesses) {
      if (process.strImage.empty() && process.nImageNote < LIVE_NOTE_COUNT)
        ++p.anImagesUnknown[process.nImageNote];
      if (process.nModulesNote > 0 && process.nModulesNote < LIVE_NOTE_COUNT)
        ++p.anModulesNotListed[process.nModulesNote];
    }
    p.nModules = nModules;
    p.nFiles = static_cast<ULONG>(vecItems.size());
  });
  pHost->LiveFilesKnown();

  bool bGoOn = true;
  for (SSweepItem& item : vecItems) {
    if (!(bGoOn = pHost->LiveGoOn())) break;
    pHost->LiveSubmit(std::move(item));
  }
  if (bGoOn) pHost->LiveFlush();
  bGoOn = bGoOn && pHost->LiveGoOn() && AskEndpoints(pSource, pHost, vecProcesses) &&
          AskHostsFile(pSource, pHost) && AskDnsCache(pSource, pHost);
  const DWORD dwTook = ::GetTickCount() - dwStart;
  Update([&](SLiveProgress& p) {
    p.bDone = bGoOn;
    p.dwMilliseconds = dwTook;
  });
}

namespace {

// A table read while it changes may list one endpoint twice (Wine reads /proc/net/tcp in pieces):
// the same transport, ends, state and owner is one endpoint, asked and reported once. First
// listing order is kept.
void RemoveRepeatedEndpoints(std::vector<SLiveEndpoint>* pvecEndpoints) {
  std::set<std::tuple<int, uint32_t, uint16_t, uint32_t, uint16_t, DWORD, DWORD>> setSeen;
  size_t nKept = 0;
  for (const SLiveEndpoint& e : *pvecEndpoints) {
    if (setSeen
            .emplace(e.eTransport, e.nLocalAddr, e.nLocalPort, e.nRemoteAddr, e.nRemotePort, e.dwState,
                     e.dwPid)
            .second)
      (*pvecEndpoints)[nKept++] = e;
  }
  pvecEndpoints->resize(nKept);
}

}  // namespace

bool CLiveStep::AskEndpoints(ILiveSource* pSource, ILiveStepHost* pHost,
                             const std::vector<SLiveProcess>& vecProcesses) {
  std::vector<SLiveEndpoint> vecEndpoints;
  ULONG nIpv6 = 0;
  const bool bListed = pSource->ListEndpoints(&vecEndpoints, &nIpv6);
  RemoveRepeatedEndpoints(&vecEndpoints);
  Update([&](SLiveProgress& p) {
    p.bEndpointsListed = bListed;
    p.nEndpointsIpv6 = nIpv6;
  });
  std::unordered_map<DWORD, size_t> mapByPid;
  for (size_t i = 0; i < vecProcesses.size(); ++i) mapByPid.emplace(vecProcesses[i].dwPid, i);
  ULONG nAsked = 0, nFound = 0;
  bool bGoOn = true;
  for (size_t i = 0; i < vecEndpoints.size(); ++i) {
    if (i % LIVE_ASK_BATCH == 0 && i) {
      Update([&](SLiveProgress& p) { p.nEndpoints = nAsked; });
      if (!(bGoOn = pHost->LiveGoOn())) break;
    }
    const SLiveEndpoint& endpoint = vecEndpoints[i];
    std::vector<SLiveMatch> vecMatches =
        AskAddress(endpoint.nLocalAddr, endpoint.nRemoteAddr, endpoint.nLocalPort, endpoint.nRemotePort);
    ++nAsked;
    for (SLiveMatch& match : vecMatches) {
      SLiveFinding finding;
      finding.eKind = LIVE_FINDING_CONNECTION;
      finding.match = std::move(match);
      finding.endpoint = endpoint;
      finding.owner.dwPid = endpoint.dwPid;
      auto it = endpoint.dwPid ? mapByPid.find(endpoint.dwPid) : mapByPid.end();
      if (it != mapByPid.end()) {
        finding.owner.strName = vecProcesses[it->second].strName;
        finding.owner.strImage = vecProcesses[it->second].strImage;
      }
      ++nFound;
      pHost->LiveFinding(finding);
    }
  }
  Update([&](SLiveProgress& p) {
    p.nEndpoints = nAsked;
    p.nConnectionsFound = nFound;
  });
  return bGoOn;
}

bool CLiveStep::AskHostsFile(ILiveSource* pSource, ILiveStepHost* pHost) {
  const std::wstring strPath = pSource->HostsFilePath();
  std::string strBytes;
  {
    CScopedHandle file(::CreateFileW(ToSystemPath(strPath).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER liSize{};
    if (strPath.empty() || !file || !::GetFileSizeEx(file.Get(), &liSize) || liSize.QuadPart < 0 ||
        static_cast<ULONGLONG>(liSize.QuadPart) > LIVE_HOSTS_MAX_SIZE)
      return true;  // no hosts file to ask about: nHostsEntries stays -1
    try {
      strBytes.resize(static_cast<size_t>(liSize.QuadPart));
    } catch (const std::bad_alloc&) {
      return true;
    }
    DWORD cbRead = 0;
    if (!strBytes.empty() &&
        !::ReadFile(file.Get(), strBytes.data(), static_cast<DWORD>(strBytes.size()), &cbRead, nullptr))
      return true;
    strBytes.resize(cbRead);
  }
  const std::vector<SHostsEntry> vecEntries = ParseHostsText(strBytes);
  ULONG nFound = 0;
  bool bGoOn = true;
  auto Report = [&](const SHostsEntry& entry, const std::string& strAsked,
                    std::vector<SLiveMatch>&& vecMatches) {
    for (SLiveMatch& match : vecMatches) {
      SLiveFinding finding;
      finding.eKind = LIVE_FINDING_HOSTS_ENTRY;
      finding.match = std::move(match);
      finding.strHostsPath = strPath;
      finding.nHostsLine = entry.nLine;
      finding.strHostsEntry = TextOfBytes(entry.strEntry);
      finding.strAsked = TextOfBytes(strAsked);
      ++nFound;
      pHost->LiveFinding(finding);
    }
  };
  // After a stop the count says how many entries were asked, not how many the file has.
  size_t nAsked = 0;
  for (const SHostsEntry& entry : vecEntries) {
    if (nAsked % LIVE_ASK_BATCH == 0 && nAsked > 0 && !(bGoOn = pHost->LiveGoOn())) break;
    uint32_t nAddr = 0;
    // The address at both ends: the pair has no second address, and one that both ends match is one report.
    if (ParseIpv4Address(entry.strAddress, &nAddr))
      Report(entry, entry.strAddress, AskAddress(nAddr, nAddr, 0, 0));
    for (const std::string& strName : entry.vecNames) Report(entry, strName, AskDomain(strName));
    ++nAsked;
  }
  Update([&](SLiveProgress& p) {
    p.nHostsEntries = static_cast<LONG>(nAsked);
    p.nHostsFound = nFound;
  });
  return bGoOn;
}

bool CLiveStep::AskDnsCache(ILiveSource* pSource, ILiveStepHost* pHost) {
  std::vector<std::string> vecNames;
  if (!pSource->ListDnsCache(&vecNames)) return true;
  ULONG nFound = 0;
  bool bGoOn = true;
  size_t i = 0;
  for (; i < vecNames.size(); ++i) {
    if (i % LIVE_ASK_BATCH == 0 && i && !(bGoOn = pHost->LiveGoOn())) break;
    for (SLiveMatch& match : AskDomain(vecNames[i])) {
      SLiveFinding finding;
      finding.eKind = LIVE_FINDING_DNS_CACHE;
      finding.match = std::move(match);
      finding.strAsked = Utf8ToWide(vecNames[i]);
      ++nFound;
      pHost->LiveFinding(finding);
    }
  }
  Update([&](SLiveProgress& p) {
    p.nDnsNames = static_cast<LONG>(i);  // asked (all of them unless stopped)
    p.nDnsFound = nFound;
  });
  return bGoOn;
}
