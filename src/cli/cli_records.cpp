#include "cli/cli_records.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cwchar>

#include "engine/detection.h"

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
  CJsonObject& Ascii(const char* pszKey, const std::string& str) { return Text(pszKey, WidenAscii(str)); }
  CJsonObject& Number(const char* pszKey, long long n) { return Raw(pszKey, std::to_string(n)); }
  CJsonObject& Bool(const char* pszKey, bool b) { return Raw(pszKey, b ? "true" : "false"); }
  std::string Close() const { return m_str + "}"; }
  std::string Line() const { return Close() + "\n"; }

 private:
  std::string m_str = "{";
  bool m_bFirst = true;
};

std::string FileName(const std::wstring& strPath) {
  size_t nSlash = strPath.find_last_of(L"\\/");
  return JsonString(nSlash == std::wstring::npos ? strPath : strPath.substr(nSlash + 1));
}

std::string Seconds(double dSeconds) {
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%.3f", dSeconds < 0 ? 0.0 : dSeconds);
  return sz;
}

// What every jsonl record tells after its time: where and in which run it was written.
void AddJsonlRun(CJsonObject* pObject, const SCliRunInfo& run) {
  pObject->Text("host", run.strHost).Ascii("scan_id", run.strScanId);
}

// What every ECS record tells besides its event: the schema's version, and who wrote it where.
void AddEcsVersion(CJsonObject* pObject) {
  pObject->Raw("ecs", CJsonObject().Ascii("version", CLI_ECS_VERSION).Close());
}

void AddEcsSource(CJsonObject* pObject, const SCliRunInfo& run) {
  pObject->Raw("host", CJsonObject().Text("name", run.strHost).Close())
      .Raw("agent", CJsonObject().Ascii("name", CLI_AGENT_NAME).Ascii("version", CliVersion()).Close());
}

std::string EcsEvent(const char* pszKind, const char* pszCategory, const char* pszType,
                     const char* pszAction, const char* pszOutcome) {
  return CJsonObject()
      .Ascii("kind", pszKind)
      .Raw("category", "[\"" + std::string(pszCategory) + "\"]")
      .Raw("type", "[\"" + std::string(pszType) + "\"]")
      .Ascii("action", pszAction)
      .Ascii("outcome", pszOutcome)
      .Close();
}

std::string ReasonsObject(const SCliSummary::SReasons& vecReasons) {
  CJsonObject reasons;
  for (const auto& reason : vecReasons) reasons.Number(reason.first.c_str(), reason.second);
  return reasons.Close();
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
  if (summary.nFilesNotReached >= 0) object.Number("files_not_reached", summary.nFilesNotReached);
  else object.Raw("files_not_reached", "null");
  object.Bool("interrupted", summary.bInterrupted)
      .Raw("duration_s", Seconds(summary.dSeconds))
      .Number("exit_code", summary.nExitCode);
  if (!summary.strError.empty()) object.Text("error", summary.strError);
  return object.Close();
}

std::wstring ReasonsText(const SCliSummary::SReasons& vecReasons) {
  std::wstring strText;
  for (const auto& reason : vecReasons)
    strText += (strText.empty() ? L" (" : L", ") + WidenAscii(reason.first) + L" " + std::to_wstring(reason.second);
  return strText.empty() ? strText : strText + L")";
}

}  // namespace

std::wstring FormatSummaryLine(const SCliSummary& summary) {
  wchar_t szSeconds[32];
  std::swprintf(szSeconds, 32, L"%.2f", summary.dSeconds);
  std::wstring strLine = std::to_wstring(summary.nFilesCounted) + L" files counted, " +
                         std::to_wstring(summary.nFilesScanned) + L" scanned, " +
                         std::to_wstring(summary.nDetections) + L" detections, " +
                         std::to_wstring(summary.nFilesChecked) + L" checked, " +
                         std::to_wstring(summary.nNotChecked) + L" not checked" + ReasonsText(summary.vecReasons);
  if (summary.nFoldersNotChecked)
    strLine += L", " + std::to_wstring(summary.nFoldersNotChecked) + L" folders not checked" +
               ReasonsText(summary.vecFolderReasons);
  if (summary.nDetectionsLost)
    strLine += L", " + std::to_wstring(summary.nDetectionsLost) + L" detections lost for want of memory";
  if (summary.bInterrupted) {
    if (summary.nFilesNotReached >= 0) strLine += L", " + std::to_wstring(summary.nFilesNotReached) + L" not reached";
    else strLine += L", files not reached unknown (the count was stopped)";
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
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      h = nullptr;
    return h;
  }();
  return s_hAlgorithm;
}

void WriteFacts(const IocTarget* pTarget, int32_t, int32_t nExtra, std::wstring* pstrFacts) {
  *pstrFacts = FormatDetectionFacts(pTarget->data, pTarget->data ? pTarget->length : 0, nExtra);
}

}  // namespace

const char* CliVersion() { return APTSWEEP_VERSION; }

SCliRunInfo MakeRunInfo() {
  SCliRunInfo run;
  run.ftStart = NowUtc();
  wchar_t szName[256] = {};
  DWORD cch = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, szName, &cch) || cch == 0) {
    cch = 256;
    if (!::GetComputerNameW(szName, &cch)) cch = 0;
  }
  run.strHost.assign(szName, cch);

  unsigned char abId[16];
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, abId, sizeof(abId), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // Without the system's generator the id stays unique enough from the time and the process.
    ULONGLONG nTime =
        (static_cast<ULONGLONG>(run.ftStart.dwHighDateTime) << 32) | run.ftStart.dwLowDateTime;
    ULONGLONG nOther = (static_cast<ULONGLONG>(::GetCurrentProcessId()) << 32) | ::GetTickCount();
    for (int i = 0; i < 8; ++i) {
      abId[i] = static_cast<unsigned char>(nTime >> (8 * i));
      abId[8 + i] = static_cast<unsigned char>(nOther >> (8 * i));
    }
  }
  abId[6] = static_cast<unsigned char>((abId[6] & 0x0F) | 0x40);  // version 4
  abId[8] = static_cast<unsigned char>((abId[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char szId[40];
  std::snprintf(szId, sizeof(szId),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", abId[0],
                abId[1], abId[2], abId[3], abId[4], abId[5], abId[6], abId[7], abId[8], abId[9],
                abId[10], abId[11], abId[12], abId[13], abId[14], abId[15]);
  run.strScanId = szId;
  return run;
}

std::string FormatUtcTimestamp(const FILETIME& ftUtc) {
  SYSTEMTIME st{};
  ::FileTimeToSystemTime(&ftUtc, &st);
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  return sz;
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

std::string FormatDetectionRecord(ECliFormat eFormat, const SCliRunInfo& run,
                                  const std::string& strTimestamp, const SCliDetection& detection) {
  if (eFormat == CLI_FORMAT_TEXT) return std::string();
  bool bDigest = detection.bHaveFacts && !detection.strSha256.empty();
  const char* pszKind = IndicatorKindName(detection.bHaveFacts ? detection.nIndicatorKind : 0);
  CJsonObject record;
  record.Ascii("@timestamp", strTimestamp);
  if (eFormat == CLI_FORMAT_JSONL) {
    AddJsonlRun(&record, run);
    return record.Text("path", detection.strPath)
        .Text("threat", detection.strThreat)
        .Number("sid", detection.nSid)
        .Raw("sha256", bDigest ? JsonString(WidenAscii(detection.strSha256)) : "null")
        .Raw("size", detection.bHaveFacts ? std::to_string(detection.nSize) : "null")
        .Ascii("indicator_kind", pszKind)
        .Line();
  }
  CJsonObject file;
  file.Text("path", detection.strPath).Raw("name", FileName(detection.strPath));
  if (detection.bHaveFacts) file.Number("size", static_cast<long long>(detection.nSize));
  if (bDigest) file.Raw("hash", CJsonObject().Ascii("sha256", detection.strSha256).Close());
  AddEcsVersion(&record);
  record.Raw("event", EcsEvent("alert", "malware", "info", "file-detected", "success"));
  AddEcsSource(&record, run);
  // rule.id is an ECS keyword: the sid goes as a string.
  std::string strRule =
      CJsonObject().Ascii("id", std::to_string(detection.nSid)).Text("name", detection.strThreat).Close();
  std::string strIndicator =
      CJsonObject().Ascii("type", EcsIndicatorType(detection.nIndicatorKind)).Close();
  return record.Raw("file", file.Close())
      .Raw("rule", strRule)
      .Raw("threat", CJsonObject().Raw("indicator", strIndicator).Close())
      .Raw("aptsweep", CJsonObject().Ascii("scan_id", run.strScanId).Ascii("indicator_kind", pszKind).Close())
      .Line();
}

std::string FormatSkipRecord(ECliFormat eFormat, const SCliRunInfo& run,
                             const std::string& strTimestamp, const std::wstring& strPath,
                             const char* pszReason) {
  if (eFormat == CLI_FORMAT_TEXT) return std::string();
  CJsonObject record;
  record.Ascii("@timestamp", strTimestamp);
  if (eFormat == CLI_FORMAT_JSONL) {
    AddJsonlRun(&record, run);
    return record.Text("path", strPath)
        .Ascii("skipped", pszReason)
        .Line();
  }
  AddEcsVersion(&record);
  // ECS's own pairing for an access that was tried and failed: category file, type access.
  record.Raw("event", EcsEvent("event", "file", "access", "file-skipped", "failure"));
  AddEcsSource(&record, run);
  return record.Raw("file", CJsonObject().Text("path", strPath).Raw("name", FileName(strPath)).Close())
      .Raw("error", CJsonObject().Ascii("code", pszReason).Ascii("message", pszReason).Close())
      .Raw("aptsweep", CJsonObject().Ascii("scan_id", run.strScanId).Close())
      .Line();
}

std::string FormatSummaryRecord(ECliFormat eFormat, const SCliRunInfo& run,
                                const std::string& strTimestamp, const SCliSummary& summary) {
  if (eFormat == CLI_FORMAT_TEXT) return std::string();
  CJsonObject record;
  record.Ascii("@timestamp", strTimestamp);
  if (eFormat == CLI_FORMAT_JSONL) {
    AddJsonlRun(&record, run);
    return record.Raw("summary", SummaryObject(summary)).Line();
  }
  bool bComplete = summary.strError.empty() && !summary.bInterrupted;
  CJsonObject event;
  event.Ascii("kind", "event")
      .Raw("category", "[\"malware\"]")
      .Raw("type", "[\"info\"]")
      .Ascii("action", "sweep-summary")
      .Ascii("outcome", bComplete ? "success" : "failure")
      .Ascii("start", FormatUtcTimestamp(run.ftStart))
      .Ascii("end", strTimestamp)
      .Number("duration", static_cast<long long>(summary.dSeconds * 1e9));
  AddEcsVersion(&record);
  record.Raw("event", event.Close());
  AddEcsSource(&record, run);
  record.Raw("process", CJsonObject().Number("exit_code", summary.nExitCode).Close());
  if (!summary.strError.empty())
    record.Raw("error", CJsonObject().Text("message", summary.strError).Close());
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
  static const char kHex[] = "0123456789abcdef";
  std::string strHex;
  for (unsigned char b : abDigest) {
    strHex += kHex[b >> 4];
    strHex += kHex[b & 15];
  }
  return strHex;
}

std::wstring FormatDetectionFacts(const void* pData, size_t cbData, int32_t nExtra) {
  std::string strDigest = Sha256Hex(pData, cbData);
  return WidenAscii(strDigest.empty() ? "-" : strDigest) + L" " + std::to_wstring(cbData) + L" " +
         std::to_wstring(nExtra);
}

bool ParseDetectionFacts(const std::wstring& strFacts, SCliDetection* pDetection) {
  wchar_t szDigest[80] = {};
  unsigned long long nSize = 0;
  int nKind = 0;
  if (std::swscanf(strFacts.c_str(), L"%79ls %llu %d", szDigest, &nSize, &nKind) != 3) return false;
  std::wstring strDigest = szDigest;
  pDetection->strSha256 = strDigest.size() == 64 ? WideToUtf8(strDigest) : std::string();
  pDetection->nSize = nSize;
  pDetection->nIndicatorKind = nKind;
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

std::string CCliRecords::Detection(const std::wstring& strNotice, long nSid) const {
  if (m_eFormat == CLI_FORMAT_TEXT) {
    std::wstring strText, strFacts;
    SplitDetectionNotice(strNotice, &strText, &strFacts);
    return FormatDetectionLine(strText);
  }
  return FormatDetectionRecord(m_eFormat, m_run, FormatUtcTimestamp(NowUtc()),
                               DetectionFromNotice(strNotice, nSid));
}

std::string CCliRecords::Skip(const std::wstring& strPath, const char* pszReason) const {
  return FormatSkipRecord(m_eFormat, m_run, FormatUtcTimestamp(NowUtc()), strPath, pszReason);
}

std::string CCliRecords::Summary(const SCliSummary& summary) const {
  return FormatSummaryRecord(m_eFormat, m_run, FormatUtcTimestamp(NowUtc()), summary);
}
