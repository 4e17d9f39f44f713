// indicator_set.h - the loaded indicators: built feed by feed through FeedSink, then frozen
// (sorted, de-duplicated) and only read while scanning, from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "feed_sink.h"

namespace ioc {

// Kinds of loaded indicators; the values are the IOC_IND_* codes of the ABI.
enum class IndKind : uint8_t { Md5 = 1, Sha1 = 2, Sha256 = 3, FileName = 4, Domain = 5, Url = 6, Ipv4 = 7 };
constexpr int IND_KIND_LIMIT = 8;
const char* IndKindName(IndKind kind);

// Where the load log goes: one line at a time, no line break included.
class ILoadLog {
 public:
  virtual ~ILoadLog() = default;
  virtual void Line(std::string_view text) = 0;
};

struct FeedStats {
  std::string strPath;    // as shown in the log
  std::string strName;    // for reports: the name in its feed folder, or the entry as listed
  std::string strFormat;  // "plain list", "CSV", ...
  uint32_t aLoaded[IND_KIND_LIMIT] = {};
  uint32_t nUnsupported = 0, nInvalid = 0, nDropped = 0, nDuplicates = 0, nSkipped = 0;
  uint32_t nFirstSid = 0, nEndSid = 0;  // sids given out while the feed loaded: [first, end)
  uint32_t Loaded() const;
};

// One matched indicator.
struct Match {
  uint32_t nSid;
  IndKind kind;
  const char* pszThreat;  // owned by the set, lives as long as it
  uint32_t nEntry;        // its place in the frozen table of its kind (ValueText)
};

// Case folding of file names and paths (UTF-8 in, UTF-8 out), applied alike to the indicators
// and to the paths they are matched against. The default folds ASCII only; the DLL gives the
// system's own upper-casing so that É matches é and Σ matches σ.
using NameFold = std::string (*)(std::string_view utf8);
std::string FoldAsciiUpper(std::string_view utf8);

class CIndicatorSet final : public FeedSink {
 public:
  explicit CIndicatorSet(ILoadLog* log = nullptr, NameFold fold = nullptr);
  CIndicatorSet(const CIndicatorSet&) = delete;
  CIndicatorSet& operator=(const CIndicatorSet&) = delete;

  // Load phase. Every Add/Unsupported/Skipped between BeginFeed and EndFeed counts for that feed;
  // EndFeed(false) takes back everything the feed added (a parser that gave up half-way).
  // `feedName` is the threat name of values that have none; `shownName` names the feed in
  // reports (empty: `feedName`).
  void BeginFeed(std::string_view path, std::string_view feedName, std::string_view shownName = {});
  void SetFeedFormat(std::string_view format);
  void EndFeed(bool keep);
  void RewindFeed();  // takes back what the current feed added; it stays the current feed
  bool Add(ValueKind kind, std::string_view value, std::string_view threat, uint32_t line,
           uint16_t port = 0, TextMatch match = TextMatch::Is) override;
  void Unsupported(uint32_t line, std::string_view what) override;
  void Skipped(uint32_t line, std::string_view what) override;
  void Note(std::string_view text) override;
  void Object(std::string_view id) override;
  // Sorts, drops duplicates (the first loaded stays, with its sid), counts them per feed.
  void Freeze();

  const std::vector<FeedStats>& Feeds() const { return m_vecFeeds; }
  uint32_t Count(IndKind kind) const;
  uint32_t Total() const;
  bool Has(IndKind kind) const { return Count(kind) != 0; }
  size_t MemoryBytes() const;  // what the frozen tables hold

  // Scan phase (after Freeze). Each appends one Match per matching indicator.
  void FindDigest(IndKind kind, const uint8_t* digest, std::vector<Match>& out) const;
  void FindFileName(std::string_view path, std::vector<Match>& out) const;  // UTF-8 full path
  void FindDomain(std::string_view host, std::vector<Match>& out) const;
  void FindUrl(std::string_view url, std::vector<Match>& out) const;
  void FindIpv4(uint32_t addr, uint16_t port, std::vector<Match>& out) const;

  // Where a match came from (after Freeze). The value as the feed gave it, normalised: digests
  // in lower-case hex, a file name or path as written, a host, URL or address in its normal
  // form ("1.2.3.0/24", "1.2.3.4:443"; a URL without scheme without its "//").
  std::string ValueText(const Match& m) const;
  const FeedStats* FeedOf(uint32_t sid) const;  // null for an unknown sid
  uint32_t LineOf(uint32_t sid) const;          // 1-based, 0 when unknown
  const char* ObjectOf(uint32_t sid) const;     // the feed's id of its object, null for none

  // The normal forms used for both indicators and targets; empty when not valid.
  static std::string NormalDomain(std::string_view host);
  static std::string NormalUrl(std::string_view url);

 private:
  template <size_t N>
  struct DigestEntry {
    std::array<uint8_t, N> digest;
    uint32_t nSid;
    uint32_t nThreat;
  };
  // Names: Is keeps the pattern's own reading (a base name, a tail of folders, an anchored
  // path); WHOLE_PATH marks a partial match on a full path (OpenIOC FullPath contains ...), whose
  // pattern is tried on the whole path. Domains and URLs: Is, or the TextMatch of a partial match.
  static constexpr uint8_t WHOLE_PATH = 0x80;
  struct TextEntry {
    std::string strValue;
    uint32_t nSid;
    uint32_t nThreat;
    uint8_t nMatch;  // TextMatch, or WHOLE_PATH for names
  };
  struct IpEntry {
    uint32_t nAddr;
    uint8_t nPrefix;
    uint16_t nPort;
    uint32_t nSid;
    uint32_t nThreat;
  };
  struct Mark {
    size_t aSizes[IND_KIND_LIMIT];
    size_t nThreats;
    size_t nObjects;
    uint32_t nNextSid;
  };
  static constexpr uint32_t NO_OBJECT = UINT32_MAX;

  bool AddDigest(IndKind kind, std::string_view hex, uint32_t threat, uint32_t line);
  bool AddText(IndKind kind, std::string value, uint32_t threat, uint32_t line, uint8_t match = 0);
  bool AddIpv4(std::string_view value, uint16_t port, uint32_t threat, uint32_t line);
  bool AddFileName(std::string_view value, uint32_t threat, uint32_t line, TextMatch match = TextMatch::Is,
                   bool wholePath = false);
  bool AddPartial(IndKind kind, std::string_view value, uint32_t threat, uint32_t line, TextMatch match);
  bool AddNetwork(std::string_view value, uint16_t port, uint32_t threat, uint32_t line);
  bool AddUrl(std::string_view value, uint32_t threat, uint32_t line);
  uint32_t NewSid(uint32_t line);
  std::string FoldName(std::string_view utf8) const;
  bool Invalid(uint32_t line, std::string_view why, std::string_view value);
  bool Dropped(uint32_t line, std::string_view why, std::string_view value);
  uint32_t Threat(std::string_view threat);
  void Detail(uint32_t line, std::string_view what);
  void Accepted(IndKind kind) { ++m_vecFeeds.back().aLoaded[static_cast<int>(kind)]; }
  size_t SizeOf(IndKind kind) const;
  size_t FeedIndexOfSid(uint32_t sid) const;  // m_vecFeeds.size() when none
  Match MakeMatch(uint32_t sid, uint32_t threat, IndKind kind, size_t entry) const;

  ILoadLog* m_pLog;
  NameFold m_pfnFold;
  std::vector<FeedStats> m_vecFeeds;
  std::string m_strFeedName;
  uint32_t m_nFeedThreat = 0;
  uint32_t m_nDetails = 0;
  Mark m_markFeed{};
  uint32_t m_nNextSid = 1;
  bool m_bFrozen = false;

  std::vector<DigestEntry<16>> m_vecMd5;
  std::vector<DigestEntry<20>> m_vecSha1;
  std::vector<DigestEntry<32>> m_vecSha256;
  std::vector<TextEntry> m_vecDomains;
  std::vector<TextEntry> m_vecUrls;
  std::vector<TextEntry> m_vecNames;  // normal form: folded (FoldName), '\' as separator
  // Frozen: entries sort by (match, value), so the exact domains and URLs come first.
  size_t m_nDomainsExact = 0, m_nUrlsExact = 0;
  std::vector<IpEntry> m_vecIps;
  // Frozen views of m_vecNames: exact names by base name, and the rest (tried one by one).
  std::vector<uint32_t> m_vecNameExact;
  std::vector<uint32_t> m_vecNamePattern;
  uint64_t m_nPrefixMask = 0;  // bit p set: some IPv4 indicator has prefix length p

  // Where each indicator came from: its line, by sid - 1, and its object (sid, index in
  // m_vecObjects, in sid order) for those from feeds with objects.
  std::vector<uint32_t> m_vecLines;
  std::vector<std::pair<uint32_t, uint32_t>> m_vecObjectOf;
  std::vector<std::string> m_vecObjects;
  std::unordered_map<std::string, uint32_t> m_mapObjects;  // load phase only
  uint32_t m_nObject = NO_OBJECT;
  // File names as the feed wrote them (m_vecNames holds them folded), in sid order.
  std::vector<std::pair<uint32_t, std::string>> m_vecNamesShown;
  bool m_bSchemelessUrls = false;

  std::vector<std::string> m_vecThreats;
  std::unordered_map<std::string, uint32_t> m_mapThreats;  // load phase only
  std::string m_strLastThreat;
  uint32_t m_nLastThreat = UINT32_MAX;
};

}  // namespace ioc
