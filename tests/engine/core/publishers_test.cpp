// What publishers really write, and what the engine makes of it: text encodings, CSV columns by
// meaning, OpenIOC's partial conditions, names that look like domains, case beyond ASCII, one
// report per threat, and a load log that a feed cannot forge or redirect. The counts of the
// fixtures are in tests/engine/feeds/EXPECTED.json; here is how they match and what the log says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <cstring>

#include "digest.h"
#include "encoding.h"
#include "engine.h"
#include "text.h"
#include "zqnioc.h"

namespace {

namespace fs = std::filesystem;
using ioc::IndKind;

fs::path Fixture(const char* rel) { return fs::path(APTSWEEP_SOURCE_DIR) / "tests" / "engine" / "feeds" / rel; }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Threats(const std::vector<ioc::Match>& m) {
  std::vector<std::string> out;
  for (const auto& x : m) out.push_back(x.pszThreat);
  return out;
}

// A folder with config.ini and feed files, removed at the end.
struct CTempConfig {
  fs::path dir;
  explicit CTempConfig(const std::string& engineSection) {
    dir = fs::temp_directory_path() /
          ("zqnioc-pub-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
           std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "ioc");
    Write("config.ini", "[engine]\n" + engineSection);
  }
  ~CTempConfig() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << bytes;
  }
  void Copy(const char* fixture, const std::string& rel) const { Write(rel, ReadAll(Fixture(fixture))); }
  int32_t Load(std::unique_ptr<ioc::CEngine>& engine, ioc::LoadOptions opts = {}) const {
    return ioc::CEngine::Load(dir / "config.ini", opts, engine);
  }
  std::string Log() const { return ReadAll(dir / "ioc-load.log"); }
};

// One text as one feed into `set`; the set is left open for more.
std::string ParseInto(ioc::CIndicatorSet& set, std::string_view text) {
  set.BeginFeed("feed", "feed");
  ioc::ParseError error;
  std::string format;
  EXPECT_EQ(ioc::ParseFeed(text, "feed", set, error, format), ioc::ParseResult::Ok) << error.reason;
  return format;
}

std::string Utf16Le(std::string_view ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(Encoding, WhatFeedsAreWrittenIn) {
  // A Latin-1 stand-in for the ANSI code page the DLL converts with.
  ioc::AnsiDecoder latin1 = [](std::string_view in, std::string& out) {
    out.clear();
    for (unsigned char c : in) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return true;
  };
  std::string be = "\xFE\xFF";
  for (char c : std::string("a\xCE\xA3")) be += c;  // not UTF-16: stays as read
  struct {
    std::string in;
    ioc::TextEncoding encoding;
    std::string out;
  } cases[] = {
      {"abc\n", ioc::TextEncoding::Utf8, "abc\n"},
      {"\xEF\xBB\xBF" "abc\n", ioc::TextEncoding::Utf8Bom, "abc\n"},
      {Utf16Le("ab\r\nc", true), ioc::TextEncoding::Utf16Le, "ab\r\nc"},
      {Utf16Le("abc;d\n", false), ioc::TextEncoding::Utf16Le, "abc;d\n"},
      {std::string("\xFE\xFF\0a\x03\xA3\xD8\x3D\xDE\x00", 10), ioc::TextEncoding::Utf16Be, "a\xCE\xA3\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE\x00\xD8x\0", 6), ioc::TextEncoding::Utf16Le, "\xEF\xBF\xBDx"},  // a lone surrogate
      {"caf\xE9\n", ioc::TextEncoding::Ansi, "caf\xC3\xA9\n"},
      {"one\rtwo\r", ioc::TextEncoding::Utf8, "one\ntwo\n"},
      {"cell \"a\rb\"\n", ioc::TextEncoding::Utf8, "cell \"a\rb\"\n"},  // a CR beside LFs stays
  };
  for (auto& c : cases) {
    std::string bytes = c.in;
    EXPECT_EQ(ioc::DecodeText(bytes, latin1), c.encoding) << ::testing::PrintToString(c.in);
    EXPECT_EQ(bytes, c.out) << ::testing::PrintToString(c.in);
  }
  std::string bytes = "caf\xE9";
  EXPECT_EQ(ioc::DecodeText(bytes), ioc::TextEncoding::Unknown8Bit) << "no converter: read as it is";
  EXPECT_EQ(bytes, "caf\xE9");
}

// Files that are no text, by their signature or by the share of bytes no text holds; texts in
// every encoding read here, with a stray NUL or escape, stay texts.
TEST(Encoding, WhatIsNoText) {
  std::string random(64 * 1024, '\0');
  uint32_t x = 12345;
  for (char& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
  std::string pe = "MZ" + std::string(58, '\x90') + std::string("\x80\0\0\0", 4) + std::string(64, 'x') + std::string("PE\0\0", 4);
  std::string bmp = "BM" + std::string("\x10\0\0\0", 4) + std::string(10, 'x');  // its own size: 16 bytes
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "\x1B[32m" + std::to_string(i) + ".fixture-apt.com\x1B[0m\n";
  struct {
    std::string bytes;
    const char* reason;  // the start of the reason; empty: text
  } cases[] = {
      {"PK\x03\x04" + random, "a zip archive"},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Title (notes.txt) >>\nendobj\n", "a PDF document"},
      {pe, "a Windows executable"},
      {"\x7F" "ELF" + random, "an ELF executable"},
      {"\x89PNG\r\n\x1A\n" + random, "a PNG image"},
      {"\xFF\xD8\xFF\xE0" + random, "a JPEG image"},
      {"GIF89a" + random, "a GIF image"},
      {bmp, "a BMP image"},
      {"\x1F\x8B\x08" + random, "a gzip archive"},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + random, "an Office (OLE) document"},
      {random, "10% of it are control characters"},
      {Utf16Le("plain text\r\n", true) + std::string(4096, '\0'), "99% of it are control characters"},
      // texts
      {"MZone.exe;Fixture\nBMW-update.exe\n", ""},
      {Utf16Le("900150983cd24fb0d6963f7d28e17f72\r\n", true), ""},
      {Utf16Le("c2.fixture-apt.com\r\n", false), ""},
      {"\xB6\xF1\xD2\xE2\xC8\xED\xBC\xFE.exe\n", ""},  // GBK
      {"a.exe\n" + std::string(1, '\0') + "b.exe\n\x1A", ""},
      {lines, ""},  // an escape in every line of 30 bytes: colours kept from a terminal
  };
  for (const auto& c : cases) {
    std::string got = ioc::NotTextReason(c.bytes);
    EXPECT_EQ(got.substr(0, std::strlen(c.reason)), c.reason) << ::testing::PrintToString(c.bytes.substr(0, 16));
    EXPECT_EQ(got.empty(), !*c.reason) << got;
  }
}

TEST(Settings, ConfigInUtf16AndWithCrOnly) {
  auto s = ioc::ParseEngineSettings("[engine]\rfeeds=a.txt\rstrict=0\r[ui]\rstrict=1\r");
  EXPECT_EQ(s.vecFeeds, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(s.bStrict);

  CTempConfig cfg("");
  cfg.Write("config.ini", Utf16Le("[engine]\r\nfeeds=mine\r\nstrict=0\r\n", true));
  cfg.Write("mine/a.txt", "900150983cd24fb0d6963f7d28e17f72\n");
  std::unique_ptr<ioc::CEngine> engine;
  ASSERT_EQ(cfg.Load(engine), IOC_OK) << cfg.Log();
  EXPECT_FALSE(engine->Settings().bStrict);
  EXPECT_NE(cfg.Log().find("(config.ini in UTF-16 LE)"), std::string::npos) << cfg.Log();
}

TEST(PlainList, ThreatNamesAroundTabsAndTypeFields) {
  CTempConfig cfg("");
  cfg.Copy("plain/hash-type-name.txt", "ioc/a.txt");
  cfg.Copy("loki/tab-before-semicolon.txt", "ioc/b.txt");
  cfg.Copy("plain/utf16le-bom.txt", "ioc/c.txt");
  std::unique_ptr<ioc::CEngine> engine;
  ASSERT_EQ(cfg.Load(engine), IOC_OK) << cfg.Log();
  std::vector<ioc::Match> m;
  for (const char* content : {"aptsweep fixture 315", "aptsweep fixture 317", "aptsweep fixture 310"})
    engine->ScanFile(content, strlen(content), "C:\\x", m);
  EXPECT_EQ(Threats(m), (std::vector<std::string>{"Fixture-Test-File", "Fixture.Tab", "Fixture.PowerShell"}));
  EXPECT_NE(cfg.Log().find("c.txt as plain list (UTF-16 LE)"), std::string::npos) << cfg.Log();
}

// Header words that look like indicator words but are not: the cells of these columns stay out.
TEST(Csv, ColumnsThatAreContextDespiteTheirWords) {
  ioc::CIndicatorSet set;
  EXPECT_EQ(ParseInto(set, "Report URL,URL Path,Email Address,imphash,Registry Path,User Agent,Source IP,File Name,Host Name\n"
                           "https://r.example/1,/gate.php,a@b.example,0cc175b9c0f1b6a831c399e269772661,HKCU\\Run\\x,"
                           "Mozilla/5.0,198.51.100.7,drop.exe,c2.fixture-apt.com\n"),
            "CSV");
  set.EndFeed(true);
  set.Freeze();
  EXPECT_EQ(set.Count(IndKind::Url), 0u);
  EXPECT_EQ(set.Count(IndKind::Md5), 0u) << "an import hash is no file digest";
  EXPECT_EQ(set.Count(IndKind::Ipv4), 1u);
  EXPECT_EQ(set.Count(IndKind::FileName), 1u) << "the registry path and the URL path are no file paths";
  EXPECT_EQ(set.Count(IndKind::Domain), 1u);

  // One line whose first cell is a value is no header, whatever words the line holds.
  ioc::CIndicatorSet one;
  EXPECT_EQ(ParseInto(one, "beacon.cfg;APT.Test.Echo\n"), "plain list");
  one.EndFeed(true);
  one.Freeze();
  EXPECT_EQ(one.Count(IndKind::FileName), 1u);
}

TEST(IndicatorSet, NamesThatAreAlsoDomains) {
  ioc::CIndicatorSet set;
  ParseInto(set, ReadAll(Fixture("plain/names-or-domains.txt")));
  set.Add(ioc::ValueKind::FileName, "typed.zip", "Typed", 0);  // a typed context gives the name only
  set.EndFeed(true);
  set.Freeze();
  for (const char* v : {"invoice.zip", "setup.py", "run.sh", "update.cab"}) {
    std::vector<ioc::Match> name, domain;
    set.FindFileName(std::string("C:\\Users\\a\\Downloads\\") + v, name);
    set.FindDomain(std::string("cdn.") + v, domain);
    EXPECT_EQ(name.size(), 1u) << v;
    EXPECT_EQ(domain.size(), 1u) << v;
  }
  std::vector<ioc::Match> m;
  set.FindFileName("C:\\fixture-c2.com", m);
  set.FindDomain("typed.zip", m);
  EXPECT_TRUE(m.empty()) << "a plain .com host is no file name; a typed name is no host";
}

TEST(IndicatorSet, OpenIocPartialConditions) {
  ioc::CIndicatorSet set;
  ParseInto(set, ReadAll(Fixture("openioc/conditions.ioc")));
  set.EndFeed(true);
  set.Freeze();
  struct {
    IndKind kind;
    const char* target;
    bool match;
  } cases[] = {
      {IndKind::Domain, "A.Fixture-DGA.example", true},  // contains, without case
      {IndKind::Domain, "cdn.fixture-apt.top.", true},   // ends-with, a trailing dot ignored
      {IndKind::Domain, "fixture-apt.top.evil.net", false},
      {IndKind::Domain, "mail.fixture-apt.com", true},  // starts-with
      {IndKind::Domain, "webmail.fixture-apt.com", false},
      {IndKind::Domain, "x.fixture-apt.com", false},  // only with the rest of an AND
      {IndKind::Url, "http://blog.example/wp-content/fixture/a.php", true},
      {IndKind::Url, "https://h.example/gate.php?id=7", true},  // Network/URI contains
      {IndKind::Url, "https://h.example/exact", false},         // Network/URI is: not loaded
      {IndKind::FileName, "D:\\tools\\FIXTURE_dropper.exe", true},
      {IndKind::FileName, "D:\\tools\\my_fixture_dropper.exe", false},
      {IndKind::FileName, "C:\\Users\\bob\\AppData\\Roaming\\FixtureCorp\\cache\\a.dat", true},
      {IndKind::FileName, "C:\\Users\\bob\\AppData\\Local\\FixtureCorp\\a.dat", false},
      {IndKind::FileName, "C:\\x\\payload.fixture.exe", true},
      {IndKind::FileName, "C:\\x\\cab.exe", false},     // "ab" was dropped: too short
      {IndKind::FileName, "C:\\x\\svchost.exe", false},  // negated: not loaded
  };
  for (const auto& c : cases) {
    std::vector<ioc::Match> m;
    if (c.kind == IndKind::Domain) set.FindDomain(c.target, m);
    else if (c.kind == IndKind::Url) set.FindUrl(c.target, m);
    else set.FindFileName(c.target, m);
    EXPECT_EQ(!m.empty(), c.match) << c.target;
  }
}

// The fold is a seam: whatever it does, it must be done to the indicators and the paths alike.
TEST(IndicatorSet, NamesFoldBothSidesTheSameWay) {
  ioc::NameFold fold = [](std::string_view s) {
    std::string out = ioc::FoldAsciiUpper(s);
    for (size_t at; (at = out.find("\xC3\xA9")) != std::string::npos;) out.replace(at, 2, "\xC3\x89");  // é -> É
    return out;
  };
  ioc::CIndicatorSet set(nullptr, fold);
  set.BeginFeed("feed", "feed");
  set.Add(ioc::ValueKind::FileName, "\xC3\xA9t\xC3\xA9.exe", "Summer", 1);                   // été.exe
  set.Add(ioc::ValueKind::FilePath, "\\Caf\xC3\xA9\\", "Cafe", 2, 0, ioc::TextMatch::Contains);  // \Café\ .
  set.EndFeed(true);
  set.Freeze();
  std::vector<ioc::Match> m;
  set.FindFileName("C:\\x\\\xC3\x89T\xC3\x89.EXE", m);        // ÉTÉ.EXE
  set.FindFileName("D:\\CAF\xC3\x89\\menu.txt", m);            // CAFÉ
  EXPECT_EQ(Threats(m), (std::vector<std::string>{"Summer", "Cafe"}));
}

TEST(Engine, OneReportPerThreatThroughItsStrongestIndicator) {
  CTempConfig cfg("");
  cfg.Copy("misp/event-three-digests.json", "ioc/a.json");
  // The same sample under a second name (its MD5) and a file name of the first threat.
  ioc::Digests d;
  ioc::ComputeDigests("aptsweep fixture 200", 20, ioc::DIGEST_MD5, d);
  cfg.Write("ioc/b.txt", ioc::BytesToHex(d.md5, 16) + ";Other.Threat\n*sample.bin;Other.Name\n");
  std::unique_ptr<ioc::CEngine> engine;
  ASSERT_EQ(cfg.Load(engine), IOC_OK) << cfg.Log();
  std::vector<ioc::Match> m;
  engine->ScanFile("aptsweep fixture 200", 20, "C:\\x\\fixture-sample.bin", m);
  // MD5, SHA-1, SHA-256 and the name of the event: one report, the SHA-256. The second feed's MD5
  // is a duplicate (the event's, loaded first); its name line is a threat of its own.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].kind, IndKind::Sha256);
  EXPECT_STREQ(m[0].pszThreat, "Fixture sample seen thrice");
  EXPECT_STREQ(m[1].pszThreat, "Other.Name");
  EXPECT_LT(m[0].nSid, m[1].nSid);
  m.clear();
  engine->ScanFile("", 0, "C:\\y\\fixture-sample.bin", m);
  EXPECT_EQ(Threats(m), (std::vector<std::string>{"Fixture sample seen thrice", "Other.Name"})) << "a name alone";
}

// What a report says of its indicator, for the own fixture of each format: the value as the feed
// gave it (normalised), the line, and the id of its object where the format has objects.
TEST(Provenance, ValueLineAndObjectInEveryFormat) {
  struct {
    const char* fixture;
    IndKind kind;
    const char* target;  // a digest in hex, a path, a host, a URL or "address:port"
    const char* value;
    uint32_t line;
    const char* object;  // null: none
  } cases[] = {
      // Upper-case in the feed, and again in lower case on line 7 (a duplicate): the first stays.
      {"plain/bom-crlf-upper.md5", IndKind::Md5, "fe8ea55d5ed9a37c0ad5ab59eb445eac", "fe8ea55d5ed9a37c0ad5ab59eb445eac", 3, nullptr},
      {"plain/defanged-network.txt", IndKind::Domain, "www.evil-fixture.com", "evil-fixture.com", 3, nullptr},
      {"plain/defanged-network.txt", IndKind::Url, "https://pay.fixture-bad.org/x?id=1", "https://pay.fixture-bad.org/x?id=1", 7, nullptr},
      {"plain/defanged-network.txt", IndKind::Ipv4, "203.0.113.5:4443", "203.0.113.5:4443", 10, nullptr},
      {"loki/c2-iocs.txt", IndKind::Ipv4, "198.51.100.44:80", "198.51.100.44", 8, nullptr},
      {"csv/columns-by-meaning.csv", IndKind::Md5, "8c84ab91bce669a7046e7adef29b640f", "8c84ab91bce669a7046e7adef29b640f", 3, nullptr},
      // A name as written, not in the folded form it is matched in.
      {"csv/header-in-comment.csv", IndKind::FileName, "C:\\x\\PAYLOAD_A.EXE", "payload_a.exe", 7, nullptr},
      {"stix2/bundle-20.json", IndKind::Domain, "fixture-c2.com", "fixture-c2.com", 20, "indicator--00000002-0000-4000-8000-000000000000"},
      {"stix2/indicators.jsonl", IndKind::Sha1, "7f1027e73c16b7f77ca7406e428c99e2075b6739", "7f1027e73c16b7f77ca7406e428c99e2075b6739", 1,
       "indicator--00000001-0000-4000-8000-000000000000"},
      {"stix2/schemeless-url.json", IndKind::Url, "https://203.0.113.70/download/sys.exe", "203.0.113.70/download/sys.exe", 8,
       "indicator--00000070-0000-4000-8000-000000000000"},
      {"openioc/openioc-10.ioc", IndKind::Ipv4, "198.51.100.101:443", "198.51.100.101", 20, "d"},
      {"openioc/openioc-10.ioc", IndKind::Md5, "fcc78e374ac987b1f2c904f02cc1eed2", "fcc78e374ac987b1f2c904f02cc1eed2", 12, "b"},
      {"openioc/network-addresses.ioc", IndKind::Ipv4, "203.0.113.62:53", "203.0.113.62", 11, "dns-contains"},
      {"misp/event-three-digests.json", IndKind::Sha256, "77666cf6119fa255a35c6a6c12419d9bf8c5535b9cbdd8d053d73488e453e7d3",
       "77666cf6119fa255a35c6a6c12419d9bf8c5535b9cbdd8d053d73488e453e7d3", 18, "a0000000-0000-4000-8000-000000000202"},
      {"misp/event-three-digests.json", IndKind::FileName, "D:\\FIXTURE-SAMPLE.BIN", "fixture-sample.bin", 24,
       "a0000000-0000-4000-8000-000000000203"},
      // An attribute without a uuid of its own is named by its event's.
      {"misp/event-wrapped.json", IndKind::Md5, "9ecd3d4ef88bbc58962605875d7eec56", "9ecd3d4ef88bbc58962605875d7eec56", 7,
       "e0000000-0000-4000-8000-000000000011"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.target);
    ioc::CIndicatorSet set;
    ParseInto(set, ReadAll(Fixture(c.fixture)));
    set.EndFeed(true);
    set.Freeze();
    std::vector<ioc::Match> m;
    switch (c.kind) {
      case IndKind::Md5: case IndKind::Sha1: case IndKind::Sha256: {
        uint8_t digest[32];
        ASSERT_TRUE(ioc::HexToBytes(c.target, digest, std::strlen(c.target) / 2));
        set.FindDigest(c.kind, digest, m);
        break;
      }
      case IndKind::FileName: set.FindFileName(c.target, m); break;
      case IndKind::Domain: set.FindDomain(c.target, m); break;
      case IndKind::Url: set.FindUrl(c.target, m); break;
      case IndKind::Ipv4: {
        auto ip = ioc::ParseIpv4(c.target);
        ASSERT_TRUE(ip);
        set.FindIpv4(ip->addr, ip->port, m);
        break;
      }
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(set.ValueText(m[0]), c.value);
    EXPECT_EQ(set.LineOf(m[0].nSid), c.line);
    if (c.object) EXPECT_STREQ(set.ObjectOf(m[0].nSid), c.object);
    else EXPECT_EQ(set.ObjectOf(m[0].nSid), nullptr);
    ASSERT_NE(set.FeedOf(m[0].nSid), nullptr);
    EXPECT_EQ(set.FeedOf(m[0].nSid)->strName, "feed");
  }
}

// Addresses OpenIOC gives in DNS and string items, and URLs a feed gave without their scheme,
// match what they name (the rows of their fixtures count them).
TEST(Provenance, AddressesInNetworkItemsAndUrlsWithoutScheme) {
  ioc::CIndicatorSet set;
  ParseInto(set, ReadAll(Fixture("openioc/network-addresses.ioc")));
  set.EndFeed(true);
  ParseInto(set, ReadAll(Fixture("stix2/schemeless-url.json")));
  set.EndFeed(true);
  set.Freeze();
  auto ips = [&](uint32_t addr, uint16_t port) {
    std::vector<ioc::Match> m;
    set.FindIpv4(addr, port, m);
    return m.size();
  };
  for (uint32_t last : {61u, 62u, 63u, 64u}) EXPECT_EQ(ips(0xCB007100 | last, 443), 1u) << "203.0.113." << last;
  EXPECT_EQ(ips(0xCB007147, 80), 1u) << "203.0.113.71, where the pattern names the address";
  EXPECT_EQ(ips(0xCB007146, 80), 0u) << "203.0.113.70 is only the host of a URL";
  std::vector<ioc::Match> m;
  set.FindDomain("x.fixture-beacon.net", m);
  EXPECT_EQ(m.size(), 1u) << "a host that contains the part";
  auto urls = [&](const char* url) {
    std::vector<ioc::Match> out;
    set.FindUrl(url, out);
    return out.size();
  };
  EXPECT_EQ(urls("http://203.0.113.70/download/sys.exe"), 1u);
  EXPECT_EQ(urls("HTTPS://203.0.113.70/download/sys.exe"), 1u) << "any scheme";
  EXPECT_EQ(urls("http://203.0.113.70/download/other.exe"), 0u);
  EXPECT_EQ(urls("http://203.0.113.71:8080/s.ps1"), 1u);
  EXPECT_EQ(urls("http://203.0.113.71/s.ps1"), 0u) << "not on another port";
  EXPECT_EQ(urls("http://files.fixture-apt.org/get.php"), 0u) << "a host name and a path is no URL without its scheme";
}

// The feed a report names: its name in the feed folder, or the entry of feeds= that named it.
TEST(Provenance, FeedNamesRelativeToTheirFolder) {
  CTempConfig cfg("feeds=ioc;extra/more.txt\n");
  cfg.Write("ioc/list.txt", "900150983cd24fb0d6963f7d28e17f72;A\n");
  cfg.Write("extra/more.txt", "# more\n0cc175b9c0f1b6a831c399e269772661;B\n");
  std::unique_ptr<ioc::CEngine> engine;
  ASSERT_EQ(cfg.Load(engine), IOC_OK) << cfg.Log();
  std::vector<ioc::Match> m;
  engine->ScanFile("abc", 3, "", m);
  engine->ScanFile("a", 1, "", m);
  ASSERT_EQ(m.size(), 2u);
  const ioc::CIndicatorSet& set = engine->Indicators();
  EXPECT_EQ(set.FeedOf(m[0].nSid)->strName, "list.txt");
  EXPECT_EQ(set.FeedOf(m[1].nSid)->strName, "extra/more.txt");
  EXPECT_EQ(set.LineOf(m[1].nSid), 2u);
}

TEST(LoadLog, FeedTextCannotForgeALineAndColumnsAreNamed) {
  CTempConfig cfg("");
  cfg.Copy("csv/log-forgery.csv", "ioc/a.csv");
  cfg.Copy("csv/columns-by-meaning.csv", "ioc/b.csv");
  std::unique_ptr<ioc::CEngine> engine;
  ASSERT_EQ(cfg.Load(engine), IOC_OK);
  std::string log = cfg.Log();
  EXPECT_NE(log.find("unsupported: MISP type mutex\\r\\nresult: ok"), std::string::npos) << log;
  size_t results = 0;
  for (size_t at = log.find("result:"); at != std::string::npos; at = log.find("result:", at + 1))
    if (at == 0 || log[at - 1] == '\n') ++results;
  EXPECT_EQ(results, 1u) << log;
  EXPECT_NE(log.find("columns: \"Campaign\" other, \"C2 Server\" hosts, addresses or URLs, \"Remote Template IP\" hosts, "
                     "addresses or URLs, \"Remote Template URL\" hosts, addresses or URLs, \"Remote Template Hash\" file "
                     "digests, \"Payload Hash\" file digests, \"Dropped File SHA256\" file digests, \"Callback Domain\" "
                     "hosts, addresses or URLs, \"Host\" hosts, addresses or URLs, \"Reference\" context, \"First Seen\" "
                     "context, \"Description\" context"),
            std::string::npos)
      << log;
}

TEST(LoadLog, WrittenAfterRunningOutOfMemory) {
  CTempConfig cfg("");
  cfg.Write("ioc/a.txt", "900150983cd24fb0d6963f7d28e17f72\n");
  cfg.Write("ioc/b.txt", "0cc175b9c0f1b6a831c399e269772661\n");
  ioc::LoadOptions opts;
  opts.beforeFeed = [](const fs::path& p) {
    if (p.filename() == "b.txt") throw std::bad_alloc();
  };
  std::unique_ptr<ioc::CEngine> engine;
  EXPECT_EQ(cfg.Load(engine, opts), IOC_E_MEMORY);
  EXPECT_FALSE(engine);
  std::string log = cfg.Log();
  EXPECT_NE(log.find("error: out of memory while loading "), std::string::npos) << log;
  EXPECT_NE(log.find("b.txt\r\nresult: failed, 10 (out of memory)\r\n"), std::string::npos) << log;
}

TEST(LoadLog, ALinkAtItsNameIsReplacedNotFollowed) {
  CTempConfig cfg("");
  cfg.Write("ioc/a.txt", "900150983cd24fb0d6963f7d28e17f72\n");
  cfg.Write("victim.txt", "keep me");
  fs::create_symlink(cfg.dir / "victim.txt", cfg.dir / "ioc-load.log");
  std::unique_ptr<ioc::CEngine> engine;
  ASSERT_EQ(cfg.Load(engine), IOC_OK);
  EXPECT_EQ(ReadAll(cfg.dir / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(cfg.dir / "ioc-load.log"));
  EXPECT_NE(cfg.Log().find("result: ok"), std::string::npos);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(cfg.dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u) << "config.ini, victim.txt and the log: no temporary file left";
}

}  // namespace
