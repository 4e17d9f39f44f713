// Plain lists: one indicator a line, optionally followed by a separator and a threat name.
#include <algorithm>
#include <string>

#include "feed_sink.h"
#include "text.h"

namespace ioc {

namespace {

// First position of any of `set` in `s` (a plain loop: find_first_of rescans the set per byte).
size_t FindAny(std::string_view s, std::string_view set) {
  for (size_t i = 0; i < s.size(); ++i)
    for (char c : set)
      if (s[i] == c) return i;
  return std::string_view::npos;
}

bool IsHashToken(std::string_view v) { return IsHex(v) && (v.size() == 32 || v.size() == 40 || v.size() == 64); }

// A field that names the kind of the value before it ("hash,md5,name").
bool IsTypeWord(std::string_view f) {
  for (const char* w : {"md5", "sha1", "sha-1", "sha256", "sha-256", "hash", "ip", "ipv4", "domain", "url"})
    if (EqualsNoCase(f, w)) return true;
  return false;
}

// The threat name after the value: empty fields, a score field and a field naming the value's
// kind are passed over ("hash;;name", "hash;80;name", "hash,md5,name"). A value ended by a tab
// or a blank may still have its ';' or ',' after it ("hash\t;name").
std::string_view ThreatAfter(std::string_view rest, char sep) {
  rest = Trim(rest);
  if ((sep == '\t' || sep == 0) && !rest.empty() && (rest.front() == ';' || rest.front() == ',')) sep = rest.front();
  for (;;) {
    rest = Trim(rest);
    if (rest.empty()) return rest;
    if (rest.front() == sep) {
      rest.remove_prefix(1);
      continue;
    }
    size_t end = rest.find(sep);
    std::string_view field = Trim(rest.substr(0, end));
    if (end != std::string_view::npos && (IsAllDigits(field) || IsTypeWord(field))) {
      rest.remove_prefix(end + 1);
      continue;
    }
    if (end == std::string_view::npos && IsAllDigits(field)) return {};
    return rest;
  }
}

}  // namespace

ParseResult ParsePlainList(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error) {
  // A NUL or two reject their lines; many make the file binary, not a text feed.
  size_t nuls = text.find('\0') == std::string_view::npos ? 0 : static_cast<size_t>(std::count(text.begin(), text.end(), '\0'));
  if (nuls > 8 && nuls * 64 > text.size()) {
    error = {0, "binary content, not a text feed"};
    return ParseResult::Malformed;
  }
  uint32_t lineNo = 0, recognised = 0, prose = 0, firstProse = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    std::string_view line = Trim(raw);
    // Lists joined with `cat` carry the BOM of every part at the start of its first line.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line = Trim(line.substr(3));
    if (line.empty() || line.front() == '#' || line.substr(0, 2) == "//") continue;
    if (nuls && line.find('\0') != std::string_view::npos) {
      sink.Add(ValueKind::Guess, line, {}, lineNo);  // rejected and logged as a value with a NUL byte
      continue;
    }

    std::string_view value, rest;
    char sep = 0;
    // Most lines of a big list are a digest, alone or before a separator: take those directly.
    size_t hexRun = 0;
    while (hexRun < line.size() && hexRun <= 64 && IsHexDigit(line[hexRun])) ++hexRun;
    bool hashFirst = (hexRun == 32 || hexRun == 40 || hexRun == 64) &&
                     (hexRun == line.size() || line[hexRun] == ';' || line[hexRun] == ',' || line[hexRun] == '\t' ||
                      line[hexRun] == ' ');
    if (hashFirst) {
      value = line.substr(0, hexRun);
      size_t k = hexRun;
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;  // "hash ;comment", "hash\t;comment"
      if (k < line.size() && (line[k] == ';' || line[k] == ',')) {
        sep = line[k];
        rest = line.substr(k + 1);
      } else {
        sep = line.substr(hexRun, k - hexRun).find('\t') != std::string_view::npos ? '\t' : 0;
        rest = line.substr(hexRun);
      }
    } else {
      bool urlFirst = StartsWithNoCase(line, "http") || StartsWithNoCase(line, "hxxp") || StartsWithNoCase(line, "ftp");
      // URLs may hold ';' and ',' themselves: only a tab or a blank ends one.
      size_t cut = urlFirst ? FindAny(line, "\t ") : FindAny(line, ";,\t");
      if (cut != std::string_view::npos) {
        sep = line[cut] == ' ' ? 0 : line[cut];
        value = Trim(line.substr(0, cut));
        rest = line.substr(cut + 1);
      } else {
        size_t blank = line.find(' ');
        value = line.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
        // "C:\Program Files\x.exe": a path keeps its blanks.
        if (!rest.empty() && value.find('\\') != std::string_view::npos) {
          value = line;
          rest = {};
        }
      }
    }

    if (value.size() > TOKEN_LIMIT) {
      sink.Skipped(lineNo, "a token too long to be an indicator");
      if (!prose++) firstProse = lineNo;
      continue;
    }
    value = Unquote(value);
    TokenShape shape = hashFirst || IsHashToken(value) ? TokenShape::Md5 : ShapeOfToken(Refang(value));
    if (sep == ';' && shape != TokenShape::Md5 && shape != TokenShape::Sha1 && shape != TokenShape::Sha256 &&
        shape != TokenShape::Ipv4 && shape != TokenShape::Url && shape != TokenShape::Domain) {
      std::string_view second = Trim(rest.substr(0, rest.find(';')));
      if (IsAllDigits(second)) {
        // "regex;score[;false-positive regex]": a list of path expressions we cannot take yet.
        sink.Unsupported(lineNo, "path regular expression");
        ++recognised;
        continue;
      }
    }
    if (shape == TokenShape::None) {
      sink.Skipped(lineNo, line);
      if (!prose++) firstProse = lineNo;
      continue;
    }
    ++recognised;
    std::string_view threat = sep || (!Trim(rest).empty() && (Trim(rest).front() == ';' || Trim(rest).front() == ','))
                                  ? ThreatAfter(rest, sep)
                                  : Trim(rest);
    sink.Add(ValueKind::Guess, value, threat, lineNo);
  }
  if (recognised == 0 && prose > 0) {
    error = {firstProse, "no line holds an indicator"};
    return ParseResult::Malformed;
  }
  return ParseResult::Ok;
}

}  // namespace ioc
