// The report callback, the detection text and its path, without an engine: the queries are
// answered by the test.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/detection.h"
#include "engine/engine.h"
#include "notify/notify_queue.h"

namespace {

// What the test's queries answer, and what they were asked.
struct SAnswers {
  // Zero lets a query succeed. A test puts an IOC_E_ code into one of these to make just that
  // query fail.
  int32_t nExtraResult = 0, nSidResult = 0, nNameResult = 0;
  int32_t nSid = 0;
  const char* pszName = nullptr;
  // Query codes in the order they were asked, from both callbacks. Report does not empty it, so a
  // test that compares it must assign a fresh SAnswers before each run.
  std::vector<int32_t> vecAsked;
};
SAnswers g_answers;

int32_t ZQNIOC_CALL QueryInt(int32_t nInstance, int32_t nReport, int32_t nQuery, int32_t* pnValue) {
  g_answers.vecAsked.push_back(nQuery);
  if (nInstance != 42 || nReport != 3) return IOC_E_REPORT;
  if (nQuery == IOC_REPORT_EXTRA) {
    *pnValue = 1;
    return g_answers.nExtraResult;
  }
  if (nQuery == IOC_REPORT_LINE) {
    *pnValue = 12;
    return 0;
  }
  *pnValue = g_answers.nSid;
  return g_answers.nSidResult;
}

int32_t ZQNIOC_CALL QueryStr(int32_t nInstance, int32_t nReport, int32_t nQuery, const char** ppsz) {
  g_answers.vecAsked.push_back(nQuery);
  // Where the match came from: a value and a feed, and no object (a plain list).
  if (nQuery == IOC_REPORT_VALUE || nQuery == IOC_REPORT_FEED || nQuery == IOC_REPORT_OBJECT) {
    *ppsz = nQuery == IOC_REPORT_VALUE  ? "0123456789abcdef0123456789abcdef"
            : nQuery == IOC_REPORT_FEED ? "extra\\apt.txt"
                                        : nullptr;
    return 0;
  }
  *ppsz = g_answers.pszName;
  return g_answers.nNameResult;
}

// The writer is handed only the line and no context, so the lines gather in a global that Report
// empties before each run.
std::vector<std::string> g_vecLines;
void CollectLine(const char* pszLine) { g_vecLines.push_back(pszLine); }

struct SReportRun {
  std::vector<std::string> vecLines;
  std::vector<std::wstring> vecDetections;
  std::vector<LONG> vecSids;
};

// Runs one report through the real callback and sink, then empties the queue to see what came out.
// The answers must be set in g_answers beforehand.
SReportRun Report(int32_t nKind, const void* pData, const char* pszName,
                  const std::wstring* pstrTruePath = nullptr) {
  // Zeroed memory, so fields not set below, such as the length, are 0.
  auto* pTarget = static_cast<IocTarget*>(calloc(1, sizeof(IocTarget)));
  pTarget->version = 1;
  pTarget->kind = nKind;
  pTarget->data = pData;
  strcpy(pTarget->name, pszName);
  CNotifyQueue queue;
  CQueueDetectionSink sink(&queue, pstrTruePath);
  IocCallbackContext context{42, static_cast<IDetectionSink*>(&sink), QueryInt, QueryStr};
  g_vecLines.clear();
  OnEngineReport(pTarget, 3, &context);
  // Freed before the queue is drained: a queued notice has to carry its own text and may not point
  // into the target.
  free(pTarget);
  SReportRun run;
  run.vecLines = g_vecLines;
  queue.Drain([&](const SScanNotice& notice) {
    EXPECT_EQ(notice.nCode, static_cast<UINT>(SN_DETECTION));
    BSTR bstr = reinterpret_cast<BSTR>(notice.wArg);
    // SysStringLen reads the stored length, while wcslen stops at the first NUL. They agree only
    // for a text with no NUL inside, which holds here because no facts writer is set in the tests
    // that use Report.
    EXPECT_EQ(SysStringLen(bstr), wcslen(bstr)) << "allocated to exactly the text's length";
    run.vecDetections.emplace_back(bstr, SysStringLen(bstr));
    run.vecSids.push_back(notice.nDetail);
    // Whoever drains the queue owns the string, so it is copied above and then released.
    SysFreeString(bstr);
  });
  return run;
}

class DetectionTest : public ::testing::Test {
 protected:
  // The answers and the writer are globals, so each test begins by setting both anew.
  void SetUp() override {
    g_answers = SAnswers();
    SetDiagnosticWriter(CollectLine);
  }
  void TearDown() override { SetDiagnosticWriter(nullptr); }
};

}  // namespace

// One report of each kind, matched or not: the exact line, or the detection instead of a line.
TEST_F(DetectionTest, LinesAndDetectionsByKind) {
  IocIpPair pair{0x01020304, 0xC0A80001, 80, 0xBEEF};
  const char szUri[] = "http://bad.example/x";
  const char szDomain[] = "bad.example";
  struct {
    int32_t nKind;
    const void* pData;
    int32_t nSid;
    const char* pszLine;  // null: no line
    bool bDetection;
  } cases[] = {
      {IOC_KIND_IP, &pair, 7, "[IP Detect]found malware  sid:7 [01020304:0050->C0A80001:BEEF]\n", false},
      {IOC_KIND_IP, &pair, 0, "[IP Detect]not found [01020304:0050->C0A80001:BEEF]\n", false},
      {IOC_KIND_HASH, nullptr, 9, nullptr, true},
      {IOC_KIND_HASH, nullptr, 0, "[HASH Detect]not found [D:\\a.exe]\n", false},
      {IOC_KIND_URI, szUri, 11, "[URI Detect]found malware sid:11 [http://bad.example/x]\n", false},
      {IOC_KIND_URI, szUri, 0, "[URI Detect]not found [http://bad.example/x]\n", false},
      {IOC_KIND_DOMAIN, szDomain, 12, "[DONMAIN Detect]found malware sid:12 [bad.example]\n", false},
      {IOC_KIND_DOMAIN, szDomain, 0, "[DONMAIN Detect]not found [bad.example]\n", false},
      {16, nullptr, 5, nullptr, false},
      {IOC_KIND_HASH, nullptr, -1, "[HASH Detect]not found [D:\\a.exe]\n", false},
  };
  for (const auto& c : cases) {
    g_answers.nSid = c.nSid;
    g_answers.pszName = "T";
    SReportRun run = Report(c.nKind, c.pData, "D:\\a.exe");
    std::string strCase = "kind " + std::to_string(c.nKind) + " sid " + std::to_string(c.nSid);
    if (c.pszLine)
      EXPECT_EQ(run.vecLines, std::vector<std::string>{c.pszLine}) << strCase;
    else
      EXPECT_TRUE(run.vecLines.empty()) << strCase;
    if (c.bDetection) {
      EXPECT_EQ(run.vecDetections,
                std::vector<std::wstring>{L"检测到威胁，文件路径【D:\\a.exe】，病毒名【T】"});
      EXPECT_EQ(run.vecSids, std::vector<LONG>{c.nSid});
    } else {
      EXPECT_TRUE(run.vecDetections.empty()) << strCase;
    }
  }
}

// The sweep's true path of the file, when it gives one, is the detection's path: the engine's
// ANSI name ("?" for what the code page lacks) names no file, or another one.
TEST_F(DetectionTest, PathIsTheSweepsTruePath) {
  g_answers.nSid = 9;
  g_answers.pszName = "T";
  // Seven full-width letters and one Thai letter, which is why the engine's name below has eight
  // question marks.
  const std::wstring strTrue = L"D:\\ｓｖｃｈｏｓｔ\u0E01.exe";
  EXPECT_EQ(Report(IOC_KIND_HASH, nullptr, "D:\\????????.exe", &strTrue).vecDetections,
            std::vector<std::wstring>{L"检测到威胁，文件路径【D:\\ｓｖｃｈｏｓｔ\u0E01.exe】，病毒名【T】"});
  g_answers.nSid = 0;
  EXPECT_EQ(Report(IOC_KIND_HASH, nullptr, "D:\\????????.exe", &strTrue).vecLines,
            std::vector<std::string>{"[HASH Detect]not found [D:\\????????.exe]\n"})
      << "the diagnostic line keeps the engine's own name";
}

// The queries go in their order and the first failure ends the report without a trace.
TEST_F(DetectionTest, AFailingQueryLeavesNoTrace) {
  struct {
    int nFailing;  // 1: extra, 2: sid, 3: name
    std::vector<int32_t> vecAsked;
  } cases[] = {
      {1, {IOC_REPORT_EXTRA}},
      {2, {IOC_REPORT_EXTRA, IOC_REPORT_SID}},
      {3, {IOC_REPORT_EXTRA, IOC_REPORT_SID, IOC_REPORT_NAME}},
  };
  for (const auto& c : cases) {
    for (int32_t nKind : {IOC_KIND_HASH, IOC_KIND_IP, IOC_KIND_URI}) {
      g_answers = SAnswers();
      g_answers.nSid = 5;
      g_answers.nExtraResult = c.nFailing == 1 ? IOC_E_REPORT : 0;
      g_answers.nSidResult = c.nFailing == 2 ? IOC_E_QUERY : 0;
      g_answers.nNameResult = c.nFailing == 3 ? IOC_E_QUERY : 0;
      IocIpPair pair{};
      SReportRun run =
          Report(nKind, nKind == IOC_KIND_URI ? static_cast<const void*>("u") : &pair, "D:\\a.exe");
      EXPECT_EQ(g_answers.vecAsked, c.vecAsked) << "failing " << c.nFailing;
      EXPECT_TRUE(run.vecLines.empty()) << "failing " << c.nFailing << " kind " << nKind;
      EXPECT_TRUE(run.vecDetections.empty()) << "failing " << c.nFailing << " kind " << nKind;
    }
  }
  // A missing argument: not even a query.
  g_answers = SAnswers();
  CNotifyQueue queue;
  CQueueDetectionSink sink(&queue, nullptr);
  IocCallbackContext context{42, static_cast<IDetectionSink*>(&sink), QueryInt, QueryStr};
  IocTarget target{};
  OnEngineReport(nullptr, 3, &context);
  OnEngineReport(&target, 0, &context);
  OnEngineReport(&target, 3, nullptr);
  EXPECT_TRUE(g_answers.vecAsked.empty());
  EXPECT_EQ(queue.GetCount(), 0u);
}

// Threat names: none, UTF-8 beyond ASCII; the path comes through the ANSI code page.
TEST_F(DetectionTest, ThreatNames) {
  g_answers.nSid = 3;
  // The name query succeeds but yields a null pointer. The detection is still sent, with nothing
  // between the name's brackets.
  g_answers.pszName = nullptr;
  EXPECT_EQ(Report(IOC_KIND_HASH, nullptr, "C:\\x.dll").vecDetections,
            std::vector<std::wstring>{L"检测到威胁，文件路径【C:\\x.dll】，病毒名【】"});
  g_answers.pszName = "APT\xE6\xA0\xB7\xE6\x9C\xAC.Gen";  // "APT样本.Gen" in UTF-8
  EXPECT_EQ(Report(IOC_KIND_HASH, nullptr, "C:\\x.dll").vecDetections,
            std::vector<std::wstring>{L"检测到威胁，文件路径【C:\\x.dll】，病毒名【APT样本.Gen】"});
}

// A facts writer sees the engine's record of each matched file (its bytes, the sid, the indicator's
// kind) and its text follows the detection text after a NUL; without one the text comes alone.
std::vector<std::string> g_vecFactsSeen;
void WriteTestFacts(const IocTarget* pTarget, const SEngineMatch& match, std::wstring* pstrFacts) {
  g_vecFactsSeen.push_back(std::string(static_cast<const char*>(pTarget->data), pTarget->length) + " sid " +
                           std::to_string(match.nSid) + " extra " + std::to_string(match.nKind) + " value " +
                           match.strValue + " feed " + match.strFeed + " line " +
                           std::to_string(match.nLine) + " object " + match.strObject);
  *pstrFacts = L"facts " + std::to_wstring(pTarget->length);
}

TEST_F(DetectionTest, FactsTravelWithTheDetection) {
  const char szBytes[] = "MZ\x90 implant";
  g_answers.nSid = 4;
  g_answers.pszName = "T";
  for (bool bWriter : {true, false}) {
    g_vecFactsSeen.clear();
    SetDetectionFactsWriter(bWriter ? WriteTestFacts : nullptr);
    CNotifyQueue queue;
    CQueueDetectionSink sink(&queue, nullptr);
    IocCallbackContext context{42, static_cast<IDetectionSink*>(&sink), QueryInt, QueryStr};
    auto* pTarget = static_cast<IocTarget*>(calloc(1, sizeof(IocTarget)));
    pTarget->version = 1;
    pTarget->kind = IOC_KIND_HASH;
    pTarget->data = szBytes;
    pTarget->length = sizeof(szBytes) - 1;
    strcpy(pTarget->name, "D:\\a.exe");
    OnEngineReport(pTarget, 3, &context);
    g_answers.nSid = 0;  // a file that matched nothing: no detection, so no facts either
    OnEngineReport(pTarget, 3, &context);
    g_answers.nSid = 4;
    free(pTarget);
    std::vector<std::wstring> vecNotices;
    queue.Drain([&](const SScanNotice& notice) {
      BSTR bstr = reinterpret_cast<BSTR>(notice.wArg);
      vecNotices.emplace_back(bstr, SysStringLen(bstr));
      SysFreeString(bstr);
    });
    ASSERT_EQ(vecNotices.size(), 1u) << "writer " << bWriter;
    std::wstring strText, strFacts;
    SplitDetectionNotice(vecNotices[0], &strText, &strFacts);
    EXPECT_EQ(strText, L"检测到威胁，文件路径【D:\\a.exe】，病毒名【T】");
    if (bWriter) {
      EXPECT_EQ(vecNotices[0], strText + L'\0' + L"facts 11");
      EXPECT_EQ(strFacts, L"facts 11");
      EXPECT_EQ(g_vecFactsSeen,
                std::vector<std::string>{"MZ\x90 implant sid 4 extra 1 value "
                                         "0123456789abcdef0123456789abcdef feed extra\\apt.txt "
                                         "line 12 object "});
    } else {
      EXPECT_EQ(vecNotices[0], strText);
      EXPECT_EQ(strFacts, L"");
      EXPECT_TRUE(g_vecFactsSeen.empty());
    }
  }
  SetDetectionFactsWriter(nullptr);
}

TEST(Utf8ToWide, Conversions) {
  struct {
    const char* psz;
    // The count decides, not the terminator: "abc" with 2 gives "ab". Six bytes make two Chinese
    // characters, and the four-byte emoji becomes a surrogate pair. A null pointer gives an empty
    // text whatever the count.
    int nBytes;
    std::wstring strExpected;
  } cases[] = {
      {"", 0, L""},
      {"abc", 3, L"abc"},
      {"abc", 2, L"ab"},
      {"\xE5\xA8\x81\xE8\x83\x81", 6, L"威胁"},
      {"\xF0\x9F\x98\x80", 4, L"\U0001F600"},
      {nullptr, 5, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.psz, c.nBytes), c.strExpected) << c.nBytes;
}

TEST(ExtractFilePath, Table) {
  struct {
    std::wstring strText;
    // Empty when the opening marker or the closing sequence is absent, or when the closing one
    // comes first. Taking the last closing sequence keeps a path whole even if the file name
    // itself contains that sequence.
    std::wstring strPath;
  } cases[] = {
      // Detection texts
      {FormatDetectionText(L"D:\\a.exe", L"T"), L"D:\\a.exe"},
      {FormatDetectionText(L"D:\\x】y.exe", L"T"), L"D:\\x】y.exe"},
      {FormatDetectionText(L"D:\\x】，病毒名【y.exe", L"T"), L"D:\\x】，病毒名【y.exe"},
      {FormatDetectionText(L"D:\\a.exe", L""), L"D:\\a.exe"},
      {FormatDetectionText(L"", L"T"), L""},
      {FormatDetectionText(L"C:\\新建文件夹\\样本.exe", L"威胁"), L"C:\\新建文件夹\\样本.exe"},
      // Not detection texts
      {L"", L""},
      {L"D:\\a.exe", L""},
      {L"文件路径D:\\a.exe】，病毒名【T】", L""},
      {L"检测到威胁，文件路径【D:\\a.exe", L""},
      {L"】，病毒名【T】文件路径【D:\\a.exe", L""},
      // The first marker counts, and the last closing sequence
      {L"文件路径【文件路径【x】，病毒名【T】", L"文件路径【x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractFilePath(c.strText), c.strPath) << "text: " << c.strText.size() << " units";
  // A closing bracket inside the threat name does not cut it short.
  EXPECT_EQ(ExtractThreatName(FormatDetectionText(L"D:\\a.exe", L"Trojan】X")), L"Trojan】X");
  EXPECT_EQ(ExtractThreatName(L"no marker"), L"");
}

// The library beside the executable: missing gives false and binds nothing.
TEST(LoadEngine, MissingLibrary) {
  EXPECT_FALSE(LoadEngine(L"C:\\no\\such\\folder"));
  EXPECT_FALSE(IsEngineLoaded());
  // The failure comes back as an error code, and the engine handle stays 0.
  EXPECT_EQ(InitEngine(L"C:\\no\\such\\folder"), IOC_E_INTERNAL);
  EXPECT_EQ(g_hEngine, 0);
}
