// The console's jsonl and ECS records: every record kind in both formats, the facts that travel
// with a detection, the digest, the time stamps and the run's id.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cli/cli_records.h"
#include "cli/cli_run.h"
#include "engine/detection.h"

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

}  // namespace

TEST(CliRecords, EveryKindInBothFormats) {
  const SCliRunInfo run = TestRun();
  const std::string ts = "2024-02-29T23:59:59.999Z";
  const std::string host = "{\"name\":\"ws-07\xC3\xA9.corp.example\",\"hostname\":\"WS-07\xC3\xA9\"}";
  const std::string jsonlHead = "{\"@timestamp\":\"2024-02-29T23:59:59.999Z\",\"host\":" + host +
                                ",\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\",";
  const std::string ecsHead = "{\"@timestamp\":\"2024-02-29T23:59:59.999Z\",\"ecs\":{\"version\":\"8.11.0\"},";
  const std::string ecsSource =
      "\"host\":" + host + ",\"agent\":{\"type\":\"aptsweep\",\"version\":\"" + std::string(CliVersion()) + "\"},";
  auto EcsEvent = [](const std::string& strFields, int nSequence) {
    return "\"event\":{" + strFields + ",\"id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab-" + std::to_string(nSequence) +
           "\",\"module\":\"aptsweep\",\"dataset\":\"aptsweep.sweep\"";
  };
  const std::string path = "\"C:\\\\Users\\\\a \\\"b\\\"\\\\\xE6\xA0\xB7\xE6\x9C\xAC.exe\"";
  const std::string name = "\"\xE6\xA0\xB7\xE6\x9C\xAC.exe\"";
  const std::string digest = "\"" + std::string(64, 'a') + "\"";
  const std::string sha1 = "\"" + std::string(40, 'b') + "\"";
  const std::string runSummary =
      ",\"tool\":{\"name\":\"AptSweepCli\",\"version\":\"" + std::string(CliVersion()) +
      "\",\"engine_version\":\"0.1.0\"},\"edition\":\"export\",\"targets\":[\"D:\\\\x\"],\"feeds\":[{\"name\":"
      "\"apt.csv\",\"path\":\"D:\\\\ioc\\\\apt.csv\",\"size\":20,\"sha256\":null,\"indicators\":{\"md5\":3,"
      "\"sha1\":1},\"lines_refused\":2,\"unsupported\":1}],\"feeds_demo_only\":false,\"engine_load_s\":0.250}";
  const std::string errorSummary =
      ",\"tool\":{\"name\":\"AptSweepCli\",\"version\":\"" + std::string(CliVersion()) +
      "\",\"engine_version\":null},\"edition\":null,\"targets\":[],\"feeds\":[],\"feeds_demo_only\":false,"
      "\"engine_load_s\":null}";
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
      {complete, L"9 files counted, 9 scanned, 5 detections, 8 checked, 1 not checked (too_large 1), 2.50 s"},
      {folders, L"9 files counted, 9 scanned, 5 detections, 8 checked, 1 not checked (too_large 1), 3 folders not "
                L"checked (path_too_long 1, target_missing 2), 2 detections lost for want of memory, 2.50 s"},
      {stopped, L"10 files counted, 8 scanned, 4 detections, 7 checked, 1 not checked (too_large 1), 2 folders not "
                L"checked (folder_unreadable 2), 2 not reached, 1.50 s, interrupted"},
      {uncounted, L"10 files counted, 8 scanned, 4 detections, 7 checked, 1 not checked (too_large 1), 2 folders "
                  L"not checked (folder_unreadable 2), files not reached unknown (the count was stopped), 1.50 s, "
                  L"interrupted"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSummaryLine(c.summary), c.pszExpected);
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
