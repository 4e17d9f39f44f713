// live_triage.h - the live step of a sweep, before its walk: the files of the running processes
// (their images, and their modules where this 32-bit program can list them), the machine's IPv4
// connections and listeners, the hosts file and, where the system shows it, the DNS client cache,
// each asked of the same engine as the walk's files.
//
// The step runs on the sweeping thread. Its files go through the sweep's own pipeline (the same
// reading, size rule and engine call as the walk's) and come out before any file of the walk; the
// files it took are left out of both walks (the same name, long or short, and the same file), so
// that none is counted or reported twice; a hard link to one under another name is checked again,
// so that cleaning reaches that name too. Connections, hosts entries and cached names are asked
// once the files are out; a match is a finding of its own (SLiveFinding) whose row text names no
// file, so that cleaning, export copies and reporting pass it by.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scan/scan_paths.h"
#include "scan/slim_sync.h"

struct SSweepItem;

// Why a process's image or modules could not be had.
enum : LONG {
  LIVE_NOTE_NONE = 0,
  LIVE_NOTE_64BIT = 1,          // a 64-bit process: this 32-bit program cannot list its modules
  LIVE_NOTE_ACCESS_DENIED = 2,  // another user's or a protected process (needs Administrator rights)
  LIVE_NOTE_EXITED = 3,         // the process ended before it was looked at
  LIVE_NOTE_FAILED = 4,         // the system gave nothing, for another reason
  LIVE_NOTE_COUNT = 5,
};
// "64bit", "access_denied", "exited", "failed" (the console's names); "none" for 0.
const char* LiveNoteName(LONG nNote);

// One running process as the system lists it.
struct SLiveProcess {
  DWORD dwPid = 0;
  std::wstring strName;   // the executable's name in the process list
  std::wstring strImage;  // its image's full path; empty when it could not be had (nImageNote says why)
  LONG nImageNote = LIVE_NOTE_NONE;
  std::vector<std::wstring> vecModules;  // full paths of its loaded modules (its image among them)
  LONG nModulesNote = LIVE_NOTE_NONE;    // why the modules could not be listed (0: they were)
  // A 32-bit process on 64-bit Windows: its paths name the system folder as it sees it (SysWOW64).
  bool bWow64 = false;
};

enum ELiveTransport : int { LIVE_TCP = 0, LIVE_UDP = 1 };

// One IPv4 endpoint: a TCP connection or listener, or a UDP endpoint (no remote end).
struct SLiveEndpoint {
  ELiveTransport eTransport = LIVE_TCP;
  uint32_t nLocalAddr = 0;  // host byte order (1.2.3.4 is 0x01020304), as IocIpPair holds it
  uint32_t nRemoteAddr = 0;
  uint16_t nLocalPort = 0;  // host byte order
  uint16_t nRemotePort = 0;
  DWORD dwState = 0;  // MIB_TCP_STATE_* (2 listening, 5 established, ...); 0 for UDP
  DWORD dwPid = 0;    // the owning process; 0 where the system does not say (Wine)
};

// What the live step looks at: the running system (SystemLiveSource), or tables (tests, benchmark).
class ILiveSource {
 public:
  // The running processes; false when the system gives no list.
  virtual bool ListProcesses(std::vector<SLiveProcess>* pvecProcesses) = 0;
  // The IPv4 endpoints, and in *pnIpv6 the number of IPv6 ones (not asked: the engine's address kind
  // is IPv4). False when the system gives no table.
  virtual bool ListEndpoints(std::vector<SLiveEndpoint>* pvecEndpoints, ULONG* pnIpv6) = 0;
  // The hosts file's full path (the one the system's name resolution reads).
  virtual std::wstring HostsFilePath() = 0;
  // The names in the DNS client cache; false where the system does not show it (Wine).
  virtual bool ListDnsCache(std::vector<std::string>* pvecNames) = 0;

 protected:
  ~ILiveSource() = default;
};

// Tables in place of the system (the tests' machines, the benchmark's large one).
class CLiveTableSource : public ILiveSource {
 public:
  bool ListProcesses(std::vector<SLiveProcess>* pvecProcesses) override {
    *pvecProcesses = m_vecProcesses;
    return true;
  }
  bool ListEndpoints(std::vector<SLiveEndpoint>* pvecEndpoints, ULONG* pnIpv6) override {
    *pvecEndpoints = m_vecEndpoints;
    *pnIpv6 = m_nIpv6;
    return true;
  }
  std::wstring HostsFilePath() override { return m_strHosts; }
  bool ListDnsCache(std::vector<std::string>* pvecNames) override {
    *pvecNames = m_vecDns;
    return m_bDns;
  }

  std::vector<SLiveProcess> m_vecProcesses;
  std::vector<SLiveEndpoint> m_vecEndpoints;
  ULONG m_nIpv6 = 0;
  std::wstring m_strHosts;
  bool m_bDns = false;  // false: the system shows no cache
  std::vector<std::string> m_vecDns;
};

// The running system: Toolhelp snapshots, QueryFullProcessImageNameW, GetExtendedTcpTable and
// GetExtendedUdpTable, %SystemRoot%\System32\drivers\etc\hosts, dnsapi's cache table. One per process.
ILiveSource* SystemLiveSource();

// The file a path of a WOW64 process names: that process sees SysWOW64 where the path says
// System32 (but for the folders the system exempts, drivers\etc among them), while the sweep's
// threads see the real folders. strWindows: the Windows folder, no trailing backslash. Other paths
// are returned as they are.
std::wstring Wow64ViewPath(const std::wstring& strPath, const std::wstring& strWindows);

// One entry of a hosts file.
struct SHostsEntry {
  int nLine = 0;           // 1-based
  std::string strEntry;    // the line without its comment, blanks trimmed
  std::string strAddress;  // its first field
  std::vector<std::string> vecNames;
};
// The entries of a hosts file's bytes, read as the system reads them: fields between blanks and
// tabs, "#" starts a comment, a line with fewer than two fields is no entry. A UTF-8 byte order
// mark is skipped; LF, CR LF and CR end lines.
std::vector<SHostsEntry> ParseHostsText(const std::string& strBytes);
// A dotted quad ("203.0.113.7") in host byte order; false for anything else.
bool ParseIpv4Address(const std::string& strText, uint32_t* pnAddr);
// "203.0.113.7", and with a port "203.0.113.7:443".
std::wstring FormatIpv4(uint32_t nAddr);
std::wstring FormatIpv4Endpoint(uint32_t nAddr, uint16_t nPort);
// An address indicator's value as the engine gives it ("203.0.113.7", "203.0.113.7:443",
// "198.51.100.0/24"): the address, the port (-1: none) and the prefix length (32: a single address).
// False for anything else.
bool ParseAddressValue(const std::wstring& strValue, uint32_t* pnAddr, int* pnPort, int* pnPrefix);
// Which end of an endpoint a matched address value names (the remote one first).
enum ELiveEnd : int { LIVE_END_UNKNOWN = 0, LIVE_END_LOCAL = 1, LIVE_END_REMOTE = 2 };
ELiveEnd MatchedEnd(const SLiveEndpoint& endpoint, const std::wstring& strValue);
// "listen", "established", ... for a TCP state; "" for 0.
const char* TcpStateName(DWORD dwState);

// The process a live file or a connection belongs to.
struct SLiveOwner {
  DWORD dwPid = 0;        // 0: not known (the system did not say)
  std::wstring strName;   // its executable's name; empty when not known
  std::wstring strImage;  // its image's full path; empty when not known
  bool bModule = false;   // for a file: a module the process loaded, not its image
};
// The text that a SN_LIVE_PROCESS notice carries, and back.
std::wstring EncodeLiveOwner(const SLiveOwner& owner);
bool DecodeLiveOwner(const std::wstring& strText, SLiveOwner* pOwner);

// What the engine said of one matched target.
struct SLiveMatch {
  int32_t nSid = 0;
  int32_t nIndicatorKind = 0;  // IOC_REPORT_EXTRA (IOC_IND_*)
  std::wstring strThreat;
  std::wstring strValue;   // IOC_REPORT_VALUE: the indicator as the feed gave it
  std::wstring strFeed;    // IOC_REPORT_FEED
  int32_t nFeedLine = 0;   // IOC_REPORT_LINE (0: unknown)
  std::wstring strObject;  // IOC_REPORT_OBJECT
};

enum ELiveFindingKind : int {
  LIVE_FINDING_CONNECTION = 1,   // a connection or listener one of whose ends is an indicator
  LIVE_FINDING_HOSTS_ENTRY = 2,  // a hosts file entry whose address or a name is one
  LIVE_FINDING_DNS_CACHE = 3,    // a name in the DNS client cache that is one
};
// "connection", "hosts_entry", "dns_cache_entry".
const char* LiveFindingKindName(int nKind);

struct SLiveFinding {
  ELiveFindingKind eKind = LIVE_FINDING_CONNECTION;
  SLiveMatch match;
  SLiveEndpoint endpoint;     // a connection's
  SLiveOwner owner;           // a connection's process (dwPid 0: not known)
  std::wstring strHostsPath;  // a hosts entry's file, line and text
  int nHostsLine = 0;
  std::wstring strHostsEntry;
  std::wstring strAsked;  // a hosts entry's or cached name's value that was asked (name or address)
};

// The row text of a finding, with no 文件路径【】 part (it names no file to clean or report):
//   检测到威胁连接，进程【C:\x\implant.exe (PID 1234)】，远程地址【203.0.113.7:443】，病毒名【T】
//   检测到威胁连接，进程【未知】，本地地址【127.0.0.1:8443】（监听），病毒名【T】  (no remote end; UDP:
//   （UDP）) 检测到威胁 hosts 条目，文件【C:\windows\system32\drivers\etc\hosts】，第 3 行【203.0.113.7
//   c2.example】，病毒名【T】 检测到威胁域名，DNS 缓存【c2.example】，病毒名【T】
std::wstring FormatLiveFindingText(const SLiveFinding& finding);
// The process part of a connection's text: "C:\x\implant.exe (PID 1234)", the name when the image
// is not known, "PID 1234" with neither, "未知" when the PID is not known.
std::wstring FormatOwnerText(const SLiveOwner& owner);
// The text that a SN_LIVE_FINDING notice carries, and back.
std::wstring EncodeLiveFinding(const SLiveFinding& finding);
bool DecodeLiveFinding(const std::wstring& strText, SLiveFinding* pFinding);

// What the live step of the latest sweep did.
struct SLiveProgress {
  bool bAsked = false;  // the sweep was to run it (live on)
  bool bDone = false;   // it ran to its end (not stopped)
  ULONG nProcesses = 0;
  std::array<ULONG, LIVE_NOTE_COUNT> anImagesUnknown{};     // processes whose image was not had, by note
  std::array<ULONG, LIVE_NOTE_COUNT> anModulesNotListed{};  // processes whose modules were not, by note
  ULONG nModules = 0;                                       // module entries listed, all processes together
  ULONG nFiles = 0;         // distinct files taken (checked, or not checked with a reason)
  ULONG nFilesChecked = 0;  // of those, the files whose contents reached the engine
  bool bEndpointsListed = false;
  ULONG nEndpoints = 0;      // IPv4 endpoints asked
  ULONG nEndpointsIpv6 = 0;  // IPv6 endpoints, not asked
  ULONG nConnectionsFound = 0;
  LONG nHostsEntries = -1;  // entries of the hosts file asked; -1: the file could not be read
  ULONG nHostsFound = 0;
  LONG nDnsNames = -1;  // cached names asked; -1: the system shows no cache
  ULONG nDnsFound = 0;
  DWORD dwMilliseconds = 0;  // how long the step took
};

// The files the live step took, for the walks to leave out: by the name of their last part
// (either form), then their cheap file index, then their whole identity.
class CLiveFileSet {
 public:
  void Clear();
  bool Empty() const { return m_vecFiles.empty(); }
  size_t Size() const { return m_vecFiles.size(); }
  // True when this path (its "\\?\" form, without case) was added already.
  bool HasSystemPath(const std::wstring& strSystemPath) const;
  // Adds a file by its "\\?\" form and, when had, its file index; false (nothing added) when the
  // same file is in the set already under another path.
  bool Add(const std::wstring& strSystemPath, bool bIndex, ULONGLONG nIndex);
  // True when the entry a listing gave (strSystemBase: its folder's "\\?\" form) is a file of the
  // set. Any thread once the set is complete.
  bool Contains(const std::wstring& strSystemBase, const WIN32_FIND_DATAW& data) const;

 private:
  struct SFile {
    std::wstring strSystemPath;
    bool bIndex = false;
    ULONGLONG nIndex = 0;
    mutable int nId = 0;  // 0 not looked up, 1 known, -1 cannot be had
    mutable SFileId id;
  };
  bool SameIdentity(const SFile& file, const std::wstring& strOtherSystemPath) const;

  std::vector<SFile> m_vecFiles;
  std::unordered_set<std::wstring> m_setUpperPaths;
  std::unordered_multimap<std::wstring, size_t> m_mapByName;  // upper-case last part -> files
  std::unordered_multimap<ULONGLONG, size_t> m_mapByIndex;
  mutable CSlimLock m_lock;  // the whole identities, looked up lazily by both walks
};

// What the step needs of its sweep (the scan controller), on the sweeping thread.
class ILiveStepHost {
 public:
  // Waits while the sweep is paused; false once it is stopped.
  virtual bool LiveGoOn() = 0;
  // One file into the sweep's pipeline: checked as the walk's files are, released in order.
  virtual void LiveSubmit(SSweepItem&& item) = 0;
  // Waits until every file submitted has come out.
  virtual void LiveFlush() = 0;
  // Every file the step takes is in its set now: the walks may start.
  virtual void LiveFilesKnown() = 0;
  // A connection, hosts entry or cached name that matched.
  virtual void LiveFinding(const SLiveFinding& finding) = 0;

 protected:
  ~ILiveStepHost() = default;
};

// Live hosts files larger than this are not read.
constexpr ULONGLONG LIVE_HOSTS_MAX_SIZE = 64ULL << 20;
// Endpoints and names asked between two looks at the pause and stop words.
constexpr size_t LIVE_ASK_BATCH = 256;

// The step of one sweep and what it leaves for the sweep's other parts.
class CLiveStep {
 public:
  // A new sweep; bAsked: it is to run the step.
  void Reset(bool bAsked);
  // Sweeping thread: the whole step. Returns early on a stop (the files it took are then known
  // all the same).
  void Run(ILiveSource* pSource, ILiveStepHost* pHost);
  // Sweeping thread, as the step's files come out of the pipeline.
  void NoteFileReleased(bool bChecked);
  const SLiveOwner& Owner(int nFile) const { return m_vecOwners[static_cast<size_t>(nFile)]; }
  // The files taken: complete once ILiveStepHost::LiveFilesKnown was called.
  const CLiveFileSet& Files() const { return m_files; }
  // Any thread.
  SLiveProgress Progress() const;

 private:
  void TakeFile(const std::wstring& strPath, const SLiveOwner& owner, bool bWow64,
                std::vector<SSweepItem>* pvecItems);
  bool AskEndpoints(ILiveSource* pSource, ILiveStepHost* pHost,
                    const std::vector<SLiveProcess>& vecProcesses);
  bool AskHostsFile(ILiveSource* pSource, ILiveStepHost* pHost);
  bool AskDnsCache(ILiveSource* pSource, ILiveStepHost* pHost);
  template <typename F>
  void Update(F fnChange) {
    CSlimGuard guard(m_lock);
    fnChange(m_progress);
  }

  CLiveFileSet m_files;
  std::vector<SLiveOwner> m_vecOwners;  // by file index (SSweepItem::nLiveFile)
  std::wstring m_strWindows;            // the Windows folder, for the paths of system processes
  mutable CSlimLock m_lock;
  SLiveProgress m_progress;
};
