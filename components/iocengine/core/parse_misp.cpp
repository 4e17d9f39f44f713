// parse_misp.cpp - MISP JSON events: {"Event": ...}, {"response": [{"Event": ...}, ...]} or a
// bare array of {"Event": ...}. Every attribute of the event and of its objects is read on its
// own, as MISP itself exports them to detection tools; the event's info names the threat.
//
// Attribute types:
// - loaded: md5, sha1, sha256; filename|md5, filename|sha1, filename|sha256 and malware-sample
//   (the digest half: the name half alone would flag every file of that name); filename
//   when marked for detection (to_ids) and not beside the file's digests in an object;
//   domain; hostname; domain|ip (both halves); url; ip-dst, ip-src; ip-dst|port, ip-src|port,
//   hostname|port (with the port).
// - skipped, since they carry no indicator: text, comment, other, link, datetime and the like;
//   deleted attributes and deleted objects; a filename inside an object that also gives the
//   file's digests (the digests find that file, the name alone would find others); a filename
//   with to_ids false. Other types ignore to_ids: a digest or an address is exact, and real
//   events leave to_ids false on their indicators.
// - unsupported: every other type (mutex, regkey, email, user-agent, ssdeep, sha512, uri, ...).

#include "feed_sink.h"
#include "parse_util.h"

#include <string>
#include <string_view>

namespace ioc {
namespace {

using namespace parse_detail;

// Types that describe rather than indicate.
constexpr const char* MISP_DESCRIPTIVE[] = {
    "text", "comment", "other", "link", "datetime", "counter", "float", "boolean", "size-in-bytes",
    "attachment", "target-user", "target-email", "target-machine", "target-org", "target-location",
    "target-external", "threat-actor", "campaign-name", "campaign-id", "vulnerability", "weakness",
    "cpe", "anonymised",
};

bool IsDescriptive(std::string_view type) {
  for (const char* t : MISP_DESCRIPTIVE)
    if (type == t) return true;
  return false;
}

bool HashKind(std::string_view name, ValueKind& kind) {
  if (name == "md5") { kind = ValueKind::Md5; return true; }
  if (name == "sha1") { kind = ValueKind::Sha1; return true; }
  if (name == "sha256") { kind = ValueKind::Sha256; return true; }
  return false;
}

// "1.2.3.4|443" -> address and port; false when the port part is not a port.
bool SplitPort(std::string_view value, std::string_view& host, uint16_t& port) {
  size_t bar = value.rfind('|');
  if (bar == std::string_view::npos) return false;
  std::string_view digits = Trim(value.substr(bar + 1));
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint32_t(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  host = Trim(value.substr(0, bar));
  port = static_cast<uint16_t>(n);
  return true;
}

class CEventReader {
 public:
  CEventReader(CJsonLocator& where, FeedSink& sink) : m_where(where), m_sink(sink) {}

  void Event(const Json& ev) {
    m_strThreat = ThreatName(StringField(ev, "info"));
    uint32_t eventLine = m_where.Find("uuid", StringField(ev, "uuid"));
    if (eventLine) m_nLastLine = eventLine;
    auto attrs = ev.find("Attribute");
    if (attrs != ev.end() && attrs->is_array())
      for (const Json& a : *attrs) Attribute(a, /*nameCovered=*/false, StringField(ev, "uuid"));
    auto objects = ev.find("Object");
    if (objects != ev.end() && objects->is_array())
      for (const Json& o : *objects) Object(o);
  }

 private:
  uint32_t LineOf(const Json& obj) {
    uint32_t line = m_where.Find("uuid", StringField(obj, "uuid"));
    if (line) m_nLastLine = line;
    return line ? line : m_nLastLine;
  }

  void Object(const Json& obj) {
    if (!obj.is_object()) return;
    uint32_t line = LineOf(obj);
    auto attrs = obj.find("Attribute");
    if (attrs == obj.end() || !attrs->is_array()) return;
    if (TrueField(obj, "deleted")) {
      m_sink.Skipped(line, "deleted object");
      return;
    }
    bool hasDigest = false;
    for (const Json& a : *attrs) {
      ValueKind k;
      if (!TrueField(a, "deleted") && HashKind(StringField(a, "type"), k)) hasDigest = true;
    }
    std::string_view uuid = StringField(obj, "uuid");
    for (const Json& a : *attrs) Attribute(a, hasDigest, uuid);
  }

  // `holder` is the uuid of the object or event around the attribute, which names it where it
  // has no uuid of its own.
  void Attribute(const Json& a, bool nameCovered, std::string_view holder) {
    if (!a.is_object()) return;
    uint32_t line = LineOf(a);
    std::string_view uuid = StringField(a, "uuid");
    m_sink.Object(uuid.empty() ? holder : uuid);
    std::string type = LowerCopy(Trim(StringField(a, "type")));
    std::string_view value = Trim(StringField(a, "value"));
    if (TrueField(a, "deleted")) {
      m_sink.Skipped(line, "deleted attribute");
      return;
    }
    if (type.empty() || value.empty()) {
      m_sink.Skipped(line, "attribute without type or value");
      return;
    }
    ValueKind kind;
    if (HashKind(type, kind)) {
      m_sink.Add(kind, value, m_strThreat, line);
      return;
    }
    if (type.rfind("filename|", 0) == 0 || type == "malware-sample") {
      size_t bar = value.rfind('|');
      std::string_view digestType = type == "malware-sample" ? std::string_view("md5") : std::string_view(type).substr(9);
      if (!HashKind(digestType, kind)) {
        m_sink.Unsupported(line, "MISP type " + type);
      } else if (bar == std::string_view::npos) {
        m_sink.Add(kind, value, m_strThreat, line);  // no name half: let the sink judge the value
      } else {
        m_sink.Add(kind, Trim(value.substr(bar + 1)), m_strThreat, line);
      }
      return;
    }
    if (type == "filename") {
      // A bare name flags every file so named (events often list "svchost.exe" as context),
      // and a sweep's rows start out checked for cleaning: names count only when the feed
      // marks them for detection.
      bool forDetection = !a.contains("to_ids") || TrueField(a, "to_ids");
      if (nameCovered)
        m_sink.Skipped(line, "file name of an object that gives the file's digests");
      else if (!forDetection)
        m_sink.Skipped(line, "file name not marked for detection (to_ids false)");
      else
        m_sink.Add(ValueKind::FileName, value, m_strThreat, line);
      return;
    }
    if (type == "domain") { m_sink.Add(ValueKind::Domain, value, m_strThreat, line); return; }
    if (type == "hostname") { m_sink.Add(ValueKind::Host, value, m_strThreat, line); return; }
    if (type == "url") { m_sink.Add(ValueKind::Url, value, m_strThreat, line); return; }
    if (type == "ip-dst" || type == "ip-src") { m_sink.Add(ValueKind::Ipv4, value, m_strThreat, line); return; }
    if (type == "domain|ip") {
      size_t bar = value.find('|');
      if (bar == std::string_view::npos) {
        m_sink.Add(ValueKind::Host, value, m_strThreat, line);
      } else {
        m_sink.Add(ValueKind::Domain, Trim(value.substr(0, bar)), m_strThreat, line);
        m_sink.Add(ValueKind::Ipv4, Trim(value.substr(bar + 1)), m_strThreat, line);
      }
      return;
    }
    if (type == "ip-dst|port" || type == "ip-src|port" || type == "hostname|port") {
      ValueKind k = type == "hostname|port" ? ValueKind::Host : ValueKind::Ipv4;
      std::string_view host;
      uint16_t port = 0;
      if (SplitPort(value, host, port))
        m_sink.Add(k, host, m_strThreat, line, port);
      else
        m_sink.Add(k, value, m_strThreat, line);  // not address|port: the sink counts it as invalid
      return;
    }
    if (IsDescriptive(type)) {
      m_sink.Skipped(line, "MISP type " + type);
      return;
    }
    m_sink.Unsupported(line, "MISP type " + type.substr(0, 40));
  }

  CJsonLocator& m_where;
  FeedSink& m_sink;
  std::string m_strThreat;
  uint32_t m_nLastLine = 0;
};

// The events of a parsed document, or false when it holds none.
bool WalkDocument(const Json& doc, CJsonLocator& where, FeedSink& sink) {
  CEventReader reader(where, sink);
  auto eventOf = [](const Json& j) -> const Json* {
    if (!j.is_object()) return nullptr;
    auto it = j.find("Event");
    return it != j.end() && it->is_object() ? &*it : nullptr;
  };
  if (const Json* ev = eventOf(doc)) {
    reader.Event(*ev);
    return true;
  }
  const Json* list = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("response");
    if (it != doc.end() && it->is_array()) list = &*it;
  } else if (doc.is_array()) {
    list = &doc;
  }
  if (!list) return false;
  bool any = false;
  for (const Json& item : *list)
    if (const Json* ev = eventOf(item)) {
      reader.Event(*ev);
      any = true;
    }
  // {"response": []} is an empty search result: still MISP.
  return any || (doc.is_object() && list->empty());
}

ParseResult ParseMispImpl(std::string_view text, FeedSink& sink, ParseError& error) {
  char first = FirstSignificant(text);
  if (first != '{' && first != '[') return ParseResult::NotMine;
  if (text.find("\"Event\"") == std::string_view::npos && text.find("\"response\"") == std::string_view::npos)
    return ParseResult::NotMine;

  CLineIndex lines(text);
  SJsonError strictErr;
  auto walk = [&](const Json& doc, CJsonLocator& where) { return WalkDocument(doc, where, sink); };
  if (auto result = WalkJson(text, lines, walk, strictErr)) return *result;
  if (auto result = WalkRepairedJson(text, walk)) return *result;
  if (!HasJsonKey(text, "Event") || HasJsonKey(text, "pattern")) return ParseResult::NotMine;
  error.line = lines.LineOf(std::min(strictErr.m_nByte, text.size()));
  error.reason = "not valid JSON, even with missing and trailing commas repaired: " + strictErr.m_strWhat;
  return ParseResult::Malformed;
}

}  // namespace

ParseResult ParseMisp(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error) {
  return RunReader("MISP", error, [&] { return ParseMispImpl(text, sink, error); });
}

}  // namespace ioc
