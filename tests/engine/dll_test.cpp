// The five exports of ZQNIOC.so, bound from $APTSWEEP_OUT with LoadLibraryW/GetProcAddress the
// way the program binds them, on small feed folders written by each test.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "syspath.h"
#include "zqnioc.h"

namespace {

namespace fs = std::filesystem;

struct CEngineApi {
  HMODULE hModule = nullptr;
  PFN_ZQN_IOC_InitInstance Init = nullptr;
  PFN_ZQN_IOC_Release Release = nullptr;
  PFN_ZQN_IOC_Scan Scan = nullptr;
  PFN_ZQN_IOC_QueryReportInt QueryInt = nullptr;
  PFN_ZQN_IOC_QueryReportStr QueryStr = nullptr;
};

std::wstring OutDir() {
  const char* out = std::getenv("APTSWEEP_OUT");
  std::string s = out ? out : ".";
  if (!s.empty() && s[0] == '/') s = "Z:" + s;  // a Unix path as Wine's drive Z: sees it
  std::wstring w(s.begin(), s.end());
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

template <typename T>
T Bind(HMODULE h, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(h, name)));
}

const CEngineApi& Api() {
  static CEngineApi api = [] {
    CEngineApi a;
    // The program lives in the output folder, so the libgcrypt DLLs beside the engine are found
    // from its own folder; this test program lives elsewhere and names that folder instead.
    SetDllDirectoryW(OutDir().c_str());
    a.hModule = LoadLibraryW((OutDir() + L"\\ZQNIOC.so").c_str());
    if (!a.hModule) return a;
    a.Init = Bind<PFN_ZQN_IOC_InitInstance>(a.hModule, "ZQN_IOC_InitInstance");
    a.Release = Bind<PFN_ZQN_IOC_Release>(a.hModule, "ZQN_IOC_Release");
    a.Scan = Bind<PFN_ZQN_IOC_Scan>(a.hModule, "ZQN_IOC_Scan");
    a.QueryInt = Bind<PFN_ZQN_IOC_QueryReportInt>(a.hModule, "ZQN_IOC_QueryReportInt");
    a.QueryStr = Bind<PFN_ZQN_IOC_QueryReportStr>(a.hModule, "ZQN_IOC_QueryReportStr");
    return a;
  }();
  return api;
}

// A folder with config.ini and feeds, removed at the end of the test.
class CFixture {
 public:
  CFixture() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    static std::atomic<int> serial{0};
    m_dir = fs::path(tmp) / (L"zqnioc-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(serial++));
    fs::create_directories(m_dir);
  }
  ~CFixture() {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  const fs::path& Dir() const { return m_dir; }
  fs::path Write(const fs::path& rel, const std::string& bytes) const {
    fs::path p = m_dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), bytes.size());
    return p;
  }
  // The config path as the program passes it: the thread's ANSI code page.
  std::string Config(const std::string& engineSection, const fs::path& rel = "config.ini") const {
    fs::path p = Write(rel, "[handle]\r\nvalue=0\r\n[engine]\r\n" + engineSection);
    return Ansi(p);
  }
  static std::string Ansi(const fs::path& p) {
    const std::wstring& w = p.native();
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(n - 1);
    return s;
  }
  std::string LoadLog() const {
    std::ifstream in(m_dir / "ioc-load.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path m_dir;
};

struct Report {
  int32_t sid = -1;
  int32_t extra = -1;
  bool hasName = false;
  std::string name;
  bool sameTarget = false;
  // Where it came from; "(null)" for a text the engine did not give.
  std::string value, feed, object;
  int32_t line = -1;
};

struct CRecorder {
  const IocTarget* pTarget = nullptr;
  std::vector<Report> reports;
  std::vector<int32_t> failures;  // query results other than 0
};

// The program's side of a report: three queries through the context, in its order.
int32_t ZQNIOC_CALL OnReport(const IocTarget* target, int32_t reportId, IocCallbackContext* ctx) {
  auto* rec = static_cast<CRecorder*>(ctx->owner);
  Report r;
  int32_t st = ctx->queryInt(ctx->instance, reportId, IOC_REPORT_EXTRA, &r.extra);
  if (st == 0) st = ctx->queryInt(ctx->instance, reportId, IOC_REPORT_SID, &r.sid);
  const char* name = nullptr;
  if (st == 0) st = ctx->queryStr(ctx->instance, reportId, IOC_REPORT_NAME, &name);
  if (st != 0) {
    rec->failures.push_back(st);
    return 0;
  }
  r.hasName = name != nullptr;
  if (name) r.name = name;
  r.sameTarget = target == rec->pTarget;
  // What the records say of the match.
  const char* text = nullptr;
  for (auto [query, out] : {std::pair{IOC_REPORT_VALUE, &r.value}, std::pair{IOC_REPORT_FEED, &r.feed},
                            std::pair{IOC_REPORT_OBJECT, &r.object}}) {
    text = nullptr;
    if (ctx->queryStr(ctx->instance, reportId, query, &text) != 0) rec->failures.push_back(query);
    *out = text ? text : "(null)";
  }
  if (ctx->queryInt(ctx->instance, reportId, IOC_REPORT_LINE, &r.line) != 0) rec->failures.push_back(IOC_REPORT_LINE);
  rec->reports.push_back(r);
  return 0;
}

struct CTarget {
  IocTarget target{};
  IocIpPair pair{};
  std::string text;
  CTarget(int32_t kind, const std::string& nameOrText, const std::string& data = {}) {
    target.version = 1;
    target.kind = kind;
    text = kind == IOC_KIND_HASH ? data : nameOrText;
    if (kind == IOC_KIND_HASH) {
      strncpy(target.name, nameOrText.c_str(), IOC_NAME_SIZE - 1);
      target.length = static_cast<uint32_t>(text.size());
      target.data = text.empty() ? nullptr : text.data();
    } else {
      target.data = text.c_str();
    }
  }
  CTarget(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort) {
    target.version = 1;
    target.kind = IOC_KIND_IP;
    pair = {src, dst, srcPort, dstPort};
    target.data = &pair;
  }
};

int32_t Scan(int32_t instance, CTarget& t, CRecorder& rec) {
  IocCallbackContext ctx{instance, &rec, Api().QueryInt, Api().QueryStr};
  IocCallback cb{OnReport, &ctx};
  rec.pTarget = &t.target;
  return Api().Scan(instance, &t.target, &cb);
}

// Scans and returns "sid>0?:name" for each report, for compact expectations.
std::vector<std::string> Names(int32_t instance, CTarget t) {
  CRecorder rec;
  EXPECT_EQ(Scan(instance, t, rec), IOC_OK);
  EXPECT_TRUE(rec.failures.empty());
  std::vector<std::string> out;
  for (const Report& r : rec.reports) {
    EXPECT_TRUE(r.sameTarget);
    out.push_back(r.sid > 0 ? r.name : r.sid == 0 && !r.hasName ? "-" : "?");
  }
  return out;
}

// Tries wrong report ids, query ids and instances from inside a callback, then the right one.
int32_t ZQNIOC_CALL ProbeReport(const IocTarget*, int32_t reportId, IocCallbackContext* c) {
  auto* got = static_cast<std::vector<int32_t>*>(c->owner);
  int32_t v = 0;
  const char* s = nullptr;
  got->push_back(c->queryInt(c->instance, reportId + 1, IOC_REPORT_SID, &v));
  got->push_back(c->queryInt(c->instance, 0, IOC_REPORT_SID, &v));
  got->push_back(c->queryInt(c->instance, reportId, 99, &v));
  got->push_back(c->queryInt(c->instance, reportId, IOC_REPORT_NAME, &v));
  got->push_back(c->queryStr(c->instance, reportId, IOC_REPORT_SID, &s));
  got->push_back(c->queryInt(c->instance, reportId, IOC_REPORT_VALUE, &v));
  got->push_back(c->queryStr(c->instance, reportId, IOC_REPORT_LINE, &s));
  got->push_back(c->queryInt(c->instance, reportId, IOC_REPORT_SID, nullptr));
  got->push_back(c->queryInt(c->instance + 1000, reportId, IOC_REPORT_SID, &v));
  got->push_back(c->queryInt(c->instance, reportId, IOC_REPORT_SID, &v));
  got->push_back(v);
  return 0;
}

const char* const kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

// Bytes as compressed data or an image's pixels look: read as a plain list, such bytes once gave
// hundreds of "file names" (runs between the line breaks holding a '/' or a '.ext').
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}
const char* const kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class EngineDll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Api().hModule, nullptr) << "cannot load ZQNIOC.so from APTSWEEP_OUT, error " << GetLastError();
    ASSERT_TRUE(Api().Init && Api().Release && Api().Scan && Api().QueryInt && Api().QueryStr);
  }
  int32_t Init(const std::string& config) {
    int32_t id = -1;
    int32_t st = Api().Init(config.c_str(), &id);
    if (st == IOC_OK) m_vecLive.push_back(id);
    else EXPECT_EQ(id, 0);
    m_nLast = st;
    return st == IOC_OK ? id : 0;
  }
  void TearDown() override {
    for (int32_t id : m_vecLive) Api().Release(id);
  }
  std::vector<int32_t> m_vecLive;
  int32_t m_nLast = 0;
};

TEST_F(EngineDll, InitFailuresGiveTheirCodesAndALogLine) {
  struct Case {
    const char* what;
    std::string feeds;                                 // the [engine] section
    std::vector<std::pair<std::string, std::string>> files;
    int32_t status;
    const char* logHas;                                // text the load log must hold
  };
  const std::string good = std::string(kAbcMd5) + ";Good.Threat\n";
  // 20,000 nested elements behind "<!DOCTYPE" and a form feed, which once overflowed the stack.
  std::string deep = "<!DOCTYPE\f[><ioc><definition>";
  for (int i = 0; i < 20000; ++i) deep += "<Indicator>";
  deep += "]>\n<ioc><definition/></ioc>\n";
  const std::string noise = RandomBytes(256 * 1024);
  const std::string zip = "PK\x03\x04" + noise;
  const std::string pe = "MZ" + std::string(58, '\x90') + std::string("\x80\0\0\0", 4) + std::string(64, '\0') +
                         std::string("PE\0\0", 4) + noise;
  const Case cases[] = {
      {"missing feed folder", "", {}, IOC_E_NO_FEED, "ioc"},
      {"empty feed folder", "feeds=empty\r\n", {{"empty/.keep", ""}}, IOC_E_NO_FEED, "no feed file"},
      {"broken JSON", "", {{"ioc/a.json", "{\"type\": \"bundle\", \"objects\": [ {"}}, IOC_E_FEED_MALFORMED, "a.json"},
      {"prose only", "", {{"ioc/readme.txt", "This folder holds\nour feeds\n"}}, IOC_E_FEED_MALFORMED,
       "readme.txt:1: no line holds an indicator"},
      {"unclosed CSV quote", "", {{"ioc/x.csv", "md5,name\n\"abc,def\n"}}, IOC_E_FEED_MALFORMED, "x.csv:2"},
      {"comments only", "", {{"ioc/a.txt", "# nothing yet\n\n"}}, IOC_E_NO_INDICATOR, "no usable indicator"},
      {"only false positives", "",
       {{"ioc/a.txt", "d41d8cd98f00b204e9800998ecf8427e\n68b329da9893e34099c7d8ad5cb9c940\n"}}, IOC_E_NO_INDICATOR,
       "dropped d41d8cd98f00b204e9800998ecf8427e"},
      {"bad feed, strict by default", "", {{"ioc/a.txt", good}, {"ioc/b.json", "[1,2"}}, IOC_E_FEED_MALFORMED, "b.json"},
      {"bad feed skipped when not strict", "strict=0\r\n", {{"ioc/a.txt", good}, {"ioc/b.json", "[1,2"}}, IOC_OK,
       "skipped"},
      {"deep OpenIOC skipped when not strict", "strict=0\r\n", {{"ioc/a.txt", good}, {"ioc/deep.ioc", deep}}, IOC_OK,
       "deep.ioc: elements nested deeper than 256 levels"},
      {"missing listed file, strict", "feeds=ioc;gone.txt\r\n", {{"ioc/a.txt", good}}, IOC_E_NO_FEED, "gone.txt"},
      {"missing listed file, not strict", "feeds=ioc;gone.txt\r\nstrict=0\r\n", {{"ioc/a.txt", good}}, IOC_OK,
       "gone.txt: not found"},
      // Files that are no text: refused, never read as lists of names.
      {"zip archive", "", {{"ioc/a.txt", good}, {"ioc/docs.zip", zip}}, IOC_E_FEED_MALFORMED,
       "docs.zip: not a text feed: a zip archive"},
      {"PDF", "", {{"ioc/report.pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n" + noise}}, IOC_E_FEED_MALFORMED,
       "report.pdf: not a text feed: a PDF document"},
      {"executable", "", {{"ioc/tool.exe", pe}}, IOC_E_FEED_MALFORMED, "tool.exe: not a text feed: a Windows executable"},
      {"random bytes", "", {{"ioc/blob.bin", noise}}, IOC_E_FEED_MALFORMED,
       "blob.bin: not a text feed: 10% of it are control characters"},
      {"empty feed", "", {{"ioc/a.txt", good}, {"ioc/b.txt", ""}}, IOC_E_FEED_MALFORMED, "b.txt: empty (0 bytes)"},
      {"byte order mark only", "", {{"ioc/b.txt", "\xEF\xBB\xBF"}}, IOC_E_FEED_MALFORMED,
       "b.txt: empty (a byte order mark only)"},
      {"no text and empty, not strict", "strict=0\r\n", {{"ioc/a.txt", good}, {"ioc/docs.zip", zip}, {"ioc/b.txt", ""}},
       IOC_OK, "total: md5 1, sha1 0, sha256 0, name 0, domain 0, url 0, ipv4 0 in 1 feed(s), 2 skipped"},
  };
  for (const Case& c : cases) {
    CFixture fx;
    for (const auto& [rel, bytes] : c.files) fx.Write(rel, bytes);
    Init(fx.Config(c.feeds));
    EXPECT_EQ(m_nLast, c.status) << c.what;
    std::string log = fx.LoadLog();
    EXPECT_NE(log.find(c.logHas), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("result: "), std::string::npos) << c.what;
  }

  {
    // Over the size limit (a sparse file: nothing is written): refused before it is read.
    CFixture big;
    fs::path feed = big.Write("ioc/huge.txt", std::string(kAbcMd5) + "\n");
    HANDLE h = CreateFileW(feed.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = (int64_t(512) << 20) + 1;
    EXPECT_TRUE(SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h));
    CloseHandle(h);
    Init(big.Config(""));
    EXPECT_EQ(m_nLast, IOC_E_FEED_UNREADABLE);
    EXPECT_NE(big.LoadLog().find("huge.txt: larger than 512 MiB"), std::string::npos) << big.LoadLog();
  }

  CFixture fx;
  EXPECT_EQ(Init(fx.Dir().string() + "\\no-such-config.ini"), 0);
  EXPECT_EQ(m_nLast, IOC_E_CONFIG_UNREADABLE);
  int32_t id = 5;
  EXPECT_EQ(Api().Init(nullptr, &id), IOC_E_ARGUMENT);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(Api().Init("config.ini", nullptr), IOC_E_ARGUMENT);
}

TEST_F(EngineDll, LockedFeedIsUnreadable) {
  CFixture fx;
  fs::path feed = fx.Write("ioc/a.txt", std::string(kAbcMd5) + "\n");
  std::string config = fx.Config("");
  HANDLE h = CreateFileW(feed.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Init(config);
  CloseHandle(h);
  EXPECT_EQ(m_nLast, IOC_E_FEED_UNREADABLE);
  EXPECT_NE(fx.LoadLog().find("a.txt"), std::string::npos) << fx.LoadLog();
  EXPECT_NE(Init(config), 0) << "loads once the lock is gone";
}

TEST_F(EngineDll, ReportsPerMatchingIndicatorAndNotFound) {
  CFixture fx;
  fx.Write("ioc/1-hashes.txt", std::string("\xEF\xBB\xBF# test feed, joined from two\r\n") + kAbcMd5 + ";Md5.Threat\r\n" +
                                   "\xEF\xBB\xBF" + kAbcSha256 + "  Sha.Threat\r\n");
  fx.Write("ioc/2-net.csv",
           "type,value,comment\n"
           "domain,evil[.]example.com,Dom.Threat\n"
           "url,hxxp://Bad.Example.ORG/Path?q=1,Url.Threat\n"
           "ip-dst,10.1.0.0/16,Net.Threat\n"
           "ip-dst|port,192.0.2.7|443,Port.Threat\n"
           "filename,*\\evil?.exe,Name.Threat\n");
  int32_t id = Init(fx.Config(""));
  ASSERT_NE(id, 0) << fx.LoadLog();

  using V = std::vector<std::string>;
  // A file: every matching indicator once, in sid order; one sid-0 report otherwise.
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\data\\abc.txt", "abc")), (V{"Md5.Threat", "Sha.Threat"}));
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\Temp\\EVIL7.EXE", "abc")),
            (V{"Md5.Threat", "Sha.Threat", "Name.Threat"}));
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\Temp\\evil77.exe", "abd")), (V{"-"}));
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\empty.txt", "")), (V{"-"}));
  // Domains: exact or any subdomain, no case, a trailing dot ignored.
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_DOMAIN, "evil.example.com")), (V{"Dom.Threat"}));
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_DOMAIN, "A.B.EVIL.Example.com.")), (V{"Dom.Threat"}));
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_DOMAIN, "notevil.example.com")), (V{"-"}));
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_DOMAIN, "example.com")), (V{"-"}));
  // URLs: scheme and host without case, the rest exact.
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_URI, "HTTP://bad.example.org/Path?q=1")), (V{"Url.Threat"}));
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_URI, "http://bad.example.org/path?q=1")), (V{"-"}));
  // Addresses: either side, blocks, and ports where the indicator has one.
  EXPECT_EQ(Names(id, CTarget(0x0A010203, 5000, 0x08080808, 53)), (V{"Net.Threat"}));
  EXPECT_EQ(Names(id, CTarget(0x08080808, 5000, 0x0A01FFFF, 53)), (V{"Net.Threat"}));
  EXPECT_EQ(Names(id, CTarget(0x0A020000, 5000, 0xC0000207, 443)), (V{"Port.Threat"}));
  EXPECT_EQ(Names(id, CTarget(0x0A020000, 5000, 0xC0000207, 80)), (V{"-"}));

  // The kinds of the matched indicators come back as IOC_REPORT_EXTRA.
  CRecorder rec;
  CTarget t(IOC_KIND_HASH, "C:\\x\\evil1.exe", "abc");
  ASSERT_EQ(Scan(id, t, rec), IOC_OK);
  ASSERT_EQ(rec.reports.size(), 3u);
  EXPECT_EQ(rec.reports[0].extra, IOC_IND_MD5);
  EXPECT_EQ(rec.reports[1].extra, IOC_IND_SHA256);
  EXPECT_EQ(rec.reports[2].extra, IOC_IND_FILENAME);
  EXPECT_TRUE(rec.reports[0].sid > 0 && rec.reports[0].sid < rec.reports[1].sid);

  // The load log holds the summary per feed, the false positive it dropped, the totals.
  std::string log = fx.LoadLog();
  EXPECT_NE(log.find("1-hashes.txt [plain list]: md5 1, sha1 0, sha256 1"), std::string::npos) << log;
  EXPECT_NE(log.find("2-net.csv [CSV]: md5 0, sha1 0, sha256 0, name 1, domain 1, url 1, ipv4 2"), std::string::npos)
      << log;
}

TEST_F(EngineDll, NotFoundReportCanBeTurnedOff) {
  CFixture fx;
  fx.Write("ioc/a.txt", std::string(kAbcMd5) + "\n");
  int32_t id = Init(fx.Config("report_not_found=0\r\n"));
  ASSERT_NE(id, 0);
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\a", "zzz")), std::vector<std::string>{});
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\a", "abc")), std::vector<std::string>{"a.txt"})
      << "no threat name in the feed: the feed's file name";
}

TEST_F(EngineDll, BadCallsGiveErrorsNotCrashes) {
  CFixture fx;
  fx.Write("ioc/a.txt", std::string(kAbcMd5) + ";T\n");
  int32_t id = Init(fx.Config(""));
  ASSERT_NE(id, 0);
  CTarget t(IOC_KIND_HASH, "C:\\a", "abc");
  CRecorder rec;
  IocCallbackContext ctx{id, &rec, Api().QueryInt, Api().QueryStr};
  IocCallback cb{OnReport, &ctx};
  IocCallback noFunction{nullptr, &ctx};
  EXPECT_EQ(Api().Scan(id, nullptr, &cb), IOC_E_ARGUMENT);
  EXPECT_EQ(Api().Scan(id, &t.target, nullptr), IOC_E_ARGUMENT);
  EXPECT_EQ(Api().Scan(id, &t.target, &noFunction), IOC_E_ARGUMENT);
  CTarget odd(IOC_KIND_HASH, "C:\\a", "abc");
  odd.target.kind = 3;
  EXPECT_EQ(Api().Scan(id, &odd.target, &cb), IOC_E_ARGUMENT);
  CTarget noData(IOC_KIND_HASH, "C:\\a", "abc");
  noData.target.data = nullptr;
  EXPECT_EQ(Api().Scan(id, &noData.target, &cb), IOC_E_ARGUMENT);
  EXPECT_EQ(Api().Scan(id + 1000, &t.target, &cb), IOC_E_INSTANCE);

  // Queries outside a callback, or for reports that do not exist.
  int32_t v = 0;
  const char* s = nullptr;
  EXPECT_EQ(Api().QueryInt(id, 1, IOC_REPORT_SID, &v), IOC_E_REPORT);
  EXPECT_EQ(Api().QueryStr(id, 1, IOC_REPORT_NAME, &s), IOC_E_REPORT);
  EXPECT_EQ(Api().QueryInt(id + 1000, 1, IOC_REPORT_SID, &v), IOC_E_INSTANCE);

  // Inside the callback: wrong ids and queries are refused, the right ones still answer.
  std::vector<int32_t> got;
  IocCallbackContext pctx{id, &got, Api().QueryInt, Api().QueryStr};
  IocCallback probe{ProbeReport, &pctx};
  EXPECT_EQ(Api().Scan(id, &t.target, &probe), IOC_OK);
  EXPECT_EQ(got, (std::vector<int32_t>{IOC_E_REPORT, IOC_E_REPORT, IOC_E_QUERY, IOC_E_QUERY, IOC_E_QUERY, IOC_E_QUERY,
                                       IOC_E_QUERY, IOC_E_ARGUMENT, IOC_E_INSTANCE, IOC_OK, 1}));

  EXPECT_EQ(Api().Release(id), IOC_OK);
  m_vecLive.clear();
  EXPECT_EQ(Api().Release(id), IOC_E_INSTANCE);
  EXPECT_EQ(Api().Scan(id, &t.target, &cb), IOC_E_INSTANCE);
  EXPECT_EQ(Api().Release(0), IOC_E_INSTANCE);
}

TEST_F(EngineDll, InstancesAreIndependentAndScanOnOtherThreads) {
  CFixture a, b;
  a.Write("ioc/a.txt", std::string(kAbcMd5) + ";From.A\n");
  b.Write("ioc/b.txt", std::string("0cc175b9c0f1b6a831c399e269772661;From.B\n") + kAbcMd5 + ";Also.B\n");
  int32_t ia = Init(a.Config(""));
  int32_t ib = Init(b.Config(""));
  ASSERT_TRUE(ia && ib);
  EXPECT_NE(ia, ib);

  // The sweep scans on its own thread, not the one that made the instance.
  std::vector<std::string> fromA, fromB, fromB2;
  std::thread worker([&] {
    fromA = Names(ia, CTarget(IOC_KIND_HASH, "C:\\x", "abc"));
    fromB = Names(ib, CTarget(IOC_KIND_HASH, "C:\\x", "a"));
    fromB2 = Names(ib, CTarget(IOC_KIND_HASH, "C:\\x", "abc"));
  });
  worker.join();
  EXPECT_EQ(fromA, std::vector<std::string>{"From.A"});
  EXPECT_EQ(fromB, std::vector<std::string>{"From.B"});
  EXPECT_EQ(fromB2, std::vector<std::string>{"Also.B"});

  // Same feeds, same sids: a second instance over b's feeds numbers them the same.
  auto sidOf = [](int32_t id, const std::string& data) {
    CRecorder rec;
    CTarget t(IOC_KIND_HASH, "C:\\x", data);
    Scan(id, t, rec);
    return rec.reports.empty() ? -1 : rec.reports[0].sid;
  };
  int32_t ib2 = Init(b.Config(""));
  ASSERT_NE(ib2, 0);
  EXPECT_EQ(sidOf(ib, "abc"), sidOf(ib2, "abc"));
  EXPECT_NE(sidOf(ib, "abc"), sidOf(ib, "a"));

  // Releasing one leaves the others working.
  EXPECT_EQ(Api().Release(ia), IOC_OK);
  CRecorder rec;
  CTarget t(IOC_KIND_HASH, "C:\\x", "abc");
  EXPECT_EQ(Scan(ia, t, rec), IOC_E_INSTANCE);
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_EQ(Names(ib, CTarget(IOC_KIND_HASH, "C:\\x", "abc")), std::vector<std::string>{"Also.B"});
}

TEST_F(EngineDll, NonAsciiNamesAndPaths) {
  // Threat names travel as UTF-8; paths arrive in the ANSI code page (936 when the test runs
  // with LC_ALL=zh_CN.UTF-8) and still meet UTF-8 file name indicators.
  if (GetACP() != 936) GTEST_SKIP() << "needs the Chinese code page (LC_ALL=zh_CN.UTF-8), have " << GetACP();
  CFixture fx;
  const std::string threat = "\xE6\x81\xB6\xE6\x84\x8F\xE8\xBD\xAF\xE4\xBB\xB6";  // 恶意软件
  fx.Write("ioc/a.txt", std::string(kAbcMd5) + ";" + threat + "\n");
  fx.Write("ioc/b.txt", "\xE6\x9C\xA8\xE9\xA9\xAC.exe;Name." + threat + "\n");  // 木马.exe
  // The config itself sits in a folder with a Chinese name, passed in the ANSI code page.
  std::string config = fx.Config("feeds=../ioc\r\n", fs::path(L"\u914d\u7f6e") / "config.ini");
  int32_t id = Init(config);
  ASSERT_NE(id, 0) << config;
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\x.bin", "abc")), std::vector<std::string>{threat});
  std::string ansiPath = CFixture::Ansi(fs::path(L"C:\\\u4e0b\u8f7d\\\u6728\u9a6c.EXE"));  // C:\下载\木马.EXE
  ASSERT_EQ(ansiPath.size(), 3u + 4 + 1 + 4 + 4);
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, ansiPath, "zz")), std::vector<std::string>{"Name." + threat});

  // Feed folders named in config.ini in either encoding: UTF-8, or the ANSI code page (GBK), as
  // Notepad may save it.
  CFixture fx2;
  fx2.Write(fs::path(L"\u60c5\u62a5") / "a.txt", "0cc175b9c0f1b6a831c399e269772661;InGbk\n");   // 情报
  fx2.Write(fs::path(L"\u6837\u672c") / "b.txt", "92eb5ffee6ae2fec3ad71c777531578f;InUtf8\n");  // 样本
  std::string gbk = CFixture::Ansi(fs::path(L"\u60c5\u62a5"));
  ASSERT_EQ(gbk.size(), 4u);
  int32_t id2 = Init(fx2.Config("feeds=" + gbk + ";\xE6\xA0\xB7\xE6\x9C\xAC\r\n"));
  ASSERT_NE(id2, 0) << fx2.LoadLog();
  EXPECT_EQ(Names(id2, CTarget(IOC_KIND_HASH, "C:\\x", "a")), std::vector<std::string>{"InGbk"});
  EXPECT_EQ(Names(id2, CTarget(IOC_KIND_HASH, "C:\\x", "b")), std::vector<std::string>{"InUtf8"});
}

// What publishers and editors write, read through the system: a feed in the ANSI code page,
// names that differ in case beyond ASCII, config.ini saved as "Unicode" or with CR line ends, a
// long-path feed name, and a hard link planted where the load log goes.
TEST_F(EngineDll, PublishersFilesThroughTheSystem) {
  if (GetACP() != 936) GTEST_SKIP() << "needs the Chinese code page (LC_ALL=zh_CN.UTF-8), have " << GetACP();
  CFixture fx;
  // 样本投递.exe;钓鱼样本 in GBK; ΑΒΓ.exe in UTF-8 (Greek capitals).
  fx.Write("ioc/gbk.txt", CFixture::Ansi(fs::path(L"\u6837\u672c\u6295\u9012.exe;\u9493\u9c7c\u6837\u672c")) + "\r\n");
  fx.Write("ioc/greek.txt", "\xCE\x91\xCE\x92\xCE\x93.exe;Greek\n");
  fs::path longFeed = fx.Write(fs::path("elsewhere") / "long.txt", std::string(kAbcSha256) + ";Long.Path\n").make_preferred();
  // config.ini as Notepad's "Unicode" (UTF-16 LE with a BOM), CR line ends inside.
  std::wstring ini = L"\uFEFF[engine]\rfeeds=ioc;\\\\?\\" + longFeed.native() + L"\rreport_not_found=0\r";
  fx.Write("config.ini", std::string(reinterpret_cast<const char*>(ini.data()), ini.size() * 2));
  int32_t id = Init(CFixture::Ansi(fx.Dir() / "config.ini"));
  ASSERT_NE(id, 0) << fx.LoadLog();
  std::string log = fx.LoadLog();
  EXPECT_NE(log.find("gbk.txt as plain list (read in the ANSI code page 936)"), std::string::npos) << log;
  EXPECT_NE(log.find("report_not_found=0 (config.ini in UTF-16 LE)"), std::string::npos) << log;
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, CFixture::Ansi(fs::path(L"C:\\x\\\u6837\u672c\u6295\u9012.EXE")), "zz")),
            std::vector<std::string>{"\xE9\x92\x93\xE9\xB1\xBC\xE6\xA0\xB7\xE6\x9C\xAC"});  // 钓鱼样本
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, CFixture::Ansi(fs::path(L"D:\\\u03b1\u03b2\u03b3.EXE")), "zz")),
            std::vector<std::string>{"Greek"});  // αβγ.EXE
  EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\x", "abc")), std::vector<std::string>{"Long.Path"});

  // A hard link at the log's name: the log replaces the link, the file it led to stays.
  CFixture fx2;
  fx2.Write("ioc/a.txt", std::string(kAbcMd5) + "\n");
  fs::path victim = fx2.Write("victim.txt", "keep me");
  ASSERT_TRUE(CreateHardLinkW((fx2.Dir() / "ioc-load.log").c_str(), victim.c_str(), nullptr)) << GetLastError();
  ASSERT_NE(Init(fx2.Config("")), 0);
  std::ifstream in(victim, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep me");
  EXPECT_NE(fx2.LoadLog().find("result: ok"), std::string::npos) << fx2.LoadLog();
}

// The system's own digests, to check ours against.
std::string SystemDigest(ALG_ID alg, const std::string& data) {
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  std::string hex;
  if (CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    if (CryptCreateHash(prov, alg, 0, 0, &hash)) {
      BYTE out[64];
      DWORD n = sizeof out;
      if (CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
          CryptGetHashParam(hash, HP_HASHVAL, out, &n, 0)) {
        for (DWORD i = 0; i < n; ++i) {
          char b[3];
          snprintf(b, sizeof b, "%02x", out[i]);
          hex += b;
        }
      }
      CryptDestroyHash(hash);
    }
    CryptReleaseContext(prov, 0);
  }
  return hex;
}

TEST_F(EngineDll, LargeBuffersOnSeveralThreadsAtOnce) {
  // Large enough for the digests to be computed side by side; several sweeps at the same time.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
  std::string md5 = SystemDigest(CALG_MD5, big), sha1 = SystemDigest(CALG_SHA1, big),
              sha256 = SystemDigest(CALG_SHA_256, big);
  ASSERT_EQ(md5.size(), 32u);
  ASSERT_EQ(sha256.size(), 64u);
  CFixture fx;
  fx.Write("ioc/a.txt", md5 + ";M\n" + sha1 + ";S1\n" + sha256 + ";S256\n");
  int32_t ids[2] = {Init(fx.Config("")), Init(fx.Config(""))};
  ASSERT_TRUE(ids[0] && ids[1]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        std::string data = (round + t) % 3 == 0 ? big.substr(0, big.size() - 1) : big;
        auto got = Names(ids[t % 2], CTarget(IOC_KIND_HASH, "C:\\big.bin", data));
        auto want = data.size() == big.size() ? std::vector<std::string>{"M", "S1", "S256"}
                                              : std::vector<std::string>{"-"};
        if (got != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Feed files whose names the system's path rules would change: a device name (aux.txt, con), a
// trailing dot or blank. Each is the file it names, loaded and logged; none is passed over.
TEST_F(EngineDll, FeedFilesNamedLikeDevicesOrWithATrailingDotOrBlank) {
  CFixture fx;
  struct {
    const wchar_t* rel;
    const char* data;  // the file whose MD5 the feed holds
  } files[] = {{L"ioc\\aux.txt", "a"}, {L"ioc\\con", "b"}, {L"ioc\\hashes.txt.", "c"}, {L"ioc\\trailing ", "d"},
               {L"listed\\lpt1.txt", "e"}};
  const char* md5[] = {"0cc175b9c0f1b6a831c399e269772661", "92eb5ffee6ae2fec3ad71c777531578f",
                       "4a8a08f09d37b73795649038408b5f33", "8277e0910d750195b448797616e091ad",
                       "e1671797c52e15f763380b45e841ec32"};
  fs::create_directories(fx.Dir() / "ioc");
  fs::create_directories(fx.Dir() / "listed");
  std::vector<std::wstring> made;
  for (size_t i = 0; i < std::size(files); ++i) {
    std::wstring path = ToSystemPath((fx.Dir() / files[i].rel).native());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
    std::string line = std::string(md5[i]) + ";Threat." + files[i].data + "\r\n";
    DWORD done = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
    CloseHandle(h);
    made.push_back(path);
  }
  int32_t id = Init(fx.Config("feeds=ioc;listed\\lpt1.txt\r\nstrict=1\r\n"));
  std::string log = fx.LoadLog();
  EXPECT_NE(id, 0) << log;
  for (const auto& f : files) {
    EXPECT_EQ(Names(id, CTarget(IOC_KIND_HASH, "C:\\x.bin", f.data)), std::vector<std::string>{std::string("Threat.") + f.data})
        << log;
    std::wstring name = fs::path(f.rel).filename().native();
    EXPECT_NE(log.find("loaded " + CFixture::Ansi(fx.Dir() / f.rel) + " as plain list"), std::string::npos)
        << CFixture::Ansi(name) << "\n" << log;
  }
  for (const std::wstring& path : made) DeleteFileW(path.c_str());
}

// What a report says of its match: the value as the feed gave it (normalised), the feed's name,
// the line, the object; nothing for the report of a target that matched nothing.
TEST_F(EngineDll, ReportsTellWhatMatchedFromWhichFeedAndWhere) {
  CFixture fx;
  fx.Write("ioc/hashes.txt", std::string("# fixture hashes\r\n") + "900150983CD24FB0D6963F7D28E17F72;Md5.Threat\r\n");
  fx.Write("ioc/net.csv",
           "type,value,comment\n"
           "domain,evil[.]example.com,Dom.Threat\n"
           "url,hxxp://Bad.Example.ORG/Path?q=1,Url.Threat\n"
           "ip-dst|port,192.0.2.7|443,Port.Threat\n"
           "filename,%APPDATA%\\Upd?.exe,Name.Threat\n");
  fx.Write("extra/c2.json", R"({"type": "bundle", "id": "bundle--00000000-0000-4000-8000-0000000000f0", "objects": [
  {"type": "indicator", "id": "indicator--000000f1-0000-4000-8000-000000000000", "name": "Stix.Threat",
   "pattern": "[url:value = '203.0.113.90/payload.bin']"}]}
)");
  int32_t id = Init(fx.Config("feeds=ioc;extra\\c2.json\r\n"));
  ASSERT_NE(id, 0) << fx.LoadLog();
  auto report = [&](CTarget t) {
    CRecorder rec;
    EXPECT_EQ(Scan(id, t, rec), IOC_OK);
    EXPECT_TRUE(rec.failures.empty());
    if (rec.reports.size() != 1) return std::string("reports: ") + std::to_string(rec.reports.size());
    const Report& r = rec.reports[0];
    return r.name + " | " + r.value + " | " + r.feed + " | " + std::to_string(r.line) + " | " + r.object;
  };
  EXPECT_EQ(report(CTarget(IOC_KIND_HASH, "C:\\data\\abc.txt", "abc")),
            "Md5.Threat | 900150983cd24fb0d6963f7d28e17f72 | hashes.txt | 2 | (null)");
  EXPECT_EQ(report(CTarget(IOC_KIND_HASH, "C:\\Users\\a\\AppData\\Roaming\\UPD7.EXE", "zz")),
            "Name.Threat | %APPDATA%\\Upd?.exe | net.csv | 5 | (null)");
  EXPECT_EQ(report(CTarget(IOC_KIND_DOMAIN, "www.EVIL.example.com")), "Dom.Threat | evil.example.com | net.csv | 2 | (null)");
  EXPECT_EQ(report(CTarget(IOC_KIND_URI, "http://bad.example.org/Path?q=1")),
            "Url.Threat | http://bad.example.org/Path?q=1 | net.csv | 3 | (null)");
  EXPECT_EQ(report(CTarget(0x0A000001, 50000, 0xC0000207, 443)), "Port.Threat | 192.0.2.7:443 | net.csv | 4 | (null)");
  EXPECT_EQ(report(CTarget(IOC_KIND_URI, "https://203.0.113.90/payload.bin")),
            "Stix.Threat | 203.0.113.90/payload.bin | extra\\c2.json | 2 | indicator--000000f1-0000-4000-8000-000000000000");
  // Nothing matched: no value, feed, line or object.
  CRecorder rec;
  CTarget clean(IOC_KIND_HASH, "C:\\clean.txt", "clean");
  ASSERT_EQ(Scan(id, clean, rec), IOC_OK);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].sid, 0);
  EXPECT_EQ(rec.reports[0].value + rec.reports[0].feed + rec.reports[0].object, "(null)(null)(null)");
  EXPECT_EQ(rec.reports[0].line, 0);
}

// Live connections are asked as address pairs, loopback ones included (a test's listener): the
// engine refuses no address range from feeds, matches either end of a pair, and a port only on
// the end it belongs to. One report per indicator, even when both ends match it.
TEST_F(EngineDll, LoopbackConnectionsMatchLikeAnyOther) {
  CFixture fx;
  fx.Write("ioc/lo.txt", "127.0.0.1:8443;Loopback.Listener\n127.0.0.2;Loopback.Any\n10.0.0.0/8;Private.Block\n");
  int32_t id = Init(fx.Config(""));
  ASSERT_NE(id, 0) << fx.LoadLog();
  using V = std::vector<std::string>;
  const uint32_t lo = 0x7F000001, lo2 = 0x7F000002;
  EXPECT_EQ(Names(id, CTarget(lo, 50123, lo, 8443)), (V{"Loopback.Listener"})) << "the client's row";
  EXPECT_EQ(Names(id, CTarget(lo, 8443, lo, 50123)), (V{"Loopback.Listener"})) << "the server's row";
  EXPECT_EQ(Names(id, CTarget(lo, 8443, 0, 0)), (V{"Loopback.Listener"})) << "the listener";
  EXPECT_EQ(Names(id, CTarget(lo, 8444, lo, 50123)), (V{"-"})) << "another port";
  EXPECT_EQ(Names(id, CTarget(lo, 50123, 0x08080808, 8443)), (V{"-"})) << "the port on the other end";
  EXPECT_EQ(Names(id, CTarget(lo2, 1, lo2, 2)), (V{"Loopback.Any"})) << "both ends, one report";
  EXPECT_EQ(Names(id, CTarget(0x0A0B0C0D, 445, lo, 50123)), (V{"Private.Block"}));
  CRecorder rec;
  CTarget t(lo, 50123, lo, 8443);
  ASSERT_EQ(Scan(id, t, rec), IOC_OK);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].value, "127.0.0.1:8443");
  EXPECT_EQ(rec.reports[0].extra, IOC_IND_IPV4);
}

}  // namespace
