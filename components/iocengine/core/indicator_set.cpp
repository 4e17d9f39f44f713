#include "indicator_set.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "text.h"

namespace ioc {

namespace {

constexpr uint32_t DETAIL_LIMIT = 50;  // per feed: more lines would bury the summary
constexpr size_t THREAT_LIMIT = 512;   // bytes of a threat name
// What of a threat's text is read at most: a cleaned name is cut at THREAT_LIMIT bytes, and each
// of its bytes comes from at most three (a bracket), so the rest never shows; a single-line
// feed may hand over hundreds of megabytes as one "name".
constexpr size_t THREAT_READ_LIMIT = 4 * THREAT_LIMIT;

// Digests of the empty file and of a file holding one line break (LF, CR LF): a feed that carries
// them would flag every such file on the disk.
const char* const kFalsePositives[] = {
    "d41d8cd98f00b204e9800998ecf8427e",
    "68b329da9893e34099c7d8ad5cb9c940",
    "81051bcc2cf1bedf378224b0a93e2877",
    "da39a3ee5e6b4b0d3255bfef95601890afd80709",
    "adc83b19e793491b1c6ea0fd8b46cd9f32e592fc",
    "ba8ab5a0280b953aa97435ff8946cbcbb2755a27",
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b",
    "7eb70257593da06f682a3ddda54a9d260d4fc514f645237f5ca74b08f8da61a6",
};

// Threat names end up in a one-line detection text: no control characters, no closing bracket
// of the text's own frame, bounded length (cut at a UTF-8 boundary).
std::string CleanThreat(std::string_view in) {
  // Control bytes become spaces instead of vanishing, so the words around a tab or line break stay
  // apart. The result can be empty, for instance for a name made of tabs; Threat deals with that
  // case.
  std::string out;
  out.reserve(std::min(in.size(), THREAT_LIMIT));
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xE3 && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(in[i + 2]) == 0x90 || static_cast<unsigned char>(in[i + 2]) == 0x91)) {
      out += static_cast<unsigned char>(in[i + 2]) == 0x90 ? '[' : ']';  // U+3010 / U+3011
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  // out[cut] is the first byte to be lost. If it is a UTF-8 continuation byte, the cut would split
  // a character, so it moves back to that character's lead byte: a three-byte character starting
  // at byte 511 gives a cut of 511, not 512.
  if (out.size() > THREAT_LIMIT) {
    size_t cut = THREAT_LIMIT;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // Trimming comes last because the replaced control bytes, or the cut itself, may have left
  // spaces at the ends.
  return std::string(Trim(out));
}

// Tables double as they grow. Near the end of a 32-bit process's address space a big one may no
// longer find twice its size in one piece where a smaller step still fits: the step is halved
// until one does.
template <typename V, typename T>
void Append(V& vec, T&& value) {
  if (vec.size() == vec.capacity()) {
    for (size_t step = std::max<size_t>(vec.size(), 16);; step /= 2) {
      try {
        vec.reserve(std::min(vec.max_size(), vec.size() + step));
        break;
      } catch (const std::bad_alloc&) {
        if (step <= 16) throw;
      }
    }
  }
  vec.push_back(std::forward<T>(value));
}

// Sorts by key (then sid, so the first loaded of equal keys comes first), drops the repeats.
// `cmp(a, b)` is a three-way comparison of the keys.
template <typename V>
void ShrinkSortUnique(V& vec, auto cmp, auto onDuplicate) {
  // std::sort is not stable, so the sid decides between equal keys. That makes the earliest loaded
  // indicator the one that survives, whatever the order of the sort's moves.
  std::sort(vec.begin(), vec.end(), [&](const auto& a, const auto& b) {
    int c = cmp(a, b);
    return c != 0 ? c < 0 : a.nSid < b.nSid;
  });
  // w counts the entries kept so far and vec[w - 1] is the last of them. With (key, sid) pairs A3,
  // A7, B5 the loop keeps A3, reports sid 7 as a repeat, moves B5 into slot 1 and ends with w = 2.
  size_t w = 0;
  for (size_t r = 0; r < vec.size(); ++r) {
    if (w > 0 && cmp(vec[w - 1], vec[r]) == 0) {
      onDuplicate(vec[r].nSid);
      continue;
    }
    // The test avoids moving an entry onto itself, which could empty its string.
    if (w != r) vec[w] = std::move(vec[r]);
    ++w;
  }
  vec.resize(w);
  vec.shrink_to_fit();
}

}  // namespace

const char* IndKindName(IndKind kind) {
  switch (kind) {
    case IndKind::Md5: return "md5";
    case IndKind::Sha1: return "sha1";
    case IndKind::Sha256: return "sha256";
    case IndKind::FileName: return "name";
    case IndKind::Domain: return "domain";
    case IndKind::Url: return "url";
    case IndKind::Ipv4: return "ipv4";
  }
  return "?";
}

uint32_t FeedStats::Loaded() const {
  uint32_t n = 0;
  for (uint32_t v : aLoaded) n += v;
  return n;
}

// Only a to z change. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they pass
// through whole.
std::string FoldAsciiUpper(std::string_view utf8) {
  std::string out(utf8);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Both arguments may be null: without a log the details are counted but not written, and without a
// fold only ASCII letters are folded. The log is not owned here and has to stay valid while feeds
// are loaded.
CIndicatorSet::CIndicatorSet(ILoadLog* log, NameFold fold) : m_pLog(log), m_pfnFold(fold) {}

// Pure ASCII names skip the platform's fold. That fold must therefore upper-case ASCII letters
// just as FoldAsciiUpper does; otherwise a plain "x.exe" in a feed would miss a file of that name
// in a folder with an accented letter.
std::string CIndicatorSet::FoldName(std::string_view utf8) const {
  if (m_pfnFold)
    for (char c : utf8)
      if (static_cast<unsigned char>(c) >= 0x80) return m_pfnFold(utf8);
  return FoldAsciiUpper(utf8);
}

void CIndicatorSet::BeginFeed(std::string_view path, std::string_view feedName, std::string_view shownName) {
  FeedStats stats;
  stats.strPath = std::string(path);
  stats.strName = std::string(shownName.empty() ? feedName : shownName);
  stats.nFirstSid = m_nNextSid;
  m_vecFeeds.push_back(std::move(stats));
  for (int k = 1; k < IND_KIND_LIMIT; ++k) m_markFeed.aSizes[k] = SizeOf(static_cast<IndKind>(k));
  m_markFeed.nThreats = m_vecThreats.size();
  m_markFeed.nObjects = m_vecObjects.size();
  m_markFeed.nNextSid = m_nNextSid;
  m_nObject = NO_OBJECT;
  m_strFeedName = std::string(feedName);
  m_nLastThreat = UINT32_MAX;
  m_nFeedThreat = Threat(feedName);
  m_nDetails = 0;
}

void CIndicatorSet::SetFeedFormat(std::string_view format) { m_vecFeeds.back().strFormat = std::string(format); }

// With keep false the feed stays listed but owns no indicators. nEndSid is exclusive: a feed that
// took sids 5, 6 and 7 has nFirstSid 5 and nEndSid 8, and FeedOfSid relies on this.
void CIndicatorSet::EndFeed(bool keep) {
  if (!keep) RewindFeed();
  FeedStats& feed = m_vecFeeds.back();
  feed.nEndSid = m_nNextSid;
  // m_nDetails goes on counting after Detail stops writing, so 73 details give 50 lines and then
  // "23 more".
  if (m_nDetails > DETAIL_LIMIT && m_pLog)
    m_pLog->Line("  ... " + std::to_string(m_nDetails - DETAIL_LIMIT) + " more line(s) of this feed not shown");
}

void CIndicatorSet::RewindFeed() {
  FeedStats& feed = m_vecFeeds.back();
  {
    m_vecMd5.resize(m_markFeed.aSizes[1]);
    m_vecSha1.resize(m_markFeed.aSizes[2]);
    m_vecSha256.resize(m_markFeed.aSizes[3]);
    m_vecNames.resize(m_markFeed.aSizes[4]);
    m_vecDomains.resize(m_markFeed.aSizes[5]);
    m_vecUrls.resize(m_markFeed.aSizes[6]);
    m_vecIps.resize(m_markFeed.aSizes[7]);
    for (size_t i = m_markFeed.nThreats; i < m_vecThreats.size(); ++i) m_mapThreats.erase(m_vecThreats[i]);
    m_vecThreats.resize(m_markFeed.nThreats);
    m_nLastThreat = UINT32_MAX;
    m_nNextSid = m_markFeed.nNextSid;
    for (size_t i = m_markFeed.nObjects; i < m_vecObjects.size(); ++i) m_mapObjects.erase(m_vecObjects[i]);
    m_vecObjects.resize(m_markFeed.nObjects);
    m_nObject = NO_OBJECT;
    m_vecLines.resize(m_nNextSid - 1);
    while (!m_vecObjectOf.empty() && m_vecObjectOf.back().first >= m_nNextSid) m_vecObjectOf.pop_back();
    while (!m_vecNamesShown.empty() && m_vecNamesShown.back().first >= m_nNextSid) m_vecNamesShown.pop_back();
    FeedStats empty;
    empty.strPath = feed.strPath;
    empty.strName = feed.strName;
    empty.strFormat = feed.strFormat;
    empty.nFirstSid = empty.nEndSid = m_nNextSid;
    feed = std::move(empty);
  }
  m_nFeedThreat = Threat(m_strFeedName);
}

size_t CIndicatorSet::SizeOf(IndKind kind) const {
  switch (kind) {
    case IndKind::Md5: return m_vecMd5.size();
    case IndKind::Sha1: return m_vecSha1.size();
    case IndKind::Sha256: return m_vecSha256.size();
    case IndKind::FileName: return m_vecNames.size();
    case IndKind::Domain: return m_vecDomains.size();
    case IndKind::Url: return m_vecUrls.size();
    case IndKind::Ipv4: return m_vecIps.size();
  }
  return 0;
}

uint32_t CIndicatorSet::Count(IndKind kind) const { return static_cast<uint32_t>(SizeOf(kind)); }

uint32_t CIndicatorSet::Total() const {
  uint32_t n = 0;
  for (int k = 1; k < IND_KIND_LIMIT; ++k) n += Count(static_cast<IndKind>(k));
  return n;
}

// Reports a line of the current feed and so needs an open one. The count goes up even with no log
// or past the limit, and EndFeed uses it for its closing line.
void CIndicatorSet::Detail(uint32_t line, std::string_view what) {
  if (++m_nDetails > DETAIL_LIMIT || !m_pLog) return;
  std::string text = "  " + m_vecFeeds.back().strPath;
  if (line) text += ":" + std::to_string(line);
  text += ": ";
  text += what;
  m_pLog->Line(text);
}

uint32_t CIndicatorSet::Threat(std::string_view threat) {
  threat = threat.substr(0, THREAT_READ_LIMIT);
  if (threat.empty() && !m_vecThreats.empty()) return m_nFeedThreat;
  // Plain lists repeat the same name line after line; skip the map for that common case.
  if (m_nLastThreat != UINT32_MAX && threat == m_strLastThreat) return m_nLastThreat;
  std::string clean = CleanThreat(threat);
  uint32_t index;
  if (clean.empty() && !m_vecThreats.empty() && threat != m_strFeedName) {
    index = m_nFeedThreat;
  } else {
    auto it = m_mapThreats.find(clean);
    if (it != m_mapThreats.end()) {
      index = it->second;
    } else {
      index = static_cast<uint32_t>(m_vecThreats.size());
      m_vecThreats.push_back(clean);
      m_mapThreats.emplace(std::move(clean), index);
    }
  }
  m_strLastThreat.assign(threat);
  m_nLastThreat = index;
  return index;
}

// Counts and reports a bad value. It returns false so that the Add methods can end with "return
// Invalid(...)"; Dropped works the same way. At most 200 bytes of the value reach the log.
bool CIndicatorSet::Invalid(uint32_t line, std::string_view why, std::string_view value) {
  ++m_vecFeeds.back().nInvalid;
  Detail(line, std::string("invalid ") + std::string(why) + ": " + std::string(value.substr(0, 200)));
  return false;
}

bool CIndicatorSet::Dropped(uint32_t line, std::string_view why, std::string_view value) {
  ++m_vecFeeds.back().nDropped;
  Detail(line, std::string("dropped ") + std::string(value.substr(0, 200)) + ": " + std::string(why));
  return false;
}

void CIndicatorSet::Unsupported(uint32_t line, std::string_view what) {
  ++m_vecFeeds.back().nUnsupported;
  Detail(line, "unsupported: " + std::string(what.substr(0, 200)));
}

// Counted without a detail line, so prose and headers in a feed do not use up its share of the
// log.
void CIndicatorSet::Skipped(uint32_t line, std::string_view what) { ++m_vecFeeds.back().nSkipped; }

void CIndicatorSet::Object(std::string_view id) {
  if (id.empty() || m_vecFeeds.empty()) {
    m_nObject = NO_OBJECT;
    return;
  }
  std::string key(id.substr(0, 200));
  auto it = m_mapObjects.find(key);
  if (it == m_mapObjects.end()) {
    it = m_mapObjects.emplace(key, static_cast<uint32_t>(m_vecObjects.size())).first;
    m_vecObjects.push_back(std::move(key));
  }
  m_nObject = it->second;
}

uint32_t CIndicatorSet::NewSid(uint32_t line) {
  uint32_t sid = m_nNextSid++;
  Append(m_vecLines, line);
  if (m_nObject != NO_OBJECT) Append(m_vecObjectOf, std::make_pair(sid, m_nObject));
  return sid;
}

void CIndicatorSet::Note(std::string_view text) {
  if (m_pLog && !m_vecFeeds.empty()) m_pLog->Line("  " + m_vecFeeds.back().strPath + ": " + std::string(text));
}

bool CIndicatorSet::Add(ValueKind kind, std::string_view value, std::string_view threat, uint32_t line,
                        uint16_t port, TextMatch match) {
  if (m_bFrozen || m_vecFeeds.empty()) return false;
  std::string_view v = Unquote(value);
  if (v.empty()) {
    if (kind == ValueKind::Guess) {
      Skipped(line, "empty");
      return false;
    }
    return Invalid(line, "value", "(empty)");
  }
  if (v.find('\0') != std::string_view::npos) return Invalid(line, "value (a NUL byte)", v);
  uint32_t nThreat = Threat(threat);
  if (match != TextMatch::Is) {
    // A host or a text in traffic that contains a whole address names that address: OpenIOC
    // writes "Network/DNS contains 203.0.113.7".
    if ((kind == ValueKind::Host || kind == ValueKind::NetworkString) && match == TextMatch::Contains) {
      std::string r = Refang(v);
      if (ParseIpv4(r)) return AddIpv4(r, port, nThreat, line);
    }
    switch (kind) {
      case ValueKind::Host:
      case ValueKind::Domain: return AddPartial(IndKind::Domain, v, nThreat, line, match);
      case ValueKind::Url: return AddPartial(IndKind::Url, v, nThreat, line, match);
      case ValueKind::FileName: return AddFileName(v, nThreat, line, match, false);
      case ValueKind::FilePath: return AddFileName(v, nThreat, line, match, true);
      case ValueKind::NetworkString:
        Unsupported(line, "a network string that is no address: " + std::string(v.substr(0, 200)));
        return false;
      default: Unsupported(line, "a partial match on this kind: " + std::string(v.substr(0, 200))); return false;
    }
  }
  switch (kind) {
    case ValueKind::Md5: return AddDigest(IndKind::Md5, v, nThreat, line);
    case ValueKind::Sha1: return AddDigest(IndKind::Sha1, v, nThreat, line);
    case ValueKind::Sha256: return AddDigest(IndKind::Sha256, v, nThreat, line);
    case ValueKind::AnyHash:
      if (IsHex(v) && (v.size() == 128 || v.size() == 96 || v.size() == 56)) {
        Unsupported(line, "digest of " + std::to_string(v.size() * 4) + " bits");
        return false;
      }
      return AddDigest(v.size() == 32 ? IndKind::Md5 : v.size() == 40 ? IndKind::Sha1 : IndKind::Sha256, v,
                       nThreat, line);
    case ValueKind::FileName:
    case ValueKind::FilePath: return AddFileName(v, nThreat, line);
    case ValueKind::Network: return AddNetwork(v, port, nThreat, line);
    case ValueKind::Url: return AddUrl(v, nThreat, line);
    case ValueKind::Ipv4: return AddIpv4(Refang(v), port, nThreat, line);
    case ValueKind::NetworkString: {
      std::string r = Refang(v);
      if (ParseIpv4(r)) return AddIpv4(r, port, nThreat, line);
      Unsupported(line, "a network string that is no address: " + std::string(v.substr(0, 200)));
      return false;
    }
    case ValueKind::Domain:
    case ValueKind::Host: {
      std::string r = Refang(v);
      if (ParseIpv4(r)) return AddIpv4(r, port, nThreat, line);
      std::string host = NormalDomain(r);
      if (host.empty()) return Invalid(line, "host name", v);
      return AddText(IndKind::Domain, std::move(host), nThreat, line);
    }
    case ValueKind::Guess: {
      // Hashes are most of every big list: no refanging, no copies on their way in.
      if (IsHex(v) && (v.size() == 32 || v.size() == 40 || v.size() == 64))
        return AddDigest(v.size() == 32 ? IndKind::Md5 : v.size() == 40 ? IndKind::Sha1 : IndKind::Sha256, v,
                         nThreat, line);
      std::string r = Refang(v);
      switch (ShapeOfToken(r)) {
        case TokenShape::None: Skipped(line, v); return false;
        case TokenShape::Unsupported: Unsupported(line, v); return false;
        case TokenShape::Md5: return AddDigest(IndKind::Md5, r, nThreat, line);
        case TokenShape::Sha1: return AddDigest(IndKind::Sha1, r, nThreat, line);
        case TokenShape::Sha256: return AddDigest(IndKind::Sha256, r, nThreat, line);
        case TokenShape::Url: {
          std::string url = NormalUrl(r);
          if (url.empty()) return Invalid(line, "URL", v);
          return AddText(IndKind::Url, std::move(url), nThreat, line);
        }
        case TokenShape::Ipv4: return AddIpv4(r, port, nThreat, line);
        case TokenShape::Domain: {
          std::string host = NormalDomain(r);
          // "invoice.zip", "setup.py": a file type that is also a top-level domain. Untyped, the
          // value may be either; it is loaded as both.
          if (IsFileTypeTld(host.substr(host.rfind('.') + 1))) {
            Detail(line, "loaded as a file name and as a domain: " + std::string(v.substr(0, 200)));
            AddFileName(r, nThreat, line);
          }
          return AddText(IndKind::Domain, std::move(host), nThreat, line);
        }
        case TokenShape::FileName: return AddFileName(v, nThreat, line);
      }
      return false;
    }
  }
  return false;
}

bool CIndicatorSet::AddDigest(IndKind kind, std::string_view hex, uint32_t threat, uint32_t line) {
  size_t size = kind == IndKind::Md5 ? 16 : kind == IndKind::Sha1 ? 20 : 32;
  uint8_t bytes[32];
  if (!HexToBytes(hex, bytes, size)) return Invalid(line, IndKindName(kind), hex);
  struct Dropped {
    size_t size;
    uint8_t bytes[32];
  };
  static const auto kDropped = [] {
    std::array<Dropped, std::size(kFalsePositives)> all{};
    for (size_t i = 0; i < all.size(); ++i) {
      all[i].size = std::strlen(kFalsePositives[i]) / 2;
      HexToBytes(kFalsePositives[i], all[i].bytes, all[i].size);
    }
    return all;
  }();
  for (const Dropped& d : kDropped) {
    if (d.size == size && d.bytes[0] == bytes[0] && std::memcmp(d.bytes, bytes, size) == 0)
      return this->Dropped(line, "the digest of an empty or one-line-break file", hex);
  }
  uint32_t sid = NewSid(line);
  auto add = [&](auto& vec) {
    typename std::decay_t<decltype(vec)>::value_type e{};
    std::memcpy(e.digest.data(), bytes, e.digest.size());
    e.nSid = sid;
    e.nThreat = threat;
    Append(vec, e);
  };
  switch (kind) {
    case IndKind::Md5: add(m_vecMd5); break;
    case IndKind::Sha1: add(m_vecSha1); break;
    default: add(m_vecSha256); break;
  }
  Accepted(kind);
  return true;
}

bool CIndicatorSet::AddText(IndKind kind, std::string value, uint32_t threat, uint32_t line, uint8_t match) {
  uint32_t sid = NewSid(line);
  auto& vec = kind == IndKind::Domain ? m_vecDomains : kind == IndKind::Url ? m_vecUrls : m_vecNames;
  Append(vec, TextEntry{std::move(value), sid, threat, match});
  Accepted(kind);
  return true;
}

bool CIndicatorSet::AddIpv4(std::string_view value, uint16_t port, uint32_t threat, uint32_t line) {
  auto ip = ParseIpv4(value);
  if (!ip) return Invalid(line, "IPv4 address", value);
  if (ip->prefix == 0) return Dropped(line, "a block that holds every address", value);
  if (ip->port == 0) ip->port = port;
  uint32_t sid = NewSid(line);
  Append(m_vecIps, IpEntry{ip->addr, ip->prefix, ip->port, sid, threat});
  Accepted(IndKind::Ipv4);
  return true;
}

// "104.238.220.131/download/sys.exe": a URL whose scheme the feed left out, with an address for
// its host (a host name before a '/' could as well be a file's path). Normal form "//host/path",
// which a URL of any scheme matches; empty when `r` (refanged) is no such URL.
static std::string SchemelessUrl(std::string_view r) {
  size_t slash = r.find('/');
  if (slash == std::string_view::npos || r.find("://") != std::string_view::npos || ParseIpv4(r)) return {};
  auto host = ParseIpv4(r.substr(0, slash));
  if (!host || host->prefix != 32) return {};
  return CIndicatorSet::NormalUrl("//" + std::string(r));
}

bool CIndicatorSet::AddUrl(std::string_view value, uint32_t threat, uint32_t line) {
  std::string r = Refang(value);
  std::string url = NormalUrl(r);
  if (url.empty()) url = SchemelessUrl(r);
  if (url.empty()) return Invalid(line, "URL", value);
  if (url[0] == '/') m_bSchemelessUrls = true;
  return AddText(IndKind::Url, std::move(url), threat, line);
}

bool CIndicatorSet::AddNetwork(std::string_view value, uint16_t port, uint32_t threat, uint32_t line) {
  std::string r = Refang(value);
  if (ShapeOfToken(r) == TokenShape::Url || !SchemelessUrl(r).empty()) return AddUrl(value, threat, line);
  if (ParseIpv4(r)) return AddIpv4(r, port, threat, line);
  std::string host = NormalDomain(r);
  if (host.empty()) return Invalid(line, "host, address or URL", value);
  return AddText(IndKind::Domain, std::move(host), threat, line);
}

// Partial hosts and URLs: hosts without case, URLs as written (after refanging); a part of
// fewer than three characters would match nearly everything.
bool CIndicatorSet::AddPartial(IndKind kind, std::string_view value, uint32_t threat, uint32_t line, TextMatch match) {
  std::string v = Refang(Trim(value));
  if (kind == IndKind::Domain) v = ToLowerAscii(v);
  if (v.find_first_of(" \t\r\n") != std::string::npos) return Invalid(line, IndKindName(kind), value);
  if (v.size() < 3) return Dropped(line, "a part this short matches nearly everything", value);
  return AddText(kind, std::move(v), threat, line, static_cast<uint8_t>(match));
}

bool CIndicatorSet::AddFileName(std::string_view value, uint32_t threat, uint32_t line, TextMatch match,
                                bool wholePath) {
  std::string p = FoldName(value);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (match != TextMatch::Is) {
    if (Trim(p).size() < 3) return Dropped(line, "a part this short matches nearly everything", value);
    if (match != TextMatch::StartsWith) p.insert(0, "*");
    if (match != TextMatch::EndsWith) p += '*';
  }
  // Environment variables (%APPDATA%\x.exe) stand for any folder.
  for (size_t a = p.find('%'); a != std::string::npos; a = p.find('%', a + 1)) {
    size_t b = p.find('%', a + 1);
    if (b == std::string::npos) break;
    p.replace(a, b - a + 1, "*");
  }
  if (p.find_first_not_of("*?.\\ ") == std::string::npos)
    return Dropped(line, "a pattern that matches every file", value);
  if (p.find('\0') != std::string::npos || p.find_first_of("\"<>|") != std::string::npos)
    return Invalid(line, "file name", value);
  AddText(IndKind::FileName, std::move(p), threat, line,
          wholePath && match != TextMatch::Is ? WHOLE_PATH : uint8_t(0));
  Append(m_vecNamesShown, std::make_pair(m_nNextSid - 1, std::string(Trim(value))));
  return true;
}

// Returns the lower-case host without trailing dots or a leading "*.", or an empty string if what
// remains is no host name. "*.Evil.COM." comes out as "evil.com".
std::string CIndicatorSet::NormalDomain(std::string_view host) {
  std::string h = ToLowerAscii(Trim(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.rfind("*.", 0) == 0) h.erase(0, 2);  // "*.evil.com": subdomains match anyway
  return IsHostName(h) ? h : std::string();
}

std::string CIndicatorSet::NormalUrl(std::string_view in) {
  std::string_view u = Trim(in);
  // "//host/path": a URL without its scheme (SchemelessUrl).
  size_t colon = u.substr(0, 2) == "//" ? 0 : u.find("://");
  if (colon == std::string_view::npos || (colon == 0 && u[0] != '/')) return {};
  for (size_t i = 0; i < colon; ++i) {
    char c = u[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                               c == '-' || c == '.'));
    if (!ok) return {};
  }
  size_t hostStart = colon == 0 ? 2 : colon + 3;
  size_t hostEnd = u.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = u.size();
  if (hostEnd == hostStart || u.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  std::string host = ToLowerAscii(u.substr(hostStart, hostEnd - hostStart));
  // A trailing dot names the same host.
  size_t portAt = host.rfind(':');
  std::string name = portAt == std::string::npos || host.find(']') != std::string::npos ? host : host.substr(0, portAt);
  std::string port = name.size() == host.size() ? std::string() : host.substr(portAt);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return {};
  std::string out = (colon == 0 ? std::string("//") : ToLowerAscii(u.substr(0, colon)) + "://") + name + port;
  std::string_view rest = u.substr(hostEnd);
  if (rest.empty() || rest.front() != '/') out += '/';  // "http://a.com" is "http://a.com/"
  out += rest;
  return out;
}

size_t CIndicatorSet::FeedIndexOfSid(uint32_t sid) const {
  auto it = std::upper_bound(m_vecFeeds.begin(), m_vecFeeds.end(), sid,
                             [](uint32_t s, const FeedStats& f) { return s < f.nFirstSid; });
  if (it == m_vecFeeds.begin() || sid == 0) return m_vecFeeds.size();
  // Feeds that gave no sid share their first sid with the next one: step back to the owner.
  --it;
  while (it != m_vecFeeds.begin() && it->nEndSid <= sid) --it;
  return static_cast<size_t>(it - m_vecFeeds.begin());
}

void CIndicatorSet::Freeze() {
  if (m_bFrozen) return;
  m_bFrozen = true;
  auto dup = [this](IndKind kind) {
    return [this, kind](uint32_t sid) {
      size_t f = FeedIndexOfSid(sid);
      if (f < m_vecFeeds.size()) {
        --m_vecFeeds[f].aLoaded[static_cast<int>(kind)];
        ++m_vecFeeds[f].nDuplicates;
      }
    };
  };
  // Random digests almost always differ in their first eight bytes: compare those as a number.
  auto digests = [](const auto& a, const auto& b) {
    uint64_t x, y;
    std::memcpy(&x, a.digest.data(), 8);
    std::memcpy(&y, b.digest.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    return std::memcmp(a.digest.data() + 8, b.digest.data() + 8, a.digest.size() - 8);
  };
  auto texts = [](const TextEntry& a, const TextEntry& b) {
    return a.nMatch != b.nMatch ? (a.nMatch < b.nMatch ? -1 : 1) : a.strValue.compare(b.strValue);
  };
  auto ips = [](const IpEntry& a, const IpEntry& b) {
    auto ka = std::make_tuple(a.nPrefix, a.nAddr, a.nPort), kb = std::make_tuple(b.nPrefix, b.nAddr, b.nPort);
    return ka < kb ? -1 : kb < ka ? 1 : 0;
  };
  ShrinkSortUnique(m_vecMd5, digests, dup(IndKind::Md5));
  ShrinkSortUnique(m_vecSha1, digests, dup(IndKind::Sha1));
  ShrinkSortUnique(m_vecSha256, digests, dup(IndKind::Sha256));
  ShrinkSortUnique(m_vecDomains, texts, dup(IndKind::Domain));
  ShrinkSortUnique(m_vecUrls, texts, dup(IndKind::Url));
  ShrinkSortUnique(m_vecNames, texts, dup(IndKind::FileName));
  ShrinkSortUnique(m_vecIps, ips, dup(IndKind::Ipv4));
  for (const IpEntry& e : m_vecIps) m_nPrefixMask |= uint64_t(1) << e.nPrefix;
  auto exact = [](const std::vector<TextEntry>& vec) {
    return static_cast<size_t>(std::partition_point(vec.begin(), vec.end(), [](const TextEntry& e) { return e.nMatch == 0; }) -
                               vec.begin());
  };
  m_nDomainsExact = exact(m_vecDomains);
  m_nUrlsExact = exact(m_vecUrls);
  // Names without wildcards and folders are looked up by the file's base name; m_vecNames is
  // sorted, so these indices stay sorted by value too.
  for (uint32_t i = 0; i < m_vecNames.size(); ++i) {
    const std::string& p = m_vecNames[i].strValue;
    if (m_vecNames[i].nMatch == 0 && p.find_first_of("*?\\") == std::string::npos)
      m_vecNameExact.push_back(i);
    else
      m_vecNamePattern.push_back(i);
  }
  m_vecNameExact.shrink_to_fit();
  m_vecNamePattern.shrink_to_fit();
  m_mapThreats.clear();
  m_mapThreats.rehash(0);
  m_vecThreats.shrink_to_fit();
  m_mapObjects.clear();
  m_mapObjects.rehash(0);
  m_vecObjects.shrink_to_fit();
  m_vecLines.shrink_to_fit();
  m_vecObjectOf.shrink_to_fit();
  m_vecNamesShown.shrink_to_fit();
}

size_t CIndicatorSet::MemoryBytes() const {
  size_t n = m_vecMd5.capacity() * sizeof(m_vecMd5[0]) + m_vecSha1.capacity() * sizeof(m_vecSha1[0]) +
             m_vecSha256.capacity() * sizeof(m_vecSha256[0]) + m_vecIps.capacity() * sizeof(IpEntry) +
             (m_vecNameExact.capacity() + m_vecNamePattern.capacity()) * sizeof(uint32_t);
  for (const auto* vec : {&m_vecDomains, &m_vecUrls, &m_vecNames}) {
    n += vec->capacity() * sizeof(TextEntry);
    for (const TextEntry& e : *vec)
      if (e.strValue.capacity() >= sizeof(std::string)) n += e.strValue.capacity() + 1;
  }
  n += m_vecLines.capacity() * sizeof(uint32_t) + m_vecObjectOf.capacity() * sizeof(m_vecObjectOf[0]);
  n += m_vecNamesShown.capacity() * sizeof(m_vecNamesShown[0]);
  for (const auto& [sid, name] : m_vecNamesShown)
    if (name.capacity() >= sizeof(std::string)) n += name.capacity() + 1;
  for (const auto* vec : {&m_vecThreats, &m_vecObjects}) {
    n += vec->capacity() * sizeof(std::string);
    for (const std::string& t : *vec) n += t.capacity() + 1;
  }
  return n;
}

Match CIndicatorSet::MakeMatch(uint32_t sid, uint32_t threat, IndKind kind, size_t entry) const {
  return Match{sid, kind, m_vecThreats[threat].c_str(), static_cast<uint32_t>(entry)};
}

std::string CIndicatorSet::ValueText(const Match& m) const {
  switch (m.kind) {
    case IndKind::Md5: return m.nEntry < m_vecMd5.size() ? BytesToHex(m_vecMd5[m.nEntry].digest.data(), 16) : "";
    case IndKind::Sha1: return m.nEntry < m_vecSha1.size() ? BytesToHex(m_vecSha1[m.nEntry].digest.data(), 20) : "";
    case IndKind::Sha256:
      return m.nEntry < m_vecSha256.size() ? BytesToHex(m_vecSha256[m.nEntry].digest.data(), 32) : "";
    case IndKind::FileName: {
      auto it = std::lower_bound(m_vecNamesShown.begin(), m_vecNamesShown.end(), m.nSid,
                                 [](const auto& e, uint32_t sid) { return e.first < sid; });
      if (it != m_vecNamesShown.end() && it->first == m.nSid) return it->second;
      return m.nEntry < m_vecNames.size() ? m_vecNames[m.nEntry].strValue : "";
    }
    case IndKind::Domain: return m.nEntry < m_vecDomains.size() ? m_vecDomains[m.nEntry].strValue : "";
    case IndKind::Url: {
      if (m.nEntry >= m_vecUrls.size()) return {};
      const std::string& u = m_vecUrls[m.nEntry].strValue;
      return u.compare(0, 2, "//") == 0 && m_vecUrls[m.nEntry].nMatch == 0 ? u.substr(2) : u;
    }
    case IndKind::Ipv4: {
      if (m.nEntry >= m_vecIps.size()) return {};
      const IpEntry& e = m_vecIps[m.nEntry];
      std::string out = std::to_string(e.nAddr >> 24) + "." + std::to_string(e.nAddr >> 16 & 255) + "." +
                        std::to_string(e.nAddr >> 8 & 255) + "." + std::to_string(e.nAddr & 255);
      if (e.nPrefix < 32) out += "/" + std::to_string(e.nPrefix);
      if (e.nPort) out += ":" + std::to_string(e.nPort);
      return out;
    }
  }
  return {};
}

const FeedStats* CIndicatorSet::FeedOf(uint32_t sid) const {
  size_t f = FeedIndexOfSid(sid);
  return f < m_vecFeeds.size() ? &m_vecFeeds[f] : nullptr;
}

uint32_t CIndicatorSet::LineOf(uint32_t sid) const {
  return sid >= 1 && sid <= m_vecLines.size() ? m_vecLines[sid - 1] : 0;
}

const char* CIndicatorSet::ObjectOf(uint32_t sid) const {
  auto it = std::lower_bound(m_vecObjectOf.begin(), m_vecObjectOf.end(), sid,
                             [](const auto& e, uint32_t s) { return e.first < s; });
  return it != m_vecObjectOf.end() && it->first == sid ? m_vecObjects[it->second].c_str() : nullptr;
}

void CIndicatorSet::FindDigest(IndKind kind, const uint8_t* digest, std::vector<Match>& out) const {
  auto find = [&](const auto& vec, auto size) {
    using Entry = typename std::decay_t<decltype(vec)>::value_type;
    Entry probe{};
    std::memcpy(probe.digest.data(), digest, size);
    auto it = std::lower_bound(vec.begin(), vec.end(), probe, [size](const Entry& a, const Entry& b) {
      return std::memcmp(a.digest.data(), b.digest.data(), size) < 0;
    });
    if (it != vec.end() && std::memcmp(it->digest.data(), digest, size) == 0)
      out.push_back(MakeMatch(it->nSid, it->nThreat, kind, it - vec.begin()));
  };
  switch (kind) {
    case IndKind::Md5: find(m_vecMd5, 16); break;
    case IndKind::Sha1: find(m_vecSha1, 20); break;
    case IndKind::Sha256: find(m_vecSha256, 32); break;
    default: break;
  }
}

// A value against part of a text, by the TextMatch of a partial indicator.
static bool PartialMatch(uint8_t how, std::string_view text, std::string_view part) {
  switch (static_cast<TextMatch>(how)) {
    case TextMatch::Contains: return text.find(part) != std::string_view::npos;
    case TextMatch::StartsWith: return text.substr(0, part.size()) == part;
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the part.
    case TextMatch::EndsWith: return text.size() >= part.size() && text.substr(text.size() - part.size()) == part;
    case TextMatch::Is: break;
  }
  return false;
}

void CIndicatorSet::FindDomain(std::string_view host, std::vector<Match>& out) const {
  if (m_vecDomains.empty()) return;
  std::string h = ToLowerAscii(Trim(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (size_t i = m_nDomainsExact; i < m_vecDomains.size(); ++i)
    if (PartialMatch(m_vecDomains[i].nMatch, h, m_vecDomains[i].strValue))
      out.push_back(MakeMatch(m_vecDomains[i].nSid, m_vecDomains[i].nThreat, IndKind::Domain, i));
  std::string_view rest = h;
  auto exactEnd = m_vecDomains.begin() + static_cast<std::ptrdiff_t>(m_nDomainsExact);
  // The host itself, then each parent domain: evil.com matches a.b.evil.com.
  while (!rest.empty()) {
    auto it = std::lower_bound(m_vecDomains.begin(), exactEnd, rest,
                               [](const TextEntry& e, std::string_view v) { return std::string_view(e.strValue) < v; });
    if (it != exactEnd && it->strValue == rest)
      out.push_back(MakeMatch(it->nSid, it->nThreat, IndKind::Domain, it - m_vecDomains.begin()));
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
}

void CIndicatorSet::FindUrl(std::string_view url, std::vector<Match>& out) const {
  if (m_vecUrls.empty()) return;
  std::string u = NormalUrl(url);
  if (u.empty()) return;
  auto exactEnd = m_vecUrls.begin() + static_cast<std::ptrdiff_t>(m_nUrlsExact);
  auto exact = [&](std::string_view key) {
    auto it = std::lower_bound(m_vecUrls.begin(), exactEnd, key,
                               [](const TextEntry& e, std::string_view v) { return std::string_view(e.strValue) < v; });
    if (it != exactEnd && it->strValue == key)
      out.push_back(MakeMatch(it->nSid, it->nThreat, IndKind::Url, it - m_vecUrls.begin()));
  };
  exact(u);
  // A URL the feed gave without its scheme: "//host/path" matches every scheme.
  size_t scheme = u.find("://");
  if (m_bSchemelessUrls && scheme != std::string::npos) exact(std::string_view(u).substr(scheme + 1));
  for (size_t i = m_nUrlsExact; i < m_vecUrls.size(); ++i)
    if (PartialMatch(m_vecUrls[i].nMatch, u, m_vecUrls[i].strValue))
      out.push_back(MakeMatch(m_vecUrls[i].nSid, m_vecUrls[i].nThreat, IndKind::Url, i));
}

void CIndicatorSet::FindIpv4(uint32_t addr, uint16_t port, std::vector<Match>& out) const {
  for (int p = 32; p >= 1; --p) {
    if (!(m_nPrefixMask >> p & 1)) continue;
    uint32_t net = addr & (0xFFFFFFFFu << (32 - p));
    auto it = std::lower_bound(m_vecIps.begin(), m_vecIps.end(), std::make_pair(uint8_t(p), net),
                               [](const IpEntry& e, std::pair<uint8_t, uint32_t> k) {
                                 return std::make_pair(e.nPrefix, e.nAddr) < k;
                               });
    for (; it != m_vecIps.end() && it->nPrefix == p && it->nAddr == net; ++it)
      if (it->nPort == 0 || it->nPort == port)
        out.push_back(MakeMatch(it->nSid, it->nThreat, IndKind::Ipv4, it - m_vecIps.begin()));
  }
}

void CIndicatorSet::FindFileName(std::string_view path, std::vector<Match>& out) const {
  if (m_vecNames.empty()) return;
  std::string full = FoldName(path);
  std::replace(full.begin(), full.end(), '/', '\\');
  size_t slash = full.rfind('\\');
  std::string_view base = slash == std::string::npos ? std::string_view(full) : std::string_view(full).substr(slash + 1);
  auto it = std::lower_bound(m_vecNameExact.begin(), m_vecNameExact.end(), base,
                             [this](uint32_t i, std::string_view v) { return std::string_view(m_vecNames[i].strValue) < v; });
  if (it != m_vecNameExact.end() && m_vecNames[*it].strValue == base)
    out.push_back(MakeMatch(m_vecNames[*it].nSid, m_vecNames[*it].nThreat, IndKind::FileName, *it));
  for (uint32_t i : m_vecNamePattern) {
    const std::string& p = m_vecNames[i].strValue;
    bool hit;
    if (m_vecNames[i].nMatch == WHOLE_PATH) {
      hit = WildcardMatch(p, full);
    } else if (p.find('\\') == std::string::npos) {
      hit = WildcardMatch(p, base);
    } else if ((p.size() > 1 && p[1] == ':') || p.rfind("\\\\", 0) == 0 || p[0] == '*') {
      hit = WildcardMatch(p, full);  // anchored: a drive, a share, or a leading wildcard
    } else {
      // "windows\temp\x.exe" or "\temp\x.exe": the path ends with these folders.
      hit = WildcardMatch(std::string("*") + (p[0] == '\\' ? "" : "\\") + p, full);
      if (!hit && p[0] != '\\') hit = WildcardMatch(p, full);
    }
    if (hit) out.push_back(MakeMatch(m_vecNames[i].nSid, m_vecNames[i].nThreat, IndKind::FileName, i));
  }
}

}  // namespace ioc
