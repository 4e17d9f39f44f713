// CSV feeds with a header row: MISP CSV exports (type and value columns) and tables whose column
// names say which cells hold indicators (md5, sha256, ioc, domain, url, ip, ...).
#include <optional>
#include <string>
#include <vector>

#include "feed_sink.h"
#include "text.h"

namespace ioc {

namespace {

// Column names compared without case, blanks, '-' and '_': "SHA-256", "sha_256", "File Name".
std::string ColumnKey(std::string_view cell) {
  std::string key;
  for (char c : Trim(cell)) {
    if (c == ' ' || c == '-' || c == '_' || c == '"' || c == '#') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

// What a column holds, from its header's words: an indicator of some kind (each cell is then
// told by its shape within that kind: a hash column holding a SHA-1 gives a SHA-1), context that
// is never loaded (references, dates, notes, even where the cells look like URLs), or nothing
// we know.
enum class ColumnRole { Other, Context, Digest, Network, Name, Any };

const char* RoleName(ColumnRole r) {
  switch (r) {
    case ColumnRole::Digest: return "file digests";
    case ColumnRole::Network: return "hosts, addresses or URLs";
    case ColumnRole::Name: return "file names";
    case ColumnRole::Any: return "indicators of any kind";
    case ColumnRole::Context: return "context";
    case ColumnRole::Other: break;
  }
  return "other";
}

// Lower-case words of a header: runs of letters and digits, a '-' inside a word dropped
// ("SHA-256" is sha256), camel case not split.
std::vector<std::string> HeaderWords(std::string_view header) {
  std::vector<std::string> words(1);
  for (char c : header) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) words.back() += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    else if (c != '-' && !words.back().empty()) words.emplace_back();
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

bool AnyWordIn(const std::vector<std::string>& words, std::initializer_list<const char*> set) {
  for (const std::string& w : words)
    for (const char* s : set)
      if (w == s) return true;
  return false;
}

ColumnRole RoleOf(std::string_view header) {
  std::vector<std::string> w = HeaderWords(header);
  std::string key;
  for (const std::string& x : w) key += x;
  // Digests of something other than the file, and fuzzy hashes: not file digests.
  if (AnyWordIn(w, {"imphash", "ssdeep", "tlsh", "authentihash", "telfhash", "vhash", "pehash", "ja3", "ja3s",
                    "jarm", "sha512", "sha384", "sha224", "richhash", "icon", "dhash"}))
    return ColumnRole::Context;
  if (AnyWordIn(w, {"reference", "references", "ref", "refs", "link", "links", "report", "reports", "article",
                    "blog", "comment", "comments", "description", "desc", "note", "notes", "remark", "remarks",
                    "first", "last", "seen", "firstseen", "lastseen", "date", "time", "timestamp", "created",
                    "modified", "updated", "valid", "validfrom", "validuntil", "expiration", "author", "reporter",
                    "analyst", "tag", "tags", "tlp", "confidence", "score", "severity", "type", "kind", "category",
                    "status", "count", "size", "port", "asn", "country", "geo", "whois", "registrar", "email",
                    "mail", "sender", "subject", "registry", "regkey", "key", "mutex", "pipe", "service", "process",
                    "agent", "useragent", "certificate", "cert", "issuer", "serial", "yara", "rule", "sigma",
                    "snort"}))
    return ColumnRole::Context;
  if (AnyWordIn(w, {"md5", "md5sum", "md5hash", "sha1", "sha1sum", "sha1hash", "sha256", "sha256sum", "sha256hash",
                    "sha", "hash", "hashes", "filehash", "checksum", "digest"}))
    return ColumnRole::Digest;
  // "URL Path" is part of a URL, not a file's path.
  bool web = AnyWordIn(w, {"url", "urls", "uri", "uris"});
  if (!web && (key == "filename" || key == "filepath" || key == "fullpath" || key == "path" ||
               AnyWordIn(w, {"filename", "filepath", "fullpath", "path", "paths", "filenames"}) ||
               (AnyWordIn(w, {"file"}) && AnyWordIn(w, {"name", "names"}))))
    return ColumnRole::Name;
  if (header.find("c&c") != std::string_view::npos || header.find("C&C") != std::string_view::npos ||
      AnyWordIn(w, {"ip", "ips", "ipv4", "ip4", "ipaddress", "ipaddr", "address", "addresses", "addr", "ipsrc",
                    "ipdst", "srcip", "dstip", "url", "urls", "uri", "uris", "domain", "domains", "domainname",
                    "host", "hosts", "hostname", "hostnames", "fqdn", "server", "servers", "c2", "cnc", "c2s",
                    "callback", "dns"}))
    return ColumnRole::Network;
  if (AnyWordIn(w, {"ioc", "iocs", "indicator", "indicators", "observable", "observables", "value", "iocvalue",
                    "indicatorvalue", "artifact", "artefact"}))
    return ColumnRole::Any;
  return ColumnRole::Other;
}

ValueKind KindOf(ColumnRole role) {
  switch (role) {
    case ColumnRole::Digest: return ValueKind::AnyHash;
    case ColumnRole::Network: return ValueKind::Network;
    case ColumnRole::Name: return ValueKind::FileName;
    default: return ValueKind::Guess;
  }
}

// Columns that name the threat, best first.
int ThreatRank(const std::string& key) {
  static const char* kNames[] = {"threat", "threatname", "malware", "malwarefamily", "family", "signature",
                                 "comment", "comments", "description", "eventinfo", "info", "name", "tags"};
  for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i)
    if (key == kNames[i]) return i;
  return -1;
}

// A header row holds no indicator: a first row "44d8...,md5,EICAR-Test-File" or
// "beacon.cfg;APT.Test.Echo" is data.
bool LooksLikeValue(std::string_view cell) {
  switch (ShapeOfToken(Refang(Unquote(cell)))) {
    case TokenShape::Md5: case TokenShape::Sha1: case TokenShape::Sha256: case TokenShape::Ipv4:
    case TokenShape::Url: case TokenShape::Domain: case TokenShape::FileName: return true;
    default: return false;
  }
}

struct Record {
  std::vector<std::string> cells;
  uint32_t line = 0;
};

// RFC 4180 reader: quoted cells may hold the separator, doubled quotes and line breaks.
class CCsvReader {
 public:
  CCsvReader(std::string_view text, char sep) : m_svText(text), m_chSep(sep) {}
  // False at the end; `error` is set for an unterminated quoted cell.
  bool Next(Record& rec, ParseError& error) {
    rec.cells.clear();
    if (m_nPos >= m_svText.size()) return false;
    rec.line = m_nLine;
    std::string cell;
    bool quoted = false, wasQuoted = false;
    uint32_t quoteLine = m_nLine;
    while (m_nPos < m_svText.size()) {
      char c = m_svText[m_nPos++];
      if (quoted) {
        if (c == '"') {
          if (m_nPos < m_svText.size() && m_svText[m_nPos] == '"') {
            cell += '"';
            ++m_nPos;
          } else {
            quoted = false;
          }
        } else {
          if (c == '\n') ++m_nLine;
          cell += c;
        }
      } else if (c == '"' && Trim(cell).empty() && !wasQuoted) {
        cell.clear();
        quoted = wasQuoted = true;
        quoteLine = m_nLine;
      } else if (c == m_chSep) {
        rec.cells.push_back(std::move(cell));
        cell.clear();
        wasQuoted = false;
      } else if (c == '\n') {
        ++m_nLine;
        break;
      } else if (c != '\r') {
        cell += c;
      }
    }
    if (quoted) {
      error = {quoteLine, "a quoted cell is never closed"};
      m_bFailed = true;
      return false;
    }
    rec.cells.push_back(std::move(cell));
    return true;
  }
  bool Failed() const { return m_bFailed; }

 private:
  std::string_view m_svText;
  char m_chSep;
  size_t m_nPos = 0;
  uint32_t m_nLine = 1;
  bool m_bFailed = false;
};

std::vector<std::string_view> SplitPacked(std::string_view cell, bool keepSemicolons) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= cell.size(); ++i) {
    if (i == cell.size() || cell[i] == '|' || cell[i] == '\n' || cell[i] == '\r' || (cell[i] == ';' && !keepSemicolons)) {
      std::string_view part = Trim(cell.substr(start, i - start));
      if (!part.empty()) parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

// One MISP attribute: type (possibly composite "a|b") and value.
void AddMispAttribute(std::string_view type, std::string_view value, std::string_view threat, uint32_t line,
                      FeedSink& sink) {
  std::string t = ToLowerAscii(Trim(type));
  auto halves = [&]() -> std::pair<std::string_view, std::string_view> {
    size_t bar = value.find('|');
    if (bar == std::string_view::npos) return {value, {}};
    return {Trim(value.substr(0, bar)), Trim(value.substr(bar + 1))};
  };
  if (t == "md5") sink.Add(ValueKind::Md5, value, threat, line);
  else if (t == "sha1") sink.Add(ValueKind::Sha1, value, threat, line);
  else if (t == "sha256") sink.Add(ValueKind::Sha256, value, threat, line);
  else if (t == "filename") sink.Add(ValueKind::FileName, value, threat, line);
  else if (t == "filename|md5" || t == "filename|sha1" || t == "filename|sha256") {
    // The name only describes the sample; alone it would flag every file of that name.
    ValueKind kind = t == "filename|md5" ? ValueKind::Md5 : t == "filename|sha1" ? ValueKind::Sha1 : ValueKind::Sha256;
    sink.Add(kind, halves().second, threat, line);
  } else if (t == "domain" || t == "hostname") sink.Add(ValueKind::Host, value, threat, line);
  else if (t == "domain|ip") {
    auto [d, ip] = halves();
    sink.Add(ValueKind::Host, d, threat, line);
    if (!ip.empty()) sink.Add(ValueKind::Ipv4, ip, threat, line);
  } else if (t == "url") sink.Add(ValueKind::Url, value, threat, line);
  else if (t == "ip-dst" || t == "ip-src") sink.Add(ValueKind::Ipv4, value, threat, line);
  else if (t == "ip-dst|port" || t == "ip-src|port") {
    auto [ip, port] = halves();
    uint32_t p = 0;
    if (IsAllDigits(port) && port.size() <= 5)
      for (char c : port) p = p * 10 + (c - '0');
    sink.Add(ValueKind::Ipv4, ip, threat, line, p <= 65535 ? static_cast<uint16_t>(p) : 0);
  } else if (t == "link") sink.Skipped(line, "reference link");
  else sink.Unsupported(line, "MISP type " + t);
}

}  // namespace

ParseResult ParseCsv(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error) {
  // The header: the first line that is not a comment, or the last comment line right before it
  // when that one names the columns ("# first_seen,sha256,...").
  size_t pos = 0;
  uint32_t line = 1;
  std::string_view lastComment;
  size_t commentEnd = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view l = Trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!l.empty() && l.front() != '#') break;
    if (!l.empty()) {
      lastComment = l.substr(1);
      commentEnd = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line;
  }
  if (pos >= text.size()) return ParseResult::NotMine;
  std::string_view body = text.substr(pos);
  size_t firstNl = body.find('\n');
  std::string_view firstLine = body.substr(0, firstNl);
  if (firstLine.size() > TOKEN_LIMIT) return ParseResult::NotMine;  // no header is that long
  if (lastComment.size() > TOKEN_LIMIT) lastComment = {};

  struct Layout {
    char sep = 0;
    int type = -1, value = -1, threat = -1, threatRank = 99, deleted = -1;
    std::vector<std::pair<int, ColumnRole>> columns;
    std::vector<std::pair<std::string, ColumnRole>> headers;  // for the load log
    bool fromComment = false;
  };
  auto layoutOf = [](std::string_view header, char sep) {
    Layout lay;
    lay.sep = sep;
    std::vector<std::string_view> cells;
    size_t s = 0;
    for (size_t i = 0; i <= header.size(); ++i)
      if (i == header.size() || header[i] == sep) {
        cells.push_back(Unquote(header.substr(s, i - s)));
        s = i + 1;
      }
    if (cells.size() < 2) return lay;
    for (std::string_view c : cells)
      if (LooksLikeValue(c)) return lay;
    for (int i = 0; i < static_cast<int>(cells.size()); ++i) {
      std::string k = ColumnKey(cells[i]);
      ColumnRole role = RoleOf(cells[i]);
      if (k == "type" || k == "attributetype") lay.type = i;
      else if (k == "value" || k == "attributevalue") lay.value = i;
      else if (k == "deleted") lay.deleted = i;
      if (role != ColumnRole::Other && role != ColumnRole::Context) lay.columns.push_back({i, role});
      lay.headers.push_back({std::string(cells[i].substr(0, 60)), role});
      int rank = ThreatRank(k);
      if (rank >= 0 && rank < lay.threatRank) {
        lay.threatRank = rank;
        lay.threat = i;
      }
    }
    if (lay.type >= 0 && lay.value >= 0) lay.columns.clear();  // MISP export: judged by type
    return lay;
  };
  auto usable = [](const Layout& l) { return (l.type >= 0 && l.value >= 0) || !l.columns.empty(); };

  // Cells of the first data row: a header names the columns that rows have. Prose that happens
  // to hold a column word ("# Hashes of the campaign, one a line") is no header.
  auto cellsOfRow = [&](std::string_view rows, char sep) -> size_t {
    CCsvReader reader(rows, sep);
    Record rec;
    ParseError ignored;
    while (reader.Next(rec, ignored))
      if (!(rec.cells.size() == 1 && Trim(rec.cells[0]).empty()) && !(!rec.cells.empty() && !rec.cells[0].empty() && rec.cells[0][0] == '#'))
        return rec.cells.size();
    return 0;
  };
  std::string_view afterFirst = firstNl == std::string_view::npos ? std::string_view() : body.substr(firstNl + 1);
  Layout lay;
  for (char sep : {',', ';', '\t'}) {
    Layout cand = layoutOf(Trim(firstLine), sep);
    if (usable(cand)) {
      size_t n = cellsOfRow(afterFirst, sep);
      if (n == 0 || n >= 2) {
        lay = cand;
        break;
      }
    }
    if (!lastComment.empty()) {
      cand = layoutOf(Trim(lastComment), sep);
      if (usable(cand) && cellsOfRow(body, sep) == cand.headers.size()) {
        lay = cand;
        lay.fromComment = true;
        break;
      }
    }
  }
  if (!usable(lay)) return ParseResult::NotMine;
  (void)commentEnd;
  if (lay.type >= 0 && lay.value >= 0) {
    sink.Note("columns: MISP CSV export, each value read by its type column");
  } else {
    std::string note = "columns:";
    for (const auto& [name, role] : lay.headers)
      note += (note.size() > 8 ? ", \"" : " \"") + name + "\" " + RoleName(role);
    sink.Note(note);
  }

  CCsvReader reader(body, lay.sep);
  Record rec;
  bool header = !lay.fromComment;
  uint32_t base = line - 1;
  std::string_view threatDefault = feedName;
  int eventInfo = -1;
  while (reader.Next(rec, error)) {
    uint32_t at = base + rec.line;
    if (header) {
      header = false;
      for (int i = 0; i < static_cast<int>(rec.cells.size()); ++i)
        if (ColumnKey(rec.cells[i]) == "eventinfo") eventInfo = i;
      continue;
    }
    if (rec.cells.size() == 1 && Trim(rec.cells[0]).empty()) continue;
    if (!rec.cells.empty() && !rec.cells[0].empty() && rec.cells[0][0] == '#') continue;
    auto cell = [&](int i) -> std::string_view {
      return i >= 0 && i < static_cast<int>(rec.cells.size()) ? Trim(rec.cells[i]) : std::string_view();
    };
    std::string_view threat = cell(lay.threat);
    if (threat.empty()) threat = cell(eventInfo);
    if (threat.empty()) threat = threatDefault;
    std::string_view del = cell(lay.deleted);
    if (del == "1" || EqualsNoCase(del, "true")) {
      sink.Skipped(at, "deleted attribute");
      continue;
    }
    if (lay.type >= 0) {
      std::string_view value = cell(lay.value);
      if (value.empty()) sink.Skipped(at, "empty value");
      else AddMispAttribute(cell(lay.type), value, threat, at, sink);
      continue;
    }
    for (const auto& [col, role] : lay.columns) {
      std::string_view c = cell(col);
      // URLs may hold ';' themselves: a cell that holds one is not split there.
      bool url = role != ColumnRole::Digest && c.find("://") != std::string_view::npos;
      for (std::string_view part : SplitPacked(c, url)) sink.Add(KindOf(role), part, threat, at);
    }
  }
  if (reader.Failed()) {
    error.line += base;
    return ParseResult::Malformed;
  }
  return ParseResult::Ok;
}

}  // namespace ioc
