// The console's jsonl and ECS records: every record kind in both formats, the facts that travel
// with a detection, the digest, the time stamps and the run's id.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cli/cli_records.h"
#include "engine/detection.h"

namespace {

SCliRunInfo TestRun() {
  SCliRunInfo run;
  run.strHost = L"WS-07\u00e9";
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
  return summary;
}

}  // namespace

TEST(CliRecords, EveryKindInBothFormats) {
  const SCliRunInfo run = TestRun();
  const std::string ts = "2024-02-29T23:59:59.999Z";
  const std::string jsonlHead =
      "{\"@timestamp\":\"2024-02-29T23:59:59.999Z\",\"host\":\"WS-07\xC3\xA9\","
      "\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\",";
  const std::string ecsHead = "{\"@timestamp\":\"2024-02-29T23:59:59.999Z\",\"ecs\":{\"version\":\"8.11.0\"},";
  const std::string ecsSource = "\"host\":{\"name\":\"WS-07\xC3\xA9\"},\"agent\":{\"name\":\"AptSweepCli\",\"version\":\"" +
                                std::string(CliVersion()) + "\"},";
  const std::string path = "\"C:\\\\Users\\\\a \\\"b\\\"\\\\\xE6\xA0\xB7\xE6\x9C\xAC.exe\"";
  const std::string name = "\"\xE6\xA0\xB7\xE6\x9C\xAC.exe\"";
  const std::string digest = "\"" + std::string(64, 'a') + "\"";
  struct {
    const char* pszCase;
    std::string strGot, strExpected;
  } cases[] = {
      {"jsonl detection",
       FormatDetectionRecord(CLI_FORMAT_JSONL, run, ts, TestDetection(true)),
       jsonlHead + "\"path\":" + path + ",\"threat\":\"APT.X\",\"sid\":7,\"sha256\":" + digest +
           ",\"size\":5000000000,\"indicator_kind\":\"sha1\"}\n"},
      {"jsonl detection without facts",
       FormatDetectionRecord(CLI_FORMAT_JSONL, run, ts, TestDetection(false)),
       jsonlHead + "\"path\":" + path +
           ",\"threat\":\"APT.X\",\"sid\":7,\"sha256\":null,\"size\":null,\"indicator_kind\":\"unknown\"}\n"},
      {"jsonl skip", FormatSkipRecord(CLI_FORMAT_JSONL, run, ts, L"D:\\x\x01", "locked"),
       jsonlHead + "\"path\":\"D:\\\\x\\u0001\",\"skipped\":\"locked\"}\n"},
      {"jsonl summary", FormatSummaryRecord(CLI_FORMAT_JSONL, run, ts, TestSummary(false)),
       jsonlHead +
           "\"summary\":{\"files_counted\":10,\"files_scanned\":8,\"files_checked\":7,\"detections\":4,"
           "\"not_checked\":1,\"reasons\":{\"too_large\":1},\"folders_not_checked\":2,"
           "\"folder_reasons\":{\"folder_unreadable\":2},\"detections_lost\":0,\"count_complete\":true,"
           "\"files_not_reached\":2,\"interrupted\":true,\"duration_s\":1.500,\"exit_code\":1}}\n"},
      {"jsonl summary of a run that could not sweep",
       FormatSummaryRecord(CLI_FORMAT_JSONL, run, ts, TestSummary(true)),
       jsonlHead +
           "\"summary\":{\"files_counted\":0,\"files_scanned\":0,\"files_checked\":0,\"detections\":0,"
           "\"not_checked\":0,\"reasons\":{},\"folders_not_checked\":0,\"folder_reasons\":{},"
           "\"detections_lost\":0,\"count_complete\":true,\"files_not_reached\":null,"
           "\"interrupted\":false,\"duration_s\":0.000,"
           "\"exit_code\":2,\"error\":\"the engine could not be initialised: code 6 (feed malformed)\"}}\n"},
      {"ecs detection", FormatDetectionRecord(CLI_FORMAT_ECS, run, ts, TestDetection(true)),
       ecsHead +
           "\"event\":{\"kind\":\"alert\",\"category\":[\"malware\"],\"type\":[\"info\"],"
           "\"action\":\"file-detected\",\"outcome\":\"success\"}," +
           ecsSource + "\"file\":{\"path\":" + path + ",\"name\":" + name +
           ",\"size\":5000000000,\"hash\":{\"sha256\":" + digest +
           "}},\"rule\":{\"id\":\"7\",\"name\":\"APT.X\"},\"threat\":{\"indicator\":{\"type\":\"file\"}},"
           "\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\",\"indicator_kind\":\"sha1\"}}\n"},
      {"ecs detection without facts: no size, no digest",
       FormatDetectionRecord(CLI_FORMAT_ECS, run, ts, TestDetection(false)),
       ecsHead +
           "\"event\":{\"kind\":\"alert\",\"category\":[\"malware\"],\"type\":[\"info\"],"
           "\"action\":\"file-detected\",\"outcome\":\"success\"}," +
           ecsSource + "\"file\":{\"path\":" + path + ",\"name\":" + name +
           "},\"rule\":{\"id\":\"7\",\"name\":\"APT.X\"},\"threat\":{\"indicator\":{\"type\":\"file\"}},"
           "\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\",\"indicator_kind\":\"unknown\"}}\n"},
      {"ecs skip", FormatSkipRecord(CLI_FORMAT_ECS, run, ts, L"D:\\dir\\f.txt", "access_denied"),
       ecsHead +
           "\"event\":{\"kind\":\"event\",\"category\":[\"file\"],\"type\":[\"access\"],"
           "\"action\":\"file-skipped\",\"outcome\":\"failure\"}," +
           ecsSource +
           "\"file\":{\"path\":\"D:\\\\dir\\\\f.txt\",\"name\":\"f.txt\"},"
           "\"error\":{\"code\":\"access_denied\",\"message\":\"access_denied\"},"
           "\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\"}}\n"},
      {"ecs summary", FormatSummaryRecord(CLI_FORMAT_ECS, run, ts, TestSummary(false)),
       ecsHead +
           "\"event\":{\"kind\":\"event\",\"category\":[\"malware\"],\"type\":[\"info\"],"
           "\"action\":\"sweep-summary\",\"outcome\":\"failure\",\"start\":\"2024-02-29T23:59:58.500Z\","
           "\"end\":\"2024-02-29T23:59:59.999Z\",\"duration\":1500000000}," +
           ecsSource +
           "\"process\":{\"exit_code\":1},\"aptsweep\":{\"scan_id\":\"0b7c2a4e-9d1f-4c3a-8e5b-1234567890ab\","
           "\"summary\":{\"files_counted\":10,\"files_scanned\":8,\"files_checked\":7,\"detections\":4,"
           "\"not_checked\":1,\"reasons\":{\"too_large\":1},\"folders_not_checked\":2,"
           "\"folder_reasons\":{\"folder_unreadable\":2},\"detections_lost\":0,\"count_complete\":true,"
           "\"files_not_reached\":2,\"interrupted\":true,\"duration_s\":1.500,\"exit_code\":1}}}\n"},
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
  std::wstring strFacts = FormatDetectionFacts("abc", 3, IOC_IND_FILENAME);
  EXPECT_EQ(strFacts, L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3 4");

  SCliDetection detection = DetectionFromNotice(strText + L'\0' + strFacts, 9);
  EXPECT_EQ(detection.strPath, L"D:\\x】y.exe");
  EXPECT_EQ(detection.strThreat, L"T");
  EXPECT_EQ(detection.nSid, 9);
  EXPECT_TRUE(detection.bHaveFacts);
  EXPECT_EQ(detection.strSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(detection.nSize, 3u);
  EXPECT_EQ(detection.nIndicatorKind, IOC_IND_FILENAME);

  for (const std::wstring& strNotice : {strText, strText + L'\0', strText + L'\0' + L"garbage"}) {
    SCliDetection plain = DetectionFromNotice(strNotice, 9);
    EXPECT_EQ(plain.strPath, L"D:\\x】y.exe");
    EXPECT_FALSE(plain.bHaveFacts) << strNotice.size();
  }
  // A digest that could not be computed reads as none, the size and kind still known.
  SCliDetection noDigest = DetectionFromNotice(strText + L'\0' + L"- 12 1", 9);
  EXPECT_TRUE(noDigest.bHaveFacts);
  EXPECT_EQ(noDigest.strSha256, "");
  EXPECT_EQ(noDigest.nSize, 12u);
}

TEST(CliRecords, RunInfo) {
  SCliRunInfo a = MakeRunInfo(), b = MakeRunInfo();
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a.strScanId, uuid)) << a.strScanId;
  EXPECT_NE(a.strScanId, b.strScanId);
  EXPECT_FALSE(a.strHost.empty());
}
