// detection.h - the engine's report callback and the detection text.
//
// The detection text "检测到威胁，文件路径【path】，病毒名【threat】" is the only record of a
// detection: the row's text, the export log's line, and where cleaning, export and upload take the
// file's path back from (ExtractFilePath).
#pragma once

#include <cstdint>
#include <string>

#include "win32/utf8.h"
#include "zqnioc.h"

// The detection text for a file's path and a threat name.
std::wstring FormatDetectionText(const std::wstring& strPath, const std::wstring& strThreat);

// The path inside a detection text, or an empty text when it is not one.
std::wstring ExtractFilePath(const std::wstring& strText);

// The threat name inside a detection text (after the path), or an empty text.
std::wstring ExtractThreatName(const std::wstring& strText);

class CNotifyQueue;
struct SEngineMatch;

// Where OnEngineReport hands the detections of the file being scanned: the callback context's
// owner, stored as an IDetectionSink* (converted to void* from this type).
class IDetectionSink {
 public:
  // The true UTF-16 path of the file being scanned, as the sweep knows it. The engine's name field
  // carries only its ANSI form, which cannot name every file (a character outside the code page
  // becomes "?"), so a detection text made from it could name another file or none. Null: the
  // name field converted from the ANSI code page is all there is.
  virtual const std::wstring* ScannedPath() const = 0;
  // Takes one detection text and its sid; false when it could not be kept (then counted as lost).
  virtual bool TakeDetection(const std::wstring& strText, int32_t nSid) = 0;
  // A matched address, host or URL target (kinds 1, 4 and 8 make no detection text): what matched
  // and the threat name (UTF-8, may be null), inside the engine's call. Ignored by default.
  virtual void TakeIndicatorMatch(const IocTarget* /*pTarget*/, const SEngineMatch& /*match*/,
                                  const char* /*pszThreat*/) {}

 protected:
  ~IDetectionSink() = default;
};

// The plain sink: each detection goes straight into a notify queue as SN_DETECTION, the sid in the
// notice's detail.
class CQueueDetectionSink : public IDetectionSink {
 public:
  CQueueDetectionSink(CNotifyQueue* pQueue, const std::wstring* pstrPath)
      : m_pQueue(pQueue), m_pstrPath(pstrPath) {}
  const std::wstring* ScannedPath() const override { return m_pstrPath; }
  bool TakeDetection(const std::wstring& strText, int32_t nSid) override;

 private:
  CNotifyQueue* m_pQueue;
  const std::wstring* m_pstrPath;
};

// The callback registered with every ZQN_IOC_Scan; the context's owner is an IDetectionSink.
// Always returns 0.
int32_t ZQNIOC_CALL OnEngineReport(const IocTarget* pTarget, int32_t nReportId, IocCallbackContext* pContext);

// Where the one-line diagnostics of the reports go: by default the runtime's standard output.
// Null silences them (the console front-end keeps its standard output for detections).
using PFN_DiagnosticWriter = void (*)(const char* pszLine);
void SetDiagnosticWriter(PFN_DiagnosticWriter pfnWriter);

// Detections that could not be handed on (no memory for the text or the queue), since start.
long GetLostDetectionCount();
// Counts one more such detection (a sink that kept it and could not hand it on later).
void CountLostDetection();

// What the engine says of one match through its report queries: which indicator, from which feed
// and where in it. Texts are UTF-8, copied out of the engine's (which live only during the report);
// an engine that does not answer a query leaves its field empty or 0.
struct SEngineMatch {
  int32_t nSid = 0;
  int32_t nKind = 0;      // IOC_IND_* (IOC_REPORT_EXTRA)
  std::string strValue;   // IOC_REPORT_VALUE: the indicator as the feed gave it, normalised
  std::string strFeed;    // IOC_REPORT_FEED: the feed file
  int32_t nLine = 0;      // IOC_REPORT_LINE: its line in the feed, 0 when unknown
  std::string strObject;  // IOC_REPORT_OBJECT: the feed's id of its object
};

// Extra facts a consumer wants with each file detection, made on the checking thread while the
// engine's record (and so the file's bytes) is in hand; the console's records add the file's
// digest and size and what matched this way. What the writer puts in *pstrFacts follows the
// detection text in the same notice, after one NUL (a detection text holds none), so the facts
// stay with their detection however the notices travel. None by default, and the window sets none:
// its notices carry the text alone.
using PFN_DetectionFacts = void (*)(const IocTarget* pTarget, const SEngineMatch& match,
                                    std::wstring* pstrFacts);
void SetDetectionFactsWriter(PFN_DetectionFacts pfnWriter);
// The detection text and the facts (empty when none) of a detection notice's string.
void SplitDetectionNotice(const std::wstring& strNotice, std::wstring* pstrText, std::wstring* pstrFacts);
