// Every real feed under $APTSWEEP_FEEDS loads with the distinct counts of EXPECTED.json, one
// table row per file, so a difference names its file and kind. Rows where our rules knowingly
// differ from the counting script are listed in kKnownDifferences with the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine.h"

namespace {

namespace fs = std::filesystem;

fs::path FeedsDir() {
  const char* env = std::getenv("APTSWEEP_FEEDS");
  return env ? fs::path(env) : fs::path(APTSWEEP_SOURCE_DIR) / ".." / "shared" / "ioc-feeds";
}

struct KnownDifference {
  const char* path;
  const char* kind;
  uint32_t count;
  const char* why;
};
// Filled in as the reasons are understood; each row names the rule that differs.
const KnownDifference kKnownDifferences[] = {
    {"stix2/oasis_apt1.json", "ipv4", 4,
     "ipv4-addr:value CIDR blocks are indicators here (a block matches its addresses); the script skips them"},
    {"openioc/mandiant_BlogPosts_6037663c-680c-4a28-ad58-40622d206e1d.ioc", "domain", 0,
     "all 16 DNS items use condition \"contains\", which is counted as unsupported, not as an exact host"},
    {"openioc/mandiant_APT17_7b9e87c5-b619-4a13-b862-0145614d359a.ioc", "domain", 0,
     "both DNS items use condition \"contains\""},
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Row {
  std::string path;
  std::map<std::string, uint32_t> counts;
};

std::vector<Row> ExpectedRows() {
  std::vector<Row> rows;
  std::ifstream in(FeedsDir() / "EXPECTED.json");
  if (!in) return rows;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_array()) return rows;
  for (const auto& e : j) {
    Row r;
    r.path = e.value("path", "");
    for (const auto& [k, v] : e["counts"].items()) r.counts[k] = v.get<uint32_t>();
    rows.push_back(std::move(r));
  }
  return rows;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.path; }

class FeedCounts : public ::testing::TestWithParam<Row> {};

TEST_P(FeedCounts, MatchExpected) {
  const Row& row = GetParam();
  std::string text = ReadAll(FeedsDir() / row.path);
  ASSERT_FALSE(text.empty()) << row.path;
  ioc::CIndicatorSet set;
  set.BeginFeed(row.path, fs::path(row.path).filename().string());
  ioc::ParseError error;
  std::string format;
  ioc::ParseResult r = ioc::ParseFeed(text, fs::path(row.path).filename().string(), set, error, format);
  ASSERT_EQ(r, ioc::ParseResult::Ok) << row.path << " as " << format << ": line " << error.line << ": " << error.reason;
  set.EndFeed(true);
  set.Freeze();
  static const std::pair<const char*, ioc::IndKind> kKinds[] = {
      {"md5", ioc::IndKind::Md5}, {"sha1", ioc::IndKind::Sha1}, {"sha256", ioc::IndKind::Sha256},
      {"domain", ioc::IndKind::Domain}, {"url", ioc::IndKind::Url}, {"ipv4", ioc::IndKind::Ipv4}};
  for (const auto& [name, kind] : kKinds) {
    uint32_t expected = row.counts.count(name) ? row.counts.at(name) : 0;
    for (const KnownDifference& d : kKnownDifferences)
      if (row.path == d.path && std::string(name) == d.kind) expected = d.count;
    EXPECT_EQ(set.Count(kind), expected) << row.path << " (" << format << "): " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Real, FeedCounts, ::testing::ValuesIn(ExpectedRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string n = info.param.path;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// The table must not be empty by accident (a missing EXPECTED.json would pass silently), and
// every feed file in the folder must have its row.
TEST(FeedCounts, EveryFeedFileHasARow) {
  std::vector<Row> rows = ExpectedRows();
  EXPECT_GE(rows.size(), 20u) << FeedsDir();
  std::set<std::string> listed;
  for (const Row& r : rows) listed.insert(r.path);
  for (const auto& dir : fs::directory_iterator(FeedsDir())) {
    if (!dir.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(dir.path()))
      if (f.is_regular_file())
        EXPECT_TRUE(listed.count(fs::relative(f.path(), FeedsDir()).generic_string())) << f.path() << " has no row";
  }
}

}  // namespace
