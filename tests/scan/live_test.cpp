// The live step before the walk, through the real engine: tables of processes, endpoints, a hosts
// file and cached names stand in for the system's (which the whole-program tests use: Wine names
// no owner of an endpoint, so the owners' path is covered here), and a walk after it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_records.h"
#include "sweep_fixture.h"

using namespace sweeptest;

namespace {

class CRealEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The libgcrypt DLLs lie beside the engine, not beside this test program.
    SetDllDirectoryW(OutputFolder().c_str());
    ASSERT_TRUE(LoadEngine(OutputFolder())) << "the engine did not load from " << Narrow(OutputFolder());
    SetDiagnosticWriter(nullptr);
  }
};
const auto* g_pEngine = ::testing::AddGlobalTestEnvironment(new CRealEngineEnvironment);

SLiveProcess Process(DWORD dwPid, const std::wstring& strName, const std::wstring& strImage,
                     std::vector<std::wstring> vecModules, LONG nModulesNote = LIVE_NOTE_NONE) {
  SLiveProcess process;
  process.dwPid = dwPid;
  process.strName = strName;
  process.strImage = strImage;
  process.vecModules = std::move(vecModules);
  process.nModulesNote = nModulesNote;
  return process;
}

SLiveEndpoint Endpoint(ELiveTransport eTransport, const char* pszLocal, uint16_t nLocalPort,
                       const char* pszRemote, uint16_t nRemotePort, DWORD dwState, DWORD dwPid) {
  SLiveEndpoint endpoint;
  endpoint.eTransport = eTransport;
  EXPECT_TRUE(ParseIpv4Address(pszLocal, &endpoint.nLocalAddr));
  EXPECT_TRUE(ParseIpv4Address(pszRemote, &endpoint.nRemoteAddr));
  endpoint.nLocalPort = nLocalPort;
  endpoint.nRemotePort = nRemotePort;
  endpoint.dwState = dwState;
  endpoint.dwPid = dwPid;
  return endpoint;
}

// A machine in tables: an implant running from outside the swept folder and loading a bad module,
// a clean process that loads the same module, processes whose image or modules cannot be had, and
// one whose image is gone; connections of known, unknown and unlisted owners; a hosts file; a
// DNS cache. The swept folder holds two hard links to the implant (one of its name in a subfolder,
// one of another name), a clean file of the implant's name, a file of its own in the feed and a
// clean one.
struct SLiveMachine {
  CTempFolder tmp{L"live"};
  CLiveTableSource source;
  std::wstring strImplant, strModule, strClean, strGone, strTree, strWalked, strLink, strSameName, strConfig;

  SLiveMachine() {
    CreateDirectoryW((tmp / L"procs").c_str(), nullptr);
    CreateDirectoryW((tmp / L"ioc").c_str(), nullptr);
    strTree = tmp / L"tree";
    CreateDirectoryW(strTree.c_str(), nullptr);
    strImplant = tmp / L"procs\\implant.exe";
    strModule = tmp / L"procs\\evil.dll";
    strClean = tmp / L"procs\\clean.exe";
    strGone = tmp / L"procs\\gone.exe";
    strWalked = strTree + L"\\walk-evil.bin";
    strLink = strTree + L"\\implant-link.exe";
    strSameName = strTree + L"\\sub\\implant.exe";
    CreateDirectoryW((strTree + L"\\sub").c_str(), nullptr);
    WriteFile(strImplant, "implant bytes\n");
    WriteFile(strModule, "evil module bytes\n");
    WriteFile(strClean, "clean program\n");
    WriteFile(strWalked, "a threat the walk finds\n");
    WriteFile(strTree + L"\\a.txt", "clean\n");
    WriteFile(strTree + L"\\implant.exe", "another file of the same name\n");
    EXPECT_TRUE(CreateHardLinkW(strLink.c_str(), strImplant.c_str(), nullptr)) << GetLastError();
    EXPECT_TRUE(CreateHardLinkW(strSameName.c_str(), strImplant.c_str(), nullptr)) << GetLastError();
    WriteFile(tmp / L"ioc\\live.txt", Sha256Hex("implant bytes\n", 14) + ";Live.Implant\n" +
                                          Sha256Hex("evil module bytes\n", 18) + ";Live.Module\n" +
                                          Sha256Hex("a threat the walk finds\n", 24) +
                                          ";Live.Walked\n"
                                          "203.0.113.7:443;Live.C2\n"
                                          "198.51.100.0/24;Live.Net\n"
                                          "c2.aptsweep-live.org;Live.Domain\n"
                                          "192.0.2.66;Live.HostsAddr\n");
    strConfig = tmp / L"config.ini";
    WriteFile(strConfig, "[engine]\r\nfeeds=" + Narrow(tmp / L"ioc") + "\r\n");
    WriteFile(tmp / L"hosts",
              "# the system's hosts file\r\n"
              "127.0.0.1 localhost\r\n"
              "192.0.2.66\tupdates.vendor.org   # sinkholed\r\n"
              "10.1.1.1 www.c2.aptsweep-live.org\r\n"
              "::1 localhost\r\n");

    SLiveProcess denied = Process(77, L"svchost.exe", L"", {}, LIVE_NOTE_ACCESS_DENIED);
    denied.nImageNote = LIVE_NOTE_ACCESS_DENIED;
    source.m_vecProcesses = {
        Process(1234, L"implant.exe", strImplant, {strImplant, strModule}),
        Process(4321, L"clean.exe", strClean, {strClean, strModule}),
        denied,
        Process(88, L"clean.exe", strClean, {}, LIVE_NOTE_64BIT),
        Process(99, L"gone.exe", strGone, {}),
    };
    source.m_vecEndpoints = {
        Endpoint(LIVE_TCP, "10.0.0.5", 50123, "203.0.113.7", 443, 5, 1234),
        Endpoint(LIVE_TCP, "10.0.0.5", 50124, "203.0.113.7", 80, 5, 1234),  // another port: no match
        Endpoint(LIVE_TCP, "10.0.0.5", 50125, "198.51.100.9", 8080, 5, 0),
        Endpoint(LIVE_TCP, "198.51.100.20", 4444, "0.0.0.0", 0, 2, 555),  // no such process listed
        Endpoint(LIVE_UDP, "198.51.100.30", 53, "0.0.0.0", 0, 0, 4321),
        Endpoint(LIVE_TCP, "10.0.0.5", 50126, "8.8.8.8", 53, 5, 1234),
        // A table read while it changes may list an endpoint twice: it is one connection.
        Endpoint(LIVE_TCP, "10.0.0.5", 50123, "203.0.113.7", 443, 5, 1234),
    };
    source.m_nIpv6 = 3;
    source.m_strHosts = tmp / L"hosts";
    source.m_bDns = true;
    source.m_vecDns = {"cdn.c2.aptsweep-live.org", "example.org"};
  }

  SScanSettings Settings(bool bLiveNotices) {
    SScanSettings settings;
    settings.strExeDir = OutputFolder();
    settings.strConfigPath = strConfig;
    settings.vecTargets = {strTree};
    settings.bReportSkips = true;
    settings.nWorkers = 2;
    settings.nLive = 1;
    settings.pLiveSource = &source;
    settings.bLiveNotices = bLiveNotices;
    settings.nPublishIntervalMs = 0;
    return settings;
  }
};

bool RunSweep(SSweep* pSweep, const SScanSettings& settings) {
  pSweep->settings = settings;
  return pSweep->Run(60);
}

// What the console gets, in order: the notices that make records.
std::vector<SSeen> Records(const SSweep& sweep) {
  std::vector<SSeen> vec;
  for (const SSeen& seen : sweep.host.m_vecSeen)
    if (seen.nCode == SN_DETECTION || seen.nCode == SN_LIVE_PROCESS || seen.nCode == SN_LIVE_FINDING ||
        seen.nCode == SN_FILE_SKIPPED)
      vec.push_back(seen);
  return vec;
}

}  // namespace

// The whole step and the walk after it, as the console asks for them: each file of a running
// process checked once (a module two processes load, an image two processes run), its detections
// first with the process they were found in; then the connections with their owners looked up by
// PID, the hosts entries with their lines, the cached names; the walk last. The walk neither counts
// nor reports the implant's file again where it meets it under its name (a hard link elsewhere is
// the same file), but checks a file that only shares its name; a link under another name is looked
// up by that name only, so it is a file of its own (and cleaning its row removes that name too).
TEST(LiveStep, TablesGiveFindingsFirstWithTheirProcesses) {
  SLiveMachine machine;
  SSweep sweep(machine.strConfig);
  ASSERT_TRUE(RunSweep(&sweep, machine.Settings(true)));
  const std::vector<SSeen> vecRecords = Records(sweep);
  ASSERT_EQ(vecRecords.size(), 14u);

  struct SFileCase {
    UINT nCode;
    std::wstring strText;  // a detection's path, a skip's path
    SLiveOwner owner;
  } files[] = {
      {SN_LIVE_PROCESS, L"", {1234, L"implant.exe", machine.strImplant, false}},
      {SN_DETECTION, machine.strImplant, {}},
      {SN_FILE_SKIPPED, machine.strGone, {}},
      {SN_LIVE_PROCESS, L"", {1234, L"implant.exe", machine.strImplant, true}},
      {SN_DETECTION, machine.strModule, {}},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(vecRecords[i].nCode, files[i].nCode);
    if (files[i].nCode == SN_LIVE_PROCESS) {
      SLiveOwner owner;
      ASSERT_TRUE(DecodeLiveOwner(vecRecords[i].strText, &owner));
      EXPECT_EQ(owner.dwPid, files[i].owner.dwPid);
      EXPECT_EQ(owner.strName, files[i].owner.strName);
      EXPECT_EQ(owner.strImage, files[i].owner.strImage);
      EXPECT_EQ(owner.bModule, files[i].owner.bModule);
    } else if (files[i].nCode == SN_DETECTION) {
      std::wstring strText, strFacts;
      SplitDetectionNotice(vecRecords[i].strText, &strText, &strFacts);
      EXPECT_EQ(ExtractFilePath(strText), files[i].strText);
    } else {
      EXPECT_EQ(vecRecords[i].strText, files[i].strText);
      EXPECT_EQ(vecRecords[i].nDetail, SCAN_SKIP_VANISHED);
    }
  }

  struct SFindingCase {
    ELiveFindingKind eKind;
    const wchar_t* pszThreat;
    const wchar_t* pszValue;
    int nFeedLine;
    DWORD dwPid;
    std::wstring strOwnerImage;  // connections
    int nHostsLine;              // hosts entries
    const wchar_t* pszAsked;
  } findings[] = {
      {LIVE_FINDING_CONNECTION, L"Live.C2", L"203.0.113.7:443", 4, 1234, machine.strImplant, 0, L""},
      {LIVE_FINDING_CONNECTION, L"Live.Net", L"198.51.100.0/24", 5, 0, L"", 0, L""},
      {LIVE_FINDING_CONNECTION, L"Live.Net", L"198.51.100.0/24", 5, 555, L"", 0, L""},
      {LIVE_FINDING_CONNECTION, L"Live.Net", L"198.51.100.0/24", 5, 4321, machine.strClean, 0, L""},
      {LIVE_FINDING_HOSTS_ENTRY, L"Live.HostsAddr", L"192.0.2.66", 7, 0, L"", 3, L"192.0.2.66"},
      {LIVE_FINDING_HOSTS_ENTRY, L"Live.Domain", L"c2.aptsweep-live.org", 6, 0, L"", 4,
       L"www.c2.aptsweep-live.org"},
      {LIVE_FINDING_DNS_CACHE, L"Live.Domain", L"c2.aptsweep-live.org", 6, 0, L"", 0,
       L"cdn.c2.aptsweep-live.org"},
  };
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const SSeen& seen = vecRecords[5 + i];
    ASSERT_EQ(seen.nCode, SN_LIVE_FINDING);
    SLiveFinding finding;
    ASSERT_TRUE(DecodeLiveFinding(seen.strText, &finding));
    EXPECT_EQ(finding.eKind, findings[i].eKind);
    EXPECT_EQ(finding.match.strThreat, findings[i].pszThreat);
    EXPECT_EQ(finding.match.strValue, findings[i].pszValue);
    EXPECT_EQ(finding.match.strFeed, L"live.txt");
    EXPECT_EQ(finding.match.nFeedLine, findings[i].nFeedLine);
    EXPECT_EQ(seen.nDetail, finding.match.nSid);
    EXPECT_GT(finding.match.nSid, 0);
    EXPECT_EQ(finding.owner.dwPid, findings[i].dwPid);
    EXPECT_EQ(finding.owner.strImage, findings[i].strOwnerImage);
    EXPECT_EQ(finding.nHostsLine, findings[i].nHostsLine);
    EXPECT_EQ(finding.strAsked, findings[i].pszAsked);
    if (finding.eKind == LIVE_FINDING_HOSTS_ENTRY) {
      EXPECT_EQ(finding.strHostsPath, machine.source.m_strHosts);
    }
  }
  SLiveFinding first;
  ASSERT_TRUE(DecodeLiveFinding(vecRecords[5].strText, &first));
  EXPECT_EQ(FormatIpv4Endpoint(first.endpoint.nLocalAddr, first.endpoint.nLocalPort), L"10.0.0.5:50123");
  EXPECT_EQ(FormatIpv4Endpoint(first.endpoint.nRemoteAddr, first.endpoint.nRemotePort), L"203.0.113.7:443");
  EXPECT_EQ(first.endpoint.dwState, 5u);
  SLiveFinding hosts;
  ASSERT_TRUE(DecodeLiveFinding(vecRecords[9].strText, &hosts));
  EXPECT_EQ(hosts.strHostsEntry, L"192.0.2.66\tupdates.vendor.org");

  // The walk's own finds, after every live one (in the order the system lists the folder).
  std::vector<std::wstring> vecWalked;
  for (size_t i = 12; i < 14; ++i) {
    ASSERT_EQ(vecRecords[i].nCode, SN_DETECTION);
    std::wstring strText, strFacts;
    SplitDetectionNotice(vecRecords[i].strText, &strText, &strFacts);
    vecWalked.push_back(ExtractFilePath(strText));
  }
  std::sort(vecWalked.begin(), vecWalked.end());
  EXPECT_EQ(vecWalked, (std::vector<std::wstring>{machine.strLink, machine.strWalked}));
  const SScanProgress progress = sweep.Progress();
  EXPECT_EQ(progress.nTotalFiles, 4u);
  EXPECT_EQ(progress.nScannedFiles, 4u);
  EXPECT_EQ(progress.nCheckedFiles, 4u);

  const SLiveProgress& live = progress.live;
  EXPECT_TRUE(live.bAsked);
  EXPECT_TRUE(live.bDone);
  EXPECT_EQ(live.nProcesses, 5u);
  EXPECT_EQ(live.anImagesUnknown[LIVE_NOTE_ACCESS_DENIED], 1u);
  EXPECT_EQ(live.anModulesNotListed[LIVE_NOTE_ACCESS_DENIED], 1u);
  EXPECT_EQ(live.anModulesNotListed[LIVE_NOTE_64BIT], 1u);
  EXPECT_EQ(live.nModules, 4u);
  EXPECT_EQ(live.nFiles, 4u);         // implant, clean, gone, module
  EXPECT_EQ(live.nFilesChecked, 3u);  // gone is not there
  EXPECT_EQ(progress.anSkips[SCAN_SKIP_VANISHED], 1u);
  EXPECT_EQ(live.nEndpoints, 6u);
  EXPECT_EQ(live.nEndpointsIpv6, 3u);
  EXPECT_EQ(live.nConnectionsFound, 4u);
  EXPECT_EQ(live.nHostsEntries, 4);
  EXPECT_EQ(live.nHostsFound, 2u);
  EXPECT_EQ(live.nDnsNames, 2);
  EXPECT_EQ(live.nDnsFound, 1u);
}

// As the window asks for it: a finding is a detection notice whose text is its row, with no
// process notices; [scan] live= of the settings file decides when the settings leave it open.
TEST(LiveStep, WindowRowsAndTheSetting) {
  SLiveMachine machine;
  struct {
    int nLive;
    const char* pszScan;  // the settings file's [scan] section
    bool bAsked;
  } runs[] = {{1, "", true},
              {-1, "", true},
              {-1, "live=0\r\n", false},
              {-1, "live=1\r\n", true},
              {0, "live=1\r\n", false}};
  for (const auto& run : runs) {
    SCOPED_TRACE(std::to_string(run.nLive) + " " + run.pszScan);
    WriteFile(machine.strConfig,
              "[engine]\r\nfeeds=" + Narrow(machine.tmp / L"ioc") + "\r\n[scan]\r\n" + run.pszScan);
    SSweep sweep(machine.strConfig);
    SScanSettings settings = machine.Settings(false);
    settings.nLive = run.nLive;
    ASSERT_TRUE(RunSweep(&sweep, settings));
    EXPECT_TRUE(sweep.host.Of(SN_LIVE_PROCESS).empty());
    EXPECT_TRUE(sweep.host.Of(SN_LIVE_FINDING).empty());
    std::vector<std::wstring> vecRows;
    for (const SSeen& seen : sweep.host.Of(SN_DETECTION)) vecRows.push_back(seen.strText);
    const SScanProgress progress = sweep.Progress();
    EXPECT_EQ(progress.live.bAsked, run.bAsked);
    if (!run.bAsked) {
      // The walk alone: both links are found by the walk this time.
      ASSERT_EQ(vecRows.size(), 3u);
      EXPECT_EQ(progress.nTotalFiles, 5u);
      EXPECT_EQ(progress.live.nFiles, 0u);
      continue;
    }
    ASSERT_EQ(vecRows.size(), 11u);
    EXPECT_EQ(ExtractFilePath(vecRows[0]), machine.strImplant);
    EXPECT_EQ(vecRows[2], L"检测到威胁连接，进程【" + machine.strImplant +
                              L" (PID 1234)】，远程地址【203.0.113.7:443】，病毒名【Live.C2】");
    EXPECT_EQ(vecRows[3], L"检测到威胁连接，进程【未知】，远程地址【198.51.100.9:8080】，病毒名【Live.Net】");
    EXPECT_EQ(vecRows[4],
              L"检测到威胁连接，进程【PID 555】，本地地址【198.51.100.20:4444】（监听），病毒名【Live.Net】");
    EXPECT_EQ(vecRows[5], L"检测到威胁连接，进程【" + machine.strClean +
                              L" (PID 4321)】，本地地址【198.51.100.30:53】（UDP），病毒名【Live.Net】");
    EXPECT_EQ(vecRows[6], L"检测到威胁 hosts 条目，文件【" + machine.source.m_strHosts +
                              L"】，第 3 行【192.0.2.66 updates.vendor.org】，病毒名【Live.HostsAddr】");
    EXPECT_EQ(vecRows[8], L"检测到威胁域名，DNS 缓存【cdn.c2.aptsweep-live.org】，病毒名【Live.Domain】");
    EXPECT_NE(ExtractFilePath(vecRows[9]), L"");
    for (size_t i = 2; i < 9; ++i)
      EXPECT_EQ(ExtractFilePath(vecRows[i]), L"") << "a finding that names no file";
  }
}

// Row texts by what is known of the owner and the endpoint; lines of a hosts file made one line
// with no brackets of the row's own; every finding decodes back as it was encoded.
TEST(LiveStep, FindingTexts) {
  SLiveFinding connection;
  connection.match.strThreat = L"APT.C2";
  connection.endpoint = Endpoint(LIVE_TCP, "10.0.0.2", 49152, "203.0.113.7", 443, 5, 1234);
  struct {
    SLiveOwner owner;
    const wchar_t* pszText;
  } owners[] = {
      {{1234, L"implant.exe", L"C:\\x\\implant.exe", false},
       L"检测到威胁连接，进程【C:\\x\\implant.exe (PID "
       L"1234)】，远程地址【203.0.113.7:443】，病毒名【APT.C2】"},
      {{1234, L"implant.exe", L"", false},
       L"检测到威胁连接，进程【implant.exe (PID 1234)】，远程地址【203.0.113.7:443】，病毒名【APT.C2】"},
      {{1234, L"", L"", false},
       L"检测到威胁连接，进程【PID 1234】，远程地址【203.0.113.7:443】，病毒名【APT.C2】"},
      {{0, L"", L"", false}, L"检测到威胁连接，进程【未知】，远程地址【203.0.113.7:443】，病毒名【APT.C2】"},
  };
  for (const auto& c : owners) {
    connection.owner = c.owner;
    EXPECT_EQ(FormatLiveFindingText(connection), c.pszText);
    SLiveFinding back;
    ASSERT_TRUE(DecodeLiveFinding(EncodeLiveFinding(connection), &back));
    EXPECT_EQ(FormatLiveFindingText(back), c.pszText);
  }
  SLiveFinding hosts;
  hosts.eKind = LIVE_FINDING_HOSTS_ENTRY;
  hosts.match.strThreat = L"APT.Host";
  hosts.strHostsPath = L"C:\\Windows\\System32\\drivers\\etc\\hosts";
  hosts.nHostsLine = 12;
  hosts.strHostsEntry = L"203.0.113.7\tc2【x】.example\x1f";
  const std::wstring strHosts =
      L"检测到威胁 hosts 条目，文件【C:\\Windows\\System32\\drivers\\etc\\hosts】，第 12 行【203.0.113.7 "
      L"c2[x].example "
      L"】，病毒名【APT.Host】";
  EXPECT_EQ(FormatLiveFindingText(hosts), strHosts);
  SLiveFinding back;
  ASSERT_TRUE(DecodeLiveFinding(EncodeLiveFinding(hosts), &back));
  EXPECT_EQ(back.nHostsLine, 12);
  EXPECT_EQ(back.strHostsPath, hosts.strHostsPath);
  for (const wchar_t* pszBad : {L"",
                                L"1\x1f"
                                L"2",
                                L"9\x1f"
                                L"1\x1f"
                                L"1"})
    EXPECT_FALSE(DecodeLiveFinding(pszBad, &back)) << Narrow(pszBad);
}

TEST(LiveStep, HostsFileLines) {
  const std::string strBytes =
      "\xEF\xBB\xBF# comment\n"
      "127.0.0.1 localhost\r\n"
      "  192.0.2.1\t\tone.example.org two.example.org  # two names\r"
      "lonely-address\n"
      "\n"
      "::1 localhost6 # an IPv6 entry: its names are still asked\n"
      "#192.0.2.9 commented.example.org\n"
      "10.0.0.1 last.example.org";
  const std::vector<SHostsEntry> vecEntries = ParseHostsText(strBytes);
  ASSERT_EQ(vecEntries.size(), 4u);
  struct {
    int nLine;
    const char* pszEntry;
    const char* pszAddress;
    std::vector<std::string> vecNames;
  } expected[] = {
      {2, "127.0.0.1 localhost", "127.0.0.1", {"localhost"}},
      {3,
       "192.0.2.1\t\tone.example.org two.example.org",
       "192.0.2.1",
       {"one.example.org", "two.example.org"}},
      {6, "::1 localhost6", "::1", {"localhost6"}},
      {8, "10.0.0.1 last.example.org", "10.0.0.1", {"last.example.org"}},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(vecEntries[i].nLine, expected[i].nLine);
    EXPECT_EQ(vecEntries[i].strEntry, expected[i].pszEntry);
    EXPECT_EQ(vecEntries[i].strAddress, expected[i].pszAddress);
    EXPECT_EQ(vecEntries[i].vecNames, expected[i].vecNames);
  }
  uint32_t nAddr = 0;
  EXPECT_TRUE(ParseIpv4Address("203.0.113.7", &nAddr));
  EXPECT_EQ(nAddr, 0xCB007107u);
  for (const char* pszBad : {"::1", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x", "", "1..2.3"})
    EXPECT_FALSE(ParseIpv4Address(pszBad, &nAddr)) << pszBad;
}

// A WOW64 process names SysWOW64 as System32; the folders the system exempts stay where they are.
TEST(LiveStep, Wow64ViewOfTheSystemFolder) {
  const std::wstring strWin = L"C:\\Windows";
  struct {
    const wchar_t* pszPath;
    const wchar_t* pszView;
  } cases[] = {
      {L"C:\\Windows\\System32\\kernel32.dll", L"C:\\Windows\\SysWOW64\\kernel32.dll"},
      {L"c:\\windows\\system32\\wbem\\x.dll", L"C:\\Windows\\SysWOW64\\wbem\\x.dll"},
      {L"C:\\Windows\\System32\\drivers\\etc\\hosts", L"C:\\Windows\\System32\\drivers\\etc\\hosts"},
      {L"C:\\Windows\\System32\\spool\\drivers\\x.dll", L"C:\\Windows\\System32\\spool\\drivers\\x.dll"},
      {L"C:\\Windows\\SysWOW64\\ntdll.dll", L"C:\\Windows\\SysWOW64\\ntdll.dll"},
      {L"C:\\Windows\\System32x\\a.dll", L"C:\\Windows\\System32x\\a.dll"},
      {L"D:\\Tools\\System32\\a.dll", L"D:\\Tools\\System32\\a.dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wow64ViewPath(c.pszPath, strWin), c.pszView) << Narrow(c.pszPath);
}
