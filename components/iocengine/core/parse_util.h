// parse_util.h - helpers shared by the structured feed parsers (STIX, OpenIOC, MISP).
//
// Private to core/: text helpers, an offset-to-line index, a tolerant JSON reader (strict first,
// then a repair pass for the missing and trailing commas real feeds carry), and the condition
// tree that decides which comparisons of an AND/OR expression can stand alone as indicators.
// Header-only so each parser stays one file; nothing here throws but std::bad_alloc.
#pragma once

#include "feed_sink.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ioc::parse_detail {

// ---------------------------------------------------------------------------------------------
// Text

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

inline bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

inline std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// First non-blank character, or 0.
inline char FirstSignificant(std::string_view text) {
  std::string_view t = Trim(text);
  return t.empty() ? '\0' : t.front();
}

// A threat name fit for one row of the results list: the first non-empty line, inner runs of
// blanks folded to one, at most PARSE_THREAT_MAX bytes, never cut inside a UTF-8 sequence.
constexpr size_t PARSE_THREAT_MAX = 256;

inline std::string ThreatName(std::string_view raw) {
  std::string out;
  size_t i = 0;
  // Skip leading blank lines, then take one line.
  while (i < raw.size() && IsBlank(raw[i])) ++i;
  bool pendingBlank = false;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r' || c == '\n') break;
    if (c == ' ' || c == '\t') {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(c);
    if (out.size() >= PARSE_THREAT_MAX) break;
  }
  if (out.size() > PARSE_THREAT_MAX) out.resize(PARSE_THREAT_MAX);
  // Back off a cut multi-byte sequence.
  if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) {
    size_t start = out.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    unsigned char lead = static_cast<unsigned char>(out[start]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (out.size() - start < need) out.resize(start);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Byte offset -> 1-based line, by binary search over the line starts (one pass to build).

class CLineIndex {
 public:
  explicit CLineIndex(std::string_view text) {
    m_vecStarts.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') m_vecStarts.push_back(i + 1);
  }
  uint32_t LineOf(size_t offset) const {
    auto it = std::upper_bound(m_vecStarts.begin(), m_vecStarts.end(), offset);
    return static_cast<uint32_t>(it - m_vecStarts.begin());
  }

 private:
  std::vector<size_t> m_vecStarts;
};

// Finds the line of a member `"key": "value"` (an id, a uuid) in the raw text. Members are
// looked for in the order they are asked for, so a forward search from the last hit finds
// them; a miss wraps round once. The same value elsewhere (a reference to the object from
// another one) is passed over. Total work is capped at a few passes over the text, after
// which lines are reported as unknown (0): line numbers are a courtesy, never worth a
// quadratic load.
class CJsonLocator {
 public:
  CJsonLocator(std::string_view text, const CLineIndex& lines)
      : m_strText(text), m_lines(lines), m_nBudget(text.size() * 8 + (1u << 20)) {}

  uint32_t Find(std::string_view key, std::string_view value) {
    if (value.empty() || value.size() > 200 || m_nBudget == 0) return 0;
    if (value.find_first_of("\"\\") != std::string_view::npos) return 0;
    m_strNeedle.assign(1, '"');
    m_strNeedle.append(value);
    m_strNeedle.push_back('"');
    m_strKey.assign(1, '"');
    m_strKey.append(key);
    m_strKey.push_back('"');
    size_t pos = Search(m_nCursor, m_strText.size());
    if (pos == std::string_view::npos && m_nCursor > 0) pos = Search(0, m_nCursor + m_strNeedle.size());
    if (pos == std::string_view::npos) return 0;
    m_nCursor = pos + 1;
    return m_lines.LineOf(pos);
  }

 private:
  // Whether the string at `pos` is the value of member `m_strKey`.
  bool IsMemberValue(size_t pos) const {
    constexpr size_t SPACE = 64;  // blanks allowed around the colon; keeps the look-back short
    size_t i = pos;
    while (i > 0 && pos - i < SPACE && IsBlank(m_strText[i - 1])) --i;
    if (i == 0 || m_strText[i - 1] != ':') return false;
    size_t colon = --i;
    while (i > 0 && colon - i < SPACE && IsBlank(m_strText[i - 1])) --i;
    return i >= m_strKey.size() && m_strText.substr(i - m_strKey.size(), m_strKey.size()) == m_strKey;
  }

  size_t Search(size_t from, size_t to) {
    to = std::min(to, m_strText.size());
    while (from < to && m_nBudget > 0) {
      std::string_view window = m_strText.substr(from, to - from);
      size_t pos = window.find(m_strNeedle);
      size_t spent = pos == std::string_view::npos ? window.size() : pos + m_strNeedle.size();
      m_nBudget = spent >= m_nBudget ? 0 : m_nBudget - spent;
      if (pos == std::string_view::npos) return pos;
      if (IsMemberValue(from + pos)) return from + pos;
      from += pos + 1;
    }
    return std::string_view::npos;
  }

  std::string_view m_strText;
  const CLineIndex& m_lines;
  size_t m_nBudget;
  size_t m_nCursor = 0;
  std::string m_strNeedle;
  std::string m_strKey;
};

// ---------------------------------------------------------------------------------------------
// JSON

using Json = nlohmann::json;

// Documents nested deeper than this are refused before parsing: no feed object we read is
// nested anywhere near it, and it keeps a hostile "[[[[..." from building a huge tree. (A
// depth-limiting parser callback would do the same, but costs quadratic time on big bundles.)
constexpr int PARSE_JSON_MAX_DEPTH = 256;

struct SJsonError {
  size_t m_nByte = 0;  // offset of the failure, 0 when unknown
  std::string m_strWhat;
};

// Offset where brackets outside strings first nest deeper than `limit`, or npos.
inline size_t JsonTooDeepAt(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Frees a document from its leaves up. nlohmann::json's own destructor first allocates a work list
// as long as the document's widest array or object: after running out of memory that may fail,
// and a destructor that throws ends the process. The recursion is bounded by the nesting limit
// every parse checks first.
inline void DropJson(Json& j) noexcept {
  if (j.is_array()) {
    auto& a = j.get_ref<Json::array_t&>();
    while (!a.empty()) {
      DropJson(a.back());
      a.pop_back();
    }
  } else if (j.is_object()) {
    auto& o = j.get_ref<Json::object_t&>();
    while (!o.empty()) {
      auto last = std::prev(o.end());
      DropJson(last->second);
      o.erase(last);
    }
  }
  j = nullptr;
}

// A document that is freed with DropJson however its scope is left.
struct SJsonDoc {
  Json m_json;
  SJsonDoc() = default;
  SJsonDoc(const SJsonDoc&) = delete;
  SJsonDoc& operator=(const SJsonDoc&) = delete;
  ~SJsonDoc() { DropJson(m_json); }
};

// Strict parse. Throws only for want of memory (std::bad_alloc), with `out` freed. The document
// is built in `out` itself, not in a value of the library's that its unwinding would destroy.
inline bool ParseJson(std::string_view text, Json& out, SJsonError& err) {
  DropJson(out);
  size_t deep = JsonTooDeepAt(text, PARSE_JSON_MAX_DEPTH);
  if (deep != std::string_view::npos) {
    err.m_nByte = deep;
    err.m_strWhat = "nested deeper than " + std::to_string(PARSE_JSON_MAX_DEPTH) + " levels";
    return false;
  }
  try {
    nlohmann::detail::json_sax_dom_parser<Json> builder(out, true);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return true;
  } catch (const Json::parse_error& e) {
    err.m_nByte = e.byte > 0 ? e.byte - 1 : 0;
    err.m_strWhat = e.what();
  } catch (const std::bad_alloc&) {
    DropJson(out);
    throw;
  } catch (const std::exception& e) {
    err.m_nByte = 0;
    err.m_strWhat = e.what();
  } catch (...) {
    err.m_strWhat = "unreadable JSON";
  }
  DropJson(out);
  return false;
}

// Length of a valid UTF-8 sequence at s[i], or 0.
inline size_t Utf8SequenceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// The repair pass, one linear scan that keeps every line break where it was (so lines still
// point at the original text):
// - a comma followed by '}' or ']' is dropped;
// - a value followed, across a line break, by '"', '{' or '[' gets the comma it lacks;
// - a byte that is not valid UTF-8 inside a string becomes '?' (feeds saved in a legacy code
//   page otherwise fail as a whole on one accented description).
// Returns false when nothing needed repairing (the strict error then stands).
inline bool RepairJson(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + 64);
  bool changed = false;
  bool inString = false;
  bool escaped = false;
  // The last significant character outside strings, and whether a line break came since.
  char last = '\0';
  bool newlineSince = false;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        last = '"';
        newlineSince = false;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        size_t n = Utf8SequenceAt(in, i);
        if (n == 0) {
          out.push_back('?');
          changed = true;
          ++i;
        } else {
          out.append(in.substr(i, n));
          i += n;
        }
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (IsBlank(c)) {
      if (c == '\n') newlineSince = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ',') {
      size_t j = i + 1;
      while (j < in.size() && IsBlank(in[j])) ++j;
      if (j < in.size() && (in[j] == '}' || in[j] == ']')) {
        changed = true;  // trailing comma: drop it, keep what follows
        ++i;
        continue;
      }
    }
    if ((c == '"' || c == '{' || c == '[') && newlineSince) {
      bool valueEnd = last == '"' || last == '}' || last == ']' || (last >= '0' && last <= '9') ||
                      last == 'e' || last == 'l';  // true, false, null
      if (valueEnd) {
        out.push_back(',');
        changed = true;
      }
    }
    if (c == '"') inString = true;
    out.push_back(c);
    last = c;
    newlineSince = false;
    ++i;
  }
  return changed;
}

// Strict parse, then one repaired parse. On failure `err` holds the strict parse's error.
inline bool ParseJsonTolerant(std::string_view text, Json& out, SJsonError& err) {
  if (ParseJson(text, out, err)) return true;
  std::string fixed;
  if (!RepairJson(text, fixed)) return false;
  SJsonError ignored;
  return ParseJson(fixed, out, ignored);
}

// Parses a whole JSON feed and hands it to walk(document, locator), which tells whether the
// document was of its format. Nothing (no value) when the text does not parse; `err` says why.
template <class Walk>
std::optional<ParseResult> WalkJson(std::string_view text, const CLineIndex& lines, Walk&& walk,
                                    SJsonError& err) {
  SJsonDoc doc;
  if (!ParseJson(text, doc.m_json, err)) return std::nullopt;
  CJsonLocator where(text, lines);
  return walk(doc.m_json, where) ? ParseResult::Ok : ParseResult::NotMine;
}

// The same after repairing missing and trailing commas; the repair keeps line breaks, so lines
// still match the original text.
template <class Walk>
std::optional<ParseResult> WalkRepairedJson(std::string_view text, Walk&& walk) {
  std::string fixed;
  if (!RepairJson(text, fixed)) return std::nullopt;
  CLineIndex fixedLines(fixed);
  SJsonError ignored;
  return WalkJson(fixed, fixedLines, walk, ignored);
}

inline std::string_view StringField(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

inline bool TrueField(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    std::string_view s = it->get_ref<const std::string&>();
    return s == "1" || EqualsNoCase(s, "true");
  }
  if (it->is_number_integer()) return it->get<long long>() != 0;
  return false;
}

// Whether `key` appears in the text as a JSON key, `"key"` followed by blanks and a colon (and,
// when given, by the string `value`). A textual sign of a format: used to decline other JSON
// before parsing it, and to tell whether a file that failed to parse was meant to be ours.
inline bool HasJsonKey(std::string_view text, std::string_view key, std::string_view value = {}) {
  std::string needle = "\"" + std::string(key) + "\"";
  std::string quoted = "\"" + std::string(value) + "\"";
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
    size_t j = pos + needle.size();
    while (j < text.size() && IsBlank(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    if (value.empty()) return true;
    ++j;
    while (j < text.size() && IsBlank(text[j])) ++j;
    if (text.substr(j, quoted.size()) == quoted) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Condition trees.
//
// STIX patterns, OpenIOC definitions and the like are AND/OR trees over comparisons. A
// comparison can be loaded as an indicator on its own only where that is sound:
// - under OR, every usable comparison is its own indicator;
// - under AND, only file digests are: a digest identifies the file whatever else the AND asks
//   of it (its name, its path), while a name, domain or address alone would match more than
//   the feed meant. The other comparisons of that AND are then covered, not lost.
// A comparison that is neither loaded nor covered is reported as unsupported, so the load log
// tells the user what part of the feed the sweep will not look for.

enum class CondOp : uint8_t { Leaf, And, Or };

// What the load log says of a lost comparison stays one readable line.
constexpr size_t PARSE_WHAT_MAX = 120;

inline bool IsDigestKind(ValueKind k) {
  return k == ValueKind::Md5 || k == ValueKind::Sha1 || k == ValueKind::Sha256 || k == ValueKind::AnyHash;
}

class CCondTree {
 public:
  static constexpr int NONE = -1;

  int AddGroup(CondOp op, int parent = NONE) { return Push(op, parent); }

  // The feed's id of the object the comparisons added from now on come from (FeedSink::Object).
  void SetObject(std::string_view id) { m_strObject.assign(id); }

  // A comparison that maps to an indicator.
  int AddUsable(int parent, ValueKind kind, std::string value, uint32_t line, uint16_t port = 0,
                TextMatch match = TextMatch::Is) {
    int id = Push(CondOp::Leaf, parent);
    SNode& n = m_vecNodes[id];
    n.m_bUsable = true;
    n.m_eKind = kind;
    n.m_eMatch = match;
    n.m_strValue = std::move(value);
    n.m_nLine = line;
    n.m_nPort = port;
    n.m_strObject = m_strObject;
    return id;
  }

  // A comparison that cannot be an indicator; `what` names it for the load log.
  int AddUnusable(int parent, std::string what, uint32_t line) {
    int id = Push(CondOp::Leaf, parent);
    if (what.size() > PARSE_WHAT_MAX) what = ThreatName(what.substr(0, PARSE_WHAT_MAX)) + "...";
    m_vecNodes[id].m_strValue = std::move(what);
    m_vecNodes[id].m_nLine = line;
    return id;
  }

  // Used by parsers that build bottom-up: attach an existing node under a group.
  void Attach(int parent, int child) {
    m_vecNodes[child].m_nParent = parent;
    m_vecNodes[parent].m_vecChildren.push_back(child);
  }

  size_t Size() const { return m_vecNodes.size(); }

  // Reports the tree rooted at `root` to the sink: Add for what stands alone, Unsupported for
  // what is lost. Recursion follows the nesting, which every caller bounds.
  void Emit(int root, std::string_view threat, FeedSink& sink) {
    if (root < 0 || static_cast<size_t>(root) >= m_vecNodes.size()) return;
    Evaluate(root);
    Walk(root, /*keepAny=*/true, /*covered=*/false, threat, sink);
  }

 private:
  struct SNode {
    CondOp m_eOp = CondOp::Leaf;
    int m_nParent = NONE;
    std::vector<int> m_vecChildren;
    bool m_bUsable = false;
    ValueKind m_eKind = ValueKind::Guess;
    TextMatch m_eMatch = TextMatch::Is;
    std::string m_strValue;  // the value, or for an unusable leaf what it was
    std::string m_strObject;
    uint32_t m_nLine = 0;
    uint16_t m_nPort = 0;
    // Filled by Evaluate: whenever the node holds, one of its loaded indicators matches
    // (m_bComplete), and all of those are digests (m_bDigestsOnly).
    bool m_bComplete = false;
    bool m_bDigestsOnly = false;
  };

  int Push(CondOp op, int parent) {
    m_vecNodes.emplace_back();
    int id = static_cast<int>(m_vecNodes.size() - 1);
    m_vecNodes[id].m_eOp = op;
    if (parent != NONE) Attach(parent, id);
    return id;
  }

  void Evaluate(int id) {
    SNode& n = m_vecNodes[id];
    if (n.m_eOp == CondOp::Leaf) {
      n.m_bComplete = n.m_bUsable;
      n.m_bDigestsOnly = n.m_bUsable && IsDigestKind(n.m_eKind);
      return;
    }
    for (int c : n.m_vecChildren) Evaluate(c);
    SNode& g = m_vecNodes[id];  // re-take: nothing is added meanwhile, but keep it obvious
    if (g.m_vecChildren.empty()) {
      g.m_bComplete = g.m_bDigestsOnly = false;
    } else if (g.m_vecChildren.size() == 1) {
      const SNode& only = m_vecNodes[g.m_vecChildren[0]];
      g.m_bComplete = only.m_bComplete;
      g.m_bDigestsOnly = only.m_bDigestsOnly;
    } else if (g.m_eOp == CondOp::Or) {
      g.m_bComplete = g.m_bDigestsOnly = true;
      for (int c : g.m_vecChildren) {
        g.m_bComplete = g.m_bComplete && m_vecNodes[c].m_bComplete;
        g.m_bDigestsOnly = g.m_bDigestsOnly && m_vecNodes[c].m_bDigestsOnly;
      }
    } else {
      g.m_bComplete = false;
      for (int c : g.m_vecChildren)
        if (m_vecNodes[c].m_bComplete && m_vecNodes[c].m_bDigestsOnly) g.m_bComplete = true;
      g.m_bDigestsOnly = true;  // only digests survive an AND
    }
  }

  // keepAny: non-digest comparisons below stand alone (no AND of several parts above).
  // covered: an ancestor is fully represented, so nothing below is lost.
  void Walk(int id, bool keepAny, bool covered, std::string_view threat, FeedSink& sink) {
    const SNode& n = m_vecNodes[id];
    if (n.m_eOp == CondOp::Leaf) {
      bool loaded = n.m_bUsable && (keepAny || IsDigestKind(n.m_eKind));
      if (loaded) {
        sink.Object(n.m_strObject);
        sink.Add(n.m_eKind, n.m_strValue, threat, n.m_nLine, n.m_nPort, n.m_eMatch);
      }
      else if (!covered && n.m_bUsable)
        sink.Unsupported(n.m_nLine, "not alone, only with the rest of an AND: " + n.m_strValue);
      else if (!covered)
        sink.Unsupported(n.m_nLine, n.m_strValue);
      return;
    }
    bool represented = n.m_bComplete && (keepAny || n.m_bDigestsOnly);
    bool childKeep = keepAny && (n.m_eOp == CondOp::Or || n.m_vecChildren.size() == 1);
    for (int c : n.m_vecChildren) Walk(c, childKeep, covered || represented, threat, sink);
  }

  std::vector<SNode> m_vecNodes;
  std::string m_strObject;
};

// Runs one reader so that nothing it throws leaves the library: a failure becomes Malformed, with
// the reader's name in the reason. Running out of memory is no fault of the feed's: that goes on
// to the loader, which reports it as such (and the DLL's exports catch it in any case).
template <class Read>
ParseResult RunReader(const char* name, ParseError& error, Read&& read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    throw;  // the load fails as out of memory, not as a malformed feed
  } catch (const std::exception& e) {
    error.line = 0;
    error.reason = std::string(name) + " reader failed: " + e.what();
  } catch (...) {
    error.line = 0;
    error.reason = std::string(name) + " reader failed";
  }
  return ParseResult::Malformed;
}

}  // namespace ioc::parse_detail
