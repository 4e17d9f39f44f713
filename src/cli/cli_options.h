// cli_options.h - the console front-end's command line and its output formatting.
#pragma once

#include <string>
#include <vector>

#include "win32/utf8.h"

enum ECliFormat { CLI_FORMAT_TEXT, CLI_FORMAT_JSONL, CLI_FORMAT_ECS };

struct SCliOptions {
  std::vector<std::wstring> vecFolders;  // none: every fixed drive
  std::wstring strConfigPath;            // empty: config.ini beside the executable
  ECliFormat eFormat = CLI_FORMAT_TEXT;
  std::wstring strOutputPath;          // empty: standard output
  std::vector<std::wstring> vecFeeds;  // --feed: these feeds instead of the settings' (files or folders)
  bool bQuiet = false;
  bool bNoLive = false;  // --no-live: the walk alone, whatever [scan] live= says
  bool bHelp = false;
  bool bVersion = false;
};

// Parses the arguments after the program's name. False with a one-line reason on a wrong argument.
bool ParseCliArgs(const std::vector<std::wstring>& vecArgs, SCliOptions* pOptions, std::wstring* pstrError);

// The usage text shown by --help.
const wchar_t* CliUsage();

// A JSON string literal, quotes included, of wide text.
std::string JsonString(const std::wstring& strText);

// The text output's line of one detection (the detection text in UTF-8), line end included. The
// records of jsonl and ecs are cli_records' business.
std::string FormatDetectionLine(const std::wstring& strDetectionText);
