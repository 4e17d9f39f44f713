// The console's jsonl and ECS records: every record kind in both formats, the facts that travel
// with a detection, the digest, the time stamps and the run's id.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cli/cli_records.h"
#include "cli/cli_run.h"
#include "engine/detection.h"
#include "../scan/sweep_fixture.h"

namespace {

SCliRunInfo TestRun() {
  SCliRunInfo run;
  run.strHostName = L"ws-07\u00e9.corp.example";
  run.strHostShort = L"WS-07\u00e9";
  run.strScanId = "0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab";
  // 2024-02-29 23:59:58.500 UTC
  ULONGLONG n = 133537247985000000ULL;
  run.ftStart.dwLowDateTime = static_cast<DWORD>(n);
  run.ftStart.dwHighDateTime = static_cast<DWORD>(n >> 32);
  return run;
}

SCliDetection TestDetection(bool bFacts) {
  SCliDetection detection;
  detection.strPath = L"C:\\Users\\a \"b\"\\\u6837\u672c.exe";
  detection.strThreat = L"APT.X";
  detection.nSid = 7;
  if (bFacts) {
    detection.bHaveFacts = true;
    detection.strSha256 = std::string(64, 'a');
    detection.nSize = 5000000000ULL;  // past 32 bits
    detection.nIndicatorKind = IOC_IND_SHA1;
    detection.strValue = std::wstring(40, L'b');
    detection.strFeed = L"apt \"q\".csv";
    detection.nLine = 12;
  }
  return detection;
}

SCliSummary TestSummary(bool bError) {
  SCliSummary summary;
  if (bError) {
    summary.nExitCode = 2;
    summary.strError = L"the engine could not be initialised: code 6 (feed malformed)";
    return summary;
  }
  summary.nFilesCounted = 10;
  summary.nFilesScanned = 8;
  summary.nFilesChecked = 7;
  summary.nDetections = 4;
  summary.nNotChecked = 1;
  summary.vecReasons = {{"too_large", 1}};
  summary.nFoldersNotChecked = 2;
  summary.vecFolderReasons = {{"folder_unreadable", 2}};
  summary.nFilesNotReached = 2;
  summary.dSeconds = 1.5;
  summary.bInterrupted = true;
  summary.nExitCode = 1;
  summary.strEngineVersion = "0.1.0";
  summary.strEdition = "export";
  summary.vecTargets = {L"D:\\x"};
  SCliFeed feed;
  feed.strPath = L"D:\\ioc\\apt.csv";
  feed.nSize = 20;
  feed.vecIndicators = {{"md5", 3}, {"sha1", 1}};
  feed.nRefused = 2;
  feed.nUnsupported = 1;
  summary.vecFeeds = {feed};
  summary.dEngineLoadSeconds = 0.25;
  return summary;
}

// What every record of TestRun() starts with, and its ECS event's fields around their own.
struct SExpectedParts {
  std::string host = "{\"name\":\"ws-07\xC3\xA9.corp.example\",\"hostname\":\"WS-07\xC3\xA9\"}";
  std::string jsonlHead = "{\"@timestamp\":\"2024-02-29T23:59:59.999Z\",\"host\":" + host +
                          ",\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\",";
  std::string ecsHead = "{\"@timestamp\":\"2024-02-29T23:59:59.999Z\",\"ecs\":{\"version\":\"8.11.0\"},";
  std::string ecsSource = "\"host\":" + host + ",\"agent\":{\"type\":\"aptsweep\",\"version\":\"" +
                          std::string(CliVersion()) + "\"},";
  // The event object up to its last fields (its severity, its times), which the case adds.
  static std::string EcsEvent(const std::string& strFields, int nSequence) {
    return "\"event\":{" + strFields + ",\"id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab-" +
           std::to_string(nSequence) + "\",\"module\":\"aptsweep\",\"dataset\":\"aptsweep.sweep\"";
  }
};

}  // namespace

TEST(CliRecords, EveryKindInBothFormats) {
  const SCliRunInfo run = TestRun();
  const std::string ts = "2024-02-29T23:59:59.999Z";
  const SExpectedParts parts;
  const std::string &jsonlHead = parts.jsonlHead, &ecsHead = parts.ecsHead, &ecsSource = parts.ecsSource;
  auto EcsEvent = &SExpectedParts::EcsEvent;
  const std::string path = "\"C:\\\\Users\\\\a \\\"b\\\"\\\\\xE6\xA0\xB7\xE6\x9C\xAC.exe\"";
  const std::string name = "\"\xE6\xA0\xB7\xE6\x9C\xAC.exe\"";
  const std::string digest = "\"" + std::string(64, 'a') + "\"";
  const std::string sha1 = "\"" + std::string(40, 'b') + "\"";
  const std::string runSummary =
      ",\"tool\":{\"name\":\"AptSweepCli\",\"version\":\"" + std::string(CliVersion()) +
      "\",\"engine_version\":\"0.1.0\"},\"edition\":\"export\",\"targets\":[\"D:\\\\x\"],\"feeds\":[{"
      "\"name\":"
      "\"apt.csv\",\"path\":\"D:\\\\ioc\\\\apt.csv\",\"size\":20,\"sha256\":null,\"indicators\":{\"md5\":3,"
      "\"sha1\":1},\"lines_refused\":2,\"unsupported\":1}],\"feeds_demo_only\":false,\"engine_load_s\":0.250,"
      "\"live\":{\"ran\":false}}";
  const std::string errorSummary =
      ",\"tool\":{\"name\":\"AptSweepCli\",\"version\":\"" + std::string(CliVersion()) +
      "\",\"engine_version\":null},\"edition\":null,\"targets\":[],\"feeds\":[],\"feeds_demo_only\":false,"
      "\"engine_load_s\":null,\"live\":{\"ran\":false}}";
  struct {
    const char* pszCase;
    std::string strGot, strExpected;
  } cases[] = {
      {"jsonl detection", FormatDetectionRecord(CLI_FORMAT_JSONL, run, ts, TestDetection(true)),
       jsonlHead + "\"path\":" + path + ",\"threat\":\"APT.X\",\"sid\":7,\"sha256\":" + digest +
           ",\"size\":5000000000,\"indicator_kind\":\"sha1\",\"indicator\":{\"kind\":\"sha1\",\"value\":" + sha1 +
           ",\"feed\":\"apt \\\"q\\\".csv\",\"where\":{\"line\":12,\"object\":null},\"sid\":7}}\n"},
      {"jsonl detection without facts", FormatDetectionRecord(CLI_FORMAT_JSONL, run, ts, TestDetection(false)),
       jsonlHead + "\"path\":" + path +
           ",\"threat\":\"APT.X\",\"sid\":7,\"sha256\":null,\"size\":null,\"indicator_kind\":\"unknown\","
           "\"indicator\":{\"kind\":\"unknown\",\"value\":null,\"feed\":null,\"where\":{\"line\":null,\"object\":null},"
           "\"sid\":7}}\n"},
      {"jsonl skip", FormatSkipRecord(CLI_FORMAT_JSONL, run, ts, L"D:\\x\x01", "locked"),
       jsonlHead + "\"path\":\"D:\\\\x\\u0001\",\"skipped\":\"locked\"}\n"},
      {"jsonl summary", FormatSummaryRecord(CLI_FORMAT_JSONL, run, ts, TestSummary(false)),
       jsonlHead +
           "\"summary\":{\"files_counted\":10,\"files_scanned\":8,\"files_checked\":7,\"detections\":4,"
           "\"not_checked\":1,\"reasons\":{\"too_large\":1},\"folders_not_checked\":2,"
           "\"folder_reasons\":{\"folder_unreadable\":2},\"detections_lost\":0,\"count_complete\":true,"
           "\"files_not_reached\":2,\"interrupted\":true,\"duration_s\":1.500,\"exit_code\":1" +
           runSummary + "}\n"},
      {"jsonl summary of a run that could not sweep", FormatSummaryRecord(CLI_FORMAT_JSONL, run, ts, TestSummary(true)),
       jsonlHead +
           "\"summary\":{\"files_counted\":0,\"files_scanned\":0,\"files_checked\":0,\"detections\":0,"
           "\"not_checked\":0,\"reasons\":{},\"folders_not_checked\":0,\"folder_reasons\":{},"
           "\"detections_lost\":0,\"count_complete\":true,\"files_not_reached\":null,"
           "\"interrupted\":false,\"duration_s\":0.000,"
           "\"exit_code\":2,\"error\":\"the engine could not be initialised: code 6 (feed malformed)\"" +
           errorSummary + "}\n"},
      {"ecs detection: both digests, the enrichment of what matched",
       FormatDetectionRecord(CLI_FORMAT_ECS, run, ts, TestDetection(true), 3),
       ecsHead + EcsEvent("\"kind\":\"alert\",\"category\":[\"malware\"],\"type\":[\"info\"],"
                          "\"action\":\"file-detected\",\"outcome\":\"success\"", 3) +
           ",\"severity\":73}," + ecsSource + "\"file\":{\"path\":" + path + ",\"name\":" + name +
           ",\"size\":5000000000,\"hash\":{\"sha256\":" + digest + ",\"sha1\":" + sha1 +
           "}},\"rule\":{\"id\":\"7\",\"name\":\"APT.X\"},\"threat\":{\"indicator\":{\"type\":\"file\"},"
           "\"enrichments\":[{\"indicator\":{\"type\":\"file\",\"file\":{\"hash\":{\"sha1\":" + sha1 +
           "}},\"provider\":\"apt \\\"q\\\".csv\"},\"matched\":{\"atomic\":" + sha1 +
           ",\"field\":\"file.hash.sha1\",\"type\":\"indicator_match_rule\"}}]},"
           "\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\",\"indicator_kind\":\"sha1\","
           "\"indicator\":{\"line\":12,\"object\":null}}}\n"},
      {"ecs detection without facts: no size, no digest, no enrichment",
       FormatDetectionRecord(CLI_FORMAT_ECS, run, ts, TestDetection(false), 4),
       ecsHead + EcsEvent("\"kind\":\"alert\",\"category\":[\"malware\"],\"type\":[\"info\"],"
                          "\"action\":\"file-detected\",\"outcome\":\"success\"", 4) +
           ",\"severity\":73}," + ecsSource + "\"file\":{\"path\":" + path + ",\"name\":" + name +
           "},\"rule\":{\"id\":\"7\",\"name\":\"APT.X\"},\"threat\":{\"indicator\":{\"type\":\"file\"}},"
           "\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\",\"indicator_kind\":\"unknown\"}}\n"},
      {"ecs skip", FormatSkipRecord(CLI_FORMAT_ECS, run, ts, L"D:\\dir\\f.txt", "access_denied", 5),
       ecsHead +
           EcsEvent("\"kind\":\"event\",\"category\":[\"file\"],\"type\":[\"access\"],"
                    "\"action\":\"file-skipped\",\"outcome\":\"failure\"", 5) +
           "}," + ecsSource +
           "\"file\":{\"path\":\"D:\\\\dir\\\\f.txt\",\"name\":\"f.txt\"},"
           "\"error\":{\"code\":\"access_denied\",\"message\":\"access_denied\"},"
           "\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\"}}\n"},
      {"ecs summary: an event about the host, its duration end minus start",
       FormatSummaryRecord(CLI_FORMAT_ECS, run, ts, TestSummary(false), 6),
       ecsHead +
           EcsEvent("\"kind\":\"event\",\"category\":[\"host\"],\"type\":[\"info\"],"
                    "\"action\":\"sweep-summary\",\"outcome\":\"failure\"", 6) +
           ",\"start\":\"2024-02-29T23:59:58.500Z\",\"end\":\"2024-02-29T23:59:59.999Z\",\"duration\":1499000000}," +
           ecsSource +
           "\"process\":{\"exit_code\":1},\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\","
           "\"summary\":{\"files_counted\":10,\"files_scanned\":8,\"files_checked\":7,\"detections\":4,"
           "\"not_checked\":1,\"reasons\":{\"too_large\":1},\"folders_not_checked\":2,"
           "\"folder_reasons\":{\"folder_unreadable\":2},\"detections_lost\":0,\"count_complete\":true,"
           "\"files_not_reached\":2,\"interrupted\":true,\"duration_s\":1.500,\"exit_code\":1" +
           runSummary + "}}\n"},
      {"text has no skip or summary records",
       FormatSkipRecord(CLI_FORMAT_TEXT, run, ts, L"D:\\x", "locked") +
           FormatSummaryRecord(CLI_FORMAT_TEXT, run, ts, TestSummary(false)),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.strGot, c.strExpected) << c.pszCase;
}

// The summary line: files counted = checked + not checked (+ not reached after a stop), folders
// apart, and only what applies.
TEST(CliRecords, SummaryLine) {
  SCliSummary complete;
  complete.nFilesCounted = complete.nFilesScanned = 9;
  complete.nFilesChecked = 8;
  complete.nDetections = 5;
  complete.nNotChecked = 1;
  complete.vecReasons = {{"too_large", 1}};
  complete.dSeconds = 2.5;
  SCliSummary folders = complete;
  folders.nFoldersNotChecked = 3;
  folders.vecFolderReasons = {{"path_too_long", 1}, {"target_missing", 2}};
  folders.nDetectionsLost = 2;
  SCliSummary stopped = TestSummary(false);
  SCliSummary uncounted = stopped;
  uncounted.bCountComplete = false;
  uncounted.nFilesNotReached = -1;
  struct {
    const SCliSummary& summary;
    const wchar_t* pszExpected;
  } const cases[] = {
      {complete,
       L"9 files counted, 9 scanned, 5 detections, 8 checked, 1 not checked (too_large 1), live step "
       L"skipped, 2.50 s"},
      {folders,
       L"9 files counted, 9 scanned, 5 detections, 8 checked, 1 not checked (too_large 1), 3 folders not "
       L"checked (path_too_long 1, target_missing 2), live step skipped, 2 detections lost for want of "
       L"memory, 2.50 s"},
      {stopped,
       L"10 files counted, 8 scanned, 4 detections, 7 checked, 1 not checked (too_large 1), 2 folders not "
       L"checked (folder_unreadable 2), live step skipped, 2 not reached, 1.50 s, interrupted"},
      {uncounted,
       L"10 files counted, 8 scanned, 4 detections, 7 checked, 1 not checked (too_large 1), 2 folders "
       L"not checked (folder_unreadable 2), live step skipped, files not reached unknown (the count was "
       L"stopped), 1.50 s, interrupted"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSummaryLine(c.summary), c.pszExpected);
}

// The live step's records: a running program's detection with its process (a module is also ECS's
// dll), a connection with its owner, one whose owner the system does not name (a listener: no
// remote end, the indicator matched the local one), a hosts entry, a cached name; the summary's
// live part.
TEST(CliRecords, LiveStepRecords) {
  const SCliRunInfo run = TestRun();
  const std::string ts = "2024-02-29T23:59:59.999Z";
  const SExpectedParts parts;
  const std::string &jsonlHead = parts.jsonlHead, &ecsHead = parts.ecsHead, &ecsSource = parts.ecsSource;
  // Every finding is an alert of the same severity as a detection.
  auto EcsEvent = [](const std::string& strFields, int nSequence) {
    return SExpectedParts::EcsEvent(strFields, nSequence) + ",\"severity\":73},";
  };
  const std::string own = "\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\",";

  SCliDetection module = TestDetection(false);
  module.strPath = L"C:\\x\\evil.dll";
  module.bProcess = true;
  module.process = SLiveOwner{1234, L"implant.exe", L"C:\\x\\implant.exe", true};
  SCliDetection image = module;
  image.process.bModule = false;
  image.process.strName.clear();

  SLiveFinding connection;
  connection.match = SLiveMatch{9, IOC_IND_IPV4, L"APT.C2", L"203.0.113.7:443", L"c2.txt", 4, L""};
  ParseIpv4Address("10.0.0.5", &connection.endpoint.nLocalAddr);
  ParseIpv4Address("203.0.113.7", &connection.endpoint.nRemoteAddr);
  connection.endpoint.nLocalPort = 50123;
  connection.endpoint.nRemotePort = 443;
  connection.endpoint.dwState = 5;
  connection.owner = SLiveOwner{1234, L"implant.exe", L"C:\\x\\implant.exe", false};
  SLiveFinding listener = connection;
  listener.match.strValue = L"10.0.0.0/8";
  listener.match.strObject = L"indicator--1";
  listener.endpoint.nRemoteAddr = 0;
  listener.endpoint.nRemotePort = 0;
  listener.endpoint.dwState = 2;
  listener.owner = SLiveOwner();
  SLiveFinding udp = listener;
  udp.endpoint.eTransport = LIVE_UDP;
  udp.endpoint.dwState = 0;
  SLiveFinding hosts;
  hosts.eKind = LIVE_FINDING_HOSTS_ENTRY;
  hosts.match = SLiveMatch{3, IOC_IND_DOMAIN, L"APT.Host", L"c2.example.org", L"c2.txt", 2, L""};
  hosts.strHostsPath = L"C:\\Windows\\System32\\drivers\\etc\\hosts";
  hosts.nHostsLine = 21;
  hosts.strHostsEntry = L"192.0.2.1\twww.c2.example.org";
  hosts.strAsked = L"www.c2.example.org";
  SLiveFinding cached = hosts;
  cached.eKind = LIVE_FINDING_DNS_CACHE;
  cached.strAsked = L"cdn.c2.example.org";

  const std::string indicator9 =
      "\"indicator\":{\"kind\":\"ipv4\",\"value\":\"203.0.113.7:443\",\"feed\":\"c2.txt\",\"where\":{"
      "\"line\":4,"
      "\"object\":null},\"sid\":9}";
  const std::string enrichment9 =
      "\"rule\":{\"id\":\"9\",\"name\":\"APT.C2\"},\"threat\":{\"indicator\":{\"type\":\"ipv4-addr\"},"
      "\"enrichments\":"
      "[{\"indicator\":{\"type\":\"ipv4-addr\",";
  const std::string unknownDetection =
      "\"sha256\":null,\"size\":null,\"indicator_kind\":\"unknown\",\"indicator\":{\"kind\":\"unknown\","
      "\"value\":null,"
      "\"feed\":null,\"where\":{\"line\":null,\"object\":null},\"sid\":7}";
  struct {
    const char* pszCase;
    std::string strGot, strExpected;
  } cases[] = {
      {"jsonl detection of a module", FormatDetectionRecord(CLI_FORMAT_JSONL, run, ts, module),
       jsonlHead + "\"path\":\"C:\\\\x\\\\evil.dll\",\"threat\":\"APT.X\",\"sid\":7," + unknownDetection +
           ",\"process\":{\"pid\":1234,\"name\":\"implant.exe\",\"executable\":\"C:\\\\x\\\\implant.exe\"},"
           "\"loaded_as\":\"module\"}\n"},
      {"ecs detection of a module: the dll too", FormatDetectionRecord(CLI_FORMAT_ECS, run, ts, module, 1),
       ecsHead +
           EcsEvent("\"kind\":\"alert\",\"category\":[\"malware\"],\"type\":[\"info\"],"
                    "\"action\":\"file-detected\",\"outcome\":\"success\"",
                    1) +
           ecsSource +
           "\"file\":{\"path\":\"C:\\\\x\\\\evil.dll\",\"name\":\"evil.dll\"},\"process\":{\"pid\":1234,"
           "\"name\":"
           "\"implant.exe\",\"executable\":\"C:\\\\x\\\\implant.exe\"},\"dll\":{\"path\":\"C:\\\\x\\\\evil."
           "dll\","
           "\"name\":\"evil.dll\"},\"rule\":{\"id\":\"7\",\"name\":\"APT.X\"},\"threat\":{\"indicator\":{"
           "\"type\":"
           "\"file\"}}," +
           own + "\"indicator_kind\":\"unknown\",\"loaded_as\":\"module\"}}\n"},
      {"jsonl connection", FormatLiveFindingRecord(CLI_FORMAT_JSONL, run, ts, connection),
       jsonlHead +
           "\"kind\":\"connection\",\"threat\":\"APT.C2\",\"sid\":9,\"transport\":\"tcp\",\"state\":"
           "\"established\",\"local\":{\"address\":\"10.0.0.5\",\"port\":50123},\"remote\":{\"address\":"
           "\"203.0.113.7\",\"port\":443},\"process\":{\"pid\":1234,\"name\":\"implant.exe\",\"executable\":"
           "\"C:\\\\x\\\\implant.exe\"},\"owner\":\"known\"," +
           indicator9 + "}\n"},
      {"ecs connection: the remote end matched",
       FormatLiveFindingRecord(CLI_FORMAT_ECS, run, ts, connection, 3),
       ecsHead +
           EcsEvent("\"kind\":\"alert\",\"category\":[\"network\"],\"type\":[\"connection\"],"
                    "\"action\":\"connection-detected\",\"outcome\":\"success\"",
                    3) +
           ecsSource +
           "\"source\":{\"ip\":\"10.0.0.5\",\"port\":50123},\"destination\":{\"ip\":\"203.0.113.7\",\"port\":"
           "443},"
           "\"network\":{\"transport\":\"tcp\",\"type\":\"ipv4\"},\"process\":{\"pid\":1234,\"name\":"
           "\"implant.exe\","
           "\"executable\":\"C:\\\\x\\\\implant.exe\"}," +
           enrichment9 +
           "\"ip\":\"203.0.113.7\",\"port\":443,\"provider\":\"c2.txt\"},\"matched\":{\"atomic\":\"203.0.113."
           "7:443\","
           "\"field\":\"destination.ip\",\"type\":\"indicator_match_rule\"}}]}," +
           own +
           "\"indicator_kind\":\"ipv4\",\"kind\":\"connection\",\"state\":\"established\",\"indicator\":{"
           "\"line\":4,"
           "\"object\":null}}}\n"},
      {"jsonl udp endpoint of no known owner", FormatLiveFindingRecord(CLI_FORMAT_JSONL, run, ts, udp),
       jsonlHead +
           "\"kind\":\"connection\",\"threat\":\"APT.C2\",\"sid\":9,\"transport\":\"udp\",\"state\":null,"
           "\"local\":{\"address\":\"10.0.0.5\",\"port\":50123},\"remote\":null,\"process\":null,\"owner\":"
           "\"unknown\",\"indicator\":{\"kind\":\"ipv4\",\"value\":\"10.0.0.0/"
           "8\",\"feed\":\"c2.txt\",\"where\":"
           "{\"line\":4,\"object\":\"indicator--1\"},\"sid\":9}}\n"},
      {"ecs listener: a block matched the local end, no ip for it",
       FormatLiveFindingRecord(CLI_FORMAT_ECS, run, ts, listener, 4),
       ecsHead +
           EcsEvent("\"kind\":\"alert\",\"category\":[\"network\"],\"type\":[\"connection\"],"
                    "\"action\":\"connection-detected\",\"outcome\":\"success\"",
                    4) +
           ecsSource +
           "\"source\":{\"ip\":\"10.0.0.5\",\"port\":50123},\"network\":{\"transport\":\"tcp\",\"type\":"
           "\"ipv4\"}," +
           enrichment9 +
           "\"provider\":\"c2.txt\"},\"matched\":{\"atomic\":\"10.0.0.0/8\",\"field\":\"source.ip\","
           "\"id\":\"indicator--1\",\"type\":\"indicator_match_rule\"}}]}," +
           own +
           "\"indicator_kind\":\"ipv4\",\"kind\":\"connection\",\"owner\":\"unknown\",\"state\":\"listen\","
           "\"indicator\":{\"line\":4,\"object\":\"indicator--1\"}}}\n"},
      {"jsonl hosts entry", FormatLiveFindingRecord(CLI_FORMAT_JSONL, run, ts, hosts),
       jsonlHead +
           "\"kind\":\"hosts_entry\",\"threat\":\"APT.Host\",\"sid\":3,\"file\":\"C:\\\\Windows\\\\System32"
           "\\\\drivers\\\\etc\\\\hosts\",\"line\":21,\"entry\":\"192.0.2.1\\twww.c2.example.org\",\"asked\":"
           "\"www.c2.example.org\",\"indicator\":{\"kind\":\"domain\",\"value\":\"c2.example.org\",\"feed\":"
           "\"c2.txt\",\"where\":{\"line\":2,\"object\":null},\"sid\":3}}\n"},
      {"ecs hosts entry", FormatLiveFindingRecord(CLI_FORMAT_ECS, run, ts, hosts, 5),
       ecsHead +
           EcsEvent("\"kind\":\"alert\",\"category\":[\"configuration\"],\"type\":[\"info\"],"
                    "\"action\":\"hosts-entry-detected\",\"outcome\":\"success\"",
                    5) +
           ecsSource +
           "\"file\":{\"path\":\"C:\\\\Windows\\\\System32\\\\drivers\\\\etc\\\\hosts\",\"name\":\"hosts\"},"
           "\"destination\":{\"domain\":\"www.c2.example.org\"},\"rule\":{\"id\":\"3\",\"name\":\"APT.Host\"}"
           ","
           "\"threat\":{\"indicator\":{\"type\":\"domain-name\"},\"enrichments\":[{\"indicator\":{\"type\":"
           "\"domain-name\",\"url\":{\"domain\":\"c2.example.org\"},\"provider\":\"c2.txt\"},\"matched\":{"
           "\"atomic\":"
           "\"c2.example.org\",\"field\":\"destination.domain\",\"type\":\"indicator_match_rule\"}}]}," +
           own +
           "\"indicator_kind\":\"domain\",\"kind\":\"hosts_entry\",\"hosts\":{\"line\":21,\"entry\":\"192.0."
           "2.1\\t"
           "www.c2.example.org\"},\"indicator\":{\"line\":2,\"object\":null}}}\n"},
      {"ecs cached name", FormatLiveFindingRecord(CLI_FORMAT_ECS, run, ts, cached, 6),
       ecsHead +
           EcsEvent("\"kind\":\"alert\",\"category\":[\"network\"],\"type\":[\"info\"],"
                    "\"action\":\"dns-cache-entry-detected\",\"outcome\":\"success\"",
                    6) +
           ecsSource +
           "\"dns\":{\"question\":{\"name\":\"cdn.c2.example.org\"}},\"rule\":{\"id\":\"3\",\"name\":\"APT."
           "Host\"},"
           "\"threat\":{\"indicator\":{\"type\":\"domain-name\"},\"enrichments\":[{\"indicator\":{\"type\":"
           "\"domain-name\",\"url\":{\"domain\":\"c2.example.org\"},\"provider\":\"c2.txt\"},\"matched\":{"
           "\"atomic\":"
           "\"c2.example.org\",\"field\":\"dns.question.name\",\"type\":\"indicator_match_rule\"}}]}," +
           own +
           "\"indicator_kind\":\"domain\",\"kind\":\"dns_cache_entry\",\"indicator\":{\"line\":2,\"object\":"
           "null}}}\n"},
      {"text: the row's text", FormatLiveFindingRecord(CLI_FORMAT_TEXT, run, ts, udp),
       "\xE6\xA3\x80\xE6\xB5\x8B\xE5\x88\xB0\xE5\xA8\x81\xE8\x83\x81\xE8\xBF\x9E\xE6\x8E\xA5\xEF\xBC\x8C"
       "\xE8\xBF\x9B\xE7\xA8\x8B\xE3\x80\x90\xE6\x9C\xAA\xE7\x9F\xA5\xE3\x80\x91\xEF\xBC\x8C\xE6\x9C\xAC\xE5"
       "\x9C\xB0"
       "\xE5\x9C\xB0\xE5\x9D\x80\xE3\x80\x90"
       "10.0.0.5:50123\xE3\x80\x91\xEF\xBC\x88UDP\xEF\xBC\x89\xEF\xBC\x8C"
       "\xE7\x97\x85\xE6\xAF\x92\xE5\x90\x8D\xE3\x80\x90"
       "APT.C2\xE3\x80\x91\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.strGot, c.strExpected) << c.pszCase;
  // An image: no dll; a name not known is left out.
  const std::string strImage = FormatDetectionRecord(CLI_FORMAT_ECS, run, ts, image, 2);
  EXPECT_NE(strImage.find("\"process\":{\"pid\":1234,\"executable\":\"C:\\\\x\\\\implant.exe\"},\"rule\""),
            std::string::npos)
      << strImage;
  EXPECT_EQ(strImage.find("\"dll\""), std::string::npos) << strImage;
  EXPECT_NE(strImage.find("\"loaded_as\":\"image\""), std::string::npos) << strImage;

  SCliSummary summary;
  summary.nFilesCounted = summary.nFilesScanned = summary.nFilesChecked = 40;
  summary.nDetections = 1;
  summary.dSeconds = 2.5;
  SLiveProgress& live = summary.live;
  live.bAsked = live.bDone = live.bEndpointsListed = true;
  live.nProcesses = 12;
  live.anModulesNotListed[LIVE_NOTE_64BIT] = 8;
  live.anModulesNotListed[LIVE_NOTE_ACCESS_DENIED] = 2;
  live.anImagesUnknown[LIVE_NOTE_ACCESS_DENIED] = 2;
  live.nModules = 300;
  live.nFiles = 39;
  live.nFilesChecked = 39;
  live.nEndpoints = 30;
  live.nEndpointsIpv6 = 2;
  live.nConnectionsFound = 1;
  live.nHostsEntries = 3;
  live.nHostsFound = 1;
  live.dwMilliseconds = 204;
  EXPECT_EQ(FormatSummaryLine(summary),
            L"40 files counted, 40 scanned, 1 detections, 40 checked, 0 not checked, live step: 12 processes "
            L"(modules "
            L"not listed: 64bit 8, access_denied 2), 30 connections (2 ipv6 not checked), 3 hosts entries, "
            L"dns_cache: "
            L"unavailable, 2 found (connection 1, hosts_entry 1), 0.20 s, 2.50 s");
  const std::string strRecord = FormatSummaryRecord(CLI_FORMAT_JSONL, run, ts, summary);
  EXPECT_NE(strRecord.find(
                "\"live\":{\"ran\":true,\"complete\":true,\"processes\":12,\"images_unknown\":{"
                "\"access_denied\":2},\"modules_not_listed\":{\"64bit\":8,\"access_denied\":2},\"modules\":"
                "300,\"files\":39,\"files_checked\":39,\"connections\":30,\"connections_not_checked\":{"
                "\"ipv6\":2},\"connections_found\":1,\"hosts_entries\":3,\"hosts_entries_found\":1,"
                "\"dns_cache\":\"unavailable\",\"dns_cache_found\":0,\"duration_s\":0.204}}}"),
            std::string::npos)
      << strRecord;
  live.bEndpointsListed = false;
  live.nHostsEntries = -1;
  live.nDnsNames = 5;
  live.bDone = false;
  live.nConnectionsFound = live.nHostsFound = 0;
  live.anModulesNotListed = {};
  EXPECT_EQ(
      FormatSummaryLine(summary),
      L"40 files counted, 40 scanned, 1 detections, 40 checked, 0 not checked, live step: 12 processes, "
      L"connections unavailable, no hosts file, dns_cache: 5, 0.20 s, stopped, 2.50 s");
}

// The ECS summary of a run that could not sweep says why, in error.message.
TEST(CliRecords, EcsSummaryOfAFailedRun) {
  std::string strLine = FormatSummaryRecord(CLI_FORMAT_ECS, TestRun(), "2024-02-29T23:59:59.999Z", TestSummary(true));
  EXPECT_NE(strLine.find("\"outcome\":\"failure\""), std::string::npos) << strLine;
  EXPECT_NE(strLine.find("\"process\":{\"exit_code\":2},\"error\":{\"message\":\"the engine could not be "
                         "initialised: code 6 (feed malformed)\"}"),
            std::string::npos)
      << strLine;
}

TEST(CliRecords, Timestamps) {
  struct {
    ULONGLONG n;  // 100 ns units since 1601
    const char* pszExpected;
  } cases[] = {
      {133537247999990000ULL, "2024-02-29T23:59:59.999Z"},
      {133537248000000000ULL, "2024-03-01T00:00:00.000Z"},
      {116444736000050000ULL, "1970-01-01T00:00:00.005Z"},
  };
  for (const auto& c : cases) {
    FILETIME ft{static_cast<DWORD>(c.n), static_cast<DWORD>(c.n >> 32)};
    EXPECT_EQ(FormatUtcTimestamp(ft), c.pszExpected);
  }
}

TEST(CliRecords, IndicatorKinds) {
  struct {
    int nKind;
    const char* pszName;
    const char* pszEcs;
  } cases[] = {
      {IOC_IND_MD5, "md5", "file"},         {IOC_IND_SHA1, "sha1", "file"},
      {IOC_IND_SHA256, "sha256", "file"},   {IOC_IND_FILENAME, "filename", "file"},
      {IOC_IND_DOMAIN, "domain", "domain-name"}, {IOC_IND_URL, "url", "url"},
      {IOC_IND_IPV4, "ipv4", "ipv4-addr"}, {0, "unknown", "file"}, {99, "unknown", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(IndicatorKindName(c.nKind), c.pszName) << c.nKind;
    EXPECT_STREQ(EcsIndicatorType(c.nKind), c.pszEcs) << c.nKind;
  }
}

// Known SHA-256 vectors, the million-byte one across many CNG calls' worth of data.
TEST(CliRecords, Sha256) {
  EXPECT_EQ(Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string strMillion(1000000, 'a');
  EXPECT_EQ(Sha256Hex(strMillion.data(), strMillion.size()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// What travels with a detection notice comes back as the detection's facts; a notice without facts,
// or with facts that do not read, gives a detection without them.
TEST(CliRecords, FactsOfANotice) {
  std::wstring strText = FormatDetectionText(L"D:\\x】y.exe", L"T");
  SEngineMatch match;
  match.nKind = IOC_IND_FILENAME;
  match.strValue = "x】y.exe 7:z";  // blanks, colons and digits in a value read back as they were
  match.strFeed = "names.txt";
  match.nLine = 31;
  std::wstring strFacts = FormatDetectionFacts("abc", 3, match);
  EXPECT_EQ(strFacts, L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3 4 31 11:x】y.exe 7:z9:names.txt0:");

  SCliDetection detection = DetectionFromNotice(strText + L'\0' + strFacts, 9);
  EXPECT_EQ(detection.strPath, L"D:\\x】y.exe");
  EXPECT_EQ(detection.strThreat, L"T");
  EXPECT_EQ(detection.nSid, 9);
  EXPECT_TRUE(detection.bHaveFacts);
  EXPECT_EQ(detection.strSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(detection.nSize, 3u);
  EXPECT_EQ(detection.nIndicatorKind, IOC_IND_FILENAME);
  EXPECT_EQ(detection.strValue, L"x】y.exe 7:z");
  EXPECT_EQ(detection.strFeed, L"names.txt");
  EXPECT_EQ(detection.nLine, 31);
  EXPECT_EQ(detection.strObject, L"");

  for (const std::wstring& strNotice : {strText, strText + L'\0', strText + L'\0' + L"garbage",
                                        strText + L'\0' + L"- 12 1 0 5:abc0:0:", strText + L'\0' + L"- 12 1"}) {
    SCliDetection plain = DetectionFromNotice(strNotice, 9);
    EXPECT_EQ(plain.strPath, L"D:\\x】y.exe");
    EXPECT_FALSE(plain.bHaveFacts) << strNotice.size();
  }
  // A digest that could not be computed reads as none, the size and kind still known.
  SCliDetection noDigest = DetectionFromNotice(strText + L'\0' + L"- 12 1 0 0:0:0:", 9);
  EXPECT_TRUE(noDigest.bHaveFacts);
  EXPECT_EQ(noDigest.strSha256, "");
  EXPECT_EQ(noDigest.nSize, 12u);
}

TEST(CliRecords, RunInfo) {
  SCliRunInfo a = MakeRunInfo(), b = MakeRunInfo();
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a.strScanId, uuid)) << a.strScanId;
  EXPECT_NE(a.strScanId, b.strScanId);
  EXPECT_FALSE(a.strHostShort.empty());
  EXPECT_FALSE(a.strHostName.empty());
  for (wchar_t ch : a.strHostName) EXPECT_FALSE(ch >= L'A' && ch <= L'Z') << "host.name is in lower case";
}

// The feeds of the engine's load log: each line of its summary, whatever the path holds; and when
// they are only the bundled demo feed's files.
TEST(CliRun, FeedsOfTheLoadLog) {
  const std::string strLog =
      "AptSweep IOC engine load log\r\n"
      "config: C:\\app\\config.ini\r\n"
      "loaded C:\\app\\ioc\\a.txt as plain list\r\n"
      "summary:\r\n"
      "  C:\\app\\ioc\\a.txt [plain list]: md5 2, sha1 0, sha256 1, name 0, domain 0, url 0, ipv4 0; "
      "unsupported 0, invalid 3, dropped 0, duplicates 1, not indicators 4\r\n"
      "  C:\\app\\ioc\\odd [x]: name.json [STIX 2]: md5 0, sha1 0, sha256 0, name 0, domain 5, url 1, ipv4 2; "
      "unsupported 7, invalid 0, dropped 0, duplicates 0, not indicators 0\r\n"
      "total: md5 2, sha1 0, sha256 1, name 0, domain 5, url 1, ipv4 2 in 2 feed(s)\r\n"
      "result: ok\r\n";
  const std::vector<SCliFeed> vecFeeds = FeedsOfLoadLogText(strLog);
  ASSERT_EQ(vecFeeds.size(), 2u);
  EXPECT_EQ(vecFeeds[0].strPath, L"C:\\app\\ioc\\a.txt");
  EXPECT_EQ(vecFeeds[0].vecIndicators.front(), (std::pair<std::string, long>{"md5", 2}));
  EXPECT_EQ(vecFeeds[0].vecIndicators.size(), 7u);
  EXPECT_EQ(vecFeeds[0].nRefused, 3);
  EXPECT_EQ(vecFeeds[1].strPath, L"C:\\app\\ioc\\odd [x]: name.json");
  EXPECT_EQ(vecFeeds[1].nUnsupported, 7);
  EXPECT_TRUE(FeedsOfLoadLogText("no summary here\r\n").empty());

  SCliFeed demo;
  demo.strPath = L"C:\\app\\demo-feed\\aptsweep-demo-hashes.txt";
  demo.vecIndicators = {{"sha256", 2}};
  SCliFeed empty = demo;
  empty.vecIndicators = {{"sha256", 0}};
  EXPECT_TRUE(FeedsAreDemoOnly({demo}));
  EXPECT_FALSE(FeedsAreDemoOnly({demo, vecFeeds[0]}));
  EXPECT_FALSE(FeedsAreDemoOnly({empty}));
  EXPECT_FALSE(FeedsAreDemoOnly({}));
}

// The settings of a run with --feed: every setting of the settings file kept as written (a
// "strict=true" the engine reads as on, the live step's switch, a section of its own), the feed
// list replaced, and no upload section (its token copied nowhere); with no settings file, only the
// feed list.
TEST(CliRun, FeedSettingsKeepTheOthers) {
  sweeptest::CTempFolder tmp(L"feed-settings");
  const std::wstring strIni = tmp / L"config.ini", strOut = tmp / L"run.ini";
  sweeptest::WriteFile(
      strIni,
      "[engine]\r\nfeeds=ioc\r\nstrict=true\r\nreport_not_found = 0\r\n[scan]\r\nlive=0\r\nworkers=3\r\n"
      "[upload]\r\nurl=https://collect.example/x\r\ntoken=secret-token\r\n[handle]\r\nvalue=1\r\n");
  std::wstring strWhy;
  ASSERT_TRUE(WriteFeedSettings(strIni, {L"C:\\cases\\a.csv", L"D:\\feeds"}, strOut, &strWhy))
      << sweeptest::Narrow(strWhy);
  auto Value = [&](const wchar_t* pszSection, const wchar_t* pszKey) {
    wchar_t sz[512] = L"";
    GetPrivateProfileStringW(pszSection, pszKey, L"<none>", sz, 512, strOut.c_str());
    return std::wstring(sz);
  };
  EXPECT_EQ(Value(L"engine", L"feeds"), L"C:\\cases\\a.csv;D:\\feeds");
  EXPECT_EQ(Value(L"engine", L"strict"), L"true");
  EXPECT_EQ(Value(L"engine", L"report_not_found"), L"0");
  EXPECT_EQ(Value(L"scan", L"live"), L"0");
  EXPECT_EQ(Value(L"scan", L"workers"), L"3");
  EXPECT_EQ(Value(L"handle", L"value"), L"1");
  EXPECT_EQ(Value(L"upload", L"token"), L"<none>");
  const std::string strBytes = sweeptest::ReadText(strOut);
  EXPECT_EQ(strBytes.find("s\0e\0c\0r\0e\0t", 0, 11), std::string::npos) << "the token was copied";

  DeleteFileW(strIni.c_str());
  ASSERT_TRUE(WriteFeedSettings(strIni, {L"C:\\cases\\a.csv"}, strOut, &strWhy)) << sweeptest::Narrow(strWhy);
  EXPECT_EQ(Value(L"engine", L"feeds"), L"C:\\cases\\a.csv");
  EXPECT_EQ(Value(L"scan", L"live"), L"<none>");
  EXPECT_FALSE(WriteFeedSettings(strIni, {L"C:\\a;b"}, strOut, &strWhy));
}
