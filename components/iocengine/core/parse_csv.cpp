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

std::optional<ValueKind> IndicatorColumn(const std::string& key) {
  static const struct { const char* name; ValueKind kind; } kColumns[] = {
      {"md5", ValueKind::Md5}, {"md5hash", ValueKind::Md5}, {"md5sum", ValueKind::Md5},
      {"sha1", ValueKind::Sha1}, {"sha1hash", ValueKind::Sha1},
      {"sha256", ValueKind::Sha256}, {"sha256hash", ValueKind::Sha256},
      {"hash", ValueKind::AnyHash}, {"hashes", ValueKind::AnyHash}, {"filehash", ValueKind::AnyHash},
      {"ioc", ValueKind::Guess}, {"iocs", ValueKind::Guess}, {"indicator", ValueKind::Guess},
      {"indicators", ValueKind::Guess}, {"observable", ValueKind::Guess}, {"iocvalue", ValueKind::Guess},
      {"indicatorvalue", ValueKind::Guess},
      {"domain", ValueKind::Host}, {"domains", ValueKind::Host}, {"domainname", ValueKind::Host},
      {"hostname", ValueKind::Host}, {"host", ValueKind::Host}, {"fqdn", ValueKind::Host},
      {"url", ValueKind::Url}, {"urls", ValueKind::Url},
      {"ip", ValueKind::Ipv4}, {"ipv4", ValueKind::Ipv4}, {"ipaddress", ValueKind::Ipv4},
      {"ipdst", ValueKind::Ipv4}, {"ipsrc", ValueKind::Ipv4}, {"dstip", ValueKind::Ipv4},
      {"srcip", ValueKind::Ipv4},
      {"filename", ValueKind::FileName}, {"filepath", ValueKind::FileName},
  };
  for (const auto& c : kColumns)
    if (key == c.name) return c.kind;
  return std::nullopt;
}

// Columns that name the threat, best first.
int ThreatRank(const std::string& key) {
  static const char* kNames[] = {"threat", "threatname", "malware", "malwarefamily", "family", "signature",
                                 "comment", "comments", "description", "eventinfo", "info", "name", "tags"};
  for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i)
    if (key == kNames[i]) return i;
  return -1;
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

  struct Layout {
    char sep = 0;
    int type = -1, value = -1, threat = -1, threatRank = 99, deleted = -1;
    std::vector<std::pair<int, ValueKind>> columns;
    bool fromComment = false;
  };
  auto layoutOf = [](std::string_view header, char sep) {
    Layout lay;
    lay.sep = sep;
    std::vector<std::string> keys;
    size_t s = 0;
    for (size_t i = 0; i <= header.size(); ++i)
      if (i == header.size() || header[i] == sep) {
        keys.push_back(ColumnKey(header.substr(s, i - s)));
        s = i + 1;
      }
    if (keys.size() < 2) return lay;
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
      const std::string& k = keys[i];
      if (k == "type" || k == "attributetype") lay.type = i;
      else if (k == "value" || k == "attributevalue") lay.value = i;
      else if (k == "deleted") lay.deleted = i;
      if (auto kind = IndicatorColumn(k)) lay.columns.push_back({i, *kind});
      int rank = ThreatRank(k);
      if (rank >= 0 && rank < lay.threatRank) {
        lay.threatRank = rank;
        lay.threat = i;
      }
    }
    if (lay.type >= 0 && lay.value >= 0) lay.columns.clear();  // MISP export: judged by type
    else if (lay.value >= 0) lay.columns.push_back({lay.value, ValueKind::Guess});
    return lay;
  };
  auto usable = [](const Layout& l) { return (l.type >= 0 && l.value >= 0) || !l.columns.empty(); };

  Layout lay;
  for (char sep : {',', ';', '\t'}) {
    Layout cand = layoutOf(Trim(firstLine), sep);
    if (usable(cand)) {
      lay = cand;
      break;
    }
    if (!lastComment.empty()) {
      cand = layoutOf(Trim(lastComment), sep);
      if (usable(cand)) {
        lay = cand;
        lay.fromComment = true;
        break;
      }
    }
  }
  if (!usable(lay)) return ParseResult::NotMine;
  (void)commentEnd;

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
    for (const auto& [col, kind] : lay.columns) {
      for (std::string_view part : SplitPacked(cell(col), kind == ValueKind::Url))
        sink.Add(kind, part, threat, at);
    }
  }
  if (reader.Failed()) {
    error.line += base;
    return ParseResult::Malformed;
  }
  return ParseResult::Ok;
}

}  // namespace ioc
