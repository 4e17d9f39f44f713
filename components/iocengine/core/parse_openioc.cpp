// parse_openioc.cpp - OpenIOC 1.0 (<ioc>, <definition>) and 1.1 (<OpenIOC>, <metadata>,
// <criteria>) XML. Elements are matched on their local names, so any namespace or prefix the
// publisher used is fine. Threat name: the short description (else the description).
//
// The Indicator tree becomes a CCondTree: an IndicatorItem with condition "is", not negated,
// on a search path of OPENIOC_SEARCHES or a file digest (FileItem/Md5sum, fileWriteEvent/md5,
// processEvent/sha256, ...) is a comparison we can load; anything else (contains, matches,
// starts-with, negated, other paths) is one we cannot, counted unsupported unless a digest in
// the same AND covers it. An Indicator whose operator is not OR joins like AND.

#include "feed_sink.h"
#include "parse_util.h"

#include <rapidxml/rapidxml.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ioc {
namespace {

using namespace parse_detail;
using XmlNode = rapidxml::xml_node<char>;

// rapidxml recurses once per element level; deeper documents are refused before parsing.
constexpr int OPENIOC_MAX_DEPTH = 256;

size_t SkipPast(std::string_view s, size_t from, std::string_view end) {
  size_t p = s.find(end, from);
  return p == std::string_view::npos ? s.size() : p + end.size();
}

// Skips a "<!" node from just after "<!" the way the XML parser does: a DOCTYPE with its
// internal subset in (nested) brackets, anything else up to the first '>'.
size_t SkipBang(std::string_view s, size_t i) {
  bool doctype = s.substr(i, 7) == "DOCTYPE" && i + 7 < s.size() && IsBlank(s[i + 7]);
  int brackets = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (doctype && c == '[') ++brackets;
    else if (doctype && c == ']' && brackets > 0) --brackets;
    else if (c == '>' && brackets == 0) return i + 1;
  }
  return s.size();
}

// Local name of the root element (after the prolog), or empty when there is none.
std::string_view RootLocalName(std::string_view s) {
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size() || s[i] != '<') return {};
    std::string_view rest = s.substr(i);
    if (rest.substr(0, 2) == "<?") i = SkipPast(s, i + 2, "?>");
    else if (rest.substr(0, 4) == "<!--") i = SkipPast(s, i + 4, "-->");
    else if (rest.substr(0, 2) == "<!") i = SkipBang(s, i + 2);
    else break;
  }
  size_t start = ++i;
  while (i < s.size() && !IsBlank(s[i]) && s[i] != '>' && s[i] != '/') ++i;
  std::string_view name = s.substr(start, i - start);
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Deepest element nesting, scanning tags the way the XML parser does (comments, CDATA,
// processing instructions, "<!" nodes and quoted attribute values skipped by its rules), so
// the count is never below the parser's own recursion. Stops once past `limit`.
int MaxNesting(std::string_view s, int limit) {
  int depth = 0, deepest = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    std::string_view rest = s.substr(lt);
    if (rest.substr(0, 4) == "<!--") { i = SkipPast(s, lt + 4, "-->"); continue; }
    if (rest.substr(0, 9) == "<![CDATA[") { i = SkipPast(s, lt + 9, "]]>"); continue; }
    if (rest.substr(0, 2) == "<?") { i = SkipPast(s, lt + 2, "?>"); continue; }
    if (rest.substr(0, 2) == "<!") { i = SkipBang(s, lt + 2); continue; }
    if (rest.substr(0, 2) == "</") {
      if (depth > 0) --depth;
      i = SkipPast(s, lt + 2, ">");
      continue;
    }
    // An opening tag: find its end outside quoted values.
    size_t j = lt + 1;
    char quote = 0;
    for (; j < s.size(); ++j) {
      char c = s[j];
      if (quote) { if (c == quote) quote = 0; }
      else if (c == '"' || c == '\'') quote = c;
      else if (c == '>') break;
    }
    bool selfClosing = j < s.size() && j > lt + 1 && s[j - 1] == '/';
    if (!selfClosing && ++depth > deepest) {
      deepest = depth;
      if (deepest > limit) return deepest;
    }
    i = j < s.size() ? j + 1 : s.size();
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
    {"FileItem/FullPath", ValueKind::FileName},
    {"fileWriteEvent/fileName", ValueKind::FileName},
    {"fileWriteEvent/fullPath", ValueKind::FileName},
    {"DnsEntryItem/Host", ValueKind::Host},
    {"DnsEntryItem/RecordName", ValueKind::Host},
    {"DnsEntryItem/RecordData/Host", ValueKind::Host},
    {"DnsEntryItem/RecordData/IPv4Address", ValueKind::Ipv4},
    {"Network/DNS", ValueKind::Host},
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

class CIocReader {
 public:
  CIocReader(const std::vector<char>& buf, const CLineIndex& lines, CCondTree& tree)
      : m_buf(buf), m_lines(lines), m_tree(tree) {}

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
    const XmlNode* context = Child(item, "Context");
    std::string_view search = context ? Trim(Attr(context, "search")) : std::string_view();
    std::string value(Trim(Text(Child(item, "Content"))));
    std::string_view condition = Trim(Attr(item, "condition"));
    bool negated = EqualsNoCase(Trim(Attr(item, "negate")), "true");
    ValueKind kind;
    bool known = SearchKind(search, kind);
    if (known && EqualsNoCase(condition, "is") && !negated && !value.empty()) {
      m_tree.AddUsable(group, kind, std::move(value), line);
      return;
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
  std::string_view root = RootLocalName(text);
  if (!EqualsNoCase(root, "ioc") && !EqualsNoCase(root, "OpenIOC")) return ParseResult::NotMine;

  CLineIndex lines(text);
  if (MaxNesting(text, OPENIOC_MAX_DEPTH) > OPENIOC_MAX_DEPTH) {
    error.line = 0;
    error.reason = "elements nested deeper than " + std::to_string(OPENIOC_MAX_DEPTH) + " levels";
    return ParseResult::Malformed;
  }
  // rapidxml parses in place and needs a terminator; a NUL inside the text ends it early,
  // which it reports as unexpected end of data.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  rapidxml::xml_document<char> doc;
  try {
    doc.parse<rapidxml::parse_validate_closing_tags>(buf.data());
  } catch (const rapidxml::parse_error& e) {
    const char* where = e.where<char>();
    size_t at = where && where >= buf.data() && where < buf.data() + buf.size() ? static_cast<size_t>(where - buf.data()) : 0;
    error.line = lines.LineOf(at);
    error.reason = std::string("not well-formed XML: ") + e.what();
    return ParseResult::Malformed;
  }
  const XmlNode* top = doc.first_node();
  while (top && top->type() != rapidxml::node_element) top = top->next_sibling();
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
  CIocReader reader(buf, lines, tree);
  reader.Build(criteria, rootGroup);
  tree.Emit(rootGroup, IocThreat(top), sink);
  return ParseResult::Ok;
}

}  // namespace

ParseResult ParseOpenIoc(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error) {
  return RunReader("OpenIOC", error, [&] { return ParseOpenIocImpl(text, sink, error); });
}

}  // namespace ioc
