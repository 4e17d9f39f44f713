// parse_stix.cpp - STIX 2.0 / 2.1 JSON: bundles, single objects, arrays of objects, TAXII
// envelopes ({"objects": [...]}) and JSON Lines (one object, or one bundle, a line).
//
// What is read:
// - `indicator` objects whose pattern_type is absent or "stix" (others: unsupported, one each);
//   revoked ones are skipped. Threat name: `name`, else the labels, else the first line of the
//   description.
// - The pattern is parsed as a whole (observation and comparison expressions, OR / AND /
//   FOLLOWEDBY, nested brackets and parentheses, quoted strings with \' and \\, IN lists,
//   qualifiers). Comparisons loaded: file:hashes MD5 / SHA-1 / SHA-256 (quoted or not, any
//   case; also the image file of a process), file:name, domain-name:value, url:value,
//   ipv4-addr:value (address or CIDR), network-traffic:dst_ref/src_ref.value, with its port
//   when an AND gives one for the same end. Only `=` and IN, never NOT, LIKE, MATCHES, ...
// - Under AND and FOLLOWEDBY only digests stand alone (see CCondTree); a comparison that is
//   neither loaded nor covered by a digest is counted unsupported. So is a pattern we cannot
//   read.
// - JSON that does not parse is read again after repairing missing and trailing commas; if
//   that fails too, it is malformed at the line of the first error.

#include "feed_sink.h"
#include "parse_util.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ioc {
namespace {

using namespace parse_detail;

// Brackets and parentheses nested deeper than this make a pattern unreadable for us.
constexpr int STIX_MAX_NESTING = 64;

// ---------------------------------------------------------------------------------------------
// Pattern tokens

enum class TokKind { End, LBracket, RBracket, LParen, RParen, Comma, Op, Word, String, Number, Bad };

struct SToken {
  TokKind m_eKind = TokKind::End;
  std::string m_strText;  // word, operator, number, or the unescaped string
  char m_cPrefix = 0;     // 't', 'h' or 'b' for typed string literals
};

bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == ':' || c == '.';
}

// Reads a quoted string at s[i] == '\''; returns false when it does not end.
bool ReadQuoted(std::string_view s, size_t& i, std::string& out) {
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\' && i < s.size() && (s[i] == '\'' || s[i] == '\\')) {
      out.push_back(s[i++]);
    } else if (c == '\\') {
      // Not an escape the grammar knows: a sloppy feed's 'C:\Windows\x.exe'. Keep it as written.
      out.push_back(c);
    } else if (c == '\'') {
      return true;
    } else {
      out.push_back(c);
    }
  }
  return false;
}

std::vector<SToken> Tokenize(std::string_view s) {
  std::vector<SToken> toks;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    SToken t;
    switch (c) {
      case '[': t.m_eKind = TokKind::LBracket; ++i; break;
      case ']': t.m_eKind = TokKind::RBracket; ++i; break;
      case '(': t.m_eKind = TokKind::LParen; ++i; break;
      case ')': t.m_eKind = TokKind::RParen; ++i; break;
      case ',': t.m_eKind = TokKind::Comma; ++i; break;
      case '=': t.m_eKind = TokKind::Op; t.m_strText = "="; ++i; break;
      case '!':
      case '<':
      case '>':
        t.m_eKind = TokKind::Op;
        t.m_strText.push_back(c);
        ++i;
        if (i < s.size() && s[i] == '=') t.m_strText.push_back(s[i++]);
        if (t.m_strText == "!") t.m_eKind = TokKind::Bad;
        break;
      case '\'':
        t.m_eKind = ReadQuoted(s, i, t.m_strText) ? TokKind::String : TokKind::Bad;
        break;
      default:
        if ((c == 't' || c == 'h' || c == 'b') && i + 1 < s.size() && s[i + 1] == '\'') {
          t.m_cPrefix = c;
          ++i;
          t.m_eKind = ReadQuoted(s, i, t.m_strText) ? TokKind::String : TokKind::Bad;
        } else if ((c >= '0' && c <= '9') || ((c == '-' || c == '+') && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
          t.m_eKind = TokKind::Number;
          t.m_strText.push_back(s[i++]);
          while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) t.m_strText.push_back(s[i++]);
        } else if (IsWordChar(c)) {
          // A keyword or an object path: file:hashes.'SHA-256', file:extensions.x.sections[*].name
          t.m_eKind = TokKind::Word;
          bool path = false;
          while (i < s.size()) {
            char d = s[i];
            if (IsWordChar(d)) {
              path = path || d == ':';
              t.m_strText.push_back(d);
              ++i;
            } else if (d == '\'' && path && !t.m_strText.empty() && t.m_strText.back() == '.') {
              std::string seg;
              if (!ReadQuoted(s, i, seg)) {
                t.m_eKind = TokKind::Bad;
                break;
              }
              t.m_strText += '\'' + seg + '\'';
            } else if (d == '[' && path) {
              size_t j = i + 1;
              while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '*')) ++j;
              if (j == i + 1 || j >= s.size() || s[j] != ']') break;
              t.m_strText.append(s.substr(i, j + 1 - i));
              i = j + 1;
            } else {
              break;
            }
          }
        } else {
          t.m_eKind = TokKind::Bad;
          ++i;
        }
    }
    bool bad = t.m_eKind == TokKind::Bad;
    toks.push_back(std::move(t));
    if (bad) break;
  }
  toks.push_back(SToken{});
  return toks;
}

// ---------------------------------------------------------------------------------------------
// What one comparison path means to us.

struct SPathKind {
  bool m_bKnown = false;
  ValueKind m_eKind = ValueKind::Guess;
};

// "'SHA-256'", "SHA256", "sha-256" -> "SHA256"
std::string HashKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '\'' || c == '-' || c == '_' || c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  }
  return out;
}

SPathKind ClassifyPath(std::string_view path) {
  SPathKind r;
  size_t colon = path.find(':');
  if (colon == std::string_view::npos) return r;
  std::string type = LowerCopy(path.substr(0, colon));
  std::string_view prop = path.substr(colon + 1);
  auto is = [&](ValueKind k) {
    r.m_bKnown = true;
    r.m_eKind = k;
    return r;
  };
  // A digest of a whole file: file:hashes.X, or the image file of a process (binary_ref in
  // 2.0, image_ref in 2.1). Digests of parts (PE sections) have longer paths and are not.
  std::string_view hashes;
  if (type == "file") hashes = prop;
  else if (type == "process" && prop.size() > 11 && (EqualsNoCase(prop.substr(0, 11), "binary_ref.") || EqualsNoCase(prop.substr(0, 10), "image_ref.")))
    hashes = prop.substr(prop.find('.') + 1);
  if (hashes.size() > 7 && EqualsNoCase(hashes.substr(0, 7), "hashes.")) {
    std::string key = HashKey(hashes.substr(7));
    if (key == "MD5") return is(ValueKind::Md5);
    if (key == "SHA1") return is(ValueKind::Sha1);
    if (key == "SHA256") return is(ValueKind::Sha256);
    return r;
  }
  if (type == "file") return EqualsNoCase(prop, "name") ? is(ValueKind::FileName) : r;
  if (type == "domain-name" && EqualsNoCase(prop, "value")) return is(ValueKind::Domain);
  if (type == "url" && EqualsNoCase(prop, "value")) return is(ValueKind::Url);
  if (type == "ipv4-addr" && EqualsNoCase(prop, "value")) return is(ValueKind::Ipv4);
  // The address or host a connection went to or came from.
  if (type == "network-traffic" && (EqualsNoCase(prop, "dst_ref.value") || EqualsNoCase(prop, "src_ref.value")))
    return is(ValueKind::Host);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Pattern parser: recursive descent over the tokens, building a CCondTree bottom-up.
// Observation level: FOLLOWEDBY < OR < AND; comparison level: OR < AND. FOLLOWEDBY needs both
// sides, so it joins like AND.

class CPatternParser {
 public:
  CPatternParser(std::vector<SToken> toks, CCondTree& tree, uint32_t line)
      : m_vecToks(std::move(toks)), m_tree(tree), m_nLine(line) {}

  // Root node, or -1 when the pattern is not one we can read.
  int Parse() {
    int root = ObsFollowedBy();
    if (root < 0 || Peek().m_eKind != TokKind::End) return -1;
    return root;
  }

 private:
  const SToken& Peek() const { return m_vecToks[m_nPos]; }
  void Next() {
    if (m_nPos + 1 < m_vecToks.size()) ++m_nPos;
  }
  bool IsWord(const char* w) const { return Peek().m_eKind == TokKind::Word && EqualsNoCase(Peek().m_strText, w); }
  bool Accept(TokKind k) {
    if (Peek().m_eKind != k) return false;
    Next();
    return true;
  }
  bool AcceptWord(const char* w) {
    if (!IsWord(w)) return false;
    Next();
    return true;
  }

  int Join(CondOp op, const std::vector<int>& parts) {
    if (parts.size() == 1) return parts[0];
    int g = m_tree.AddGroup(op);
    for (int p : parts) m_tree.Attach(g, p);
    return g;
  }

  template <typename F>
  int List(CondOp op, const char* keyword, F item) {
    std::vector<int> parts;
    for (;;) {
      int p = item();
      if (p < 0) return -1;
      parts.push_back(p);
      if (!AcceptWord(keyword)) break;
    }
    return Join(op, parts);
  }

  int ObsFollowedBy() { return List(CondOp::And, "FOLLOWEDBY", [this] { return ObsOr(); }); }
  int ObsOr() { return List(CondOp::Or, "OR", [this] { return ObsAnd(); }); }
  int ObsAnd() { return List(CondOp::And, "AND", [this] { return ObsUnary(); }); }

  int ObsUnary() {
    if (++m_nDepth > STIX_MAX_NESTING) return -1;
    int node = -1;
    if (Accept(TokKind::LBracket)) {
      node = CmpOr();
      if (node >= 0 && !Accept(TokKind::RBracket)) node = -1;
    } else if (Accept(TokKind::LParen)) {
      node = ObsFollowedBy();
      if (node >= 0 && !Accept(TokKind::RParen)) node = -1;
    }
    --m_nDepth;
    if (node >= 0 && !Qualifiers()) node = -1;
    return node;
  }

  // WITHIN n SECONDS, REPEATS n TIMES, START t'..' STOP t'..': they narrow when a pattern
  // matches, never which values it names, so they are read and left aside.
  bool Qualifiers() {
    for (;;) {
      if (AcceptWord("WITHIN")) {
        if (!Accept(TokKind::Number) || !AcceptWord("SECONDS")) return false;
      } else if (AcceptWord("REPEATS")) {
        if (!Accept(TokKind::Number) || !AcceptWord("TIMES")) return false;
      } else if (AcceptWord("START")) {
        if (!Accept(TokKind::String) || !AcceptWord("STOP") || !Accept(TokKind::String)) return false;
      } else {
        return true;
      }
    }
  }

  int CmpOr() { return List(CondOp::Or, "OR", [this] { return CmpAnd(); }); }
  int CmpAnd() {
    std::vector<int> parts;
    for (;;) {
      int p = CmpUnary();
      if (p < 0) return -1;
      parts.push_back(p);
      if (!AcceptWord("AND")) break;
    }
    if (parts.size() > 1) {
      int connection = Connection(parts);
      if (connection >= 0) return connection;
    }
    return Join(CondOp::And, parts);
  }

  // An AND of network-traffic comparisons that together name one end of a connection, as
  // converters write an address with its port: [network-traffic:dst_ref.type = 'ipv4-addr'
  // AND network-traffic:dst_ref.value = '1.2.3.4' AND network-traffic:dst_port = 443].
  // Read as one indicator with its port; -1 when the parts say anything else.
  int Connection(const std::vector<int>& parts) {
    std::string value, valueSide, typeSide, portSide;
    ValueKind kind = ValueKind::Host;
    uint32_t port = 0;
    for (int p : parts) {
      auto it = m_mapTraffic.find(p);
      if (it == m_mapTraffic.end() || !it->second.m_bEquals) return -1;
      const std::string& prop = it->second.m_strProp;
      const std::string& v = it->second.m_strValue;
      std::string side = prop.substr(0, 3);
      if (side != "dst" && side != "src") return -1;
      if (prop == side + "_ref.value") {
        if (!valueSide.empty()) return -1;
        value = v;
        valueSide = side;
      } else if (prop == side + "_ref.type") {
        if (!typeSide.empty()) return -1;
        if (v == "ipv4-addr") kind = ValueKind::Ipv4;
        else if (v == "domain-name") kind = ValueKind::Domain;
        else return -1;
        typeSide = side;
      } else if (prop == side + "_port") {
        if (!portSide.empty() || v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
        port = static_cast<uint32_t>(std::stoul(v));
        if (port == 0 || port > 65535) return -1;
        portSide = side;
      } else {
        return -1;
      }
    }
    if (valueSide.empty() || (!typeSide.empty() && typeSide != valueSide) || (!portSide.empty() && portSide != valueSide))
      return -1;
    return m_tree.AddUsable(CCondTree::NONE, kind, value, m_nLine, static_cast<uint16_t>(port));
  }

  int CmpUnary() {
    if (Peek().m_eKind == TokKind::LParen) {
      if (++m_nDepth > STIX_MAX_NESTING) return -1;
      Next();
      int node = CmpOr();
      if (node >= 0 && !Accept(TokKind::RParen)) node = -1;
      --m_nDepth;
      return node;
    }
    return Comparison();
  }

  int Comparison() {
    if (AcceptWord("EXISTS")) {
      if (Peek().m_eKind != TokKind::Word) return -1;
      std::string what = "EXISTS " + Peek().m_strText;
      Next();
      return m_tree.AddUnusable(CCondTree::NONE, what, m_nLine);
    }
    if (Peek().m_eKind != TokKind::Word || Peek().m_strText.find(':') == std::string::npos) return -1;
    std::string path = Peek().m_strText;
    Next();
    bool negated = AcceptWord("NOT");
    std::string op;
    if (Peek().m_eKind == TokKind::Op) {
      op = Peek().m_strText;
    } else if (IsWord("IN") || IsWord("LIKE") || IsWord("MATCHES") || IsWord("ISSUBSET") || IsWord("ISSUPERSET")) {
      op = Peek().m_strText;
      for (char& c : op) c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    } else {
      return -1;
    }
    Next();
    // The value: one literal, or a parenthesised list for IN.
    std::vector<SToken> values;
    if (Accept(TokKind::LParen)) {
      for (;;) {
        const SToken& v = Peek();
        if (v.m_eKind != TokKind::String && v.m_eKind != TokKind::Number && v.m_eKind != TokKind::Word) return -1;
        values.push_back(v);
        Next();
        if (Accept(TokKind::RParen)) break;
        if (!Accept(TokKind::Comma)) return -1;
      }
    } else {
      const SToken& v = Peek();
      if (v.m_eKind != TokKind::String && v.m_eKind != TokKind::Number && v.m_eKind != TokKind::Word) return -1;
      values.push_back(v);
      Next();
    }
    int id = MakeComparison(path, negated, op, values);
    if (values.size() == 1 && !negated && path.size() > 16 && EqualsNoCase(path.substr(0, 16), "network-traffic:"))
      m_mapTraffic[id] = STrafficPart{LowerCopy(path.substr(16)), values[0].m_strText, op == "="};
    return id;
  }

  int MakeComparison(const std::string& path, bool negated, const std::string& op, const std::vector<SToken>& values) {
    SPathKind kind = ClassifyPath(path);
    std::string what = path + (negated ? " NOT " : " ") + op;
    bool plainStrings = true;
    for (const SToken& v : values) plainStrings = plainStrings && v.m_eKind == TokKind::String && v.m_cPrefix == 0;
    bool usable = kind.m_bKnown && !negated && plainStrings && (op == "=" || op == "IN");
    if (!usable) return m_tree.AddUnusable(CCondTree::NONE, what, m_nLine);
    if (values.size() == 1) return m_tree.AddUsable(CCondTree::NONE, kind.m_eKind, values[0].m_strText, m_nLine);
    int g = m_tree.AddGroup(CondOp::Or);  // x IN ('a', 'b') is x = 'a' OR x = 'b'
    for (const SToken& v : values) m_tree.AddUsable(g, kind.m_eKind, v.m_strText, m_nLine);
    return g;
  }

  // network-traffic comparisons by node, for Connection().
  struct STrafficPart {
    std::string m_strProp;   // after "network-traffic:", lower case
    std::string m_strValue;  // string or number as written
    bool m_bEquals;
  };
  std::map<int, STrafficPart> m_mapTraffic;

  std::vector<SToken> m_vecToks;
  size_t m_nPos = 0;
  int m_nDepth = 0;
  CCondTree& m_tree;
  uint32_t m_nLine;
};

// ---------------------------------------------------------------------------------------------
// Objects

std::string IndicatorThreat(const Json& obj) {
  std::string_view name = StringField(obj, "name");
  if (!Trim(name).empty()) return ThreatName(name);
  auto labels = obj.find("labels");
  if (labels != obj.end() && labels->is_array()) {
    std::string joined;
    for (const Json& l : *labels) {
      if (!l.is_string() || Trim(l.get_ref<const std::string&>()).empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += l.get_ref<const std::string&>();
      if (joined.size() > PARSE_THREAT_MAX) break;
    }
    if (!joined.empty()) return ThreatName(joined);
  }
  return ThreatName(StringField(obj, "description"));
}

// A STIX object: an object whose "type" is a string and whose "id" looks like "<type>--<uuid>".
bool IsStixObject(const Json& obj) {
  std::string_view type = StringField(obj, "type");
  std::string_view id = StringField(obj, "id");
  return !type.empty() && id.size() > type.size() + 2 && id.substr(0, type.size()) == type &&
         id.substr(type.size(), 2) == "--";
}

void HandleIndicator(const Json& obj, uint32_t line, FeedSink& sink) {
  if (TrueField(obj, "revoked")) {
    sink.Skipped(line, "revoked indicator");
    return;
  }
  std::string_view patternType = StringField(obj, "pattern_type");
  if (!patternType.empty() && !EqualsNoCase(patternType, "stix")) {
    sink.Unsupported(line, "pattern_type " + std::string(patternType.substr(0, 40)));
    return;
  }
  std::string_view pattern = StringField(obj, "pattern");
  if (Trim(pattern).empty()) {
    sink.Skipped(line, "indicator without a pattern");
    return;
  }
  CCondTree tree;
  tree.SetObject(StringField(obj, "id"));
  CPatternParser parser(Tokenize(pattern), tree, line);
  int root = parser.Parse();
  if (root < 0) {
    sink.Unsupported(line, "unreadable pattern");
    return;
  }
  tree.Emit(root, IndicatorThreat(obj), sink);
}

// Walks every object of a parsed document. Returns false when it holds nothing of STIX.
bool WalkDocument(const Json& doc, CJsonLocator& where, FeedSink& sink) {
  const Json* list = nullptr;
  bool mustHoldStix = true;  // true for containers that are STIX only by what they hold
  if (doc.is_object() && StringField(doc, "type") == "bundle") {
    auto it = doc.find("objects");
    if (it == doc.end()) return true;  // an empty bundle is still a bundle
    if (!it->is_array()) return false;
    list = &*it;
    mustHoldStix = false;
  } else if (doc.is_array()) {
    list = &doc;
  } else if (IsStixObject(doc)) {
    if (StringField(doc, "type") == "indicator") HandleIndicator(doc, where.Find("id", StringField(doc, "id")), sink);
    return true;
  } else if (auto it = doc.find("objects"); doc.is_object() && it != doc.end() && it->is_array()) {
    list = &*it;  // a TAXII envelope saved to a file: {"more": false, "objects": [...]}
  } else {
    return false;
  }
  bool any = false;
  for (const Json& obj : *list) {
    if (!IsStixObject(obj)) continue;
    any = true;
    if (StringField(obj, "type") == "indicator") HandleIndicator(obj, where.Find("id", StringField(obj, "id")), sink);
  }
  return any || !mustHoldStix;
}

// JSON Lines: one STIX object per line. Returns NotMine when the first object line is not a
// STIX object (the caller then tries the document forms).
ParseResult ParseJsonLines(std::string_view text, FeedSink& sink, ParseError& error) {
  uint32_t line = 0;
  bool first = true;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view row = Trim(text.substr(pos, eol - pos));
    ++line;
    pos = eol + 1;
    if (row.empty()) continue;
    Json obj;
    SJsonError err;
    bool ok = ParseJsonTolerant(row, obj, err) && obj.is_object();
    if (first) {
      if (!ok || !IsStixObject(obj)) return ParseResult::NotMine;
      first = false;
    }
    if (!ok) {
      error.line = line;
      error.reason = "JSON Lines: line is not a JSON object" + (err.m_strWhat.empty() ? std::string() : ": " + err.m_strWhat);
      return ParseResult::Malformed;
    }
    if (StringField(obj, "type") == "bundle") {
      // A bundle on one line: its objects all point at that line.
      auto list = obj.find("objects");
      if (list != obj.end() && list->is_array())
        for (const Json& o : *list)
          if (IsStixObject(o) && StringField(o, "type") == "indicator") HandleIndicator(o, line, sink);
    } else if (StringField(obj, "type") == "indicator") {
      HandleIndicator(obj, line, sink);
    }
  }
  return first ? ParseResult::NotMine : ParseResult::Ok;
}

// Whether one of the first "id" members has a STIX identifier, "<type>--<uuid>": the sign of
// STIX objects that are no indicators (a bundle of malware and reports still is STIX).
bool HasStixId(std::string_view text) {
  size_t pos = 0;
  for (int seen = 0; seen < 16; ++seen) {
    pos = text.find("\"id\"", pos);
    if (pos == std::string_view::npos) return false;
    pos += 4;
    size_t j = pos;
    while (j < text.size() && IsBlank(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && IsBlank(text[j])) ++j;
    if (j >= text.size() || text[j] != '"') continue;
    size_t end = text.find('"', j + 1);
    if (end == std::string_view::npos || end - j > 200) continue;
    std::string_view id = text.substr(j + 1, end - j - 1);
    size_t dashes = id.find("--");
    if (dashes != std::string_view::npos && dashes > 0 && id.size() > dashes + 2) return true;
  }
  return false;
}

bool HasSeveralLines(std::string_view text) {
  std::string_view t = Trim(text);
  return t.find('\n') != std::string_view::npos;
}

ParseResult ParseStixImpl(std::string_view text, FeedSink& sink, ParseError& error) {
  char first = FirstSignificant(text);
  if (first != '{' && first != '[') return ParseResult::NotMine;
  // Cheap textual signs first, so other JSON (MISP events) is not parsed twice.
  bool stixish = HasJsonKey(text, "type", "bundle") || HasJsonKey(text, "type", "indicator") ||
                 HasJsonKey(text, "spec_version") || HasJsonKey(text, "pattern") || HasStixId(text);
  if (!stixish) return ParseResult::NotMine;

  CLineIndex lines(text);
  SJsonError strictErr;
  auto walk = [&](const Json& doc, CJsonLocator& where) { return WalkDocument(doc, where, sink); };
  if (auto result = WalkJson(text, lines, walk, strictErr)) return *result;
  if (first == '{' && HasSeveralLines(text)) {
    ParseResult r = ParseJsonLines(text, sink, error);
    if (r != ParseResult::NotMine) return r;
  }
  if (auto result = WalkRepairedJson(text, walk)) return *result;
  // Broken beyond repair: ours unless it rather looks like a MISP event.
  if (HasJsonKey(text, "Event")) return ParseResult::NotMine;
  error.line = lines.LineOf(std::min(strictErr.m_nByte, text.size()));
  error.reason = "not valid JSON, even with missing and trailing commas repaired: " + strictErr.m_strWhat;
  return ParseResult::Malformed;
}

}  // namespace

ParseResult ParseStix(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error) {
  return RunReader("STIX", error, [&] { return ParseStixImpl(text, sink, error); });
}

}  // namespace ioc
