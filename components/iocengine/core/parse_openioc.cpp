// parse_openioc.cpp - OpenIOC 1.0 (<ioc>, <definition>) and 1.1 (<OpenIOC>, <metadata>,
// <criteria>) XML. Elements are matched on their local names, so any namespace or prefix the
// publisher used is fine. Threat name: the short description (else the description).
//
// The Indicator tree becomes a CCondTree. A comparison we can load is an IndicatorItem, not
// negated, that is either condition "is" on a search path of OPENIOC_SEARCHES or a file digest
// (FileItem/Md5sum, fileWriteEvent/md5, processEvent/sha256, ...), or condition "contains",
// "starts-with" or "ends-with" on a host name, URL, file name or full path of those paths (and
// Network/URI, contains or ends-with, as part of a URL). Anything else (matches, greater-than,
// negated items, registry, process, service and other paths) is one we cannot, counted
// unsupported unless a digest in the same AND covers it. An Indicator whose operator is not OR
// joins like AND: under AND only digests stand alone (see CCondTree). An IPv4 address in a
// Network/DNS or Network/String item ("is" or "contains") is an address indicator; any other
// Network/String text is not one we can look for. Values name their object by the item's id
// (else the document's).

#include "feed_sink.h"
#include "parse_util.h"

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ioc {
namespace {

using namespace parse_detail;
using XmlNode = rapidxml::xml_node<char>;

// rapidxml recurses once per element level; deeper documents are refused before parsing.
constexpr int OPENIOC_MAX_DEPTH = 256;

// The walk rapidxml will take through a text, by its own grammar (for the flags we parse with)
// and its own character tables: the first element's name, the deepest element nesting it will
// recurse to, and where it will stop with an error. Nothing is built and nothing recurses, so
// any text can be measured. The depth guard must never read a text more loosely than the parser
// does: reading "<!DOCTYPE\f[" as a DOCTYPE with an internal subset (\f is no blank to rapidxml)
// once hid 20,000 nested elements from it and let the parser overflow the stack. Since the walk
// stops where the parser stops, the two can be compared after every parse (see ParseOpenIocImpl).
class CXmlWalk {
 public:
  static constexpr size_t NONE = std::string_view::npos;

  CXmlWalk(std::string_view text, int limit) : m_svText(text), m_nLimit(limit) { Walk(); }

  int Deepest() const { return m_nDeepest; }              // above the limit: stopped counting there
  std::string_view RootName() const { return m_svRoot; }  // empty: no element
  size_t FailedAt() const { return m_nFailedAt; }         // where the parser reports an error, or NONE

 private:
  using Tables = rapidxml::internal::lookup_tables<0>;
  static bool Blank(char c) { return Tables::lookup_whitespace[static_cast<unsigned char>(c)]; }
  static bool NameChar(char c) { return Tables::lookup_node_name[static_cast<unsigned char>(c)]; }
  static bool AttrNameChar(char c) { return Tables::lookup_attribute_name[static_cast<unsigned char>(c)]; }

  // The parser reads a NUL-terminated copy: past the end, and at an embedded NUL, it sees 0.
  char At(size_t k) const { return k < m_svText.size() ? m_svText[k] : '\0'; }
  bool Lit(size_t k, std::string_view lit) const {
    return k <= m_svText.size() && m_svText.size() - k >= lit.size() && m_svText.compare(k, lit.size(), lit) == 0;
  }
  void SkipBlanks() {
    while (Blank(At(m_nPos))) ++m_nPos;
  }
  bool Fail(size_t at) {
    m_nFailedAt = at;
    return false;
  }
  bool Fail() { return Fail(m_nPos); }
  // Moves past the next `end` (comments, CDATA, declarations, processing instructions).
  bool SkipPast(std::string_view end) {
    for (; !Lit(m_nPos, end); ++m_nPos)
      if (At(m_nPos) == '\0') return Fail();
    m_nPos += end.size();
    return true;
  }

  void Walk() {
    if (Lit(0, "\xEF\xBB\xBF")) m_nPos = 3;
    while (m_nDeepest <= m_nLimit) {
      SkipBlanks();
      char c = At(m_nPos);
      if (m_vecOpen.empty()) {  // between top-level nodes: only nodes may follow
        if (c != '<') {
          if (c != '\0') Fail();
          return;
        }
        ++m_nPos;
        if (!Node()) return;
      } else if (c == '<' && At(m_nPos + 1) == '/') {
        m_nPos += 2;
        size_t name = m_nPos;
        while (NameChar(At(m_nPos))) ++m_nPos;
        // Closing tags are validated: the name must be the open element's, case and all.
        if (m_svText.substr(name, m_nPos - name) != m_vecOpen.back()) return void(Fail());
        SkipBlanks();
        if (At(m_nPos) != '>') return void(Fail());
        ++m_nPos;
        m_vecOpen.pop_back();
      } else if (c == '<') {
        ++m_nPos;
        if (!Node()) return;
      } else if (c == '\0') {
        return void(Fail());
      } else if (!Chars('<')) {
        return;
      }
    }
  }

  // One node, from just after its '<'. An element with contents stays open.
  bool Node() {
    if (At(m_nPos) == '?') {  // a declaration or a processing instruction
      ++m_nPos;
      return SkipPast("?>");
    }
    if (At(m_nPos) == '!') {
      if (Lit(m_nPos + 1, "--")) {
        m_nPos += 3;
        return SkipPast("-->");
      }
      if (Lit(m_nPos + 1, "[CDATA[")) {
        m_nPos += 8;
        return SkipPast("]]>");
      }
      if (Lit(m_nPos + 1, "DOCTYPE") && Blank(At(m_nPos + 8))) {
        m_nPos += 9;
        return Doctype();
      }
      // Any other "<!" node ends at its first '>'.
      for (++m_nPos; At(m_nPos) != '>'; ++m_nPos)
        if (At(m_nPos) == '\0') return Fail();
      ++m_nPos;
      return true;
    }
    size_t name = m_nPos;
    while (NameChar(At(m_nPos))) ++m_nPos;
    if (m_nPos == name) return Fail();
    std::string_view elementName = m_svText.substr(name, m_nPos - name);
    if (m_vecOpen.empty() && m_svRoot.empty()) m_svRoot = elementName;
    m_nDeepest = std::max(m_nDeepest, static_cast<int>(m_vecOpen.size()) + 1);
    SkipBlanks();
    while (AttrNameChar(At(m_nPos))) {
      while (AttrNameChar(At(m_nPos))) ++m_nPos;
      SkipBlanks();
      if (At(m_nPos) != '=') return Fail();
      ++m_nPos;
      SkipBlanks();
      char quote = At(m_nPos);
      if (quote != '\'' && quote != '"') return Fail();
      ++m_nPos;
      if (!Chars(quote)) return false;
      if (At(m_nPos) != quote) return Fail();
      ++m_nPos;
      SkipBlanks();
    }
    if (At(m_nPos) == '/') {
      if (At(++m_nPos) != '>') return Fail();
      ++m_nPos;
      return true;
    }
    if (At(m_nPos) != '>') return Fail();
    ++m_nPos;
    m_vecOpen.push_back(elementName);
    return true;
  }

  // A DOCTYPE up to its '>', an internal subset in (nested) brackets skipped whole.
  bool Doctype() {
    while (At(m_nPos) != '>') {
      if (At(m_nPos) == '\0') return Fail();
      if (At(m_nPos++) != '[') continue;
      for (int brackets = 1; brackets > 0; ++m_nPos) {
        char c = At(m_nPos);
        if (c == '[') ++brackets;
        else if (c == ']') --brackets;
        else if (c == '\0') return Fail();
      }
    }
    ++m_nPos;
    return true;
  }

  // Text or an attribute value up to `stop` (or the end), expanding references in place as the
  // parser does, so that its errors come out at the same offsets: "&#...;" and "&#x...;" must
  // end with ';' and name a code point (digits summed in unsigned long, as it does, wrapping
  // included); an invalid one is reported where its UTF-8 would have been written.
  bool Chars(char stop) {
    static constexpr std::string_view kNamed[] = {"&amp;", "&apos;", "&quot;", "&gt;", "&lt;"};
    auto more = [&] { return At(m_nPos) != stop && At(m_nPos) != '\0'; };
    while (more() && At(m_nPos) != '&') ++m_nPos;
    size_t written = m_nPos;
    while (more()) {
      if (At(m_nPos) == '&' && At(m_nPos + 1) == '#') {
        bool hex = At(m_nPos + 2) == 'x';
        m_nPos += hex ? 3 : 2;
        unsigned long code = 0;
        for (unsigned char d; (d = Tables::lookup_digits[static_cast<unsigned char>(At(m_nPos))]) != 0xFF; ++m_nPos)
          code = code * (hex ? 16 : 10) + d;
        if (code >= 0x110000) return Fail(written);
        written += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (At(m_nPos) != ';') return Fail();
        ++m_nPos;
        continue;
      }
      size_t step = 1;
      for (std::string_view e : kNamed)
        if (At(m_nPos) == '&' && Lit(m_nPos, e)) step = e.size();
      m_nPos += step;
      ++written;
    }
    return true;
  }

  std::string_view m_svText;
  int m_nLimit;
  size_t m_nPos = 0;
  int m_nDeepest = 0;
  std::vector<std::string_view> m_vecOpen;  // names of the open elements, outermost first
  std::string_view m_svRoot;
  size_t m_nFailedAt = NONE;
};

// Deepest element nesting of a parsed document, walked without recursion.
int TreeDepth(const XmlNode* top) {
  int deepest = 0;
  std::vector<std::pair<const XmlNode*, int>> todo{{top, 1}};
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (const XmlNode* c = n->first_node(); c; c = c->next_sibling())
      if (c->type() == rapidxml::node_element) todo.push_back({c, depth + 1});
  }
  return deepest;
}

std::string_view LocalName(const XmlNode* n) {
  std::string_view name(n->name(), n->name_size());
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const XmlNode* Child(const XmlNode* n, std::string_view local) {
  if (!n) return nullptr;
  for (const XmlNode* c = n->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && EqualsNoCase(LocalName(c), local)) return c;
  return nullptr;
}

std::string_view Attr(const XmlNode* n, std::string_view local) {
  for (const rapidxml::xml_attribute<char>* a = n->first_attribute(); a; a = a->next_attribute()) {
    std::string_view name(a->name(), a->name_size());
    size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    if (EqualsNoCase(name, local)) return {a->value(), a->value_size()};
  }
  return {};
}

// An element's text, its data and CDATA children joined.
std::string Text(const XmlNode* n) {
  std::string out;
  if (!n) return out;
  for (const XmlNode* c = n->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_data || c->type() == rapidxml::node_cdata) out.append(c->value(), c->value_size());
  return out;
}

struct SSearchKind {
  const char* m_szSearch;
  ValueKind m_eKind;
};

// Search paths that name one value we can look for.
constexpr SSearchKind OPENIOC_SEARCHES[] = {
    {"FileItem/FileName", ValueKind::FileName},
    {"FileItem/FullPath", ValueKind::FilePath},
    {"fileWriteEvent/fileName", ValueKind::FileName},
    {"fileWriteEvent/fullPath", ValueKind::FilePath},
    {"DnsEntryItem/Host", ValueKind::Host},
    {"DnsEntryItem/RecordName", ValueKind::Host},
    {"DnsEntryItem/RecordData/Host", ValueKind::Host},
    {"DnsEntryItem/RecordData/IPv4Address", ValueKind::Ipv4},
    {"Network/DNS", ValueKind::Host},
    {"Network/String", ValueKind::NetworkString},  // loaded where it holds an address
    {"dnsLookupEvent/hostname", ValueKind::Host},
    {"urlMonitorEvent/hostname", ValueKind::Host},
    {"UrlHistoryItem/HostName", ValueKind::Host},
    {"UrlHistoryItem/URL", ValueKind::Url},
    {"PortItem/remoteIP", ValueKind::Ipv4},
    {"RouteEntryItem/Destination", ValueKind::Ipv4},
    {"ipv4NetworkEvent/remoteIP", ValueKind::Ipv4},
};

// File digests: "<document>/<field>" with one level only, the field naming the digest
// (FileItem/Md5sum, ServiceItem/serviceDLLmd5sum, fileWriteEvent/md5, processEvent/md5).
// Deeper paths are digests of parts of a file (sections, resources), not of the file.
bool DigestSearch(std::string_view search, ValueKind& kind) {
  size_t slash = search.find('/');
  if (slash == std::string_view::npos || slash == 0 || search.find('/', slash + 1) != std::string_view::npos) return false;
  std::string_view field = search.substr(slash + 1);
  if (EqualsNoCase(field, "md5") || EndsWithNoCase(field, "md5sum")) { kind = ValueKind::Md5; return true; }
  if (EqualsNoCase(field, "sha1") || EndsWithNoCase(field, "sha1sum")) { kind = ValueKind::Sha1; return true; }
  if (EqualsNoCase(field, "sha256") || EndsWithNoCase(field, "sha256sum")) { kind = ValueKind::Sha256; return true; }
  return false;
}

bool SearchKind(std::string_view search, ValueKind& kind) {
  search = Trim(search);
  if (DigestSearch(search, kind)) return true;
  for (const SSearchKind& s : OPENIOC_SEARCHES)
    if (EqualsNoCase(search, s.m_szSearch)) {
      kind = s.m_eKind;
      return true;
    }
  return false;
}

// The conditions that compare part of a value; they load for hosts, URLs and file names.
bool PartialCondition(std::string_view condition, TextMatch& match) {
  if (EqualsNoCase(condition, "contains")) match = TextMatch::Contains;
  else if (EqualsNoCase(condition, "starts-with")) match = TextMatch::StartsWith;
  else if (EqualsNoCase(condition, "ends-with")) match = TextMatch::EndsWith;
  else return false;
  return true;
}

bool TakesPartial(ValueKind kind) {
  return kind == ValueKind::Host || kind == ValueKind::Url || kind == ValueKind::FileName || kind == ValueKind::FilePath ||
         kind == ValueKind::NetworkString;
}

// Network/URI is the path and query of a request: part of a URL. A URL that contains it, or ends
// with its end, is one it names; "is" and "starts-with" would need the URL's path alone.
bool UriItem(std::string_view search, std::string_view condition, TextMatch& match) {
  if (!EqualsNoCase(Trim(search), "Network/URI")) return false;
  if (EqualsNoCase(condition, "contains")) match = TextMatch::Contains;
  else if (EqualsNoCase(condition, "ends-with")) match = TextMatch::EndsWith;
  else return false;
  return true;
}

class CIocReader {
 public:
  // `iocId` names the items that have no id of their own.
  CIocReader(const std::vector<char>& buf, const CLineIndex& lines, CCondTree& tree, std::string_view iocId)
      : m_buf(buf), m_lines(lines), m_tree(tree), m_svIocId(iocId) {}

  // The children of a definition/criteria element or of an Indicator, under `group`.
  void Build(const XmlNode* parent, int group) {
    for (const XmlNode* c = parent->first_node(); c; c = c->next_sibling()) {
      if (c->type() != rapidxml::node_element) continue;
      std::string_view name = LocalName(c);
      if (EqualsNoCase(name, "Indicator")) {
        // Anything but OR joins like AND: the safe reading of an operator we do not know.
        std::string_view op = Trim(Attr(c, "operator"));
        int sub = m_tree.AddGroup(EqualsNoCase(op, "OR") ? CondOp::Or : CondOp::And, group);
        Build(c, sub);
      } else if (EqualsNoCase(name, "IndicatorItem")) {
        Item(c, group);
      }
    }
  }

 private:
  uint32_t LineOf(const XmlNode* n) const {
    const char* p = n->name();
    if (p < m_buf.data() || p >= m_buf.data() + m_buf.size()) return 0;
    return m_lines.LineOf(static_cast<size_t>(p - m_buf.data()));
  }

  void Item(const XmlNode* item, int group) {
    uint32_t line = LineOf(item);
    std::string_view id = Trim(Attr(item, "id"));
    m_tree.SetObject(id.empty() ? m_svIocId : id);
    const XmlNode* context = Child(item, "Context");
    std::string_view search = context ? Trim(Attr(context, "search")) : std::string_view();
    std::string value(Trim(Text(Child(item, "Content"))));
    std::string_view condition = Trim(Attr(item, "condition"));
    bool negated = EqualsNoCase(Trim(Attr(item, "negate")), "true");
    ValueKind kind;
    TextMatch match = TextMatch::Is;
    bool known = SearchKind(search, kind);
    if (!negated && !value.empty()) {
      if (known && EqualsNoCase(condition, "is")) {
        m_tree.AddUsable(group, kind, std::move(value), line);
        return;
      }
      if ((known && TakesPartial(kind) && PartialCondition(condition, match)) || UriItem(search, condition, match)) {
        if (!known) kind = ValueKind::Url;
        m_tree.AddUsable(group, kind, std::move(value), line, 0, match);
        return;
      }
    }
    std::string what(search.empty() ? std::string_view("IndicatorItem") : search.substr(0, 80));
    what += ' ';
    what += negated ? "not " : "";
    what += condition.empty() ? std::string_view("(no condition)") : condition.substr(0, 20);
    if (value.empty()) what += " (empty)";
    m_tree.AddUnusable(group, std::move(what), line);
  }

  const std::vector<char>& m_buf;
  const CLineIndex& m_lines;
  CCondTree& m_tree;
  std::string_view m_svIocId;
};

std::string IocThreat(const XmlNode* root) {
  const XmlNode* meta = Child(root, "metadata");
  for (const XmlNode* holder : {root, meta}) {
    if (!holder) continue;
    std::string t = ThreatName(Text(Child(holder, "short_description")));
    if (!t.empty()) return t;
  }
  for (const XmlNode* holder : {root, meta}) {
    if (!holder) continue;
    std::string t = ThreatName(Text(Child(holder, "description")));
    if (!t.empty()) return t;
  }
  return {};
}

ParseResult ParseOpenIocImpl(std::string_view text, FeedSink& sink, ParseError& error) {
  if (FirstSignificant(text) != '<') return ParseResult::NotMine;
  CXmlWalk walk(text, OPENIOC_MAX_DEPTH);
  std::string_view root = walk.RootName();
  size_t colon = root.rfind(':');
  if (colon != std::string_view::npos) root = root.substr(colon + 1);
  if (!EqualsNoCase(root, "ioc") && !EqualsNoCase(root, "OpenIOC")) return ParseResult::NotMine;

  CLineIndex lines(text);
  if (walk.Deepest() > OPENIOC_MAX_DEPTH) {
    error.line = 0;
    error.reason = "elements nested deeper than " + std::to_string(OPENIOC_MAX_DEPTH) + " levels";
    return ParseResult::Malformed;
  }
  // rapidxml parses in place and needs a terminator; a NUL inside the text ends it early,
  // which it reports as unexpected end of data.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  rapidxml::xml_document<char> doc;
  size_t failedAt = CXmlWalk::NONE;
  try {
    doc.parse<rapidxml::parse_validate_closing_tags>(buf.data());
  } catch (const rapidxml::parse_error& e) {
    const char* where = e.where<char>();
    failedAt = where && where >= buf.data() && where < buf.data() + buf.size() ? static_cast<size_t>(where - buf.data()) : 0;
    error.line = lines.LineOf(failedAt);
    error.reason = std::string("not well-formed XML: ") + e.what();
  }
  const XmlNode* top = doc.first_node();
  while (top && top->type() != rapidxml::node_element) top = top->next_sibling();
  // The walk and the parser must have read the text alike: the same nesting, the same stop. Any
  // difference means the guard misreads some texts, and the next such text may overflow the
  // stack; fuzzing builds stop here so that the fuzzer reports it.
  int built = 0;
  for (const XmlNode* t = top; failedAt == CXmlWalk::NONE && t; t = t->next_sibling())
    if (t->type() == rapidxml::node_element) built = std::max(built, TreeDepth(t));
  if (walk.FailedAt() != failedAt || (failedAt == CXmlWalk::NONE && built != walk.Deepest())) {
#ifdef ZQNIOC_CHECK_GUARDS
    __builtin_trap();
#endif
    if (failedAt == CXmlWalk::NONE) {
      error.line = 0;
      error.reason = "internal: the XML depth guard read the text differently from the parser";
      return ParseResult::Malformed;
    }
  }
  if (failedAt != CXmlWalk::NONE) return ParseResult::Malformed;
  if (!top) return ParseResult::NotMine;

  const XmlNode* criteria = Child(top, "definition");
  if (!criteria) criteria = Child(top, "criteria");
  if (!criteria) {
    error.line = lines.LineOf(static_cast<size_t>(top->name() - buf.data()));
    error.reason = "an OpenIOC document without <definition> or <criteria>";
    return ParseResult::Malformed;
  }
  CCondTree tree;
  int rootGroup = tree.AddGroup(CondOp::Or);
  CIocReader reader(buf, lines, tree, Trim(Attr(top, "id")));
  reader.Build(criteria, rootGroup);
  tree.Emit(rootGroup, IocThreat(top), sink);
  return ParseResult::Ok;
}

}  // namespace

ParseResult ParseOpenIoc(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error) {
  return RunReader("OpenIOC", error, [&] { return ParseOpenIocImpl(text, sink, error); });
}

}  // namespace ioc
