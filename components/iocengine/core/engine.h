// engine.h - one loaded engine: the settings of config.ini, the feeds they name, the frozen
// indicator set, and the scans. Built once by Load, then read-only: scans may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"
#include "feed_sink.h"
#include "indicator_set.h"

namespace ioc {

struct EngineSettings {
  std::vector<std::string> vecFeeds{"ioc"};  // files and folders, relative to config.ini's folder
  bool bStrict = true;                       // a bad feed stops the load (else: logged, skipped)
  bool bReportNotFound = true;               // a target that matches nothing gets one sid-0 report
};

// Section `engine` of an ini text; unknown keys and malformed lines are left alone, and a
// value that cannot be read is logged and keeps the default.
EngineSettings ParseEngineSettings(std::string_view iniText, ILoadLog* log = nullptr);

// Tries the feed formats on one file's text, by content: JSON goes to STIX and MISP, XML to
// OpenIOC, anything else to CSV and then the plain list. `format` names the one that took it.
// A UTF-8 BOM is skipped, UTF-16 and CR-only line ends are read (DecodeText); text in a legacy
// code page is the caller's to convert first (CEngine::Load does).
ParseResult ParseFeed(std::string_view text, std::string_view feedName, CIndicatorSet& set, ParseError& error,
                      std::string& format);

// Writes the whole load log to `file` so that a link planted at that name is not followed
// (a new file, then renamed over the old name). False when it could not.
using LogWriter = bool (*)(const std::filesystem::path& file, std::string_view bytes);
bool WriteLogReplacing(const std::filesystem::path& file, std::string_view bytes);  // portable default

// Feeds are read whole into memory, and the program is a 32-bit process: a bigger feed could
// not be held in one piece (the largest free piece of its address space is about 575 MB).
constexpr uint64_t FEED_SIZE_LIMIT = uint64_t(512) << 20;
// JSON (STIX, MISP) and XML (OpenIOC) feeds are parsed into a document tree first, which takes
// five to ten times the text (a 200 MB STIX bundle: about 1 GB).
constexpr uint64_t STRUCTURED_FEED_LIMIT = uint64_t(128) << 20;
std::string FeedTooLargeText(uint64_t limit);  // the load log's reason for a feed over `limit` bytes

// What a path names, for the loader.
enum class EntryKind { Missing, File, Folder };

// The file system as the loader reads it; a member left empty uses std::filesystem. The DLL
// reads through the "\\?\" form of each path, so that aux.txt, con, "x.txt." and "x " are the
// files of those names, not devices or other files. Paths in and out are plain paths, as the
// loader joins them (config.ini's folder and an entry of feeds=, which may hold ".." or '/').
struct FeedFiles {
  std::function<EntryKind(const std::filesystem::path&)> kindOf;
  // The files directly inside a folder (not its folders), in any order; false and why when the
  // folder cannot be listed.
  std::function<bool(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files,
                     std::string& why)>
      listFiles;
  // The file's bytes: IOC_OK, or IOC_E_FEED_UNREADABLE and why (locked, denied, over `limit`).
  std::function<int32_t(const std::filesystem::path& file, uint64_t limit, std::string& bytes, std::string& why)>
      readFile;
};

// Where the platform comes in: everything here has a portable default.
struct LoadOptions {
  ILoadLog* pLog = nullptr;  // gets every line of the load log as well (the debugger output)
  // Turns an ini value that is not UTF-8 into a path (the shell uses the ANSI code page).
  std::function<std::filesystem::path(std::string_view)> narrowToPath;
  // Feeds that are not UTF-8 and have no BOM are read through this (the ANSI code page);
  // `strAnsiName` names it in the load log ("ANSI code page 936").
  AnsiDecoder ansiToUtf8;
  std::string strAnsiName = "ANSI code page";
  NameFold foldName = nullptr;  // case folding of file names beyond ASCII
  LogWriter writeLog = nullptr;  // null: WriteLogReplacing
  bool bWriteLogFile = true;    // ioc-load.log beside config.ini
  FeedFiles files;
  // Called before each feed file is read, with its path (tests make a load run out of memory).
  std::function<void(const std::filesystem::path&)> beforeFeed;
};

constexpr const char* LOAD_LOG_NAME = "ioc-load.log";

class CEngine {
 public:
  // Returns IOC_OK or an IOC_E_* code; `out` is set only on success.
  static int32_t Load(const std::filesystem::path& config, const LoadOptions& options, std::unique_ptr<CEngine>& out);

  // A file: one match per distinct threat, through its strongest indicator (SHA-256, then
  // SHA-1, then MD5, then a name), in sid order.
  void ScanFile(const void* data, size_t size, std::string_view pathUtf8, std::vector<Match>& out) const;
  // The others: every matching indicator once, in sid order.
  void ScanDomain(std::string_view host, std::vector<Match>& out) const;
  void ScanUrl(std::string_view url, std::vector<Match>& out) const;
  void ScanIpv4(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort, std::vector<Match>& out) const;

  const EngineSettings& Settings() const { return m_settings; }
  const CIndicatorSet& Indicators() const { return *m_pSet; }
  bool NeedsFileNames() const { return m_pSet->Has(IndKind::FileName); }

 private:
  CEngine() = default;
  EngineSettings m_settings;
  std::unique_ptr<CIndicatorSet> m_pSet;
  unsigned m_nDigestMask = 0;
};

}  // namespace ioc
