// The core's rules, natively (AddressSanitizer and UBSan on): what a token is, how feeds are
// read, what the indicator set keeps, and how targets match.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "digest.h"
#include "engine.h"
#include "indicator_set.h"
#include "text.h"
#include "zqnioc.h"

namespace {

using ioc::IndKind;
using ioc::TokenShape;

// Table-driven: each row pairs a token with the shape it must get, and a failure prints the token,
// so a new rule needs only a new row. The near misses carry the limits: 31 hex characters are no
// MD5, and 256 is no octet.
TEST(Text, ShapeOfToken) {
  // 128 hex characters, the length of a SHA-512 digest: recognised, but reported as Unsupported
  // rather than None. Being static, the string outlives the table that holds its c_str().
  static const std::string sha512(128, 'a');
  struct {
    const char* token;
    TokenShape shape;
  } cases[] = {
      // digests by length only
      {"d41d8cd98f00b204e9800998ecf8427E", TokenShape::Md5},
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", TokenShape::Sha1},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", TokenShape::Sha256},
      {"d41d8cd98f00b204e9800998ecf8427", TokenShape::None},
      {sha512.c_str(), TokenShape::Unsupported},
      // network
      {"http://a.example.com/x", TokenShape::Url},
      {"1.2.3.4", TokenShape::Ipv4},
      {"1.2.3.4:8080", TokenShape::Ipv4},
      {"10.0.0.0/8", TokenShape::Ipv4},
      {"evil.com", TokenShape::Domain},
      {"sub.evil.co.uk", TokenShape::Domain},
      {"a@evil.com", TokenShape::Unsupported},
      // file names: an extension that is no top-level domain, a path, a wildcard
      {"dvm.exe", TokenShape::FileName},
      {"C:\\Windows\\evil.dll", TokenShape::FileName},
      {"*.scr", TokenShape::FileName},
      {"\\\\server\\share\\x.exe", TokenShape::FileName},
      {"C:\\windows\\system32\\drivers\\data.sys", TokenShape::FileName},
      {"C:\\Program Files\\x.exe", TokenShape::FileName},
      {"\\\\evil\\.exe", TokenShape::Unsupported},  // a regular expression
      {"1.2.3.256", TokenShape::None},
      // prose
      {"APPENDIX", TokenShape::None},
      {"(READ:", TokenShape::None},
      {"", TokenShape::None},
  };
  for (const auto& c : cases) EXPECT_EQ(ioc::ShapeOfToken(c.token), c.shape) << c.token;
}

TEST(Text, RefangAndIpv4AndWildcards) {
  EXPECT_EQ(ioc::Refang("hxxp://evil[.]com[/]a"), "http://evil.com/a");
  EXPECT_EQ(ioc::Refang("hXXps[:]//evil(.)com"), "https://evil.com");
  // The colon missing after the scheme is put back as well, not only brackets taken out.
  EXPECT_EQ(ioc::Refang("http//www.msap.services/2bKr8Z"), "http://www.msap.services/2bKr8Z");
  EXPECT_EQ(ioc::Refang("1.2.3[.]4"), "1.2.3.4");
  EXPECT_EQ(ioc::Refang("evil[dot]com"), "evil.com");

  // The host part is cleared on parsing: .77 under a 24-bit mask becomes .0, so 0xC0A8014D is
  // stored as 0xC0A80100.
  auto ip = ioc::ParseIpv4("192.168.1.77/24");
  // An ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->addr, 0xC0A80100u) << "a block is stored as its network";
  EXPECT_EQ(ip->prefix, 24);
  // The rejected forms: port 0, a prefix above 32, an octet of four digits even though its value
  // is small, and fewer than four octets.
  EXPECT_FALSE(ioc::ParseIpv4("1.2.3.4:0"));
  EXPECT_FALSE(ioc::ParseIpv4("1.2.3.4/33"));
  EXPECT_FALSE(ioc::ParseIpv4("1.2.3.0004"));
  EXPECT_FALSE(ioc::ParseIpv4("1.2.3"));

  // The rows fix that case is ignored, that ? stands for exactly one character (so "evl.exe"
  // fails), that * may match nothing, and that the pattern must cover the whole text: "*a*b*c"
  // fails on "xaxbxcx" because of the last x.
  struct {
    const char* pattern;
    const char* text;
    bool match;
  } w[] = {{"*.exe", "EVIL.EXE", true}, {"ev?l.exe", "evil.exe", true}, {"ev?l.exe", "evl.exe", false},
           {"*a*b*c", "xaxbxc", true}, {"*a*b*c", "xaxbxcx", false}, {"", "", true}, {"*", "", true},
           {"a", "", false}};
  for (const auto& c : w) EXPECT_EQ(ioc::WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  // A pathological pattern stays linear-ish: this must return at once.
  EXPECT_FALSE(ioc::WildcardMatch(std::string(200, '*') + "b", std::string(100000, 'a')));
}

// Loads one text as one feed and freezes the set.
struct Loaded {
  ioc::CIndicatorSet set;
  ioc::ParseResult result;
  ioc::ParseError error;
  std::string format;
  // The name is passed as both arguments of BeginFeed. It also comes back as the threat of an
  // indicator that has no description, which is why some expectations below read "feed.txt" or
  // "misp.csv".
  explicit Loaded(std::string_view text, std::string_view name = "feed.txt") {
    set.BeginFeed(name, name);
    result = ioc::ParseFeed(text, name, set, error, format);
    // Any result but Ok ends the feed as not kept, which takes back whatever it had added before
    // the parser gave up.
    set.EndFeed(result == ioc::ParseResult::Ok);
    set.Freeze();
  }
  // The constructor begins exactly one feed, so the last one is the one loaded. The reference
  // points into the set, so the Loaded object must outlive it.
  const ioc::FeedStats& Stats() const { return set.Feeds().back(); }
  // Looks up content and path the way a scanned file would be: each lookup appends to the same
  // vector, so matches come out as MD5, SHA-1, SHA-256, then file name, whatever their order in
  // the feed. Expectations on the threats rely on that order.
  std::vector<ioc::Match> File(std::string_view data, std::string_view path = "C:\\x") const {
    ioc::Digests d;
    ioc::ComputeDigests(data.data(), data.size(), ioc::DIGEST_MD5 | ioc::DIGEST_SHA1 | ioc::DIGEST_SHA256, d);
    std::vector<ioc::Match> out;
    set.FindDigest(IndKind::Md5, d.md5, out);
    set.FindDigest(IndKind::Sha1, d.sha1, out);
    set.FindDigest(IndKind::Sha256, d.sha256, out);
    set.FindFileName(path, out);
    return out;
  }
};

// Copies the threats into strings, so that a whole result can be compared by content with one
// expected list.
std::vector<std::string> Threats(const std::vector<ioc::Match>& m) {
  std::vector<std::string> out;
  for (const auto& x : m) out.push_back(x.pszThreat);
  return out;
}

TEST(PlainList, LineForms) {
  Loaded l(
      "\xEF\xBB\xBF# comment\r\n"
      "// another comment\r\n"
      "\r\n"
      "Indicators of the campaign\r\n"                                    // prose: skipped
      "900150983CD24FB0D6963F7D28E17F72;80;Score.Form\r\n"                 // hash;score;description
      "a9993e364706816aba3e25717850c26c9cd0d89d;;Empty.Field\r\n"          // value;;description
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\tTab.Form\r\n"
      "900150983cd24fb0d6963f7d28e17f72 Duplicate\r\n"                     // kept once, first wins
      "\\\\Temp\\\\[a-z]+\\.exe;75\r\n"                                    // path regex: unsupported
      "C:\\Program Files\\Bad App\\run.exe\r\n"                            // a path keeps its blanks
      "evil[.]example.com,Dom\r\n"
      "\"quoted.example.net\";Quoted\r\n"
      "hxxp://bad.example.org/a;b,c Url.Threat\r\n"
      "198.51.100.7:8080;65\r\n"
      "d41d8cd98f00b204e9800998ecf8427e;Empty.File\r\n"                    // false positive: dropped
      "user@example.com\r\n");                                             // e-mail: unsupported
  // The reason of the parse error is printed on failure; the counts below would mean nothing for a
  // feed that did not load.
  ASSERT_EQ(l.result, ioc::ParseResult::Ok) << l.error.reason;
  EXPECT_EQ(l.format, "plain list");
  const ioc::FeedStats& s = l.Stats();
  // One, though the feed has three MD5 lines: the second repeats the first in lower case and the
  // third is the digest of empty input.
  EXPECT_EQ(l.set.Count(IndKind::Md5), 1u);
  EXPECT_EQ(l.set.Count(IndKind::Sha1), 1u);
  EXPECT_EQ(l.set.Count(IndKind::Sha256), 1u);
  EXPECT_EQ(l.set.Count(IndKind::FileName), 1u);
  EXPECT_EQ(l.set.Count(IndKind::Domain), 2u);
  EXPECT_EQ(l.set.Count(IndKind::Url), 1u);
  EXPECT_EQ(l.set.Count(IndKind::Ipv4), 1u);
  // Only the prose line counts as skipped; the two comment lines and the blank line are not
  // counted at all.
  EXPECT_EQ(s.nSkipped, 1u);
  EXPECT_EQ(s.nUnsupported, 2u);
  EXPECT_EQ(s.nDropped, 1u);
  EXPECT_EQ(s.nDuplicates, 1u);
  // The three digests are all those of "abc", so one content shows how each line form yields its
  // threat: the score 80 is passed over, an empty score is allowed, and a tab separates too.
  EXPECT_EQ(Threats(l.File("abc")), (std::vector<std::string>{"Score.Form", "Empty.Field", "Tab.Form"}));
  // Empty content also shows that the dropped MD5 is really gone, since otherwise Empty.File would
  // stand before the path match. The path itself matches without regard to case.
  EXPECT_EQ(Threats(l.File("", "C:\\PROGRAM FILES\\Bad App\\Run.exe")), (std::vector<std::string>{"feed.txt"}));
  std::vector<ioc::Match> m;
  // The ; and , inside the URL did not split its line, and the host is compared without regard to
  // case.
  l.set.FindUrl("http://BAD.example.org/a;b,c", m);
  l.set.FindDomain("www.evil.example.com", m);
  // 0xC6336407 is 198.51.100.7. The entry names port 8080, so the second lookup, on port 80, must
  // add nothing: three threats are expected, not four. The 65 in its line is a score and does not
  // become the threat.
  l.set.FindIpv4(0xC6336407, 8080, m);
  l.set.FindIpv4(0xC6336407, 80, m);
  EXPECT_EQ(Threats(m), (std::vector<std::string>{"Url.Threat", "Dom", "feed.txt"}));
}

TEST(PlainList, FilesThatAreNoFeed) {
  // Text with words but no indicator is an error, while the file of comments alone below is a
  // valid, empty feed.
  EXPECT_EQ(Loaded("Just some notes\nabout nothing\n").result, ioc::ParseResult::Malformed);
  std::string binary(4096, '\0');
  // A valid digest follows the NUL bytes, so the refusal cannot come from a lack of indicators.
  binary += "900150983cd24fb0d6963f7d28e17f72\n";
  EXPECT_EQ(Loaded(binary).result, ioc::ParseResult::Malformed) << "NUL bytes all over: not a text feed";
  Loaded empty("# only a comment\n");
  EXPECT_EQ(empty.result, ioc::ParseResult::Ok);
  EXPECT_EQ(empty.set.Total(), 0u);
  Loaded json("{\"not\": \"a feed\"}");
  EXPECT_EQ(json.result, ioc::ParseResult::Malformed) << "JSON never falls through to the plain list";
}

// The record u6 has a line break inside its quotes. It must stay one record with one invalid value
// instead of being cut into two lines.
TEST(Csv, MispExportAndTables) {
  Loaded misp(
      "uuid,event_id,category,type,value,comment,to_ids,date\n"
      "u1,1,Network activity,domain,\"evil.example.com\",\"C2\",1,2019\n"
      "u2,1,Payload delivery,filename|md5,\"a.doc|900150983cd24fb0d6963f7d28e17f72\",\"\",1,2019\n"
      "u3,1,Network activity,ip-dst|port,\"203.0.113.9|8443\",\"Port\",1,2019\n"
      "u4,1,External analysis,link,\"https://report.example/x\",\"\",0,2019\n"
      "u5,1,Other,text,\"free text\",\"\",0,2019\n"
      "u6,1,Network activity,url,\"http://a.example.com/\nnext\",\"broken\",1,2019\n",
      "misp.csv");
  ASSERT_EQ(misp.result, ioc::ParseResult::Ok) << misp.error.reason;
  EXPECT_EQ(misp.format, "CSV");
  EXPECT_EQ(misp.set.Count(IndKind::Domain), 1u);
  EXPECT_EQ(misp.set.Count(IndKind::Md5), 1u);
  EXPECT_EQ(misp.set.Count(IndKind::FileName), 0u) << "the name half of filename|md5 is no indicator";
  EXPECT_EQ(misp.set.Count(IndKind::Ipv4), 1u);
  EXPECT_EQ(misp.set.Count(IndKind::Url), 0u) << "a URL with a line break is invalid";
  EXPECT_EQ(misp.Stats().nInvalid, 1u);
  EXPECT_EQ(misp.Stats().nUnsupported, 1u);
  EXPECT_EQ(misp.Stats().nSkipped, 1u);
  // The matching row u2 has an empty comment, so the feed's name stands in for the threat.
  EXPECT_EQ(Threats(misp.File("abc")), std::vector<std::string>{"misp.csv"});

  // Column names say which cells count; packed cells are split; other columns are context.
  Loaded table(
      "# first_seen,SHA-256,Malware Family,Link\n"
      "2024-01-01,\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",Fam.A,https://x.example/1\n",
      "t.csv");
  // The heading line starts with # and is still read as column names, not skipped as a comment.
  // The family column supplies the threat.
  ASSERT_EQ(table.result, ioc::ParseResult::Ok);
  EXPECT_EQ(table.set.Count(IndKind::Sha256), 1u);
  EXPECT_EQ(table.set.Count(IndKind::Url), 0u);
  EXPECT_EQ(Threats(table.File("abc")), std::vector<std::string>{"Fam.A"});

  // The blanks after the commas of the heading do not hide the column names, and the one IOC cell
  // holds two digests parted by a semicolon.
  Loaded packed("IOC, Valid From, Link\n"
                "900150983cd24fb0d6963f7d28e17f72;a9993e364706816aba3e25717850c26c9cd0d89d,2024,https://x.example/\n");
  EXPECT_EQ(packed.set.Count(IndKind::Md5), 1u);
  EXPECT_EQ(packed.set.Count(IndKind::Sha1), 1u);
  EXPECT_EQ(packed.set.Count(IndKind::Url), 0u);

  Loaded unclosed("md5,name\n900150983cd24fb0d6963f7d28e17f72,\"open\n");
  EXPECT_EQ(unclosed.result, ioc::ParseResult::Malformed);
  // The quote opens on the second line and the text ends without closing it.
  EXPECT_EQ(unclosed.error.line, 2u);
  EXPECT_EQ(unclosed.set.Total(), 0u) << "a malformed feed leaves nothing behind";
}

TEST(IndicatorSet, SidsDuplicatesAndRollbackAcrossFeeds) {
  ioc::CIndicatorSet set;
  // Here the caller decides whether the feed is kept, not the parse result, so a feed that reads
  // well can be rolled back on purpose.
  auto feed = [&](const char* name, std::string_view text, bool keep = true) {
    set.BeginFeed(name, name);
    ioc::ParseError e;
    std::string f;
    ioc::ParseFeed(text, name, set, e, f);
    set.EndFeed(keep);
  };
  feed("a", "900150983cd24fb0d6963f7d28e17f72;A\nevil.example.com;A\n");
  // The same digest comes again in feed b, where it must count as new: a trace left by the
  // rollback would turn it into a duplicate.
  feed("broken", "0cc175b9c0f1b6a831c399e269772661;X\n", false);
  feed("b", "evil.example.com;B\n0cc175b9c0f1b6a831c399e269772661;B\n900150983cd24fb0d6963f7d28e17f72;B\n");
  set.Freeze();
  ASSERT_EQ(set.Feeds().size(), 3u);
  // A rolled-back feed keeps its place in Feeds(), with nothing loaded, so the index of b is 2.
  EXPECT_EQ(set.Feeds()[1].Loaded(), 0u);
  EXPECT_EQ(set.Feeds()[2].nDuplicates, 2u);
  EXPECT_EQ(set.Feeds()[2].Loaded(), 1u);
  std::vector<ioc::Match> m;
  set.FindDomain("evil.example.com", m);
  // FindDigest takes raw bytes, so the hex text is converted first; these are the MD5 digests of
  // "abc" and "a".
  uint8_t abc[16], a[16];
  ioc::HexToBytes("900150983cd24fb0d6963f7d28e17f72", abc, 16);
  ioc::HexToBytes("0cc175b9c0f1b6a831c399e269772661", a, 16);
  set.FindDigest(IndKind::Md5, abc, m);
  set.FindDigest(IndKind::Md5, a, m);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(Threats(m), (std::vector<std::string>{"A", "A", "B"})) << "the first loaded stays";
  // Sids in load order, the rolled-back feed's taken back: a's two, then b's first new one.
  EXPECT_EQ(m[1].nSid, 1u);
  EXPECT_EQ(m[0].nSid, 2u);
  EXPECT_EQ(m[2].nSid, 4u);
}

TEST(IndicatorSet, FalsePositiveDigestsAreTheRealOnes) {
  // The dropped constants must be the digests of "", "\n" and "\r\n": compute them.
  for (std::string_view data : {std::string_view(""), std::string_view("\n"), std::string_view("\r\n")}) {
    ioc::Digests d;
    ioc::ComputeDigests(data.data(), data.size(), ioc::DIGEST_MD5 | ioc::DIGEST_SHA1 | ioc::DIGEST_SHA256, d);
    // One bare digest on each line; its length alone tells the parser which kind it is.
    std::string feed = ioc::BytesToHex(d.md5, 16) + "\n" + ioc::BytesToHex(d.sha1, 20) + "\n" +
                       ioc::BytesToHex(d.sha256, 32) + "\n";
    Loaded l(feed);
    // All three must be dropped. A wrong constant would let its digest load, giving a smaller
    // count here and a total above zero.
    EXPECT_EQ(l.Stats().nDropped, 3u) << feed;
    EXPECT_EQ(l.set.Total(), 0u);
  }
}

TEST(IndicatorSet, NamesAndPaths) {
  // The patterns differ in how they are anchored: a bare name fits in any folder, a relative path
  // fits the end of a path but only from a folder boundary (NotWindows fails), and one with a
  // drive letter must fit from the start (D: fails).
  Loaded l(
      "svch0st.exe;Exact\n"
      "*\\Temp\\*.scr;AnyTemp\n"
      "%APPDATA%\\upd.exe;EnvVar\n"
      "Windows\\Tasks\\job.exe;Tail\n"
      "C:\\Users\\*\\run?.bat;Anchored\n"
      "*.*;Everything\n");
  EXPECT_EQ(l.Stats().nDropped, 1u) << "a pattern matching every file";
  struct {
    const char* path;
    std::vector<std::string> threats;
  } cases[] = {
      {"D:\\any\\SVCH0ST.EXE", {"Exact"}},
      {"svch0st.exe", {"Exact"}},
      {"C:\\x\\svch0st.exe.bak", {}},
      {"C:\\Users\\a\\AppData\\Local\\Temp\\x.scr", {"AnyTemp"}},
      {"C:\\Users\\a\\AppData\\Roaming\\upd.exe", {"EnvVar"}},
      {"C:\\Windows\\Tasks\\job.exe", {"Tail"}},
      {"C:\\NotWindows\\Tasks\\job.exe", {}},
      {"C:\\Users\\bob\\run1.bat", {"Anchored"}},
      {"D:\\Users\\bob\\run1.bat", {}},
  };
  for (const auto& c : cases) {
    // A fresh vector for each row, since the lookup appends to what is already there.
    std::vector<ioc::Match> m;
    l.set.FindFileName(c.path, m);
    EXPECT_EQ(Threats(m), c.threats) << c.path;
  }
}

TEST(IndicatorSet, ThreatNamesStayOneLine) {
  // The threat text holds a line break and two full-width marks. The break becomes a blank and the
  // closing bracket U+3011 becomes ], while the comma U+FF0C stays as it is.
  Loaded l("md5,name\n900150983cd24fb0d6963f7d28e17f72,\"two\nlines \xE3\x80\x91\xEF\xBC\x8C\"\n");
  auto m = l.File("abc");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_STREQ(m[0].pszThreat, "two lines ]\xEF\xBC\x8C");
}

TEST(Digests, ParallelEqualsSerial) {
  // The 7 extra bytes make the length no multiple of the 64-byte block these digests work on, so
  // the last, partial block is covered too.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The shifted term changes the pattern every 512 bytes; the product alone would repeat every
  // 256. Byte 0 is 0, byte 512 is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  ioc::Digests a, b;
  unsigned all = ioc::DIGEST_MD5 | ioc::DIGEST_SHA1 | ioc::DIGEST_SHA256;
  // The two runs differ only in the last argument, SIZE_MAX against 1, which must not change the
  // result.
  ioc::ComputeDigests(big.data(), big.size(), all, a, SIZE_MAX);
  ioc::ComputeDigests(big.data(), big.size(), all, b, 1);
  // Comparing the whole struct works because all three digests were asked for; one not asked for
  // keeps whatever bytes it had.
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
  // Only the digests asked for are written.
  ioc::Digests c;
  // A filler that shows any stray write: afterwards the first MD5 byte and the last SHA-256 byte
  // must still hold it.
  memset(&c, 0xEE, sizeof c);
  ioc::ComputeDigests("abc", 3, ioc::DIGEST_SHA1, c, 1);
  EXPECT_EQ(ioc::BytesToHex(c.sha1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(c.md5[0], 0xEE);
  EXPECT_EQ(c.sha256[31], 0xEE);
}

TEST(Settings, EngineSection) {
  // Only the [Engine] section counts, so feeds=wrong before it and strict=1 after it have no
  // effect. Section and key names ignore case, blanks around values are trimmed, and the empty
  // piece between the two semicolons is left out.
  auto s = ioc::ParseEngineSettings(
      "\xEF\xBB\xBF[handle]\r\nfeeds=wrong\r\n[Engine]\r\n; a comment\r\nFeeds = a.txt; dir ;;b\r\n"
      "strict=0\r\nreport_not_found=maybe\r\n[ui]\r\nstrict=1\r\n");
  EXPECT_EQ(s.vecFeeds, (std::vector<std::string>{"a.txt", "dir", "b"}));
  EXPECT_FALSE(s.bStrict);
  EXPECT_TRUE(s.bReportNotFound) << "an unreadable value keeps the default";
  // Empty text gives the defaults: the one feed "ioc", and strict on.
  auto d = ioc::ParseEngineSettings("");
  EXPECT_EQ(d.vecFeeds, std::vector<std::string>{"ioc"});
  EXPECT_TRUE(d.bStrict);
}

}  // namespace

namespace {

// Feeds of a folder load in name order, whatever order the file system lists them in, so the
// sids come out the same on every machine.
TEST(Engine, FolderFilesLoadInNameOrder) {
  namespace fs = std::filesystem;
  // The seed and the address of a local make the folder name unlikely to meet that of another run.
  fs::path dir = fs::temp_directory_path() / ("zqnioc-core-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              "-" + std::to_string(reinterpret_cast<uintptr_t>(&dir)));
  fs::create_directories(dir / "ioc");
  // The files are created in an order other than that of their names, so loading them as created
  // would fail the test.
  const char* names[] = {"c.txt", "a.txt", "b.txt", ".hidden.txt"};
  const char* hashes[] = {"0cc175b9c0f1b6a831c399e269772661", "92eb5ffee6ae2fec3ad71c777531578f",
                          "4a8a08f09d37b73795649038408b5f33", "8277e0910d750195b448797616e091ad"};
  // The temporary stream is destroyed at the end of each statement, so the file is written and
  // closed before the engine loads it.
  for (int i = 0; i < 4; ++i) std::ofstream(dir / "ioc" / names[i]) << hashes[i] << "\n";
  // The feed folder is named relative to config.ini, whose path is all that Load is given.
  std::ofstream(dir / "config.ini") << "[engine]\nfeeds=ioc\n";
  std::unique_ptr<ioc::CEngine> engine;
  ioc::LoadOptions opts;
  ASSERT_EQ(ioc::CEngine::Load(dir / "config.ini", opts, engine), IOC_OK);
  std::vector<std::string> order;
  for (const auto& f : engine->Indicators().Feeds()) order.push_back(fs::path(f.strPath).filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"})) << "dot files are left out";
  std::vector<ioc::Match> m;
  // The scans add to one vector, so m[0] to m[2] belong to a.txt, b.txt and c.txt, and their sids
  // must rise in the same order.
  engine->ScanFile("b", 1, "", m);  // a.txt holds md5("b")
  engine->ScanFile("c", 1, "", m);  // b.txt holds md5("c")
  engine->ScanFile("a", 1, "", m);  // c.txt holds md5("a")
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].nSid, 1u);
  EXPECT_EQ(m[1].nSid, 2u);
  EXPECT_EQ(m[2].nSid, 3u);
  EXPECT_TRUE(fs::exists(dir / "ioc-load.log"));
  std::error_code ec;
  // With an error code given, a failed removal is ignored instead of throwing out of a test that
  // has passed.
  fs::remove_all(dir, ec);
}

}  // namespace
