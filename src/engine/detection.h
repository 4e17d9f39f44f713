// detection.h - the engine's report callback and the detection text.
//
// The detection text "检测到威胁，文件路径【path】，病毒名【threat】" is the only record of a
// detection: the row's text, the export log's line, and where cleaning, export and upload take the
// file's path back from (ExtractFilePath).
#pragma once

#include <cstdint>
#include <string>

#include "zqnioc.h"

// The UTF-16 form of nBytes of UTF-8 text (code page 65001, no flags).
std::wstring Utf8ToWide(const char* pszText, int nBytes);

// The detection text for a file's path and a threat name.
std::wstring FormatDetectionText(const std::wstring& strPath, const std::wstring& strThreat);

// The path inside a detection text, or an empty text when it is not one.
std::wstring ExtractFilePath(const std::wstring& strText);

// The threat name inside a detection text (after the path), or an empty text.
std::wstring ExtractThreatName(const std::wstring& strText);

// The callback registered with every ZQN_IOC_Scan. The context's owner is the CNotifyQueue that
// takes the detections (as SN_DETECTION, the sid in the notice's detail). Always returns 0.
int32_t ZQNIOC_CALL OnEngineReport(const IocTarget* pTarget, int32_t nReportId,
                                   IocCallbackContext* pContext);

// Where the one-line diagnostics of the reports go: by default the runtime's standard output.
// Null silences them (the console front-end keeps its standard output for detections).
using PFN_DiagnosticWriter = void (*)(const char* pszLine);
void SetDiagnosticWriter(PFN_DiagnosticWriter pfnWriter);

// Detections that could not be handed on (no memory for the text or the queue), since start.
long GetLostDetectionCount();

// Extra facts a consumer wants with each file detection, made on the sweeping thread while the
// engine's record (and so the file's bytes) is in hand; the console's records add the file's
// digest, size and the indicator's kind this way. What the writer puts in *pstrFacts follows the
// detection text in the same notice, after one NUL (a detection text holds none), so the facts
// stay with their detection however the notices travel. None by default, and the window sets none:
// its notices carry the text alone.
using PFN_DetectionFacts = void (*)(const IocTarget* pTarget, int32_t nSid, int32_t nExtra,
                                    std::wstring* pstrFacts);
void SetDetectionFactsWriter(PFN_DetectionFacts pfnWriter);
// The detection text and the facts (empty when none) of a detection notice's string.
void SplitDetectionNotice(const std::wstring& strNotice, std::wstring* pstrText,
                          std::wstring* pstrFacts);
