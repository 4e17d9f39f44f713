// cli_run.h - what the console's summary says of the run besides its counts: the feeds the engine
// loaded (from its load log, each file's size and SHA-256 read again), whether they are only the
// bundled demo feed, the engine's version, the settings' edition; and the settings file a run with
// --feed sweeps with.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_records.h"

// The feeds of the load log's summary (ioc-load.log, which the engine writes beside its settings),
// in load order: path, indicators by kind, lines refused; the size and SHA-256 of each file as it
// is now. None when the log cannot be read.
std::vector<SCliFeed> FeedsOfLoadLog(const std::wstring& strLogPath);
// The feeds of a load log's text (the log's own lines, UTF-8).
std::vector<SCliFeed> FeedsOfLoadLogText(const std::string& strText);

// True when every feed is one of the bundled demo feed's files ("aptsweep-demo-...") and they hold
// an indicator: such a sweep finds only the demo folder's harmless files.
bool FeedsAreDemoOnly(const std::vector<SCliFeed>& vecFeeds);

// The file version of a module's version resource ("1.4.0"); empty when it has none.
std::string FileVersionOf(const std::wstring& strPath);

// "cleaning" when the settings' [handle] value is not 0, else "export" (the window's editions).
std::string EditionOfSettings(const std::wstring& strConfigPath);

// A settings file for a run with --feed: the settings of strConfigPath (when it exists) with
// [engine] feeds replaced by these files and folders (full paths), written to strPath. False, with
// a reason, when a path cannot be put in the list (it holds a ';') or the file cannot be written.
bool WriteFeedSettings(const std::wstring& strConfigPath, const std::vector<std::wstring>& vecFeeds,
                       const std::wstring& strPath, std::wstring* pstrWhy);
