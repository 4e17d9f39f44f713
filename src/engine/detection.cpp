#include "engine/detection.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "notify/notify_queue.h"

namespace {

const wchar_t kPathMarker[] = L"文件路径【";
const wchar_t kThreatMarker[] = L"】，病毒名【";

void WriteToStdout(const char* pszLine) {
  std::fputs(pszLine, stdout);
  std::fflush(stdout);
}

std::atomic<PFN_DiagnosticWriter> g_pfnDiagnostic{WriteToStdout};
std::atomic<long> g_nLostDetections{0};
std::atomic<PFN_DetectionFacts> g_pfnFacts{nullptr};

void Diagnostic(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Diagnostic(const char* pszFormat, ...) {
  PFN_DiagnosticWriter pfn = g_pfnDiagnostic.load(std::memory_order_relaxed);
  if (!pfn) return;
  char szLine[IOC_NAME_SIZE + 128];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(szLine, sizeof(szLine), pszFormat, args);
  va_end(args);
  pfn(szLine);
}

// The engine's name field is a fixed array; never read past it even if it lacks its terminator.
int NameLength(const IocTarget* pTarget) { return static_cast<int>(strnlen(pTarget->name, IOC_NAME_SIZE)); }

std::wstring AnsiToWide(const char* pszText, int nBytes) {
  if (nBytes <= 0) return std::wstring();
  int cch = ::MultiByteToWideChar(CP_THREAD_ACP, 0, pszText, nBytes, nullptr, 0);
  if (cch <= 0) return std::wstring();
  std::wstring strOut(static_cast<size_t>(cch), L'\0');
  ::MultiByteToWideChar(CP_THREAD_ACP, 0, pszText, nBytes, strOut.data(), cch);
  return strOut;
}

// The text kinds carry a NUL-terminated text at +12; a null pointer prints as an empty one.
const char* TextOf(const IocTarget* pTarget) {
  return pTarget->data ? static_cast<const char*>(pTarget->data) : "";
}

// The provenance of a match, through the report queries; those the engine does not answer stay
// empty.
SEngineMatch QueryMatch(IocCallbackContext* pContext, int32_t nReportId, int32_t nSid, int32_t nExtra) {
  SEngineMatch match;
  match.nSid = nSid;
  match.nKind = nExtra;
  auto Text = [&](int32_t nQuery) {
    const char* psz = nullptr;
    return pContext->queryStr(pContext->instance, nReportId, nQuery, &psz) == 0 && psz ? std::string(psz)
                                                                                       : std::string();
  };
  match.strValue = Text(IOC_REPORT_VALUE);
  match.strFeed = Text(IOC_REPORT_FEED);
  match.strObject = Text(IOC_REPORT_OBJECT);
  int32_t nLine = 0;
  if (pContext->queryInt(pContext->instance, nReportId, IOC_REPORT_LINE, &nLine) == 0 && nLine > 0)
    match.nLine = nLine;
  return match;
}

void PostDetection(const IocTarget* pTarget, int32_t nReportId, int32_t nSid, int32_t nExtra,
                   const char* pszThreat, IocCallbackContext* pContext) {
  auto* pSink = static_cast<IDetectionSink*>(pContext->owner);
  std::wstring strThreat = Utf8ToWide(pszThreat);
  const std::wstring* pstrPath = pSink ? pSink->ScannedPath() : nullptr;
  std::wstring strText =
      FormatDetectionText(pstrPath ? *pstrPath : AnsiToWide(pTarget->name, NameLength(pTarget)), strThreat);
  if (PFN_DetectionFacts pfnFacts = g_pfnFacts.load(std::memory_order_relaxed)) {
    std::wstring strFacts;
    pfnFacts(pTarget, QueryMatch(pContext, nReportId, nSid, nExtra), &strFacts);
    strText += L'\0';
    strText += strFacts;
  }
  if (!pSink || !pSink->TakeDetection(strText, nSid))
    g_nLostDetections.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool CQueueDetectionSink::TakeDetection(const std::wstring& strText, int32_t nSid) {
  return m_pQueue && m_pQueue->PushString(SN_DETECTION, strText.data(), strText.size(), nSid);
}

std::wstring FormatDetectionText(const std::wstring& strPath, const std::wstring& strThreat) {
  std::wstring strText = L"检测到威胁，";
  strText += kPathMarker;
  strText += strPath;
  strText += kThreatMarker;
  strText += strThreat;
  strText += L"】";
  return strText;
}

std::wstring ExtractFilePath(const std::wstring& strText) {
  size_t nMarker = strText.find(kPathMarker);
  if (nMarker == std::wstring::npos) return std::wstring();
  size_t nStart = nMarker + (sizeof(kPathMarker) / sizeof(wchar_t) - 1);
  size_t nEnd = strText.rfind(kThreatMarker);
  if (nEnd == std::wstring::npos || nEnd < nStart) return std::wstring();
  return strText.substr(nStart, nEnd - nStart);
}

std::wstring ExtractThreatName(const std::wstring& strText) {
  if (strText.find(kPathMarker) == std::wstring::npos) return std::wstring();
  size_t nMarker = strText.rfind(kThreatMarker);
  if (nMarker == std::wstring::npos) return std::wstring();
  size_t nStart = nMarker + (sizeof(kThreatMarker) / sizeof(wchar_t) - 1);
  size_t nEnd = strText.size();
  if (nEnd > nStart && strText[nEnd - 1] == L'】') --nEnd;
  return strText.substr(nStart, nEnd - nStart);
}

int32_t ZQNIOC_CALL OnEngineReport(const IocTarget* pTarget, int32_t nReportId,
                                   IocCallbackContext* pContext) {
  if (!pTarget || nReportId == 0 || !pContext) return 0;
  int32_t hInstance = pContext->instance;
  PFN_ZQN_IOC_QueryReportInt pfnQueryInt = pContext->queryInt;
  PFN_ZQN_IOC_QueryReportStr pfnQueryStr = pContext->queryStr;
  if (!pfnQueryInt || !pfnQueryStr) return 0;

  int32_t nExtra = 0;
  int32_t nSid = 0;
  const char* pszThreat = nullptr;
  if (pfnQueryInt(hInstance, nReportId, IOC_REPORT_EXTRA, &nExtra) != 0) return 0;
  if (pfnQueryInt(hInstance, nReportId, IOC_REPORT_SID, &nSid) != 0) return 0;
  if (pfnQueryStr(hInstance, nReportId, IOC_REPORT_NAME, &pszThreat) != 0) return 0;
  bool bMatched = nSid > 0;
  const int32_t nKind = pTarget->kind;
  const bool bNetwork = nKind == IOC_KIND_IP || nKind == IOC_KIND_DOMAIN || nKind == IOC_KIND_URI;
  if (bMatched && bNetwork && pContext->owner)
    static_cast<IDetectionSink*>(pContext->owner)
        ->TakeIndicatorMatch(pTarget, QueryMatch(pContext, nReportId, nSid, nExtra), pszThreat);

  switch (pTarget->kind) {
    case IOC_KIND_IP: {
      IocIpPair pair{};
      if (pTarget->data) std::memcpy(&pair, pTarget->data, sizeof(pair));
      if (bMatched)
        Diagnostic("[IP Detect]found malware  sid:%d [%08X:%04X->%08X:%04X]\n", nSid, pair.srcAddr,
                   pair.srcPort, pair.dstAddr, pair.dstPort);
      else
        Diagnostic("[IP Detect]not found [%08X:%04X->%08X:%04X]\n", pair.srcAddr, pair.srcPort, pair.dstAddr,
                   pair.dstPort);
      break;
    }
    case IOC_KIND_HASH:
      if (bMatched)
        PostDetection(pTarget, nReportId, nSid, nExtra, pszThreat, pContext);
      else
        Diagnostic("[HASH Detect]not found [%.*s]\n", NameLength(pTarget), pTarget->name);
      break;
    case IOC_KIND_URI:
      if (bMatched)
        Diagnostic("[URI Detect]found malware sid:%d [%s]\n", nSid, TextOf(pTarget));
      else
        Diagnostic("[URI Detect]not found [%s]\n", TextOf(pTarget));
      break;
    case IOC_KIND_DOMAIN:
      if (bMatched)
        Diagnostic("[DONMAIN Detect]found malware sid:%d [%s]\n", nSid, TextOf(pTarget));
      else
        Diagnostic("[DONMAIN Detect]not found [%s]\n", TextOf(pTarget));
      break;
    default: break;
  }
  return 0;
}

void SetDiagnosticWriter(PFN_DiagnosticWriter pfnWriter) {
  g_pfnDiagnostic.store(pfnWriter, std::memory_order_relaxed);
}

long GetLostDetectionCount() { return g_nLostDetections.load(std::memory_order_relaxed); }

void CountLostDetection() { g_nLostDetections.fetch_add(1, std::memory_order_relaxed); }

void SetDetectionFactsWriter(PFN_DetectionFacts pfnWriter) {
  g_pfnFacts.store(pfnWriter, std::memory_order_relaxed);
}

void SplitDetectionNotice(const std::wstring& strNotice, std::wstring* pstrText, std::wstring* pstrFacts) {
  size_t nEnd = strNotice.find(L'\0');
  *pstrText = strNotice.substr(0, nEnd);
  *pstrFacts = nEnd == std::wstring::npos ? std::wstring() : strNotice.substr(nEnd + 1);
}
