// cli_options.h - the console front-end's command line and its output formatting.
#pragma once

#include <string>
#include <vector>

enum ECliFormat { CLI_FORMAT_TEXT, CLI_FORMAT_JSONL };

struct SCliOptions {
  std::vector<std::wstring> vecFolders;  // none: every fixed drive
  std::wstring strConfigPath;            // empty: config.ini beside the executable
  ECliFormat eFormat = CLI_FORMAT_TEXT;
  std::wstring strOutputPath;            // empty: standard output
  bool bQuiet = false;
  bool bHelp = false;
};

// Parses the arguments after the program's name. False with a one-line reason on a wrong argument.
bool ParseCliArgs(const std::vector<std::wstring>& vecArgs, SCliOptions* pOptions,
                  std::wstring* pstrError);

// The usage text shown by --help.
const wchar_t* CliUsage();

// UTF-8 of wide text (unpaired surrogates become U+FFFD).
std::string WideToUtf8(const std::wstring& strText);
// A JSON string literal, quotes included, of wide text.
std::string JsonString(const std::wstring& strText);

// The output line of one detection, line end included.
std::string FormatDetectionLine(ECliFormat eFormat, const std::wstring& strDetectionText, long nSid);
// The jsonl record of an entry that was not checked, line end included.
std::string FormatSkipLine(const std::wstring& strPath, const char* pszReason);
