// Feed files load with the counts of their table, one test per file, so a difference names its
// file and kind:
// - Own: the repository's fixtures (tests/engine/feeds/EXPECTED.json), always there.
// - Real: the third-party feeds under $APTSWEEP_FEEDS (../shared/ioc-feeds), counted by a
//   script of their own (EXPECTED.json there). ctest runs these as engine_real_feeds, skipped
//   when the folder is absent. Rows where our rules knowingly differ from that script are
//   listed in kKnownDifferences with the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "encoding.h"
#include "engine.h"

namespace {

namespace fs = std::filesystem;

fs::path OwnDir() { return fs::path(APTSWEEP_SOURCE_DIR) / "tests" / "engine" / "feeds"; }

fs::path RealDir() {
  const char* env = std::getenv("APTSWEEP_FEEDS");
  return env && *env ? fs::path(env) : fs::path(APTSWEEP_SOURCE_DIR) / ".." / "shared" / "ioc-feeds";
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
};

constexpr const char* kKinds[] = {"md5", "sha1", "sha256", "name", "domain", "url", "ipv4"};
constexpr ioc::IndKind kIndKinds[] = {ioc::IndKind::Md5,    ioc::IndKind::Sha1, ioc::IndKind::Sha256,
                                      ioc::IndKind::FileName, ioc::IndKind::Domain, ioc::IndKind::Url,
                                      ioc::IndKind::Ipv4};
constexpr const char* kLogCounters[] = {"unsupported", "invalid", "dropped", "duplicates", "not_indicators"};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Row {
  fs::path dir;
  std::string path;
  std::string format;                      // empty: not checked
  std::map<std::string, uint32_t> counts;  // kinds; a kind left out is 0 (ours) or not counted (shared)
  bool bEveryKind = true;
  std::map<std::string, uint32_t> log;     // load log counters, checked where given
};

// Both tables: the shared one nests the kinds under "counts", ours has them in the row.
std::vector<Row> Rows(const fs::path& dir) {
  std::vector<Row> rows;
  std::ifstream in(dir / "EXPECTED.json");
  if (!in) return rows;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_array()) return rows;
  for (const auto& e : j) {
    Row r;
    r.dir = dir;
    r.path = e.value("path", "");
    r.format = e.value("format", "");
    // The shared table counts six kinds (no file names): the others are not checked there.
    r.bEveryKind = !e.contains("counts");
    const nlohmann::json& counts = r.bEveryKind ? e : e["counts"];
    for (const char* k : kKinds)
      if (counts.contains(k)) r.counts[k] = counts[k].get<uint32_t>();
    for (const char* k : kLogCounters)
      if (e.contains(k)) r.log[k] = e[k].get<uint32_t>();
    rows.push_back(std::move(r));
  }
  return rows;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.path; }

class FeedCounts : public ::testing::TestWithParam<Row> {};

TEST_P(FeedCounts, MatchExpected) {
  const Row& row = GetParam();
  std::string text = ReadAll(row.dir / row.path);
  ASSERT_FALSE(text.empty()) << row.dir / row.path;
  EXPECT_EQ(ioc::NotTextReason(text), "") << row.path << ": every feed of the table is text";
  std::string name = fs::path(row.path).filename().string();
  ioc::CIndicatorSet set;
  set.BeginFeed(row.path, name);
  ioc::ParseError error;
  std::string format;
  ioc::ParseResult r = ioc::ParseFeed(text, name, set, error, format);
  ASSERT_EQ(r, ioc::ParseResult::Ok) << row.path << " as " << format << ": line " << error.line << ": " << error.reason;
  set.EndFeed(true);
  set.Freeze();
  if (!row.format.empty()) EXPECT_EQ(format, row.format) << row.path;
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const char* kind = kKinds[i];
    if (!row.bEveryKind && !row.counts.count(kind)) continue;
    uint32_t expected = row.counts.count(kind) ? row.counts.at(kind) : 0;
    for (const KnownDifference& d : kKnownDifferences)
      if (row.path == d.path && std::string(kind) == d.kind) expected = d.count;
    EXPECT_EQ(set.Count(kIndKinds[i]), expected) << row.path << " (" << format << "): " << kind;
  }
  const ioc::FeedStats& s = set.Feeds().back();
  const std::map<std::string, uint32_t> seen = {{"unsupported", s.nUnsupported}, {"invalid", s.nInvalid},
                                                {"dropped", s.nDropped},         {"duplicates", s.nDuplicates},
                                                {"not_indicators", s.nSkipped}};
  for (const auto& [counter, expected] : row.log) EXPECT_EQ(seen.at(counter), expected) << row.path << ": " << counter;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string n = info.param.path;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Own, FeedCounts, ::testing::ValuesIn(Rows(OwnDir())), RowName);
INSTANTIATE_TEST_SUITE_P(Real, FeedCounts, ::testing::ValuesIn(Rows(RealDir())), RowName);

// A table must not be empty by accident (a missing EXPECTED.json would pass silently), and every
// feed file in the folder must have its row.
void EveryFileHasARow(const fs::path& dir, size_t atLeast) {
  std::vector<Row> rows = Rows(dir);
  EXPECT_GE(rows.size(), atLeast) << dir;
  std::set<std::string> listed;
  for (const Row& r : rows) listed.insert(r.path);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) continue;
    for (const auto& f : fs::directory_iterator(it->path()))
      if (f.is_regular_file())
        EXPECT_TRUE(listed.count(fs::relative(f.path(), dir).generic_string())) << f.path() << " has no row";
  }
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
}

TEST(OwnFeedTable, EveryFixtureHasARow) { EveryFileHasARow(OwnDir(), 31); }
TEST(RealFeedTable, EveryFeedFileHasARow) { EveryFileHasARow(RealDir(), 20); }

}  // namespace
