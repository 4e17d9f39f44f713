// cli_records.h - the console's records for log collectors and SIEMs: one JSON object a line for
// each detection, each entry not checked and the closing summary, in our own field names (jsonl) or
// in Elastic Common Schema names (ecs). Every record carries the time it was written, the host and
// the run's id; detections carry the file's SHA-256 and size and which indicator matched, from
// which feed and where in it, taken while the sweep had the file's bytes in hand; the summary
// names the run (the tool, its settings' edition, the targets, each feed loaded).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_options.h"
#include "scan/live_triage.h"
#include "zqnioc.h"

struct SEngineMatch;

// The ECS release whose field reference the ecs records follow (also written as ecs.version).
constexpr char CLI_ECS_VERSION[] = "8.11.0";
// The product, as ECS's agent.type and event.module name it, and the dataset of its records.
constexpr char CLI_AGENT_TYPE[] = "aptsweep";
constexpr char CLI_EVENT_DATASET[] = "aptsweep.sweep";
// The program's name as the summary names the tool.
constexpr char CLI_AGENT_NAME[] = "AptSweepCli";
// event.severity of a detection: high, on the 0-100 scale most ECS consumers read.
constexpr int CLI_DETECTION_SEVERITY = 73;
const char* CliVersion();

// Fixed for one run.
struct SCliRunInfo {
  std::wstring strHostName;   // the fully qualified DNS name in lower case (else the computer's name)
  std::wstring strHostShort;  // the computer's own short name
  std::string strScanId;      // a random UUID, lower case
  FILETIME ftStart{};         // UTC
};
SCliRunInfo MakeRunInfo();

// One detection as the records tell it.
struct SCliDetection {
  std::wstring strPath;
  std::wstring strThreat;
  long nSid = 0;
  bool bHaveFacts = false;        // the fields below were taken with the file's bytes
  std::string strSha256;          // 64 lower-case hex digits; empty when it could not be computed
  unsigned long long nSize = 0;   // bytes of the file the engine saw
  int nIndicatorKind = 0;         // IOC_IND_*; 0 when unknown
  std::wstring strValue;          // the indicator that matched, as the feed gave it (normalised)
  std::wstring strFeed;           // its feed file
  int nLine = 0;                  // its line in the feed, 0 when unknown
  std::wstring strObject;         // the feed's id of its object (STIX, MISP, OpenIOC)
  bool bProcess = false;          // a running program's file (the live step): the process it was found in
  SLiveOwner process;
};

// A feed the engine loaded, as its load log and the file itself tell.
struct SCliFeed {
  std::wstring strPath;
  unsigned long long nSize = 0;
  std::string strSha256;  // empty when the file could not be read again
  std::vector<std::pair<std::string, long>> vecIndicators;  // kind -> count, as the load log lists them
  long nRefused = 0;      // lines or items refused as invalid
  long nUnsupported = 0;  // values of a kind the engine does not match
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
  // The run itself.
  std::string strEngineVersion;         // the engine library's file version; empty when unknown
  std::string strEdition;               // "cleaning" or "export", from the settings' [handle] value
  std::vector<std::wstring> vecTargets; // as given; none: every fixed drive
  std::vector<SCliFeed> vecFeeds;       // in load order
  bool bFeedsKnown = true;              // false: the engine's load log was not written by this run
  bool bDemoOnly = false;               // every indicator loaded came from the bundled demo feed
  double dEngineLoadSeconds = -1;       // the engine's start (its feeds' load); -1 when it did not run
  SLiveProgress live;                   // the live step (its files are in the counts above)
};

// The summary line on standard error: "9 files counted, 9 scanned, 5 detections, 8 checked, 1 not
// checked (too_large 1), 2 folders not checked (loop 2), live step: 12 processes (modules not
// listed: 64bit 8), 30 connections (2 ipv6 not checked), 3 hosts entries, dns_cache: unavailable,
// 2 found (connection 1, hosts_entry 1), 0.20 s, 1.25 s" ("live step skipped" without it), then
// what applies of "N detections lost for want of memory", "N not reached", "interrupted".
std::wstring FormatSummaryLine(const SCliSummary& summary);

// "2024-05-01T12:34:56.789Z", and back (false when the text is not of that form).
std::string FormatUtcTimestamp(const FILETIME& ftUtc);
bool ParseUtcTimestamp(const std::string& strTimestamp, FILETIME* pftUtc);
// The indicator kind as a word: "md5", "sha1", "sha256", "filename", "domain", "url", "ipv4",
// "unknown"; and as an ECS threat.indicator.type: "file", "domain-name", "url", "ipv4-addr".
const char* IndicatorKindName(int nKind);
const char* EcsIndicatorType(int nKind);

// The record lines of jsonl and ecs, line end included; empty for text output, which has only its
// detection texts (CCliRecords::Detection). nSequence numbers the run's records (ECS event.id is the
// run's id and that number).
std::string FormatDetectionRecord(ECliFormat eFormat, const SCliRunInfo& run, const std::string& strTimestamp,
                                  const SCliDetection& detection, long nSequence = 0);
std::string FormatSkipRecord(ECliFormat eFormat, const SCliRunInfo& run, const std::string& strTimestamp,
                             const std::wstring& strPath, const char* pszReason, long nSequence = 0);
std::string FormatSummaryRecord(ECliFormat eFormat, const SCliRunInfo& run, const std::string& strTimestamp,
                                const SCliSummary& summary, long nSequence = 0);
// A connection, hosts entry or cached name that matched: a record of kind "connection",
// "hosts_entry" or "dns_cache_entry"; for text output its row text, line end included.
std::string FormatLiveFindingRecord(ECliFormat eFormat, const SCliRunInfo& run,
                                    const std::string& strTimestamp, const SLiveFinding& finding,
                                    long nSequence = 0);

// The facts that travel with a detection notice (see SetDetectionFactsWriter): digest and size of
// the bytes the engine was given and what matched, as text; and their reading into a detection.
std::wstring FormatDetectionFacts(const void* pData, size_t cbData, const SEngineMatch& match);
bool ParseDetectionFacts(const std::wstring& strFacts, SCliDetection* pDetection);
// A detection notice's string (text, and facts when attached) and its sid.
SCliDetection DetectionFromNotice(const std::wstring& strNotice, long nSid);
// SHA-256 of a buffer as 64 lower-case hex digits (the system's CNG); empty if CNG fails.
std::string Sha256Hex(const void* pData, size_t cbData);
// SHA-256 of a file's contents, read in pieces by its "\\?\" form; empty when it cannot be read.
std::string Sha256OfFile(const std::wstring& strPath, unsigned long long* pnSize);

// Has the engine binding attach the facts to every detection of the sweeps that follow.
void EnableDetectionFacts();

// The records of one run, for the console front-end (one thread).
class CCliRecords {
 public:
  explicit CCliRecords(ECliFormat eFormat) : m_eFormat(eFormat), m_run(MakeRunInfo()) {}
  // pProcess: the running process a live file was found in (its SN_LIVE_PROCESS notice).
  std::string Detection(const std::wstring& strNotice, long nSid, const SLiveOwner* pProcess = nullptr);
  // A SN_LIVE_FINDING notice's text; empty when it cannot be read.
  std::string LiveFinding(const std::wstring& strNotice);
  std::string Skip(const std::wstring& strPath, const char* pszReason);
  std::string Summary(const SCliSummary& summary);
  // True when the format's detections want the facts (EnableDetectionFacts).
  bool WantsFacts() const { return m_eFormat != CLI_FORMAT_TEXT; }
  const SCliRunInfo& Run() const { return m_run; }

 private:
  ECliFormat m_eFormat;
  SCliRunInfo m_run;
  long m_nSequence = 0;
};
