// The Windows shell around the engine core: the five exports, the instance table, the report
// frames that make report ids valid only inside their callback, code-page conversions, and the
// debugger output of the load log. Nothing here throws past an export.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "syspath.h"
#include "zqnioc.h"

static_assert(std::is_same_v<decltype(&ZQN_IOC_InitInstance), PFN_ZQN_IOC_InitInstance>);
static_assert(std::is_same_v<decltype(&ZQN_IOC_Release), PFN_ZQN_IOC_Release>);
static_assert(std::is_same_v<decltype(&ZQN_IOC_Scan), PFN_ZQN_IOC_Scan>);
static_assert(std::is_same_v<decltype(&ZQN_IOC_QueryReportInt), PFN_ZQN_IOC_QueryReportInt>);
static_assert(std::is_same_v<decltype(&ZQN_IOC_QueryReportStr), PFN_ZQN_IOC_QueryReportStr>);

namespace {

constexpr size_t TEXT_TARGET_LIMIT = 64 * 1024;  // bytes read of a kind 4/8 text at most

std::wstring Widen(const char* text, size_t size, UINT codePage) {
  if (size == 0) return {};
  int n = MultiByteToWideChar(codePage, 0, text, static_cast<int>(size), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(codePage, 0, text, static_cast<int>(size), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text, UINT codePage) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool IsAscii(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// Target text in the thread's ANSI code page, as UTF-8 for the core (ASCII passes unchanged).
std::string AnsiToUtf8(const char* s, size_t n) {
  if (IsAscii(s, n)) return std::string(s, n);
  return Narrow(Widen(s, n, CP_THREAD_ACP), CP_UTF8);
}

// Feeds in the system's legacy code page (a GBK feed on a Chinese system), as UTF-8. Strict:
// bytes that are not text in that code page fail, and the feed is read as it is.
bool AnsiFeedToUtf8(std::string_view in, std::string& out) {
  if (in.size() > static_cast<size_t>(INT32_MAX)) return false;
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), wide.data(), n);
  out = Narrow(wide, CP_UTF8);
  return true;
}

// File names compare without case the way Windows itself compares them: upper-cased by the
// system's table (É and é, Σ, σ and ς alike), both the indicators and the paths.
std::string FoldUpperUtf8(std::string_view utf8) {
  std::wstring wide = Widen(utf8.data(), utf8.size(), CP_UTF8);
  if (wide.empty()) return std::string(utf8);
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                        nullptr, nullptr, 0);
  if (n <= 0) return ioc::FoldAsciiUpper(utf8);
  std::wstring upper(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()), upper.data(), n,
                nullptr, nullptr, 0);
  return Narrow(upper, CP_UTF8);
}

// The load log as a new file beside the old one, moved over it: a link or junction planted at
// ioc-load.log is replaced, never written through.
bool ReplaceLogFile(const std::filesystem::path& file, std::string_view bytes) {
  static volatile LONG counter = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring tmp = file.native() + L".new-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(InterlockedIncrement(&counter));
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return false;
    }
    DWORD done = 0;
    bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
    ok = CloseHandle(h) && ok;
    if (ok && MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DeleteFileW(tmp.c_str());
    return false;
  }
  return false;
}

// Feed files by their "\\?\" form: the plain form goes through the system's path rules first,
// which make "aux.txt" or "con" a device and drop a trailing dot or blank ("x.txt." opens
// "x.txt"), so such a feed would be another file or none. Paths are made full first ("..",
// forward slashes), since the "\\?\" form takes them as they are.
std::wstring SystemPath(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  std::filesystem::path full = p.is_absolute() ? p : std::filesystem::current_path() / p;
  return ToSystemPath(full.lexically_normal().make_preferred().native());
}

class CHandle {
 public:
  explicit CHandle(HANDLE h) : m_h(h) {}
  ~CHandle() {
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
  }
  CHandle(const CHandle&) = delete;
  CHandle& operator=(const CHandle&) = delete;
  HANDLE Get() const { return m_h; }

 private:
  HANDLE m_h;
};

ioc::EntryKind KindOfPath(const std::filesystem::path& p) {
  DWORD attributes = GetFileAttributesW(SystemPath(p).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    // Anything but "not there" (access denied, a locked share) is left for the read to report.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME
               ? ioc::EntryKind::Missing
               : ioc::EntryKind::File;
  }
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? ioc::EntryKind::Folder : ioc::EntryKind::File;
}

std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = text ? text : L"";
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L'.')) w.pop_back();
  return "error " + std::to_string(error) + (w.empty() ? "" : " (" + Narrow(w, CP_UTF8) + ")");
}

bool ListFeedFiles(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files, std::string& why) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW((SystemPath(folder) + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;
    why = ErrorText(error);
    return false;
  }
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(folder / data.cFileName);
  } while (FindNextFileW(h, &data));
  DWORD error = GetLastError();
  FindClose(h);
  if (error == ERROR_NO_MORE_FILES) return true;
  why = ErrorText(error);
  return false;
}

int32_t ReadFeedFile(const std::filesystem::path& file, uint64_t limit, std::string& bytes, std::string& why) {
  CHandle h(CreateFileW(SystemPath(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) {
    why = "cannot be opened (locked or access denied): " + ErrorText(GetLastError());
    return IOC_E_FEED_UNREADABLE;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.Get(), &size)) {
    why = ErrorText(GetLastError());
    return IOC_E_FEED_UNREADABLE;
  }
  if (static_cast<uint64_t>(size.QuadPart) > limit) {
    why = ioc::FeedTooLargeText(limit);
    return IOC_E_FEED_UNREADABLE;
  }
  bytes.resize(static_cast<size_t>(size.QuadPart));
  for (size_t done = 0; done < bytes.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 64u << 20)), got = 0;
    if (!::ReadFile(h.Get(), bytes.data() + done, chunk, &got, nullptr) || got == 0) {
      why = "read failed: " + ErrorText(GetLastError());
      return IOC_E_FEED_UNREADABLE;
    }
    done += got;
  }
  return IOC_OK;
}

class CDebugLog final : public ioc::ILoadLog {
 public:
  void Line(std::string_view text) override {
    std::wstring w = L"ZQNIOC: " + Widen(text.data(), text.size(), CP_UTF8) + L"\n";
    OutputDebugStringW(w.c_str());
  }
};

std::mutex g_mtxInstances;
std::map<int32_t, std::shared_ptr<const ioc::CEngine>> g_mapInstances;
int32_t g_nNextInstance = 1;  // never reused, so a released id stays unknown

std::shared_ptr<const ioc::CEngine> FindInstance(int32_t id) {
  std::lock_guard<std::mutex> lock(g_mtxInstances);
  auto it = g_mapInstances.find(id);
  return it == g_mapInstances.end() ? nullptr : it->second;
}

// The reports of one ZQN_IOC_Scan call, reachable from the queries only on the scanning thread
// and only while the call runs. Frames nest if a callback scans again.
struct CScanFrame {
  int32_t nInstance;
  const ioc::CEngine* pEngine;
  const std::vector<ioc::Match>* pMatches;
  bool bNotFound;  // the one report is the sid-0 "nothing matched" report
  CScanFrame* pOuter;
  std::vector<std::string>* pValues;  // IOC_REPORT_VALUE texts, by report, made when asked for
};
thread_local CScanFrame* t_pFrame = nullptr;

class CFrameScope {
 public:
  explicit CFrameScope(CScanFrame& frame) : m_pSaved(t_pFrame) {
    frame.pOuter = t_pFrame;
    t_pFrame = &frame;
  }
  ~CFrameScope() { t_pFrame = m_pSaved; }
  CFrameScope(const CFrameScope&) = delete;
  CFrameScope& operator=(const CFrameScope&) = delete;

 private:
  CScanFrame* m_pSaved;
};

// The report a query names, or the status that says why there is none.
int32_t FindReport(int32_t instance, int32_t reportId, const CScanFrame** frameOut) {
  for (CScanFrame* f = t_pFrame; f; f = f->pOuter) {
    if (f->nInstance != instance) continue;
    size_t count = f->bNotFound ? 1 : f->pMatches->size();
    if (reportId < 1 || static_cast<size_t>(reportId) > count) return IOC_E_REPORT;
    *frameOut = f;
    return IOC_OK;
  }
  try {
    return FindInstance(instance) ? IOC_E_REPORT : IOC_E_INSTANCE;
  } catch (...) {
    return IOC_E_INTERNAL;  // a lock that failed: nothing may leave the library
  }
}

int32_t DoScan(const ioc::CEngine& engine, const IocTarget* target, std::vector<ioc::Match>& matches) {
  switch (target->kind) {
    case IOC_KIND_HASH: {
      if (target->length && !target->data) return IOC_E_ARGUMENT;
      size_t n = strnlen(target->name, IOC_NAME_SIZE);
      std::string path = engine.NeedsFileNames() ? AnsiToUtf8(target->name, n) : std::string();
      engine.ScanFile(target->data, target->length, path, matches);
      return IOC_OK;
    }
    case IOC_KIND_DOMAIN:
    case IOC_KIND_URI: {
      if (!target->data) return IOC_E_ARGUMENT;
      const char* text = static_cast<const char*>(target->data);
      std::string utf8 = AnsiToUtf8(text, strnlen(text, TEXT_TARGET_LIMIT));
      if (target->kind == IOC_KIND_DOMAIN) engine.ScanDomain(utf8, matches);
      else engine.ScanUrl(utf8, matches);
      return IOC_OK;
    }
    case IOC_KIND_IP: {
      if (!target->data) return IOC_E_ARGUMENT;
      IocIpPair pair;
      std::memcpy(&pair, target->data, sizeof pair);
      engine.ScanIpv4(pair.srcAddr, pair.srcPort, pair.dstAddr, pair.dstPort, matches);
      return IOC_OK;
    }
    default: return IOC_E_ARGUMENT;
  }
}

}  // namespace

extern "C" {

int32_t ZQNIOC_CALL ZQN_IOC_InitInstance(const char* configPath, int32_t* instance) {
  if (instance) *instance = 0;
  if (!configPath || !instance || !*configPath) return IOC_E_ARGUMENT;
  try {
    std::filesystem::path config(Widen(configPath, strlen(configPath), CP_THREAD_ACP));
    CDebugLog debugLog;
    ioc::LoadOptions options;
    options.pLog = &debugLog;
    options.narrowToPath = [](std::string_view s) {
      return std::filesystem::path(Widen(s.data(), s.size(), CP_ACP));
    };
    options.ansiToUtf8 = AnsiFeedToUtf8;
    options.strAnsiName = "ANSI code page " + std::to_string(GetACP());
    options.foldName = FoldUpperUtf8;
    options.writeLog = ReplaceLogFile;
    options.files.kindOf = KindOfPath;
    options.files.listFiles = ListFeedFiles;
    options.files.readFile = ReadFeedFile;
    std::unique_ptr<ioc::CEngine> engine;
    int32_t status = ioc::CEngine::Load(config, options, engine);
    if (status != IOC_OK) return status;
    std::lock_guard<std::mutex> lock(g_mtxInstances);
    if (g_nNextInstance == INT32_MAX) return IOC_E_INTERNAL;
    int32_t id = g_nNextInstance++;
    g_mapInstances.emplace(id, std::shared_ptr<const ioc::CEngine>(std::move(engine)));
    *instance = id;
    return IOC_OK;
  } catch (const std::bad_alloc&) {
    return IOC_E_MEMORY;
  } catch (...) {
    return IOC_E_INTERNAL;
  }
}

int32_t ZQNIOC_CALL ZQN_IOC_Release(int32_t instance) {
  // A scan still running on another thread keeps its own reference until it returns.
  std::shared_ptr<const ioc::CEngine> doomed;
  try {
    std::lock_guard<std::mutex> lock(g_mtxInstances);
    auto it = g_mapInstances.find(instance);
    if (it == g_mapInstances.end()) return IOC_E_INSTANCE;
    doomed = std::move(it->second);
    g_mapInstances.erase(it);
  } catch (...) {
    return IOC_E_INTERNAL;
  }
  return IOC_OK;
}

int32_t ZQNIOC_CALL ZQN_IOC_Scan(int32_t instance, const IocTarget* target, const IocCallback* callback) {
  if (!target || !callback || !callback->function) return IOC_E_ARGUMENT;
  if (target->version != 1) return IOC_E_ARGUMENT;
  try {
    std::shared_ptr<const ioc::CEngine> engine = FindInstance(instance);
    if (!engine) return IOC_E_INSTANCE;
    std::vector<ioc::Match> matches;
    int32_t status = DoScan(*engine, target, matches);
    if (status != IOC_OK) return status;
    std::vector<std::string> values(matches.size());
    CScanFrame frame{instance, engine.get(), &matches, matches.empty(), nullptr, &values};
    if (frame.bNotFound && !engine->Settings().bReportNotFound) return IOC_OK;
    CFrameScope scope(frame);
    int32_t reports = frame.bNotFound ? 1 : static_cast<int32_t>(matches.size());
    for (int32_t id = 1; id <= reports; ++id) callback->function(target, id, callback->context);
    return IOC_OK;
  } catch (const std::bad_alloc&) {
    return IOC_E_MEMORY;
  } catch (...) {
    return IOC_E_INTERNAL;
  }
}

int32_t ZQNIOC_CALL ZQN_IOC_QueryReportInt(int32_t instance, int32_t reportId, int32_t queryId, int32_t* value) {
  if (!value) return IOC_E_ARGUMENT;
  const CScanFrame* frame = nullptr;
  int32_t status = FindReport(instance, reportId, &frame);
  if (status != IOC_OK) return status;
  const ioc::Match* m = frame->bNotFound ? nullptr : &(*frame->pMatches)[reportId - 1];
  switch (queryId) {
    case IOC_REPORT_SID: *value = m ? static_cast<int32_t>(m->nSid) : 0; return IOC_OK;
    case IOC_REPORT_EXTRA: *value = m ? static_cast<int32_t>(m->kind) : 0; return IOC_OK;
    case IOC_REPORT_LINE:
      *value = m ? static_cast<int32_t>(frame->pEngine->Indicators().LineOf(m->nSid)) : 0;
      return IOC_OK;
    default: return IOC_E_QUERY;
  }
}

int32_t ZQNIOC_CALL ZQN_IOC_QueryReportStr(int32_t instance, int32_t reportId, int32_t queryId, const char** value) {
  if (!value) return IOC_E_ARGUMENT;
  const CScanFrame* frame = nullptr;
  int32_t status = FindReport(instance, reportId, &frame);
  if (status != IOC_OK) return status;
  const ioc::Match* m = frame->bNotFound ? nullptr : &(*frame->pMatches)[reportId - 1];
  const ioc::CIndicatorSet& set = frame->pEngine->Indicators();
  switch (queryId) {
    case IOC_REPORT_NAME: *value = m ? m->pszThreat : nullptr; return IOC_OK;
    case IOC_REPORT_VALUE: {
      if (!m) {
        *value = nullptr;
        return IOC_OK;
      }
      std::string& text = (*frame->pValues)[reportId - 1];
      try {
        if (text.empty()) text = set.ValueText(*m);
      } catch (...) {
        return IOC_E_MEMORY;
      }
      *value = text.c_str();
      return IOC_OK;
    }
    case IOC_REPORT_FEED: {
      const ioc::FeedStats* feed = m ? set.FeedOf(m->nSid) : nullptr;
      *value = feed ? feed->strName.c_str() : nullptr;
      return IOC_OK;
    }
    case IOC_REPORT_OBJECT: *value = m ? set.ObjectOf(m->nSid) : nullptr; return IOC_OK;
    default: return IOC_E_QUERY;
  }
}

}  // extern "C"
