#include "engine.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>

#include "digest.h"
#include "text.h"
#include "zqnioc.h"

namespace ioc {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t FEED_SIZE_LIMIT = uintmax_t(1) << 30;

std::string_view StripBom(std::string_view t) {
  return t.substr(0, 3) == "\xEF\xBB\xBF" ? t.substr(3) : t;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string PathText(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || EqualsNoCase(v, "true") || EqualsNoCase(v, "yes") || EqualsNoCase(v, "on")) return true;
  if (v == "0" || EqualsNoCase(v, "false") || EqualsNoCase(v, "no") || EqualsNoCase(v, "off")) return false;
  return std::nullopt;
}

// Collects the load log, hands each line on, and writes the file at the end.
class CLoadLog final : public ILoadLog {
 public:
  explicit CLoadLog(ILoadLog* next) : m_pNext(next) {}
  void Line(std::string_view text) override {
    m_strText.append(text);
    m_strText += "\r\n";
    if (m_pNext) m_pNext->Line(text);
  }
  void Write(const fs::path& file) const {
    // Several instances may load at once; each writes its whole log in one go.
    static std::mutex mtx;
    std::lock_guard<std::mutex> lock(mtx);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(m_strText.data(), static_cast<std::streamsize>(m_strText.size()));
  }

 private:
  ILoadLog* m_pNext;
  std::string m_strText;
};

int32_t ReadFile(const fs::path& path, std::string& text, std::string& reason) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    reason = ec.message();
    return IOC_E_FEED_UNREADABLE;
  }
  if (size > FEED_SIZE_LIMIT) {
    reason = "larger than 1 GiB";
    return IOC_E_FEED_UNREADABLE;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot be opened (locked or access denied)";
    return IOC_E_FEED_UNREADABLE;
  }
  text.resize(static_cast<size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(size));
  if (static_cast<uintmax_t>(in.gcount()) != size) {
    reason = "read failed";
    return IOC_E_FEED_UNREADABLE;
  }
  return IOC_OK;
}

std::string CountsText(const uint32_t* loaded) {
  std::string s;
  for (int k = 1; k < IND_KIND_LIMIT; ++k) {
    if (k > 1) s += ", ";
    s += IndKindName(static_cast<IndKind>(k));
    s += ' ';
    s += std::to_string(loaded[k]);
  }
  return s;
}

void SortUnique(std::vector<Match>& out, size_t from) {
  std::sort(out.begin() + from, out.end(), [](const Match& a, const Match& b) { return a.nSid < b.nSid; });
  out.erase(std::unique(out.begin() + from, out.end(), [](const Match& a, const Match& b) { return a.nSid == b.nSid; }),
            out.end());
}

}  // namespace

EngineSettings ParseEngineSettings(std::string_view ini, ILoadLog* log) {
  EngineSettings s;
  ini = StripBom(ini);
  bool inEngine = false;
  size_t pos = 0;
  uint32_t lineNo = 0;
  while (pos < ini.size()) {
    size_t nl = ini.find('\n', pos);
    std::string_view line = Trim(ini.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? ini.size() : nl + 1;
    ++lineNo;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      inEngine = close != std::string_view::npos && EqualsNoCase(Trim(line.substr(1, close - 1)), "engine");
      continue;
    }
    if (!inEngine) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    auto boolKey = [&](bool& target) {
      if (auto b = ParseBool(value)) target = *b;
      else if (log) log->Line("config.ini:" + std::to_string(lineNo) + ": " + std::string(key) + "=" + std::string(value) +
                              " is not 0 or 1; keeping " + (target ? "1" : "0"));
    };
    if (EqualsNoCase(key, "feeds")) {
      s.vecFeeds.clear();
      size_t b = 0;
      for (size_t i = 0; i <= value.size(); ++i)
        if (i == value.size() || value[i] == ';') {
          std::string_view item = Trim(value.substr(b, i - b));
          if (!item.empty()) s.vecFeeds.emplace_back(item);
          b = i + 1;
        }
    } else if (EqualsNoCase(key, "strict")) {
      boolKey(s.bStrict);
    } else if (EqualsNoCase(key, "report_not_found")) {
      boolKey(s.bReportNotFound);
    }
  }
  return s;
}

ParseResult ParseFeed(std::string_view text, std::string_view feedName, CIndicatorSet& set, ParseError& error,
                      std::string& format) {
  text = StripBom(text);
  size_t first = text.find_first_not_of(" \t\r\n");
  char lead = first == std::string_view::npos ? 0 : text[first];
  using Parser = ParseResult (*)(std::string_view, std::string_view, FeedSink&, ParseError&);
  struct Candidate {
    const char* name;
    Parser parse;
  };
  static const Candidate kJson[] = {{"STIX 2", ParseStix}, {"MISP JSON", ParseMisp}};
  static const Candidate kXml[] = {{"OpenIOC", ParseOpenIoc}};
  static const Candidate kText[] = {{"CSV", ParseCsv}, {"plain list", ParsePlainList}};
  const Candidate* list = kText;
  size_t count = std::size(kText);
  if (lead == '{' || lead == '[') {
    list = kJson;
    count = std::size(kJson);
  } else if (lead == '<') {
    list = kXml;
    count = std::size(kXml);
  }
  for (size_t i = 0; i < count; ++i) {
    set.SetFeedFormat(list[i].name);
    error = {};
    ParseResult r = list[i].parse(text, feedName, set, error);
    if (r == ParseResult::NotMine) {
      set.RewindFeed();  // a parser that declines must leave nothing behind
      continue;
    }
    format = list[i].name;
    if (r == ParseResult::Malformed && error.reason.empty()) error.reason = "cannot be parsed";
    return r;
  }
  format = lead == '<' ? "XML" : (lead == '{' || lead == '[') ? "JSON" : "text";
  error = {0, lead == '<' ? "XML of no supported feed format (OpenIOC 1.0/1.1)"
                          : lead ? "JSON of no supported feed format (STIX 2, MISP)" : "no supported feed format"};
  if (lead != '<' && lead != '{' && lead != '[') error.reason = "no supported feed format";
  return ParseResult::Malformed;
}

int32_t CEngine::Load(const fs::path& config, const LoadOptions& options, std::unique_ptr<CEngine>& out) {
  if (!InitDigests()) return IOC_E_INTERNAL;
  CLoadLog log(options.pLog);
  fs::path folder = config.parent_path();
  log.Line("AptSweep IOC engine load log");
  log.Line("config: " + PathText(config));
  auto finish = [&](int32_t status, const std::string& why) {
    if (!why.empty()) log.Line("error: " + why);
    log.Line(std::string("result: ") + (status == IOC_OK ? "ok" : "failed, " + std::to_string(status) + " (" +
                                                                         ZQN_IOC_StatusText(status) + ")"));
    if (options.bWriteLogFile) log.Write(folder / LOAD_LOG_NAME);
    return status;
  };

  std::string ini;
  {
    std::string reason;
    std::error_code ec;
    if (!fs::is_regular_file(config, ec) || ReadFile(config, ini, reason) != IOC_OK)
      return finish(IOC_E_CONFIG_UNREADABLE, "cannot read " + PathText(config) + (reason.empty() ? "" : ": " + reason));
  }
  std::unique_ptr<CEngine> engine(new CEngine());
  engine->m_settings = ParseEngineSettings(ini, &log);
  const EngineSettings& st = engine->m_settings;
  {
    std::string list;
    for (const auto& f : st.vecFeeds) list += (list.empty() ? "" : ";") + f;
    log.Line("settings: feeds=" + list + " strict=" + (st.bStrict ? "1" : "0") +
             " report_not_found=" + (st.bReportNotFound ? "1" : "0"));
  }

  // The files, in a reproducible order: as listed, and each folder's files by name.
  std::vector<fs::path> files;
  for (const std::string& item : st.vecFeeds) {
    fs::path rel = IsUtf8(item) || !options.narrowToPath ? fs::u8path(item) : options.narrowToPath(item);
    fs::path p = rel.is_absolute() ? rel : folder / rel;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> inFolder;
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        std::string name = PathText(it->path().filename());
        if (name.empty() || name[0] == '.') continue;
        inFolder.push_back(it->path());
      }
      if (ec) {
        if (st.bStrict) return finish(IOC_E_FEED_UNREADABLE, "cannot list the folder " + PathText(p) + ": " + ec.message());
        log.Line("skipped the folder " + PathText(p) + ": " + ec.message());
      }
      std::sort(inFolder.begin(), inFolder.end(),
                [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
      if (inFolder.empty()) log.Line("the folder " + PathText(p) + " holds no feed file");
      files.insert(files.end(), inFolder.begin(), inFolder.end());
    } else if (fs::exists(p, ec)) {
      files.push_back(p);
    } else if (st.bStrict) {
      return finish(IOC_E_NO_FEED, "no feed file or folder " + PathText(p));
    } else {
      log.Line("skipped " + PathText(p) + ": not found");
    }
  }
  if (files.empty()) return finish(IOC_E_NO_FEED, "no feed file where the settings point");

  engine->m_pSet = std::make_unique<CIndicatorSet>(&log);
  CIndicatorSet& set = *engine->m_pSet;
  uint32_t failed = 0;
  for (const fs::path& file : files) {
    std::string shown = PathText(file);
    std::string text, reason;
    set.BeginFeed(shown, PathText(file.filename()));
    int32_t status = ReadFile(file, text, reason);
    if (status != IOC_OK) {
      set.EndFeed(false);
      set.SetFeedFormat("unreadable");
      if (st.bStrict) return finish(status, shown + ": " + reason);
      log.Line("skipped " + shown + ": " + reason);
      ++failed;
      continue;
    }
    ParseError error;
    std::string format;
    ParseResult r = ParseFeed(text, PathText(file.filename()), set, error, format);
    if (r != ParseResult::Ok) {
      set.EndFeed(false);
      set.SetFeedFormat(format + ", malformed");
      std::string where = shown + (error.line ? ":" + std::to_string(error.line) : "") + ": " + error.reason;
      if (st.bStrict) return finish(IOC_E_FEED_MALFORMED, where + " (" + format + ")");
      log.Line("skipped " + where + " (" + format + ")");
      ++failed;
      continue;
    }
    set.SetFeedFormat(format);
    set.EndFeed(true);
    log.Line("loaded " + shown + " as " + format);
  }
  set.Freeze();

  log.Line("summary:");
  uint32_t totals[IND_KIND_LIMIT] = {};
  for (const FeedStats& f : set.Feeds()) {
    for (int k = 0; k < IND_KIND_LIMIT; ++k) totals[k] += f.aLoaded[k];
    log.Line("  " + f.strPath + " [" + f.strFormat + "]: " + CountsText(f.aLoaded) +
             "; unsupported " + std::to_string(f.nUnsupported) + ", invalid " + std::to_string(f.nInvalid) +
             ", dropped " + std::to_string(f.nDropped) + ", duplicates " + std::to_string(f.nDuplicates) +
             ", not indicators " + std::to_string(f.nSkipped));
  }
  log.Line("total: " + CountsText(totals) + " in " + std::to_string(files.size() - failed) + " feed(s)" +
           (failed ? ", " + std::to_string(failed) + " skipped" : ""));
  if (set.Total() == 0) return finish(IOC_E_NO_INDICATOR, "the feeds hold no usable indicator");

  if (set.Has(IndKind::Md5)) engine->m_nDigestMask |= DIGEST_MD5;
  if (set.Has(IndKind::Sha1)) engine->m_nDigestMask |= DIGEST_SHA1;
  if (set.Has(IndKind::Sha256)) engine->m_nDigestMask |= DIGEST_SHA256;
  out = std::move(engine);
  return finish(IOC_OK, "");
}

void CEngine::ScanFile(const void* data, size_t size, std::string_view path, std::vector<Match>& out) const {
  size_t from = out.size();
  if (m_nDigestMask) {
    Digests d;
    ComputeDigests(data, size, m_nDigestMask, d);
    if (m_nDigestMask & DIGEST_MD5) m_pSet->FindDigest(IndKind::Md5, d.md5, out);
    if (m_nDigestMask & DIGEST_SHA1) m_pSet->FindDigest(IndKind::Sha1, d.sha1, out);
    if (m_nDigestMask & DIGEST_SHA256) m_pSet->FindDigest(IndKind::Sha256, d.sha256, out);
  }
  m_pSet->FindFileName(path, out);
  SortUnique(out, from);
}

void CEngine::ScanDomain(std::string_view host, std::vector<Match>& out) const {
  size_t from = out.size();
  m_pSet->FindDomain(host, out);
  SortUnique(out, from);
}

void CEngine::ScanUrl(std::string_view url, std::vector<Match>& out) const {
  size_t from = out.size();
  m_pSet->FindUrl(url, out);
  SortUnique(out, from);
}

void CEngine::ScanIpv4(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort, std::vector<Match>& out) const {
  size_t from = out.size();
  m_pSet->FindIpv4(src, srcPort, out);
  m_pSet->FindIpv4(dst, dstPort, out);
  SortUnique(out, from);
}

}  // namespace ioc
