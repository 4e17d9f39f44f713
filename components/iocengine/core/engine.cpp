#include "engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "digest.h"
#include "text.h"
#include "zqnioc.h"

namespace ioc {

namespace fs = std::filesystem;

namespace {

std::string_view StripBom(std::string_view t) {
  return t.substr(0, 3) == "\xEF\xBB\xBF" ? t.substr(3) : t;
}

// Absolute on Windows whatever the host: a drive ("C:\"), a share ("\\server"), a device or
// long path ("\\?\C:\", "\\.\"), or a root the host's own rules call absolute.
bool IsAbsoluteItem(std::string_view item, const fs::path& asPath) {
  if (item.size() >= 2 && (item[0] == '\\' || item[0] == '/') && (item[1] == '\\' || item[1] == '/')) return true;
  if (item.size() >= 3 && ((item[0] | 0x20) >= 'a' && (item[0] | 0x20) <= 'z') && item[1] == ':' &&
      (item[2] == '\\' || item[2] == '/'))
    return true;
  return asPath.is_absolute();
}

// What the load log shows of any text: one line, valid UTF-8. Control characters (CR, LF, NUL,
// ...), the Unicode line and paragraph separators and bytes that are not UTF-8 are written as
// escapes (\r, \n, \x00, \u2028), so that no value from a feed can start a line of its own
// ("result: ok") or hide one.
std::string EscapeLogText(std::string_view in) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n' || c == '\t') {
      out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\t";
      ++i;
      continue;
    }
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n && i + n <= in.size() && IsUtf8(in.substr(i, n))) {
      std::string_view seq = in.substr(i, n);
      // U+0085 (next line), U+2028 and U+2029 end lines in some viewers.
      if (seq == "\xC2\x85" || seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
        out += seq == "\xC2\x85" ? "\\u0085" : seq == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029";
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(in[i + 1]) < 0xA0) {
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(in[i + 1]) >> 4];
        out += kHex[in[i + 1] & 15];
      } else {
        out.append(seq);
      }
      i += n;
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    ++i;
  }
  return out;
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

// Collects the load log (every line escaped), hands each line on, and writes the file at the end.
class CLoadLog final : public ILoadLog {
 public:
  explicit CLoadLog(ILoadLog* next) : m_pNext(next) {}
  void Line(std::string_view text) override {
    std::string line = EscapeLogText(text);
    m_strText.append(line);
    m_strText += "\r\n";
    if (m_pNext) m_pNext->Line(line);
  }
  // After a failure for memory: the last line, appended without new allocations where the
  // buffer still has room.
  void LineNoThrow(std::string_view text) noexcept {
    try {
      Line(text);
    } catch (...) {
      if (m_strText.capacity() - m_strText.size() >= text.size() + 2) {
        m_strText.append(text);
        m_strText.append("\r\n");
      }
    }
  }
  bool Write(const fs::path& file, LogWriter writer) const noexcept {
    // Several instances may load at once; each writes its whole log in one go.
    static std::mutex mtx;
    std::lock_guard<std::mutex> lock(mtx);
    try {
      return (writer ? writer : WriteLogReplacing)(file, m_strText);
    } catch (...) {
      return false;
    }
  }

 private:
  ILoadLog* m_pNext;
  std::string m_strText;
};

// The portable FeedFiles.
EntryKind KindOf(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (fs::is_directory(st)) return EntryKind::Folder;
  return fs::exists(st) ? EntryKind::File : EntryKind::Missing;
}

bool ListFiles(const fs::path& folder, std::vector<fs::path>& files, std::string& why) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) files.push_back(it->path());
  }
  if (ec) why = ec.message();
  return !ec;
}

int32_t ReadFile(const fs::path& path, uint64_t limit, std::string& text, std::string& reason) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    reason = ec.message();
    return IOC_E_FEED_UNREADABLE;
  }
  if (size > limit) {
    reason = FeedTooLargeText(limit);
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

// Nothing but a byte order mark, or nothing at all: a download cut short, as a rule.
const char* EmptyReason(std::string_view bytes) {
  if (bytes.empty()) return "empty (0 bytes)";
  if (bytes == "\xEF\xBB\xBF" || bytes == "\xFF\xFE" || bytes == "\xFE\xFF") return "empty (a byte order mark only)";
  return nullptr;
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

int Strength(IndKind k) {
  switch (k) {
    case IndKind::Sha256: return 4;
    case IndKind::Sha1: return 3;
    case IndKind::Md5: return 2;
    default: return 1;
  }
}

// Feeds list the MD5, SHA-1 and SHA-256 of one sample under one name: a file that matches them
// all is one finding. Keeps, per threat name, the strongest match (the first loaded of equals).
// Threat names are interned by the set, so equal names share their text.
void OnePerThreat(std::vector<Match>& out, size_t from) {
  size_t kept = from;
  for (size_t i = from; i < out.size(); ++i) {
    size_t j = from;
    while (j < kept && out[j].pszThreat != out[i].pszThreat) ++j;
    if (j == kept) out[kept++] = out[i];
    else if (Strength(out[i].kind) > Strength(out[j].kind)) out[j] = out[i];
  }
  out.resize(kept);
  std::sort(out.begin() + from, out.end(), [](const Match& a, const Match& b) { return a.nSid < b.nSid; });
}

}  // namespace

EngineSettings ParseEngineSettings(std::string_view ini, ILoadLog* log) {
  EngineSettings s;
  ini = StripBom(ini);
  bool inEngine = false;
  size_t pos = 0;
  uint32_t lineNo = 0;
  // Lines end with LF, CR LF or CR alone (an editor's old Mac setting).
  while (pos < ini.size()) {
    size_t nl = ini.find_first_of("\r\n", pos);
    std::string_view line = Trim(ini.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? ini.size() : nl + (ini.compare(nl, 2, "\r\n") == 0 ? 2 : 1);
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
  // UTF-16 and CR-only line ends need a converted copy; UTF-8 (most feeds) is read in place.
  std::string decoded;
  bool utf16 = text.size() >= 2 && (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF" ||
                                    text.substr(0, 4096).find('\0') != std::string_view::npos);
  if (utf16 || (text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos)) {
    decoded.assign(text);
    DecodeText(decoded);
    text = decoded;
  }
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

std::string FeedTooLargeText(uint64_t limit) {
  return "larger than " + std::to_string(limit >> 20) + " MiB, the most a feed can be (it is read whole)";
}

bool WriteLogReplacing(const fs::path& file, std::string_view bytes) {
  // A new file of a name nobody can have planted a link at (it must not exist yet), then
  // renamed over the log: a link at the log's name is replaced, never followed.
  static std::atomic<uint32_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = file;
    tmp += ".new-" + std::to_string(reinterpret_cast<uintptr_t>(&counter) % 100000) + "-" +
           std::to_string(counter.fetch_add(1) + 1) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    std::FILE* f = std::fopen(tmp.string().c_str(), "wbx");  // "x": fails if anything is there
    if (!f) continue;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) fs::rename(tmp, file, ec);
    if (!ok || ec) {
      fs::remove(tmp, ec);
      return false;
    }
    return true;
  }
  return false;
}

namespace {

// The body of CEngine::Load: everything but the last lines of the log. `current` names the feed
// in hand, for a failure that leaves it by an exception.
int32_t LoadFeeds(const fs::path& config, const LoadOptions& options, CLoadLog& log, std::string& why,
                  std::string& current, EngineSettings& st, std::unique_ptr<CIndicatorSet>& setOut) {
  fs::path folder = config.parent_path();
  const FeedFiles& io = options.files;
  auto kindOf = [&](const fs::path& p) { return io.kindOf ? io.kindOf(p) : KindOf(p); };
  auto readFile = [&](const fs::path& p, std::string& bytes, std::string& reason) {
    return (io.readFile ? io.readFile : ReadFile)(p, FEED_SIZE_LIMIT, bytes, reason);
  };
  std::string ini;
  {
    std::string reason;
    if (kindOf(config) != EntryKind::File || readFile(config, ini, reason) != IOC_OK) {
      why = "cannot read " + PathText(config) + (reason.empty() ? "" : ": " + reason);
      return IOC_E_CONFIG_UNREADABLE;
    }
  }
  // Notepad's "Unicode" is UTF-16; an ANSI value is turned into a path item by item below.
  TextEncoding iniEncoding = DecodeText(ini);
  st = ParseEngineSettings(ini, &log);
  {
    std::string list;
    for (const auto& f : st.vecFeeds) list += (list.empty() ? "" : ";") + f;
    log.Line("settings: feeds=" + list + " strict=" + (st.bStrict ? "1" : "0") +
             " report_not_found=" + (st.bReportNotFound ? "1" : "0") +
             (iniEncoding == TextEncoding::Utf16Le || iniEncoding == TextEncoding::Utf16Be
                  ? std::string(" (config.ini in ") + TextEncodingName(iniEncoding) + ")"
                  : std::string()));
  }

  // The files, in a reproducible order: as listed, and each folder's files by name. Each with
  // the name reports give it: its name in its folder, or the entry as listed.
  struct SFeedFile {
    fs::path path;
    std::string strName;
  };
  std::vector<SFeedFile> files;
  for (const std::string& item : st.vecFeeds) {
    fs::path rel = IsUtf8(item) || !options.narrowToPath ? fs::u8path(item) : options.narrowToPath(item);
    fs::path p = IsAbsoluteItem(item, rel) ? rel : folder / rel;
    EntryKind kind = kindOf(p);
    if (kind == EntryKind::Folder) {
      std::vector<fs::path> listed;
      std::string error;
      if (!(io.listFiles ? io.listFiles(p, listed, error) : ListFiles(p, listed, error))) {
        if (st.bStrict) {
          why = "cannot list the folder " + PathText(p) + ": " + error;
          return IOC_E_FEED_UNREADABLE;
        }
        log.Line("skipped the folder " + PathText(p) + ": " + error);
      }
      std::vector<SFeedFile> inFolder;
      for (fs::path& f : listed) {
        std::string name = PathText(f.filename());
        if (!name.empty() && name[0] != '.') inFolder.push_back({std::move(f), std::move(name)});
      }
      std::sort(inFolder.begin(), inFolder.end(), [](const SFeedFile& a, const SFeedFile& b) {
        return a.path.filename().native() < b.path.filename().native();
      });
      if (inFolder.empty()) log.Line("the folder " + PathText(p) + " holds no feed file");
      for (SFeedFile& f : inFolder) files.push_back(std::move(f));
    } else if (kind == EntryKind::File) {
      files.push_back({p, PathText(rel)});
    } else if (st.bStrict) {
      why = "no feed file or folder " + PathText(p);
      return IOC_E_NO_FEED;
    } else {
      log.Line("skipped " + PathText(p) + ": not found");
    }
  }
  if (files.empty()) {
    why = "no feed file where the settings point";
    return IOC_E_NO_FEED;
  }

  setOut = std::make_unique<CIndicatorSet>(&log, options.foldName);
  CIndicatorSet& set = *setOut;
  uint32_t failed = 0;
  for (const SFeedFile& feed : files) {
    const fs::path& file = feed.path;
    std::string shown = PathText(file);
    current = shown;
    if (options.beforeFeed) options.beforeFeed(file);
    std::string text, reason;
    set.BeginFeed(shown, PathText(file.filename()), feed.strName);
    // A feed that is not loaded gets its code, what the summary calls it, and why (after the
    // path: ": reason", or ":line: reason").
    int32_t code = readFile(file, text, reason);
    std::string kind, detail;
    TextEncoding encoding = TextEncoding::Utf8;
    if (code != IOC_OK) {
      kind = "unreadable";
      detail = ": " + reason;
    } else if (const char* empty = EmptyReason(text)) {
      code = IOC_E_FEED_MALFORMED;
      kind = "empty";
      detail = std::string(": ") + empty;
    } else if (std::string binary = NotTextReason(text); !binary.empty()) {
      // An archive or an image in the feed folder would otherwise be read as a list of "names".
      code = IOC_E_FEED_MALFORMED;
      kind = "not text";
      detail = ": not a text feed: " + binary;
    } else {
      encoding = DecodeText(text, options.ansiToUtf8);
      size_t first = text.find_first_not_of(" \t\r\n");
      char lead = first == std::string::npos ? 0 : text[first];
      if ((lead == '{' || lead == '[' || lead == '<') && text.size() > STRUCTURED_FEED_LIMIT) {
        code = IOC_E_FEED_UNREADABLE;
        kind = "unreadable";
        detail = ": a JSON or XML feed larger than " + std::to_string(STRUCTURED_FEED_LIMIT >> 20) +
                 " MiB, the most one can be (its document tree takes several times its size)";
      }
    }
    if (code == IOC_OK) {
      ParseError error;
      std::string format;
      ParseResult r = ParseFeed(text, PathText(file.filename()), set, error, format);
      text = std::string();
      if (r == ParseResult::Ok) {
        set.SetFeedFormat(format);
        set.EndFeed(true);
        std::string read;
        if (encoding == TextEncoding::Ansi) read = " (read in the " + options.strAnsiName + ")";
        else if (encoding == TextEncoding::Utf16Le || encoding == TextEncoding::Utf16Be ||
                 encoding == TextEncoding::Unknown8Bit)
          read = std::string(" (") + TextEncodingName(encoding) + ")";
        log.Line("loaded " + shown + " as " + format + read);
        continue;
      }
      code = IOC_E_FEED_MALFORMED;
      kind = format + ", malformed";
      detail = (error.line ? ":" + std::to_string(error.line) : "") + ": " + error.reason + " (" + format + ")";
    }
    set.EndFeed(false);
    set.SetFeedFormat(kind);
    if (st.bStrict) {
      why = shown + detail;
      return code;
    }
    log.Line("skipped " + shown + detail);
    ++failed;
  }
  current.clear();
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
  if (set.Total() == 0) {
    why = "the feeds hold no usable indicator";
    return IOC_E_NO_INDICATOR;
  }
  return IOC_OK;
}

}  // namespace

int32_t CEngine::Load(const fs::path& config, const LoadOptions& options, std::unique_ptr<CEngine>& out) {
  if (!InitDigests()) return IOC_E_INTERNAL;
  CLoadLog log(options.pLog);
  log.Line("AptSweep IOC engine load log");
  log.Line("config: " + PathText(config));
  std::string why, current;
  std::unique_ptr<CEngine> engine;
  std::unique_ptr<CIndicatorSet> set;
  EngineSettings settings;
  int32_t status;
  try {
    status = LoadFeeds(config, options, log, why, current, settings, set);
    if (status == IOC_OK) engine.reset(new CEngine());
  } catch (const std::bad_alloc&) {
    status = IOC_E_MEMORY;
  } catch (const std::exception& e) {
    status = IOC_E_INTERNAL;
    why = e.what();
  }
  if (status == IOC_E_MEMORY || status == IOC_E_INTERNAL) {
    // What was loaded goes first, so the last lines of the log have room.
    engine.reset();
    set.reset();
    why = (status == IOC_E_MEMORY ? "out of memory" : "internal error" + (why.empty() ? "" : ": " + why)) +
          (current.empty() ? "" : " while loading " + current);
  }
  if (status == IOC_OK) {
    engine->m_settings = std::move(settings);
    engine->m_pSet = std::move(set);
    const CIndicatorSet& s = *engine->m_pSet;
    if (s.Has(IndKind::Md5)) engine->m_nDigestMask |= DIGEST_MD5;
    if (s.Has(IndKind::Sha1)) engine->m_nDigestMask |= DIGEST_SHA1;
    if (s.Has(IndKind::Sha256)) engine->m_nDigestMask |= DIGEST_SHA256;
  }
  if (!why.empty()) log.LineNoThrow("error: " + why);
  log.LineNoThrow(std::string("result: ") +
                  (status == IOC_OK ? "ok" : "failed, " + std::to_string(status) + " (" + ZQN_IOC_StatusText(status) + ")"));
  if (options.bWriteLogFile) log.Write(config.parent_path() / LOAD_LOG_NAME, options.writeLog);
  if (status == IOC_OK) out = std::move(engine);
  return status;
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
  OnePerThreat(out, from);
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
