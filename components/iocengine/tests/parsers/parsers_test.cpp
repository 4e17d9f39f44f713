// Native tests of the STIX, OpenIOC and MISP parsers, through a sink that only records what it
// is told, so the counts are the parsers' own (before the indicator set normalises anything).

#include "feed_sink.h"
#include "parse_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ioc::ParseResult;
using ioc::ValueKind;

const char* KindName(ValueKind k) {
  switch (k) {
    case ValueKind::Md5: return "md5";
    case ValueKind::Sha1: return "sha1";
    case ValueKind::Sha256: return "sha256";
    case ValueKind::AnyHash: return "hash";
    case ValueKind::FileName: return "name";
    case ValueKind::FilePath: return "path";
    case ValueKind::Network: return "network";
    case ValueKind::Domain: return "domain";
    case ValueKind::Url: return "url";
    case ValueKind::Ipv4: return "ipv4";
    case ValueKind::Host: return "host";
    case ValueKind::Guess: return "guess";
    case ValueKind::NetworkString: return "netstring";
  }
  return "?";
}

struct SAdded {
  ValueKind kind;
  std::string value;
  std::string threat;
  uint32_t line;
  uint16_t port;
  ioc::TextMatch match;
  std::string object;  // the object the sink was last told of
};

class CRecordingSink : public ioc::FeedSink {
 public:
  bool Add(ValueKind kind, std::string_view value, std::string_view threat, uint32_t line, uint16_t port,
           ioc::TextMatch match) override {
    m_vecAdded.push_back({kind, std::string(value), std::string(threat), line, port, match, m_strObject});
    return true;
  }
  void Object(std::string_view id) override { m_strObject = id; }
  void Unsupported(uint32_t line, std::string_view what) override { m_vecUnsupported.emplace_back(line, what); }
  void Skipped(uint32_t line, std::string_view what) override { m_vecSkipped.emplace_back(line, what); }

  // Distinct values of one kind; digests and host names compared in lower case.
  size_t Distinct(ValueKind k) const {
    std::set<std::string> seen;
    for (const SAdded& a : m_vecAdded)
      if (a.kind == k) seen.insert(k == ValueKind::Url ? a.value : ioc::parse_detail::LowerCopy(a.value));
    return seen.size();
  }
  // "kind:value" of every Add, in order, for compact comparisons.
  std::vector<std::string> Values() const {
    std::vector<std::string> out;
    for (const SAdded& a : m_vecAdded) {
      std::string s = std::string(KindName(a.kind)) + ":" + a.value;
      if (a.port) s += "|" + std::to_string(a.port);
      static const char* const kMatch[] = {"", " (contains)", " (starts-with)", " (ends-with)"};
      s += kMatch[static_cast<int>(a.match)];
      out.push_back(s);
    }
    return out;
  }

  std::vector<SAdded> m_vecAdded;
  std::vector<std::pair<uint32_t, std::string>> m_vecUnsupported;
  std::vector<std::pair<uint32_t, std::string>> m_vecSkipped;
  std::string m_strObject;
};

enum class Format { Stix, OpenIoc, Misp };

ParseResult RunParser(Format f, std::string_view text, CRecordingSink& sink, ioc::ParseError& err) {
  switch (f) {
    case Format::Stix: return ioc::ParseStix(text, "feed", sink, err);
    case Format::OpenIoc: return ioc::ParseOpenIoc(text, "feed", sink, err);
    case Format::Misp: return ioc::ParseMisp(text, "feed", sink, err);
  }
  return ParseResult::NotMine;
}

std::string FeedsDir() {
  const char* env = std::getenv("APTSWEEP_FEEDS");
  return env && *env ? env : "../shared/ioc-feeds";
}

bool ReadFeed(const std::string& rel, std::string& out) {
  std::ifstream in(FeedsDir() + "/" + rel, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char ch : text) {
    if (ch == '\n') lines.emplace_back();
    else lines.back().push_back(ch);
  }
  return lines;
}

// A bundle holding one indicator with the given pattern (and pattern_type when not empty).
std::string Bundle(const std::string& pattern, const std::string& patternType = "") {
  nlohmann::json ind = {{"type", "indicator"}, {"id", "indicator--1"}, {"name", "T"}, {"pattern", pattern}};
  if (!patternType.empty()) ind["pattern_type"] = patternType;
  nlohmann::json b = {{"type", "bundle"}, {"id", "bundle--1"}, {"objects", {ind}}};
  return b.dump(1);
}

// ---------------------------------------------------------------------------------------------
// Real feeds: what each parser reports, per kind, before the indicator set judges the values.

struct SFeedCase {
  const char* file;
  Format format;
  size_t md5, sha1, sha256, name, domain, host, url, ipv4, unsupported;
  const char* threat;  // of the first value
};

TEST(RealFeeds, CountsPerKind) {
  const SFeedCase cases[] = {
      // file                                                        fmt              md5 sha1 s256 name dom host url ip4 uns
      {"stix2/unit42_2024-03-26-Matanbuchus-with-Danabot.json", Format::Stix, 0, 0, 7, 0, 6, 0, 8, 1, 0, "q-report-53394.zip"},
      {"stix2/unit42_2024-04-12-MidnightEclipse.json", Format::Stix, 0, 0, 2, 0, 1, 0, 2, 23, 2, "update.py"},
      // The four ipv4 values are CIDR blocks; the x509 AND pairs are lost (2 comparisons each).
      {"stix2/oasis_apt1.json", Format::Stix, 3, 0, 0, 0, 3, 0, 0, 4, 4, "HTRAN Hop Point Accessor"},
      {"stix2/oasis_indicators-for-C2-with-COA.json", Format::Stix, 0, 0, 1, 0, 0, 0, 0, 1, 0, "IP Address for known C2 channel"},
      {"openioc/citizenlab_EndlessMayfly_iocs.ioc", Format::OpenIoc, 4, 0, 0, 0, 0, 0, 0, 2, 0, "Event #138"},
      // 2 handle names are not loadable; the 2 DNS names are "contains" (a host that holds them).
      {"openioc/mandiant_APT17_7b9e87c5-b619-4a13-b862-0145614d359a.ioc", Format::OpenIoc, 10, 0, 0, 0, 0, 2, 0, 11, 2, nullptr},
      // 23 MD5 under the top OR plus 2 from AND(md5, FileName), whose names are covered; 16 DNS
      // and 6 full-path "contains" items. Lost: certificate subjects, registry and process items.
      {"openioc/mandiant_BlogPosts_6037663c-680c-4a28-ad58-40622d206e1d.ioc", Format::OpenIoc, 25, 0, 0, 6, 0, 16, 0, 5, 10, nullptr},
      // AND(path/extension conditions, OR(26 md5)): the digests cover the AND, nothing is lost.
      {"openioc/mandiant_rtt_PayloadGenerationFramework_FileWrites.ioc", Format::OpenIoc, 25, 0, 0, 0, 0, 0, 0, 0, 0,
       "PayloadGenerationFramework FileWrites (Utility)"},
      // mutex and regkey|value are unsupported.
      {"misp/eset_sednit_2017-05-09_Trump_Attack_on_Syria_IoCs.json", Format::Misp, 5, 5, 5, 0, 0, 0, 0, 0, 2, "Trump's Attack on Syria"},
      {"misp/eset_cloudmensis.misp.json", Format::Misp, 3, 3, 3, 0, 0, 0, 0, 0, 0, "CloudMensis"},
      // email-src x4, whois-registrant-email x2, user-agent x1.
      {"misp/citizenlab_MissingLink_misp.json", Format::Misp, 0, 0, 5, 0, 15, 0, 32, 12, 7,
       "MISSING LINK: Tibetan Groups Targeted with Mobile Exploits"},
  };
  for (const SFeedCase& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text;
    ASSERT_TRUE(ReadFeed(c.file, text)) << c.file << " not found in " << FeedsDir();
    CRecordingSink sink;
    ioc::ParseError err;
    ASSERT_EQ(RunParser(c.format, text, sink, err), ParseResult::Ok) << err.line << ": " << err.reason;
    EXPECT_EQ(sink.Distinct(ValueKind::Md5), c.md5);
    EXPECT_EQ(sink.Distinct(ValueKind::Sha1), c.sha1);
    EXPECT_EQ(sink.Distinct(ValueKind::Sha256), c.sha256);
    EXPECT_EQ(sink.Distinct(ValueKind::FileName) + sink.Distinct(ValueKind::FilePath), c.name);
    EXPECT_EQ(sink.Distinct(ValueKind::Domain), c.domain);
    EXPECT_EQ(sink.Distinct(ValueKind::Host), c.host);
    EXPECT_EQ(sink.Distinct(ValueKind::Url), c.url);
    EXPECT_EQ(sink.Distinct(ValueKind::Ipv4), c.ipv4);
    EXPECT_EQ(sink.m_vecUnsupported.size(), c.unsupported);
    ASSERT_FALSE(sink.m_vecAdded.empty());
    if (c.threat) EXPECT_EQ(sink.m_vecAdded.front().threat, c.threat);
    // Every value points at the line of its own object or item (the STIX files list the
    // indicators' ids in a report before the indicators themselves).
    std::vector<std::string> lines = SplitLines(text);
    const char* mark = c.format == Format::Stix ? "\"id\"" : c.format == Format::Misp ? "\"uuid\"" : "IndicatorItem";
    for (const SAdded& a : sink.m_vecAdded) {
      ASSERT_GE(a.line, 1u) << a.value;
      ASSERT_LE(a.line, lines.size()) << a.value;
      EXPECT_NE(lines[a.line - 1].find(mark), std::string::npos) << a.value << " at line " << a.line;
    }
  }
}

// The same real bundle with every line-end comma dropped and a trailing comma before every
// closing bracket reads exactly as the original.
TEST(RealFeeds, MessyCopyOfARealBundleReadsTheSame) {
  std::string text;
  ASSERT_TRUE(ReadFeed("stix2/unit42_2024-03-26-Matanbuchus-with-Danabot.json", text)) << "not found in " << FeedsDir();
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& l : lines)
    if (!l.empty() && l.back() == ',') l.pop_back();
  std::string messy;
  size_t trailing = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    messy += lines[i];
    std::string_view next = i + 1 < lines.size() ? ioc::parse_detail::Trim(lines[i + 1]) : "";
    if (!next.empty() && (next[0] == '}' || next[0] == ']') && !lines[i].empty() && lines[i].back() != '{' &&
        lines[i].back() != '[') {
      messy += ',';
      ++trailing;
    }
    if (i + 1 < lines.size()) messy += '\n';
  }
  ASSERT_GT(trailing, 20u);
  ASSERT_FALSE(nlohmann::json::accept(messy));
  ioc::ParseError err;
  CRecordingSink strict, tolerant;
  ASSERT_EQ(ioc::ParseStix(text, "feed", strict, err), ParseResult::Ok);
  ASSERT_EQ(ioc::ParseStix(messy, "feed", tolerant, err), ParseResult::Ok) << err.line << ": " << err.reason;
  EXPECT_EQ(tolerant.Values(), strict.Values());
  ASSERT_EQ(tolerant.m_vecAdded.size(), strict.m_vecAdded.size());
  for (size_t i = 0; i < strict.m_vecAdded.size(); ++i) {
    EXPECT_EQ(tolerant.m_vecAdded[i].line, strict.m_vecAdded[i].line);
    EXPECT_EQ(tolerant.m_vecAdded[i].threat, strict.m_vecAdded[i].threat);
  }
}

// Detection tries the parsers in turn: each must decline every other format's real files.
TEST(RealFeeds, OtherFormatsAreNotMine) {
  const char* files[] = {
      "stix2/oasis_apt1.json",
      "openioc/mandiant_APT17_7b9e87c5-b619-4a13-b862-0145614d359a.ioc",
      "openioc/mandiant_rtt_PayloadGenerationFramework_FileWrites.ioc",
      "misp/eset_cloudmensis.misp.json",
      "plain/eset_turla_samples.md5",
      "loki/sigbase_c2-iocs.txt",
      "csv/citizenlab_MissingLink_iocs.csv",
      "csv/sekoia_fakebat_iocs_20240702.csv",
  };
  for (const char* f : files) {
    std::string text;
    ASSERT_TRUE(ReadFeed(f, text)) << f << " not found in " << FeedsDir();
    std::string dir(f, std::string_view(f).find('/'));
    for (Format fmt : {Format::Stix, Format::OpenIoc, Format::Misp}) {
      bool own = (dir == "stix2" && fmt == Format::Stix) || (dir == "openioc" && fmt == Format::OpenIoc) ||
                 (dir == "misp" && fmt == Format::Misp);
      if (own) continue;
      CRecordingSink sink;
      ioc::ParseError err;
      EXPECT_EQ(RunParser(fmt, text, sink, err), ParseResult::NotMine) << f << " as format " << int(fmt);
      EXPECT_TRUE(sink.m_vecAdded.empty()) << f;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// STIX patterns

struct SPatternCase {
  const char* pattern;
  std::vector<std::string> values;
  size_t unsupported;
};

TEST(StixPattern, WhatStandsAlone) {
  const SPatternCase cases[] = {
      // OR: each comparison on its own; hash keys quoted or not, any case.
      {"[file:hashes.MD5 = 'aa' OR file:hashes.'SHA-256' = 'bb' OR file:hashes.sha1 = 'cc']",
       {"md5:aa", "sha256:bb", "sha1:cc"}, 0},
      {"[file:hashes.'md5' = 'aa'] OR [file:hashes.'SHA-1' = 'cc'] OR [file:hashes.SHA256 = 'bb']",
       {"md5:aa", "sha1:cc", "sha256:bb"}, 0},
      // AND: digests of the same file each stand; a name beside a digest is covered by it.
      {"[file:hashes.MD5 = 'aa' AND file:hashes.'SHA-256' = 'bb']", {"md5:aa", "sha256:bb"}, 0},
      {"[file:name = 'x.exe' AND file:hashes.MD5 = 'aa']", {"md5:aa"}, 0},
      // AND of things that do not identify alone: nothing loads, both are reported.
      {"[domain-name:value = 'a.com' AND url:value = 'http://a.com/x']", {}, 2},
      {"[x509-certificate:issuer = 'CN=X' AND x509-certificate:serial_number = '01']", {}, 2},
      // Mixed OR: what we can use stays, the rest is reported.
      {"[ipv4-addr:value = '1.2.3.4'] OR [process:command_line = 'evil.exe -x']", {"ipv4:1.2.3.4"}, 1},
      // FOLLOWEDBY needs both sides, like AND: the digest stands and covers the rest; the
      // domain alone would not.
      {"([file:hashes.MD5 = 'aa'] FOLLOWEDBY [domain-name:value = 'a.com']) WITHIN 60 SECONDS", {"md5:aa"}, 0},
      {"[url:value = 'http://a.com/x'] FOLLOWEDBY [domain-name:value = 'a.com']", {}, 2},
      // Nested groups, OR inside AND.
      {"[(file:hashes.MD5 = 'aa' OR file:hashes.MD5 = 'ab') AND file:size = 10]", {"md5:aa", "md5:ab"}, 0},
      {"[(domain-name:value = 'a.com' OR file:hashes.MD5 = 'aa') AND file:size = 10]", {"md5:aa"}, 2},
      // Quoted strings: escaped quotes and backslashes, brackets and keywords inside values.
      {"[file:name = 'it\\'s ] OR [x.exe']", {"name:it's ] OR [x.exe"}, 0},
      {"[file:name = 'C:\\\\Temp\\\\a.exe']", {"name:C:\\Temp\\a.exe"}, 0},
      {"[file:name = 'C:\\Windows\\evil.exe']", {"name:C:\\Windows\\evil.exe"}, 0},  // unescaped, kept
      // IN lists are ORs.
      {"[domain-name:value IN ('a.com', 'b.com')]", {"domain:a.com", "domain:b.com"}, 0},
      // Operators other than '=' and negation cannot be indicators.
      {"[domain-name:value NOT = 'a.com']", {}, 1},
      {"[domain-name:value LIKE '%.evil.com'] OR [url:value MATCHES '^http']", {}, 2},
      {"[file:hashes.'SHA-512' = 'ff']", {}, 1},
      // The image file of a process is a file; a PE section's digest is not the file's.
      {"[process:image_ref.hashes.'SHA-256' = 'bb' OR process:binary_ref.hashes.MD5 = 'aa']", {"sha256:bb", "md5:aa"}, 0},
      {"[file:extensions.'windows-pebinary-ext'.sections[*].hashes.MD5 = 'aa']", {}, 1},
      // Qualifiers and CIDR values pass through.
      {"[ipv4-addr:value = '10.0.0.0/8'] START t'2020-01-01T00:00:00Z' STOP t'2021-01-01T00:00:00Z'", {"ipv4:10.0.0.0/8"}, 0},
      {"[network-traffic:dst_ref.value = 'c2.example.net']", {"host:c2.example.net"}, 0},
      // One end of a connection with its port, as converters write it; mixed ends are not one.
      {"[network-traffic:dst_ref.type = 'ipv4-addr' AND network-traffic:dst_ref.value = '1.2.3.4' AND "
       "network-traffic:dst_port = 443]", {"ipv4:1.2.3.4|443"}, 0},
      {"[network-traffic:dst_ref.value = '1.2.3.4' AND network-traffic:src_port = 443]", {}, 2},
      // Unreadable patterns: one unsupported each, nothing loaded, no crash.
      {"[file:hashes.MD5 = 'aa'", {}, 1},
      {"[file:hashes.MD5 = 'aa]", {}, 1},
      {"file:hashes.MD5 = 'aa'", {}, 1},
      {"[file:hashes.MD5 = 'aa'] AND", {}, 1},
  };
  for (const SPatternCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    CRecordingSink sink;
    ioc::ParseError err;
    ASSERT_EQ(ioc::ParseStix(Bundle(c.pattern), "feed", sink, err), ParseResult::Ok);
    EXPECT_EQ(sink.Values(), c.values);
    EXPECT_EQ(sink.m_vecUnsupported.size(), c.unsupported);
  }
}

TEST(StixPattern, HostileNestingIsBounded) {
  for (const char* open : {"(", "[("}) {
    std::string p;
    for (int i = 0; i < 100000; ++i) p += open;
    p += "[file:hashes.MD5 = 'aa']";
    CRecordingSink sink;
    ioc::ParseError err;
    ASSERT_EQ(ioc::ParseStix(Bundle(p), "feed", sink, err), ParseResult::Ok);
    EXPECT_TRUE(sink.m_vecAdded.empty());
    EXPECT_EQ(sink.m_vecUnsupported.size(), 1u);
  }
  // A long flat OR is fine (no nesting).
  std::string p = "[file:hashes.MD5 = '0'";
  for (int i = 1; i < 20000; ++i) p += " OR file:hashes.MD5 = '" + std::to_string(i) + "'";
  p += "]";
  CRecordingSink sink;
  ioc::ParseError err;
  ASSERT_EQ(ioc::ParseStix(Bundle(p), "feed", sink, err), ParseResult::Ok);
  EXPECT_EQ(sink.m_vecAdded.size(), 20000u);
}

TEST(StixObjects, PatternTypeRevokedAndThreatName) {
  const char* text = R"({"type": "bundle", "id": "bundle--1", "objects": [
    {"type": "relationship", "id": "relationship--r", "source_ref": "indicator--c", "target_ref": "malware--e"},
    {"type": "indicator", "id": "indicator--a", "pattern_type": "sigma", "pattern": "title: x"},
    {"type": "indicator", "id": "indicator--b", "pattern_type": "STIX", "labels": ["apt", "c2"],
     "pattern": "[domain-name:value = 'b.example']"},
    {"type": "indicator", "id": "indicator--c", "description": "\n  first   line\nsecond",
     "pattern": "[domain-name:value = 'c.example']"},
    {"type": "indicator", "id": "indicator--d", "revoked": true, "pattern": "[domain-name:value = 'd.example']"},
    {"type": "malware", "id": "malware--e", "name": "not an indicator"}
  ]})";
  CRecordingSink sink;
  ioc::ParseError err;
  ASSERT_EQ(ioc::ParseStix(text, "feed", sink, err), ParseResult::Ok);
  EXPECT_EQ(sink.Values(), (std::vector<std::string>{"domain:b.example", "domain:c.example"}));
  ASSERT_EQ(sink.m_vecAdded.size(), 2u);
  EXPECT_EQ(sink.m_vecAdded[0].threat, "apt, c2");
  EXPECT_EQ(sink.m_vecAdded[1].threat, "first line");
  // Lines of the objects themselves, not of the relationship that names one of them first.
  EXPECT_EQ(sink.m_vecAdded[0].line, 4u);
  EXPECT_EQ(sink.m_vecAdded[1].line, 6u);
  ASSERT_EQ(sink.m_vecUnsupported.size(), 1u);  // sigma
  EXPECT_EQ(sink.m_vecUnsupported[0].first, 3u);
  ASSERT_EQ(sink.m_vecSkipped.size(), 1u);  // revoked
}

TEST(StixObjects, ContainersOtherThanBundles) {
  const char* one = R"({"type": "indicator", "id": "indicator--a", "pattern": "[url:value = 'http://a.example/']"})";
  struct SCase {
    std::string text;
    ParseResult result;
    size_t values;
  } cases[] = {
      {one, ParseResult::Ok, 1},                                                 // a lone object
      {std::string("[") + one + "]", ParseResult::Ok, 1},                        // an array of objects
      {std::string(R"({"more": false, "objects": [)") + one + "]}", ParseResult::Ok, 1},  // TAXII envelope
      {R"({"type": "bundle", "id": "bundle--1", "objects": []})", ParseResult::Ok, 0},
      {R"({"objects": [{"type": "x"}]})", ParseResult::NotMine, 0},
      {R"([{"type": "x", "id": "y"}])", ParseResult::NotMine, 0},
      {R"([{"type": "malware", "id": "malware--1", "name": "x"}])", ParseResult::Ok, 0},  // STIX, no indicators
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.text);
    CRecordingSink sink;
    ioc::ParseError err;
    EXPECT_EQ(ioc::ParseStix(c.text, "feed", sink, err), c.result);
    EXPECT_EQ(sink.m_vecAdded.size(), c.values);
  }
}

// ---------------------------------------------------------------------------------------------
// Messy JSON: repairs, JSON Lines, files broken beyond repair.

TEST(StixText, MissingAndTrailingCommasAreRepaired) {
  const char* text =
      "{\n"
      "  \"type\": \"bundle\",\n"
      "  \"id\": \"bundle--1\",\n"
      "  \"objects\": [\n"
      "    {\"type\": \"indicator\", \"id\": \"indicator--a\", \"pattern\": \"[file:hashes.MD5 = 'aa']\",}\n"
      "    {\"type\": \"indicator\", \"id\": \"indicator--b\",\n"
      "     \"name\": \"B\"\n"
      "     \"pattern\": \"[url:value = 'http://b.example/,}']\"},\n"
      "  ]\n"
      "}\n";
  CRecordingSink sink;
  ioc::ParseError err;
  ASSERT_EQ(ioc::ParseStix(text, "feed", sink, err), ParseResult::Ok) << err.line << ": " << err.reason;
  EXPECT_EQ(sink.Values(), (std::vector<std::string>{"md5:aa", "url:http://b.example/,}"}));
  ASSERT_EQ(sink.m_vecAdded.size(), 2u);
  EXPECT_EQ(sink.m_vecAdded[0].line, 5u);
  EXPECT_EQ(sink.m_vecAdded[1].line, 6u);
  EXPECT_EQ(sink.m_vecAdded[1].threat, "B");
}

TEST(StixText, JsonLines) {
  const char* text =
      "{\"type\": \"indicator\", \"id\": \"indicator--a\", \"pattern\": \"[ipv4-addr:value = '1.2.3.4']\"}\n"
      "\n"
      "{\"type\": \"identity\", \"id\": \"identity--b\", \"name\": \"someone\"}\r\n"
      "{\"type\": \"indicator\", \"id\": \"indicator--c\", \"pattern\": \"[domain-name:value = 'c.example']\",}\n";
  CRecordingSink sink;
  ioc::ParseError err;
  ASSERT_EQ(ioc::ParseStix(text, "feed", sink, err), ParseResult::Ok) << err.line << ": " << err.reason;
  EXPECT_EQ(sink.Values(), (std::vector<std::string>{"ipv4:1.2.3.4", "domain:c.example"}));
  ASSERT_EQ(sink.m_vecAdded.size(), 2u);
  EXPECT_EQ(sink.m_vecAdded[0].line, 1u);
  EXPECT_EQ(sink.m_vecAdded[1].line, 4u);

  // A broken line is reported with its number.
  std::string broken = std::string(text) + "{\"type\": \"indicator\", \"id\": \"indicator--d\", \"pattern\": \n";
  CRecordingSink sink2;
  EXPECT_EQ(ioc::ParseStix(broken, "feed", sink2, err), ParseResult::Malformed);
  EXPECT_EQ(err.line, 5u);
}

TEST(StixText, BrokenBeyondRepairIsMalformedWithItsLine) {
  struct SCase {
    Format format;
    const char* text;
    uint32_t line;
  } cases[] = {
      {Format::Stix, "{\n \"type\": \"bundle\",\n \"id\": \"bundle--1\",\n \"objects\": [\n  {\"type\": \"indicator\" \"id\": 1}\n]}", 5},
      {Format::Stix, "{\"type\": \"bundle\", \"id\": \"bundle--1\", \"objects\": [\n{\"type\": \"indicator\",\n", 3},
      {Format::Misp, "{\"Event\": {\n  \"info\": \"x\",\n  \"Attribute\": [ {\"type\": \"md5\" : }]\n}}", 3},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.text);
    CRecordingSink sink;
    ioc::ParseError err;
    EXPECT_EQ(RunParser(c.format, c.text, sink, err), ParseResult::Malformed);
    EXPECT_EQ(err.line, c.line);
    EXPECT_FALSE(err.reason.empty());
  }
  // Hostile nesting is refused up front (no tree of a million arrays), balanced or not.
  for (bool closed : {false, true}) {
    std::string deep = "{\"type\": \"bundle\", \"id\": \"bundle--1\", \"objects\": ";
    deep += std::string(1000000, '[');
    if (closed) deep += std::string(1000000, ']') + "}";
    CRecordingSink sink;
    ioc::ParseError err;
    EXPECT_EQ(ioc::ParseStix(deep, "feed", sink, err), ParseResult::Malformed);
    EXPECT_NE(err.reason.find("nested"), std::string::npos) << err.reason;
  }
  // JSON that is neither format, valid or not, is left to the next parser.
  for (const char* other : {"{\"a\": 1}", "[1, 2, 3]", "{\"type\": \"x\", ", "{not json at all"}) {
    for (Format f : {Format::Stix, Format::Misp}) {
      CRecordingSink sink;
      ioc::ParseError err;
      EXPECT_EQ(RunParser(f, other, sink, err), ParseResult::NotMine) << other;
    }
  }
}

TEST(StixText, InvalidUtf8InAStringIsRepairedNotFatal) {
  std::string text = Bundle("[domain-name:value = 'a.example']");
  text.replace(text.find("\"T\""), 3, "\"caf\xE9\"");  // a Latin-1 name
  CRecordingSink sink;
  ioc::ParseError err;
  ASSERT_EQ(ioc::ParseStix(text, "feed", sink, err), ParseResult::Ok) << err.reason;
  ASSERT_EQ(sink.m_vecAdded.size(), 1u);
  EXPECT_EQ(sink.m_vecAdded[0].threat, "caf?");
}

TEST(ThreatName, FirstLineFoldedAndCutOnACharacter) {
  EXPECT_EQ(ioc::parse_detail::ThreatName("  \r\n a \t  b  \nc"), "a b");
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "\xE5\xA8\x81";  // 3-byte characters
  std::string cut = ioc::parse_detail::ThreatName(longName);
  EXPECT_LE(cut.size(), ioc::parse_detail::PARSE_THREAT_MAX);
  EXPECT_EQ(cut.size() % 3, 0u);
  EXPECT_EQ(cut, longName.substr(0, cut.size()));
}

// ---------------------------------------------------------------------------------------------
// OpenIOC

TEST(OpenIoc, ConditionsNegationAndNesting) {
  // 1.1 with a namespace prefix on every element.
  const char* text = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- comment before the root -->
<x:OpenIOC xmlns:x="http://openioc.org/schemas/OpenIOC_1.1" id="1">
  <x:metadata><x:short_description>Test &amp; IOC</x:short_description></x:metadata>
  <x:criteria>
    <x:Indicator operator="OR" id="a">
      <x:IndicatorItem condition="is" negate="false"><x:Context search="FileItem/Sha256sum"/><x:Content> AABB </x:Content></x:IndicatorItem>
      <x:IndicatorItem condition="is" negate="true"><x:Context search="FileItem/Md5sum"/><x:Content>cc</x:Content></x:IndicatorItem>
      <x:IndicatorItem condition="contains"><x:Context search="DnsEntryItem/Host"/><x:Content>evil</x:Content></x:IndicatorItem>
      <x:IndicatorItem condition="matches"><x:Context search="UrlHistoryItem/URL"/><x:Content>^http</x:Content></x:IndicatorItem>
      <x:IndicatorItem condition="is"><x:Context search="Network/DNS"/><x:Content>c2.example</x:Content></x:IndicatorItem>
      <x:IndicatorItem condition="is"><x:Context search="processEvent/md5"/><x:Content><![CDATA[dd]]></x:Content></x:IndicatorItem>
      <x:IndicatorItem condition="is"><x:Context search="FileItem/PEInfo/Sections/Section/Md5sum"/><x:Content>ee</x:Content></x:IndicatorItem>
      <x:Indicator operator="AND">
        <x:IndicatorItem condition="is"><x:Context search="FileItem/FileName"/><x:Content>a.exe</x:Content></x:IndicatorItem>
        <x:IndicatorItem condition="is"><x:Context search="FileItem/Sha1sum"/><x:Content>ff</x:Content></x:IndicatorItem>
      </x:Indicator>
      <x:Indicator operator="AND">
        <x:IndicatorItem condition="is"><x:Context search="FileItem/FileName"/><x:Content>b.exe</x:Content></x:IndicatorItem>
        <x:IndicatorItem condition="is"><x:Context search="PortItem/remoteIP"/><x:Content>1.2.3.4</x:Content></x:IndicatorItem>
      </x:Indicator>
      <x:Indicator operator="AND">
        <x:IndicatorItem condition="is"><x:Context search="UrlHistoryItem/URL"/><x:Content>http://u.example/</x:Content></x:IndicatorItem>
      </x:Indicator>
    </x:Indicator>
  </x:criteria>
</x:OpenIOC>)";
  CRecordingSink sink;
  ioc::ParseError err;
  ASSERT_EQ(ioc::ParseOpenIoc(text, "feed", sink, err), ParseResult::Ok) << err.line << ": " << err.reason;
  EXPECT_EQ(sink.Values(), (std::vector<std::string>{"sha256:AABB", "host:evil (contains)", "host:c2.example", "md5:dd",
                                                     "sha1:ff", "url:http://u.example/"}));
  // negated md5, matches, the section digest, and both halves of AND(name, address).
  EXPECT_EQ(sink.m_vecUnsupported.size(), 5u);
  ASSERT_FALSE(sink.m_vecAdded.empty());
  EXPECT_EQ(sink.m_vecAdded[0].threat, "Test & IOC");
  EXPECT_EQ(sink.m_vecAdded[0].line, 7u);
  EXPECT_EQ(sink.m_vecUnsupported[0].first, 8u);
}

TEST(OpenIoc, MalformedAndNotMine) {
  struct SCase {
    const char* text;
    ParseResult result;
    uint32_t line;
  } cases[] = {
      {"<ioc>\n<definition>\n<Indicator operator=\"OR\">\n</definition>\n</ioc>", ParseResult::Malformed, 4},
      {"<ioc>\n<definition>\n<Indicator operator=\"OR\">\n", ParseResult::Malformed, 4},
      {"<?xml version=\"1.0\"?>\n<ioc><short_description>x</short_description></ioc>", ParseResult::Malformed, 2},
      {"<?xml version=\"1.0\"?><stix:STIX_Package xmlns:stix=\"x\"/>", ParseResult::NotMine, 0},
      {"<html><body>hello</body></html>", ParseResult::NotMine, 0},
      {"<ioc", ParseResult::Malformed, 1},
      {"", ParseResult::NotMine, 0},
      {"{\"type\": \"bundle\"}", ParseResult::NotMine, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.text);
    CRecordingSink sink;
    ioc::ParseError err;
    EXPECT_EQ(ioc::ParseOpenIoc(c.text, "feed", sink, err), c.result);
    if (c.result == ParseResult::Malformed) {
      EXPECT_EQ(err.line, c.line) << err.reason;
      EXPECT_FALSE(err.reason.empty());
    }
  }
  // Nesting past the limit is refused before the recursive XML parser sees it, also where a
  // "<!" node that the parser ends at its first '>' would seem, read loosely, to hide it.
  CRecordingSink sink;
  ioc::ParseError err;
  for (const char* prefix : {"<ioc><definition>", "<ioc><!x [", "<ioc><!--a--><![CDATA[x]]><?pi?>"}) {
    std::string deep = prefix;
    for (int i = 0; i < 100000; ++i) deep += "<Indicator operator=\"OR\">";
    deep += "]>";
    EXPECT_EQ(ioc::ParseOpenIoc(deep, "feed", sink, err), ParseResult::Malformed) << prefix;
    EXPECT_NE(err.reason.find("nested"), std::string::npos) << prefix << ": " << err.reason;
  }
  // A DOCTYPE's internal subset is skipped whole, tags and all.
  std::string doctype = "<!DOCTYPE ioc [ <!ELEMENT ioc ANY> ]>\n<ioc><definition><IndicatorItem condition=\"is\">"
                        "<Context search=\"FileItem/Md5sum\"/><Content>aa</Content></IndicatorItem></definition></ioc>";
  CRecordingSink withDoctype;
  EXPECT_EQ(ioc::ParseOpenIoc(doctype, "feed", withDoctype, err), ParseResult::Ok) << err.reason;
  EXPECT_EQ(withDoctype.Values(), std::vector<std::string>{"md5:aa"});
  // An embedded NUL ends the text for the XML parser: an error, never a read past the end.
  std::string nul("<ioc><definition>\0</definition></ioc>", 37);
  EXPECT_EQ(ioc::ParseOpenIoc(nul, "feed", sink, err), ParseResult::Malformed);
}

// The depth guard reads blanks, "<!" nodes, quotes, references and NULs as the XML parser does
// (every parse here also checks that the two agree, and stops the test when they do not). A body
// nested 100,000 deep after each opening is refused where the parser would descend into it, and
// passed over where the parser skips it whole; a miss would overflow the stack here.
TEST(OpenIoc, DepthGuardReadsAsTheParserDoes) {
  using namespace std::string_view_literals;
  struct SCase {
    std::string_view open;  // may hold a NUL
    const char* close;
    bool descends;
  } cases[] = {
      // \f and \v are no blanks to the parser: "<!DOCTYPE\f[" is a "<!" node that ends at the
      // first '>', and everything after it is read as elements.
      {"<!DOCTYPE\f[><ioc><definition>"sv, "]>", true},
      {"<!DOCTYPE\v[><ioc><definition>"sv, "]>", true},
      {"<!DOCTYPE\t[<ioc><definition>"sv, "]>\n<ioc><definition/></ioc>", false},
      {"<!DOCTYPE ioc [ <!ENTITY e \"[x]\"> [ <ioc><definition>"sv, "] ]>\n<ioc/>", false},
      {"<ioc><!x [<definition>"sv, "]>", true},
      {"<ioc><!--<definition>"sv, "--></ioc>", false},
      {"<ioc><![CDATA[<definition>"sv, "]]></ioc>", false},
      {"<ioc><?pi <definition>"sv, "?></ioc>", false},
      {"<ioc><?xml\f<definition>"sv, "?></ioc>", false},
      // Quoted values hide '<' and '>'; a quote inside an attribute name is part of the name.
      {"<ioc a='>' b=\"<x>\"><definition>"sv, "", true},
      {"<ioc a\"b='<'><definition>"sv, "", true},
      {"<ioc>\f\v&#x3c;&amp;<definition>"sv, "", true},
      // The parser stops at a NUL, a bad reference or a wrong closing tag: nothing after counts.
      {"<ioc>\0<definition>"sv, "", false},
      {"<ioc a='&#x110000;'><definition>"sv, "", false},
      {"<ioc>&#12<definition>"sv, "", false},
      {"<ioc></IOC><definition>"sv, "", false},
  };
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "<i>";
  for (const SCase& c : cases) {
    std::string open(c.open);
    SCOPED_TRACE(::testing::PrintToString(open));
    CRecordingSink sink;
    ioc::ParseError err;
    ParseResult r = ioc::ParseOpenIoc(open + body + c.close, "feed", sink, err);
    bool refused = r == ParseResult::Malformed && err.reason.find("nested") != std::string::npos;
    EXPECT_EQ(refused, c.descends) << err.reason;
  }

  // Documents the parser reads whole load as usual through the same constructs.
  const char* tail = "<Indicator operator=\"OR\"><IndicatorItem condition=\"is\"><Context search=\"FileItem/Md5sum\"/>"
                     "<Content>aa</Content></IndicatorItem></Indicator></definition></ioc>";
  for (const char* head : {"<!DOCTYPE ioc [ <!ELEMENT ioc ANY> ]>\n<ioc><definition>",
                           "<!DOCTYPE\fioc>\n<ioc><definition>",
                           "<?xml version='1.0'?><!-- <x> --><ioc\tid='a>b'\r\n><definition><![CDATA[<y>]]>",
                           "<ioc note=\"&lt;&#x41;&#66;\"><?pi <z>?><definition>"}) {
    SCOPED_TRACE(head);
    CRecordingSink sink;
    ioc::ParseError err;
    ASSERT_EQ(ioc::ParseOpenIoc(std::string(head) + tail, "feed", sink, err), ParseResult::Ok) << err.reason;
    EXPECT_EQ(sink.Values(), std::vector<std::string>{"md5:aa"});
  }
}

// ---------------------------------------------------------------------------------------------
// MISP

TEST(Misp, AttributeTypesDeletedAndObjects) {
  const char* text = R"({"Event": {
  "info": "Op Test",
  "uuid": "e-1",
  "Attribute": [
    {"uuid": "a-1", "type": "md5", "value": "aa"},
    {"uuid": "a-2", "type": "md5", "value": "bb", "deleted": true},
    {"uuid": "a-3", "type": "link", "value": "https://blog.example/post"},
    {"uuid": "a-4", "type": "filename|sha256", "value": "evil.exe|cc"},
    {"uuid": "a-5", "type": "domain|ip", "value": "d.example|5.6.7.8"},
    {"uuid": "a-6", "type": "ip-dst|port", "value": "1.2.3.4|8443"},
    {"uuid": "a-7", "type": "filename", "value": "dropper.dll", "to_ids": true},
    {"uuid": "a-8", "type": "mutex", "value": "Global\\x"},
    {"uuid": "a-9", "type": "hostname", "value": "h.example"},
    {"uuid": "a-10", "type": "ip-src", "value": "9.9.9.9", "deleted": "1"},
    {"uuid": "a-11", "type": "url", "value": "hxxp://u[.]example/x"},
    {"uuid": "a-12", "type": "filename", "value": "svchost.exe", "to_ids": false},
    {"uuid": "a-13", "type": "md5", "value": "ff", "to_ids": false}
  ],
  "Object": [
    {"uuid": "o-1", "name": "file", "Attribute": [
      {"uuid": "o-1-a", "type": "filename", "value": "covered.exe"},
      {"uuid": "o-1-b", "type": "sha1", "value": "dd"}]},
    {"uuid": "o-2", "name": "file", "Attribute": [
      {"uuid": "o-2-a", "type": "filename", "value": "alone.exe"},
      {"uuid": "o-2-b", "type": "text", "value": "note"}]},
    {"uuid": "o-3", "name": "file", "deleted": true, "Attribute": [
      {"uuid": "o-3-a", "type": "md5", "value": "ee"}]}
  ]
}})";
  CRecordingSink sink;
  ioc::ParseError err;
  ASSERT_EQ(ioc::ParseMisp(text, "feed", sink, err), ParseResult::Ok) << err.line << ": " << err.reason;
  EXPECT_EQ(sink.Values(), (std::vector<std::string>{"md5:aa", "sha256:cc", "domain:d.example", "ipv4:5.6.7.8",
                                                     "ipv4:1.2.3.4|8443", "name:dropper.dll", "host:h.example",
                                                     "url:hxxp://u[.]example/x", "md5:ff", "sha1:dd",
                                                     "name:alone.exe"}));
  ASSERT_EQ(sink.m_vecUnsupported.size(), 1u);  // mutex
  EXPECT_EQ(sink.m_vecUnsupported[0].first, 12u);
  // deleted md5, link, deleted ip-src, name not for detection, covered name, text, deleted object
  EXPECT_EQ(sink.m_vecSkipped.size(), 7u);
  EXPECT_EQ(sink.m_vecAdded[0].threat, "Op Test");
  EXPECT_EQ(sink.m_vecAdded[0].line, 5u);
  EXPECT_EQ(sink.m_vecAdded.back().line, 24u);
  std::vector<std::string> objects;
  for (const SAdded& a : sink.m_vecAdded) objects.push_back(a.object);
  EXPECT_EQ(objects, (std::vector<std::string>{"a-1", "a-4", "a-5", "a-5", "a-6", "a-7", "a-9", "a-11", "a-13", "o-1-b",
                                               "o-2-a"}));
}

TEST(Misp, WrappedEventsTrailingCommasAndEmptyResults) {
  const char* text =
      "{\"response\": [\n"
      "  {\"Event\": {\"info\": \"One\", \"Attribute\": [{\"type\": \"sha256\", \"value\": \"aa\"},]}},\n"
      "  {\"Event\": {\"info\": \"Two\", \"Attribute\": [{\"type\": \"domain\", \"value\": \"b.example\"}]}}\n"
      "]}";
  CRecordingSink sink;
  ioc::ParseError err;
  ASSERT_EQ(ioc::ParseMisp(text, "feed", sink, err), ParseResult::Ok) << err.reason;
  ASSERT_EQ(sink.m_vecAdded.size(), 2u);
  EXPECT_EQ(sink.m_vecAdded[0].threat, "One");
  EXPECT_EQ(sink.m_vecAdded[1].threat, "Two");

  CRecordingSink empty;
  EXPECT_EQ(ioc::ParseMisp("{\"response\": []}", "feed", empty, err), ParseResult::Ok);
  EXPECT_EQ(ioc::ParseMisp("{\"response\": {\"name\": \"x\"}}", "feed", empty, err), ParseResult::NotMine);
  EXPECT_EQ(ioc::ParseMisp(Bundle("[file:hashes.MD5 = 'aa']"), "feed", empty, err), ParseResult::NotMine);
}

// ---------------------------------------------------------------------------------------------
// Running out of memory

// A reader that runs out of memory passes that on: the load then fails as out of memory (code
// 10), not as a malformed feed, and the document tree is freed on the way (under ASan a leak or
// a fault would show).
TEST(Readers, OutOfMemoryIsNoMalformedFeed) {
  class CFullSink : public CRecordingSink {
   public:
    bool Add(ValueKind, std::string_view, std::string_view, uint32_t, uint16_t, ioc::TextMatch) override {
      throw std::bad_alloc();
    }
  };
  const std::string openIoc =
      "<ioc><definition><Indicator operator=\"OR\"><IndicatorItem condition=\"is\">"
      "<Context search=\"FileItem/Md5sum\"/><Content>aa</Content></IndicatorItem></Indicator></definition></ioc>";
  const std::string misp = R"({"Event": {"info": "x", "Attribute": [{"type": "md5", "value": "aa"}]}})";
  for (auto [format, text] : {std::pair{Format::Stix, Bundle("[file:hashes.MD5 = 'aa']")},
                              std::pair{Format::OpenIoc, openIoc}, std::pair{Format::Misp, misp}}) {
    CFullSink sink;
    ioc::ParseError err;
    EXPECT_THROW(RunParser(format, text, sink, err), std::bad_alloc) << text;
  }
}

}  // namespace
