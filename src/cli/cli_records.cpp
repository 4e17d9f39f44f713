#include "cli/cli_records.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cwchar>

#include "engine/detection.h"
#include "scan/scan_paths.h"
#include "syspath.h"
#include "win32/handles.h"

#ifndef APTSWEEP_VERSION
#define APTSWEEP_VERSION "0.0.0"
#endif

namespace {

std::wstring WidenAscii(const std::string& str) { return std::wstring(str.begin(), str.end()); }

// One JSON object, built in key order; values are already-formatted JSON.
class CJsonObject {
 public:
  CJsonObject& Raw(const char* pszKey, const std::string& strJson) {
    m_str += m_bFirst ? "\"" : ",\"";
    m_bFirst = false;
    m_str += pszKey;
    m_str += "\":";
    m_str += strJson;
    return *this;
  }
  CJsonObject& Text(const char* pszKey, const std::wstring& str) { return Raw(pszKey, JsonString(str)); }
  // A text, or null when it is empty.
  CJsonObject& TextOrNull(const char* pszKey, const std::wstring& str) {
    return Raw(pszKey, str.empty() ? std::string("null") : JsonString(str));
  }
  CJsonObject& Ascii(const char* pszKey, const std::string& str) { return Text(pszKey, WidenAscii(str)); }
  CJsonObject& Number(const char* pszKey, long long n) { return Raw(pszKey, std::to_string(n)); }
  CJsonObject& Bool(const char* pszKey, bool b) { return Raw(pszKey, b ? "true" : "false"); }
  bool Empty() const { return m_bFirst; }
  std::string Close() const { return m_str + "}"; }
  std::string Line() const { return Close() + "\n"; }

 private:
  std::string m_str = "{";
  bool m_bFirst = true;
};

std::string JsonArray(const std::vector<std::string>& vecItems) {
  std::string str = "[";
  for (size_t i = 0; i < vecItems.size(); ++i) str += (i ? "," : "") + vecItems[i];
  return str + "]";
}

std::string Seconds(double dSeconds) {
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%.3f", dSeconds < 0 ? 0.0 : dSeconds);
  return sz;
}

std::string HostObject(const SCliRunInfo& run) {
  return CJsonObject().Text("name", run.strHostName).Text("hostname", run.strHostShort).Close();
}

// What every jsonl record tells after its time: where and in which run it was written. The host is
// an object, as in ECS, so that a jsonl record put into an ECS-mapped index does not clash.
void AddJsonlRun(CJsonObject* pObject, const SCliRunInfo& run) {
  pObject->Raw("host", HostObject(run)).Ascii("scan_id", run.strScanId);
}

// What every ECS record tells besides its event: the schema's version, and who wrote it where.
void AddEcsVersion(CJsonObject* pObject) {
  pObject->Raw("ecs", CJsonObject().Ascii("version", CLI_ECS_VERSION).Close());
}

void AddEcsSource(CJsonObject* pObject, const SCliRunInfo& run) {
  pObject->Raw("host", HostObject(run))
      .Raw("agent", CJsonObject().Ascii("type", CLI_AGENT_TYPE).Ascii("version", CliVersion()).Close());
}

// The event fields every ECS record has: what it is, and its id within the run.
CJsonObject EcsEvent(const char* pszKind, const char* pszCategory, const char* pszType, const char* pszAction,
                     const char* pszOutcome, const SCliRunInfo& run, long nSequence) {
  CJsonObject event;
  event.Ascii("kind", pszKind)
      .Raw("category", "[\"" + std::string(pszCategory) + "\"]")
      .Raw("type", "[\"" + std::string(pszType) + "\"]")
      .Ascii("action", pszAction)
      .Ascii("outcome", pszOutcome)
      .Ascii("id", run.strScanId + "-" + std::to_string(nSequence))
      .Ascii("module", CLI_AGENT_TYPE)
      .Ascii("dataset", CLI_EVENT_DATASET);
  return event;
}

// Which indicator matched, from which feed and where in it: the sid only numbers the indicators of
// one host's list of feeds.
std::string JsonlIndicator(const char* pszKind, const std::wstring& strValue, const std::wstring& strFeed,
                           int nLine, const std::wstring& strObject, long nSid) {
  CJsonObject where;
  where.Raw("line", nLine > 0 ? std::to_string(nLine) : std::string("null")).TextOrNull("object", strObject);
  return CJsonObject()
      .Ascii("kind", pszKind)
      .TextOrNull("value", strValue)
      .TextOrNull("feed", strFeed)
      .Raw("where", where.Close())
      .Number("sid", nSid)
      .Close();
}

// Our own record of the indicator's place in its feed, in ECS records (aptsweep.indicator); empty
// when the feed gives neither.
std::string EcsOwnIndicator(int nLine, const std::wstring& strObject) {
  if (nLine <= 0 && strObject.empty()) return std::string();
  return CJsonObject()
      .Raw("line", nLine > 0 ? std::to_string(nLine) : std::string("null"))
      .TextOrNull("object", strObject)
      .Close();
}

// A running process as ECS and our jsonl name it (process.pid, process.name, process.executable).
std::string ProcessObject(const SLiveOwner& owner) {
  CJsonObject process;
  process.Number("pid", owner.dwPid);
  if (!owner.strName.empty()) process.Text("name", owner.strName);
  if (!owner.strImage.empty()) process.Text("executable", owner.strImage);
  return process.Close();
}

std::string ReasonsObject(const SCliSummary::SReasons& vecReasons) {
  CJsonObject reasons;
  for (const auto& reason : vecReasons) reasons.Number(reason.first.c_str(), reason.second);
  return reasons.Close();
}

std::string FeedObject(const SCliFeed& feed) {
  CJsonObject indicators;
  for (const auto& kind : feed.vecIndicators) indicators.Number(kind.first.c_str(), kind.second);
  return CJsonObject()
      .Text("name", LastPathPart(feed.strPath))
      .Text("path", feed.strPath)
      .Number("size", static_cast<long long>(feed.nSize))
      .Raw("sha256", feed.strSha256.empty() ? std::string("null") : JsonString(WidenAscii(feed.strSha256)))
      .Raw("indicators", indicators.Close())
      .Number("lines_refused", feed.nRefused)
      .Number("unsupported", feed.nUnsupported)
      .Close();
}

std::string NotesObject(const std::array<ULONG, LIVE_NOTE_COUNT>& anNotes) {
  CJsonObject notes;
  for (LONG n = 1; n < LIVE_NOTE_COUNT; ++n)
    if (anNotes[n]) notes.Number(LiveNoteName(n), anNotes[n]);
  return notes.Close();
}

// What the live step did; {"ran":false} when the sweep skipped it.
std::string LiveObject(const SLiveProgress& live) {
  CJsonObject object;
  object.Bool("ran", live.bAsked);
  if (!live.bAsked) return object.Close();
  object.Bool("complete", live.bDone)
      .Number("processes", live.nProcesses)
      .Raw("images_unknown", NotesObject(live.anImagesUnknown))
      .Raw("modules_not_listed", NotesObject(live.anModulesNotListed))
      .Number("modules", live.nModules)
      .Number("files", live.nFiles)
      .Number("files_checked", live.nFilesChecked)
      .Raw("connections", live.bEndpointsListed ? std::to_string(live.nEndpoints) : std::string("null"))
      .Raw("connections_not_checked", CJsonObject().Number("ipv6", live.nEndpointsIpv6).Close())
      .Number("connections_found", live.nConnectionsFound)
      .Raw("hosts_entries",
           live.nHostsEntries >= 0 ? std::to_string(live.nHostsEntries) : std::string("null"))
      .Number("hosts_entries_found", live.nHostsFound)
      .Raw("dns_cache", live.nDnsNames >= 0 ? std::to_string(live.nDnsNames) : std::string("\"unavailable\""))
      .Number("dns_cache_found", live.nDnsFound)
      .Raw("duration_s", Seconds(live.dwMilliseconds / 1000.0));
  return object.Close();
}

std::string SummaryObject(const SCliSummary& summary) {
  CJsonObject object;
  object.Number("files_counted", summary.nFilesCounted)
      .Number("files_scanned", summary.nFilesScanned)
      .Number("files_checked", summary.nFilesChecked)
      .Number("detections", summary.nDetections)
      .Number("not_checked", summary.nNotChecked)
      .Raw("reasons", ReasonsObject(summary.vecReasons))
      .Number("folders_not_checked", summary.nFoldersNotChecked)
      .Raw("folder_reasons", ReasonsObject(summary.vecFolderReasons))
      .Number("detections_lost", summary.nDetectionsLost)
      .Bool("count_complete", summary.bCountComplete);
  if (summary.nFilesNotReached >= 0)
    object.Number("files_not_reached", summary.nFilesNotReached);
  else
    object.Raw("files_not_reached", "null");
  object.Bool("interrupted", summary.bInterrupted)
      .Raw("duration_s", Seconds(summary.dSeconds))
      .Number("exit_code", summary.nExitCode);
  if (!summary.strError.empty()) object.Text("error", summary.strError);
  // The run: which tool, which settings, what it swept, with which feeds.
  std::vector<std::string> vecTargets, vecFeeds;
  for (const std::wstring& strTarget : summary.vecTargets) vecTargets.push_back(JsonString(strTarget));
  for (const SCliFeed& feed : summary.vecFeeds) vecFeeds.push_back(FeedObject(feed));
  object
      .Raw("tool", CJsonObject()
                       .Ascii("name", CLI_AGENT_NAME)
                       .Ascii("version", CliVersion())
                       .Raw("engine_version", summary.strEngineVersion.empty()
                                                  ? std::string("null")
                                                  : JsonString(WidenAscii(summary.strEngineVersion)))
                       .Close())
      .Raw("edition",
           summary.strEdition.empty() ? std::string("null") : JsonString(WidenAscii(summary.strEdition)))
      .Raw("targets", JsonArray(vecTargets))
      .Raw("feeds", summary.bFeedsKnown ? JsonArray(vecFeeds) : std::string("null"))
      .Bool("feeds_demo_only", summary.bDemoOnly)
      .Raw("engine_load_s",
           summary.dEngineLoadSeconds < 0 ? std::string("null") : Seconds(summary.dEngineLoadSeconds))
      .Raw("live", LiveObject(summary.live));
  return object.Close();
}

std::wstring ReasonsText(const SCliSummary::SReasons& vecReasons) {
  std::wstring strText;
  for (const auto& reason : vecReasons)
    strText +=
        (strText.empty() ? L" (" : L", ") + WidenAscii(reason.first) + L" " + std::to_wstring(reason.second);
  return strText.empty() ? strText : strText + L")";
}

std::wstring LiveText(const SLiveProgress& live) {
  if (!live.bAsked) return L", live step skipped";
  std::wstring strText = L", live step: " + std::to_wstring(live.nProcesses) + L" processes";
  SCliSummary::SReasons vecNotes;
  for (LONG n = 1; n < LIVE_NOTE_COUNT; ++n)
    if (live.anModulesNotListed[n]) vecNotes.emplace_back(LiveNoteName(n), live.anModulesNotListed[n]);
  if (!vecNotes.empty()) strText += L" (modules not listed: " + ReasonsText(vecNotes).substr(2);
  strText += live.bEndpointsListed ? L", " + std::to_wstring(live.nEndpoints) + L" connections"
                                   : L", connections unavailable";
  if (live.bEndpointsListed && live.nEndpointsIpv6)
    strText += L" (" + std::to_wstring(live.nEndpointsIpv6) + L" ipv6 not checked)";
  strText += live.nHostsEntries >= 0 ? L", " + std::to_wstring(live.nHostsEntries) + L" hosts entries"
                                     : L", no hosts file";
  strText +=
      live.nDnsNames >= 0 ? L", dns_cache: " + std::to_wstring(live.nDnsNames) : L", dns_cache: unavailable";
  const ULONG nFound = live.nConnectionsFound + live.nHostsFound + live.nDnsFound;
  if (nFound) {
    SCliSummary::SReasons vecFound;
    if (live.nConnectionsFound) vecFound.emplace_back("connection", live.nConnectionsFound);
    if (live.nHostsFound) vecFound.emplace_back("hosts_entry", live.nHostsFound);
    if (live.nDnsFound) vecFound.emplace_back("dns_cache_entry", live.nDnsFound);
    strText += L", " + std::to_wstring(nFound) + L" found" + ReasonsText(vecFound);
  }
  wchar_t szSeconds[32];
  std::swprintf(szSeconds, 32, L"%.2f", live.dwMilliseconds / 1000.0);
  strText += L", " + std::wstring(szSeconds) + L" s";
  if (!live.bDone) strText += L", stopped";
  return strText;
}

}  // namespace

std::wstring FormatSummaryLine(const SCliSummary& summary) {
  wchar_t szSeconds[32];
  std::swprintf(szSeconds, 32, L"%.2f", summary.dSeconds);
  std::wstring strLine =
      std::to_wstring(summary.nFilesCounted) + L" files counted, " + std::to_wstring(summary.nFilesScanned) +
      L" scanned, " + std::to_wstring(summary.nDetections) + L" detections, " +
      std::to_wstring(summary.nFilesChecked) + L" checked, " + std::to_wstring(summary.nNotChecked) +
      L" not checked" + ReasonsText(summary.vecReasons);
  if (summary.nFoldersNotChecked)
    strLine += L", " + std::to_wstring(summary.nFoldersNotChecked) + L" folders not checked" +
               ReasonsText(summary.vecFolderReasons);
  strLine += LiveText(summary.live);
  if (summary.nDetectionsLost)
    strLine += L", " + std::to_wstring(summary.nDetectionsLost) + L" detections lost for want of memory";
  if (summary.bInterrupted) {
    if (summary.nFilesNotReached >= 0)
      strLine += L", " + std::to_wstring(summary.nFilesNotReached) + L" not reached";
    else
      strLine += L", files not reached unknown (the count was stopped)";
  }
  strLine += L", " + std::wstring(szSeconds) + L" s";
  if (summary.bInterrupted) strLine += L", interrupted";
  return strLine;
}

namespace {

FILETIME NowUtc() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  return ft;
}

// CNG's SHA-256 provider, opened once and shared by the sweeping threads (a provider handle may be
// used by several threads; each digest gets its own hash object).
BCRYPT_ALG_HANDLE Sha256Provider() {
  static BCRYPT_ALG_HANDLE s_hAlgorithm = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return s_hAlgorithm;
}

void WriteFacts(const IocTarget* pTarget, const SEngineMatch& match, std::wstring* pstrFacts) {
  *pstrFacts = FormatDetectionFacts(pTarget->data, pTarget->data ? pTarget->length : 0, match);
}

std::string HexOf(const unsigned char* pb, size_t cb) {
  static const char kHex[] = "0123456789abcdef";
  std::string strHex;
  for (size_t i = 0; i < cb; ++i) {
    strHex += kHex[pb[i] >> 4];
    strHex += kHex[pb[i] & 15];
  }
  return strHex;
}

// A text field of the facts: its length in units, a colon, the text: any text at all reads back as
// it was (a feed's value may hold blanks, colons or anything else).
std::wstring Counted(const std::wstring& str) { return std::to_wstring(str.size()) + L":" + str; }
bool ReadCounted(const std::wstring& str, size_t* pnAt, std::wstring* pstrOut) {
  size_t nColon = str.find(L':', *pnAt);
  if (nColon == std::wstring::npos || nColon == *pnAt || nColon - *pnAt > 9) return false;
  size_t cch = 0;
  for (size_t i = *pnAt; i < nColon; ++i) {
    if (str[i] < L'0' || str[i] > L'9') return false;
    cch = cch * 10 + (str[i] - L'0');
  }
  if (str.size() - (nColon + 1) < cch) return false;
  *pstrOut = str.substr(nColon + 1, cch);
  *pnAt = nColon + 1 + cch;
  return true;
}

// The field a file's indicator matched in ECS's names, and the file's own value there.
const char* EcsMatchedField(int nKind) {
  switch (nKind) {
    case IOC_IND_MD5: return "file.hash.md5";
    case IOC_IND_SHA1: return "file.hash.sha1";
    case IOC_IND_SHA256: return "file.hash.sha256";
    case IOC_IND_FILENAME: return "file.name";
    default: return nullptr;
  }
}

}  // namespace

const char* CliVersion() { return APTSWEEP_VERSION; }

SCliRunInfo MakeRunInfo() {
  SCliRunInfo run;
  run.ftStart = NowUtc();
  auto Name = [](COMPUTER_NAME_FORMAT eFormat) {
    wchar_t szName[256] = {};
    DWORD cch = 256;
    if (!::GetComputerNameExW(eFormat, szName, &cch)) cch = 0;
    return std::wstring(szName, cch);
  };
  run.strHostShort = Name(ComputerNameDnsHostname);
  if (run.strHostShort.empty()) run.strHostShort = Name(ComputerNameNetBIOS);
  // ECS's host.name: the fully qualified name in lower case where the host has one.
  run.strHostName = Name(ComputerNameDnsFullyQualified);
  if (run.strHostName.empty()) run.strHostName = run.strHostShort;
  for (wchar_t& ch : run.strHostName)
    if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch - L'A' + L'a');

  unsigned char abId[16];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, abId, sizeof(abId), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // Without the system's generator the id stays unique enough from the time and the process.
    ULONGLONG nTime = (static_cast<ULONGLONG>(run.ftStart.dwHighDateTime) << 32) | run.ftStart.dwLowDateTime;
    ULONGLONG nOther = (static_cast<ULONGLONG>(::GetCurrentProcessId()) << 32) | ::GetTickCount();
    for (int i = 0; i < 8; ++i) {
      abId[i] = static_cast<unsigned char>(nTime >> (8 * i));
      abId[8 + i] = static_cast<unsigned char>(nOther >> (8 * i));
    }
  }
  abId[6] = static_cast<unsigned char>((abId[6] & 0x0F) | 0x40);  // version 4
  abId[8] = static_cast<unsigned char>((abId[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string strHex = HexOf(abId, sizeof(abId));
  run.strScanId = strHex.substr(0, 8) + "-" + strHex.substr(8, 4) + "-" + strHex.substr(12, 4) + "-" +
                  strHex.substr(16, 4) + "-" + strHex.substr(20);
  return run;
}

std::string FormatUtcTimestamp(const FILETIME& ftUtc) {
  SYSTEMTIME st{};
  ::FileTimeToSystemTime(&ftUtc, &st);
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return sz;
}

bool ParseUtcTimestamp(const std::string& strTimestamp, FILETIME* pftUtc) {
  SYSTEMTIME st{};
  unsigned nYear, nMonth, nDay, nHour, nMinute, nSecond, nMs;
  char chZ = 0;
  if (std::sscanf(strTimestamp.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%3u%c", &nYear, &nMonth, &nDay, &nHour,
                  &nMinute, &nSecond, &nMs, &chZ) != 8 ||
      chZ != 'Z')
    return false;
  st.wYear = static_cast<WORD>(nYear);
  st.wMonth = static_cast<WORD>(nMonth);
  st.wDay = static_cast<WORD>(nDay);
  st.wHour = static_cast<WORD>(nHour);
  st.wMinute = static_cast<WORD>(nMinute);
  st.wSecond = static_cast<WORD>(nSecond);
  st.wMilliseconds = static_cast<WORD>(nMs);
  return ::SystemTimeToFileTime(&st, pftUtc) != FALSE;
}

const char* IndicatorKindName(int nKind) {
  switch (nKind) {
    case IOC_IND_MD5: return "md5";
    case IOC_IND_SHA1: return "sha1";
    case IOC_IND_SHA256: return "sha256";
    case IOC_IND_FILENAME: return "filename";
    case IOC_IND_DOMAIN: return "domain";
    case IOC_IND_URL: return "url";
    case IOC_IND_IPV4: return "ipv4";
    default: return "unknown";
  }
}

const char* EcsIndicatorType(int nKind) {
  switch (nKind) {
    case IOC_IND_DOMAIN: return "domain-name";
    case IOC_IND_URL: return "url";
    case IOC_IND_IPV4: return "ipv4-addr";
    default: return "file";  // digests and names of files, and a file whose indicator is unknown
  }
}

std::string FormatDetectionRecord(ECliFormat eFormat, const SCliRunInfo& run, const std::string& strTimestamp,
                                  const SCliDetection& detection, long nSequence) {
  if (eFormat == CLI_FORMAT_TEXT) return std::string();
  const bool bDigest = detection.bHaveFacts && !detection.strSha256.empty();
  const int nKind = detection.bHaveFacts ? detection.nIndicatorKind : 0;
  const char* pszKind = IndicatorKindName(nKind);
  CJsonObject record;
  record.Ascii("@timestamp", strTimestamp);
  if (eFormat == CLI_FORMAT_JSONL) {
    AddJsonlRun(&record, run);
    record.Text("path", detection.strPath)
        .Text("threat", detection.strThreat)
        .Number("sid", detection.nSid)
        .Raw("sha256", bDigest ? JsonString(WidenAscii(detection.strSha256)) : "null")
        .Raw("size", detection.bHaveFacts ? std::to_string(detection.nSize) : "null")
        .Ascii("indicator_kind", pszKind)
        .Raw("indicator", JsonlIndicator(pszKind, detection.strValue, detection.strFeed, detection.nLine,
                                         detection.strObject, detection.nSid));
    // A running program's file: the process it was found in, as its image or a module it loaded.
    if (detection.bProcess)
      record.Raw("process", ProcessObject(detection.process))
          .Ascii("loaded_as", detection.process.bModule ? "module" : "image");
    return record.Line();
  }
  // file.hash holds every digest the sweep has: the SHA-256 it computed, and the digest that
  // matched (the file's own, as the engine computed it).
  const char* pszField = EcsMatchedField(nKind);
  const bool bMatchedDigest = pszField && nKind != IOC_IND_FILENAME && !detection.strValue.empty();
  CJsonObject hashes;
  if (bDigest) hashes.Ascii("sha256", detection.strSha256);
  if (bMatchedDigest && nKind != IOC_IND_SHA256) hashes.Text(pszKind, detection.strValue);
  if (bMatchedDigest && nKind == IOC_IND_SHA256 && !bDigest) hashes.Text("sha256", detection.strValue);
  CJsonObject file;
  file.Text("path", detection.strPath).Text("name", LastPathPart(detection.strPath));
  if (detection.bHaveFacts) file.Number("size", static_cast<long long>(detection.nSize));
  if (!hashes.Empty()) file.Raw("hash", hashes.Close());
  AddEcsVersion(&record);
  CJsonObject event = EcsEvent("alert", "malware", "info", "file-detected", "success", run, nSequence);
  event.Number("severity", CLI_DETECTION_SEVERITY);
  record.Raw("event", event.Close());
  AddEcsSource(&record, run);
  // rule.id is an ECS keyword: the sid goes as a string.
  std::string strRule =
      CJsonObject().Ascii("id", std::to_string(detection.nSid)).Text("name", detection.strThreat).Close();
  CJsonObject threat;
  threat.Raw("indicator", CJsonObject().Ascii("type", EcsIndicatorType(nKind)).Close());
  if (!detection.strValue.empty()) {
    // The enrichment an indicator match rule would have made: the indicator, its feed, and what of
    // the file matched it.
    CJsonObject indicator;
    indicator.Ascii("type", EcsIndicatorType(nKind));
    if (bMatchedDigest)
      indicator.Raw(
          "file", CJsonObject().Raw("hash", CJsonObject().Text(pszKind, detection.strValue).Close()).Close());
    else if (nKind == IOC_IND_FILENAME)
      indicator.Raw("file", CJsonObject().Text("name", detection.strValue).Close());
    if (!detection.strFeed.empty()) indicator.Text("provider", detection.strFeed);
    CJsonObject matched;
    matched.Text("atomic", nKind == IOC_IND_FILENAME ? LastPathPart(detection.strPath) : detection.strValue);
    if (pszField) matched.Ascii("field", pszField);
    if (!detection.strObject.empty()) matched.Text("id", detection.strObject);
    matched.Ascii("type", "indicator_match_rule");
    threat.Raw("enrichments",
               "[" +
                   CJsonObject().Raw("indicator", indicator.Close()).Raw("matched", matched.Close()).Close() +
                   "]");
  }
  CJsonObject own;
  own.Ascii("scan_id", run.strScanId).Ascii("indicator_kind", pszKind);
  const std::string strOwnIndicator = EcsOwnIndicator(detection.nLine, detection.strObject);
  if (!strOwnIndicator.empty()) own.Raw("indicator", strOwnIndicator);
  record.Raw("file", file.Close());
  if (detection.bProcess) {
    // The process it runs as or was loaded by; a module is also ECS's dll.
    record.Raw("process", ProcessObject(detection.process));
    if (detection.process.bModule)
      record.Raw("dll", CJsonObject()
                            .Text("path", detection.strPath)
                            .Text("name", LastPathPart(detection.strPath))
                            .Close());
    own.Ascii("loaded_as", detection.process.bModule ? "module" : "image");
  }
  return record.Raw("rule", strRule).Raw("threat", threat.Close()).Raw("aptsweep", own.Close()).Line();
}

std::string FormatSkipRecord(ECliFormat eFormat, const SCliRunInfo& run, const std::string& strTimestamp,
                             const std::wstring& strPath, const char* pszReason, long nSequence) {
  if (eFormat == CLI_FORMAT_TEXT) return std::string();
  CJsonObject record;
  record.Ascii("@timestamp", strTimestamp);
  if (eFormat == CLI_FORMAT_JSONL) {
    AddJsonlRun(&record, run);
    return record.Text("path", strPath).Ascii("skipped", pszReason).Line();
  }
  AddEcsVersion(&record);
  // ECS's own pairing for an access that was tried and failed: category file, type access.
  record.Raw("event", EcsEvent("event", "file", "access", "file-skipped", "failure", run, nSequence).Close());
  AddEcsSource(&record, run);
  return record.Raw("file", CJsonObject().Text("path", strPath).Text("name", LastPathPart(strPath)).Close())
      .Raw("error", CJsonObject().Ascii("code", pszReason).Ascii("message", pszReason).Close())
      .Raw("aptsweep", CJsonObject().Ascii("scan_id", run.strScanId).Close())
      .Line();
}

std::string FormatSummaryRecord(ECliFormat eFormat, const SCliRunInfo& run, const std::string& strTimestamp,
                                const SCliSummary& summary, long nSequence) {
  if (eFormat == CLI_FORMAT_TEXT) return std::string();
  CJsonObject record;
  record.Ascii("@timestamp", strTimestamp);
  if (eFormat == CLI_FORMAT_JSONL) {
    AddJsonlRun(&record, run);
    return record.Raw("summary", SummaryObject(summary)).Line();
  }
  // An event about the host (its sweep), not malware. Its duration is end minus start, both as
  // written (to the millisecond).
  const bool bComplete = summary.strError.empty() && !summary.bInterrupted;
  const std::string strStart = FormatUtcTimestamp(run.ftStart);
  FILETIME ftStart{}, ftEnd{};
  long long nDuration = 0;
  if (ParseUtcTimestamp(strStart, &ftStart) && ParseUtcTimestamp(strTimestamp, &ftEnd)) {
    auto Units = [](const FILETIME& ft) {
      return static_cast<long long>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    };
    nDuration = std::max(0LL, Units(ftEnd) - Units(ftStart)) * 100;
  }
  CJsonObject event =
      EcsEvent("event", "host", "info", "sweep-summary", bComplete ? "success" : "failure", run, nSequence);
  event.Ascii("start", strStart).Ascii("end", strTimestamp).Number("duration", nDuration);
  AddEcsVersion(&record);
  record.Raw("event", event.Close());
  AddEcsSource(&record, run);
  record.Raw("process", CJsonObject().Number("exit_code", summary.nExitCode).Close());
  if (!summary.strError.empty()) record.Raw("error", CJsonObject().Text("message", summary.strError).Close());
  std::string strOwn =
      CJsonObject().Ascii("scan_id", run.strScanId).Raw("summary", SummaryObject(summary)).Close();
  return record.Raw("aptsweep", strOwn).Line();
}

std::string Sha256Hex(const void* pData, size_t cbData) {
  BCRYPT_ALG_HANDLE hAlgorithm = Sha256Provider();
  if (!hAlgorithm) return std::string();
  BCRYPT_HASH_HANDLE hHash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0)))
    return std::string();
  const auto* pBytes = static_cast<const unsigned char*>(pData);
  bool bOk = true;
  for (size_t nDone = 0; bOk && nDone < cbData;) {
    ULONG cbChunk = static_cast<ULONG>(std::min<size_t>(cbData - nDone, 1u << 30));
    bOk = BCRYPT_SUCCESS(::BCryptHashData(hHash, const_cast<PUCHAR>(pBytes + nDone), cbChunk, 0));
    nDone += cbChunk;
  }
  unsigned char abDigest[32];
  bOk = bOk && BCRYPT_SUCCESS(::BCryptFinishHash(hHash, abDigest, sizeof(abDigest), 0));
  ::BCryptDestroyHash(hHash);
  if (!bOk) return std::string();
  return HexOf(abDigest, sizeof(abDigest));
}

std::string Sha256OfFile(const std::wstring& strPath, unsigned long long* pnSize) {
  *pnSize = 0;
  BCRYPT_ALG_HANDLE hAlgorithm = Sha256Provider();
  CScopedHandle file(::CreateFileW(ToSystemPath(strPath).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  BCRYPT_HASH_HANDLE hHash = nullptr;
  if (!hAlgorithm || !file ||
      !BCRYPT_SUCCESS(::BCryptCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0)))
    return std::string();
  std::vector<unsigned char> vecBuffer(1u << 20);
  bool bOk = true;
  for (;;) {
    DWORD cbGot = 0;
    if (!::ReadFile(file.Get(), vecBuffer.data(), static_cast<DWORD>(vecBuffer.size()), &cbGot, nullptr)) {
      bOk = false;
      break;
    }
    if (cbGot == 0) break;
    *pnSize += cbGot;
    if (!BCRYPT_SUCCESS(::BCryptHashData(hHash, vecBuffer.data(), cbGot, 0))) {
      bOk = false;
      break;
    }
  }
  unsigned char abDigest[32];
  bOk = bOk && BCRYPT_SUCCESS(::BCryptFinishHash(hHash, abDigest, sizeof(abDigest), 0));
  ::BCryptDestroyHash(hHash);
  return bOk ? HexOf(abDigest, sizeof(abDigest)) : std::string();
}

std::wstring FormatDetectionFacts(const void* pData, size_t cbData, const SEngineMatch& match) {
  std::string strDigest = Sha256Hex(pData, cbData);
  return WidenAscii(strDigest.empty() ? "-" : strDigest) + L" " + std::to_wstring(cbData) + L" " +
         std::to_wstring(match.nKind) + L" " + std::to_wstring(match.nLine) + L" " +
         Counted(Utf8ToWide(match.strValue)) + Counted(Utf8ToWide(match.strFeed)) +
         Counted(Utf8ToWide(match.strObject));
}

bool ParseDetectionFacts(const std::wstring& strFacts, SCliDetection* pDetection) {
  wchar_t szDigest[80] = {};
  unsigned long long nSize = 0;
  int nKind = 0, nLine = 0, nRead = 0;
  if (std::swscanf(strFacts.c_str(), L"%79ls %llu %d %d %n", szDigest, &nSize, &nKind, &nLine, &nRead) != 4 ||
      nRead <= 0)
    return false;
  size_t nAt = static_cast<size_t>(nRead);
  std::wstring strValue, strFeed, strObject;
  if (!ReadCounted(strFacts, &nAt, &strValue) || !ReadCounted(strFacts, &nAt, &strFeed) ||
      !ReadCounted(strFacts, &nAt, &strObject) || nAt != strFacts.size())
    return false;
  std::wstring strDigest = szDigest;
  pDetection->strSha256 = strDigest.size() == 64 ? WideToUtf8(strDigest) : std::string();
  pDetection->nSize = nSize;
  pDetection->nIndicatorKind = nKind;
  pDetection->nLine = nLine > 0 ? nLine : 0;
  pDetection->strValue = strValue;
  pDetection->strFeed = strFeed;
  pDetection->strObject = strObject;
  pDetection->bHaveFacts = true;
  return true;
}

SCliDetection DetectionFromNotice(const std::wstring& strNotice, long nSid) {
  std::wstring strText, strFacts;
  SplitDetectionNotice(strNotice, &strText, &strFacts);
  SCliDetection detection;
  detection.strPath = ExtractFilePath(strText);
  detection.strThreat = ExtractThreatName(strText);
  detection.nSid = nSid;
  if (!strFacts.empty()) ParseDetectionFacts(strFacts, &detection);
  return detection;
}

void EnableDetectionFacts() {
  Sha256Provider();  // opened here, on the main thread, before any worker needs it
  SetDetectionFactsWriter(WriteFacts);
}

std::string CCliRecords::Detection(const std::wstring& strNotice, long nSid, const SLiveOwner* pProcess) {
  if (m_eFormat == CLI_FORMAT_TEXT) {
    std::wstring strText, strFacts;
    SplitDetectionNotice(strNotice, &strText, &strFacts);
    return FormatDetectionLine(strText);
  }
  SCliDetection detection = DetectionFromNotice(strNotice, nSid);
  if (pProcess) {
    detection.bProcess = true;
    detection.process = *pProcess;
  }
  return FormatDetectionRecord(m_eFormat, m_run, FormatUtcTimestamp(NowUtc()), detection, ++m_nSequence);
}

std::string CCliRecords::LiveFinding(const std::wstring& strNotice) {
  SLiveFinding finding;
  if (!DecodeLiveFinding(strNotice, &finding)) return std::string();
  return FormatLiveFindingRecord(m_eFormat, m_run, FormatUtcTimestamp(NowUtc()), finding, ++m_nSequence);
}

std::string CCliRecords::Skip(const std::wstring& strPath, const char* pszReason) {
  return FormatSkipRecord(m_eFormat, m_run, FormatUtcTimestamp(NowUtc()), strPath, pszReason, ++m_nSequence);
}

std::string CCliRecords::Summary(const SCliSummary& summary) {
  return FormatSummaryRecord(m_eFormat, m_run, FormatUtcTimestamp(NowUtc()), summary, ++m_nSequence);
}

namespace {

// An address indicator as ECS's threat.indicator holds it: ip (a single address only: an ip field
// takes no block) and port.
void AddEcsAddress(CJsonObject* pIndicator, const std::wstring& strValue) {
  uint32_t nAddr = 0;
  int nPort = -1, nPrefix = 32;
  if (!ParseAddressValue(strValue, &nAddr, &nPort, &nPrefix) || nPrefix != 32) return;
  pIndicator->Text("ip", FormatIpv4(nAddr));
  if (nPort >= 0) pIndicator->Number("port", nPort);
}

std::string EcsEndpoint(uint32_t nAddr, uint16_t nPort) {
  return CJsonObject().Text("ip", FormatIpv4(nAddr)).Number("port", nPort).Close();
}

std::string JsonlEndpoint(uint32_t nAddr, uint16_t nPort) {
  return CJsonObject().Text("address", FormatIpv4(nAddr)).Number("port", nPort).Close();
}

}  // namespace

std::string FormatLiveFindingRecord(ECliFormat eFormat, const SCliRunInfo& run,
                                    const std::string& strTimestamp, const SLiveFinding& finding,
                                    long nSequence) {
  if (eFormat == CLI_FORMAT_TEXT) return FormatDetectionLine(FormatLiveFindingText(finding));
  const SLiveMatch& match = finding.match;
  const char* pszKind = IndicatorKindName(match.nIndicatorKind);
  const SLiveEndpoint& endpoint = finding.endpoint;
  const bool bRemote = endpoint.eTransport == LIVE_TCP && (endpoint.nRemoteAddr || endpoint.nRemotePort);
  const char* pszTransport = endpoint.eTransport == LIVE_UDP ? "udp" : "tcp";
  CJsonObject record;
  record.Ascii("@timestamp", strTimestamp);
  if (eFormat == CLI_FORMAT_JSONL) {
    AddJsonlRun(&record, run);
    record.Ascii("kind", LiveFindingKindName(finding.eKind))
        .Text("threat", match.strThreat)
        .Number("sid", match.nSid);
    switch (finding.eKind) {
      case LIVE_FINDING_CONNECTION:
        record.Ascii("transport", pszTransport)
            .Raw("state", endpoint.eTransport == LIVE_UDP
                              ? std::string("null")
                              : JsonString(WidenAscii(TcpStateName(endpoint.dwState))))
            .Raw("local", JsonlEndpoint(endpoint.nLocalAddr, endpoint.nLocalPort))
            .Raw("remote",
                 bRemote ? JsonlEndpoint(endpoint.nRemoteAddr, endpoint.nRemotePort) : std::string("null"))
            .Raw("process", finding.owner.dwPid ? ProcessObject(finding.owner) : std::string("null"))
            .Ascii("owner", finding.owner.dwPid ? "known" : "unknown");
        break;
      case LIVE_FINDING_HOSTS_ENTRY:
        record.Text("file", finding.strHostsPath)
            .Number("line", finding.nHostsLine)
            .Text("entry", finding.strHostsEntry)
            .Text("asked", finding.strAsked);
        break;
      case LIVE_FINDING_DNS_CACHE: record.Text("name", finding.strAsked); break;
    }
    return record
        .Raw("indicator", JsonlIndicator(pszKind, match.strValue, match.strFeed, match.nFeedLine,
                                         match.strObject, match.nSid))
        .Line();
  }

  // The field of this record that the indicator matched, as ECS names it.
  std::string strField;
  CJsonObject event;
  switch (finding.eKind) {
    case LIVE_FINDING_CONNECTION: {
      const ELiveEnd eEnd = MatchedEnd(endpoint, match.strValue);
      strField = eEnd == LIVE_END_REMOTE ? "destination.ip" : eEnd == LIVE_END_LOCAL ? "source.ip" : "";
      event = EcsEvent("alert", "network", "connection", "connection-detected", "success", run, nSequence);
      break;
    }
    case LIVE_FINDING_HOSTS_ENTRY:
      strField = match.nIndicatorKind == IOC_IND_IPV4 ? "destination.ip" : "destination.domain";
      event = EcsEvent("alert", "configuration", "info", "hosts-entry-detected", "success", run, nSequence);
      break;
    case LIVE_FINDING_DNS_CACHE:
      strField = "dns.question.name";
      event = EcsEvent("alert", "network", "info", "dns-cache-entry-detected", "success", run, nSequence);
      break;
  }
  event.Number("severity", CLI_DETECTION_SEVERITY);
  AddEcsVersion(&record);
  record.Raw("event", event.Close());
  AddEcsSource(&record, run);
  CJsonObject own;
  own.Ascii("scan_id", run.strScanId)
      .Ascii("indicator_kind", pszKind)
      .Ascii("kind", LiveFindingKindName(finding.eKind));
  switch (finding.eKind) {
    case LIVE_FINDING_CONNECTION:
      // source is this machine's end, destination the remote one (the tables do not say which end
      // opened the connection).
      record.Raw("source", EcsEndpoint(endpoint.nLocalAddr, endpoint.nLocalPort));
      if (bRemote) record.Raw("destination", EcsEndpoint(endpoint.nRemoteAddr, endpoint.nRemotePort));
      record.Raw("network", CJsonObject().Ascii("transport", pszTransport).Ascii("type", "ipv4").Close());
      if (finding.owner.dwPid)
        record.Raw("process", ProcessObject(finding.owner));
      else
        own.Ascii("owner", "unknown");
      if (endpoint.eTransport == LIVE_TCP) own.Ascii("state", TcpStateName(endpoint.dwState));
      break;
    case LIVE_FINDING_HOSTS_ENTRY: {
      record.Raw("file", CJsonObject()
                             .Text("path", finding.strHostsPath)
                             .Text("name", LastPathPart(finding.strHostsPath))
                             .Close());
      uint32_t nAddr = 0;
      const bool bAddress = ParseIpv4Address(WideToUtf8(finding.strAsked), &nAddr);
      record.Raw("destination", bAddress ? CJsonObject().Text("ip", FormatIpv4(nAddr)).Close()
                                         : CJsonObject().Text("domain", finding.strAsked).Close());
      own.Raw("hosts",
              CJsonObject().Number("line", finding.nHostsLine).Text("entry", finding.strHostsEntry).Close());
      break;
    }
    case LIVE_FINDING_DNS_CACHE:
      record.Raw("dns",
                 CJsonObject().Raw("question", CJsonObject().Text("name", finding.strAsked).Close()).Close());
      break;
  }
  // rule.id is an ECS keyword: the sid goes as a string.
  record.Raw("rule",
             CJsonObject().Ascii("id", std::to_string(match.nSid)).Text("name", match.strThreat).Close());
  const char* pszType = EcsIndicatorType(match.nIndicatorKind);
  CJsonObject threat;
  threat.Raw("indicator", CJsonObject().Ascii("type", pszType).Close());
  if (!match.strValue.empty()) {
    CJsonObject indicator;
    indicator.Ascii("type", pszType);
    if (match.nIndicatorKind == IOC_IND_IPV4) AddEcsAddress(&indicator, match.strValue);
    if (match.nIndicatorKind == IOC_IND_DOMAIN)
      indicator.Raw("url", CJsonObject().Text("domain", match.strValue).Close());
    if (!match.strFeed.empty()) indicator.Text("provider", match.strFeed);
    CJsonObject matched;
    matched.Text("atomic", match.strValue);
    if (!strField.empty()) matched.Ascii("field", strField);
    if (!match.strObject.empty()) matched.Text("id", match.strObject);
    matched.Ascii("type", "indicator_match_rule");
    threat.Raw("enrichments",
               "[" +
                   CJsonObject().Raw("indicator", indicator.Close()).Raw("matched", matched.Close()).Close() +
                   "]");
  }
  const std::string strOwnIndicator = EcsOwnIndicator(match.nFeedLine, match.strObject);
  if (!strOwnIndicator.empty()) own.Raw("indicator", strOwnIndicator);
  return record.Raw("threat", threat.Close()).Raw("aptsweep", own.Close()).Line();
}
