// cli_records.h - the console's records for log collectors and SIEMs: one JSON object a line for
// each detection, each entry not checked and the closing summary, in our own field names (jsonl) or
// in Elastic Common Schema names (ecs). Every record carries the time it was written, the host and
// the run's id; detections carry the file's SHA-256, its size and the kind of indicator that
// matched, taken while the sweep had the file's bytes in hand.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_options.h"
#include "zqnioc.h"

// The ECS release whose field reference the ecs records follow (also written as ecs.version).
constexpr char CLI_ECS_VERSION[] = "8.11.0";
// The program's name and version as the records name the agent.
constexpr char CLI_AGENT_NAME[] = "AptSweepCli";
const char* CliVersion();

// Fixed for one run.
struct SCliRunInfo {
  std::wstring strHost;   // the computer's name
  std::string strScanId;  // a random UUID, lower case
  FILETIME ftStart{};     // UTC
};
SCliRunInfo MakeRunInfo();

// One detection as the records tell it.
struct SCliDetection {
  std::wstring strPath;
  std::wstring strThreat;
  long nSid = 0;
  bool bHaveFacts = false;        // the three below were taken with the file's bytes
  std::string strSha256;          // 64 lower-case hex digits; empty when it could not be computed
  unsigned long long nSize = 0;   // bytes of the file the engine saw
  int nIndicatorKind = 0;         // IOC_IND_*; 0 when unknown
};

// What the closing summary tells (the same counts as the summary line on standard error). Files
// counted = files checked + files not checked (+ files not reached, after an interruption).
struct SCliSummary {
  unsigned long nFilesCounted = 0;
  unsigned long nFilesScanned = 0;  // taken by the walk (checked, or met and found unreadable)
  unsigned long nFilesChecked = 0;  // whose contents reached the engine
  long nDetections = 0;
  long nNotChecked = 0;             // files not checked
  long nFoldersNotChecked = 0;      // folders not entered (and targets that could not be swept)
  long nDetectionsLost = 0;
  using SReasons = std::vector<std::pair<std::string, long>>;  // reason name and count, counts above 0
  SReasons vecReasons;              // of the files not checked
  SReasons vecFolderReasons;        // of the folders not checked
  bool bCountComplete = true;       // the count of files was finished
  long long nFilesNotReached = -1;  // after an interruption with the count finished; -1 otherwise
  double dSeconds = 0;
  bool bInterrupted = false;
  int nExitCode = 0;
  std::wstring strError;            // why no sweep ran (exit code 2); empty after a sweep
};

// The summary line on standard error: "9 files counted, 9 scanned, 5 detections, 8 checked, 1 not
// checked (too_large 1), 2 folders not checked (loop 2), 1.25 s", then what applies of
// "N detections lost for want of memory", "N not reached", "interrupted".
std::wstring FormatSummaryLine(const SCliSummary& summary);

// "2024-05-01T12:34:56.789Z".
std::string FormatUtcTimestamp(const FILETIME& ftUtc);
// The indicator kind as a word: "md5", "sha1", "sha256", "filename", "domain", "url", "ipv4",
// "unknown"; and as an ECS threat.indicator.type: "file", "domain-name", "url", "ipv4-addr".
const char* IndicatorKindName(int nKind);
const char* EcsIndicatorType(int nKind);

// The record lines of jsonl and ecs, line end included; empty for text output, which has only its
// detection texts (CCliRecords::Detection).
std::string FormatDetectionRecord(ECliFormat eFormat, const SCliRunInfo& run,
                                  const std::string& strTimestamp, const SCliDetection& detection);
std::string FormatSkipRecord(ECliFormat eFormat, const SCliRunInfo& run,
                             const std::string& strTimestamp, const std::wstring& strPath,
                             const char* pszReason);
std::string FormatSummaryRecord(ECliFormat eFormat, const SCliRunInfo& run,
                                const std::string& strTimestamp, const SCliSummary& summary);

// The facts that travel with a detection notice (see SetDetectionFactsWriter): digest, size and
// indicator kind of the bytes the engine was given, as text; and their reading into a detection.
std::wstring FormatDetectionFacts(const void* pData, size_t cbData, int32_t nExtra);
bool ParseDetectionFacts(const std::wstring& strFacts, SCliDetection* pDetection);
// A detection notice's string (text, and facts when attached) and its sid.
SCliDetection DetectionFromNotice(const std::wstring& strNotice, long nSid);
// SHA-256 of a buffer as 64 lower-case hex digits (the system's CNG); empty if CNG fails.
std::string Sha256Hex(const void* pData, size_t cbData);

// Has the engine binding attach the facts to every detection of the sweeps that follow.
void EnableDetectionFacts();

// The records of one run, for the console front-end.
class CCliRecords {
 public:
  explicit CCliRecords(ECliFormat eFormat) : m_eFormat(eFormat), m_run(MakeRunInfo()) {}
  std::string Detection(const std::wstring& strNotice, long nSid) const;
  std::string Skip(const std::wstring& strPath, const char* pszReason) const;
  std::string Summary(const SCliSummary& summary) const;
  // True when the format's detections want the facts (EnableDetectionFacts).
  bool WantsFacts() const { return m_eFormat != CLI_FORMAT_TEXT; }

 private:
  ECliFormat m_eFormat;
  SCliRunInfo m_run;
};
