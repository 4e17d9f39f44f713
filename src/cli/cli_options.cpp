#include "cli/cli_options.h"

#include <windows.h>

#include <cstdio>

namespace {

// "--name value" or "--name=value"; true when the argument at *pnAt is that option.
bool TakeValue(const std::vector<std::wstring>& vecArgs, size_t* pnAt, const wchar_t* pszName,
               std::wstring* pstrValue, bool* pbMissing) {
  const std::wstring& strArg = vecArgs[*pnAt];
  std::wstring strName = pszName;
  if (strArg == strName) {
    if (*pnAt + 1 >= vecArgs.size()) {
      *pbMissing = true;
      return true;
    }
    *pstrValue = vecArgs[++*pnAt];
    return true;
  }
  if (strArg.compare(0, strName.size() + 1, strName + L"=") == 0) {
    *pstrValue = strArg.substr(strName.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

bool ParseCliArgs(const std::vector<std::wstring>& vecArgs, SCliOptions* pOptions, std::wstring* pstrError) {
  *pOptions = SCliOptions();
  bool bOptionsEnded = false;
  for (size_t nAt = 0; nAt < vecArgs.size(); ++nAt) {
    const std::wstring& strArg = vecArgs[nAt];
    // The usual ways of asking for help, "/?" included (a folder cannot be named so).
    if (!bOptionsEnded && (strArg == L"--help" || strArg == L"-h" || strArg == L"/?" || strArg == L"-?")) {
      pOptions->bHelp = true;
      continue;
    }
    if (bOptionsEnded || strArg.empty() || strArg[0] != L'-' || strArg == L"-") {
      if (strArg.empty()) {
        *pstrError = L"an empty folder argument";
        return false;
      }
      pOptions->vecFolders.push_back(strArg);
      continue;
    }
    if (strArg == L"--") {
      bOptionsEnded = true;
      continue;
    }
    std::wstring strValue;
    bool bMissing = false;
    if (strArg == L"--quiet" || strArg == L"-q") {
      pOptions->bQuiet = true;
    } else if (strArg == L"--no-live") {
      pOptions->bNoLive = true;
    } else if (strArg == L"--version") {
      pOptions->bVersion = true;
    } else if (TakeValue(vecArgs, &nAt, L"--feed", &strValue, &bMissing)) {
      if (bMissing || strValue.empty()) {
        *pstrError = L"--feed needs a feed file or folder";
        return false;
      }
      pOptions->vecFeeds.push_back(strValue);
    } else if (TakeValue(vecArgs, &nAt, L"--config", &strValue, &bMissing)) {
      if (bMissing || strValue.empty()) {
        *pstrError = L"--config needs a file";
        return false;
      }
      pOptions->strConfigPath = strValue;
    } else if (TakeValue(vecArgs, &nAt, L"--output", &strValue, &bMissing)) {
      if (bMissing || strValue.empty()) {
        *pstrError = L"--output needs a file";
        return false;
      }
      pOptions->strOutputPath = strValue;
    } else if (TakeValue(vecArgs, &nAt, L"--format", &strValue, &bMissing)) {
      if (strValue == L"text") {
        pOptions->eFormat = CLI_FORMAT_TEXT;
      } else if (strValue == L"jsonl") {
        pOptions->eFormat = CLI_FORMAT_JSONL;
      } else if (strValue == L"ecs") {
        pOptions->eFormat = CLI_FORMAT_ECS;
      } else {
        *pstrError = L"--format must be text, jsonl or ecs";
        return false;
      }
    } else {
      *pstrError = L"unknown option " + strArg;
      return false;
    }
  }
  return true;
}

const wchar_t* CliUsage() {
  return L"usage: AptSweepCli.exe [options] [--] [folder ...]\n"
         L"Sweeps the folders given, or every fixed drive, for files that match the indicators\n"
         L"of the engine's feeds.\n"
         L"Options:\n"
         L"  --config FILE          settings (default: config.ini beside the program); the engine\n"
         L"                         reads [engine] feeds=, relative to the file's folder\n"
         L"  --feed PATH            a feed file or a folder of feeds, instead of the settings'\n"
         L"                         feeds (may be given again; no settings file is needed then)\n"
         L"  --format text|jsonl|ecs  one detection text a line, or one JSON record a line, in\n"
         L"                         our field names (jsonl) or Elastic Common Schema ones (ecs)\n"
         L"  --output FILE          write the results there (default: standard output, UTF-8);\n"
         L"                         written as FILE.partial until the end, then put in place\n"
         L"                         as a whole; never the settings, a feed or the program's files\n"
         L"  --no-live              the walk alone: no look first at the running processes' files,\n"
         L"                         the connections and the hosts file ([scan] live=0 does the same)\n"
         L"  --quiet                no progress on standard error\n"
         L"  --version              the program's version and the engine's\n"
         L"  --help, -h, /?         this text\n"
         L"  --                     what follows is folders, even what starts with '-'\n"
         L"Records (jsonl, ecs): one a line; a detection (the file, its SHA-256 and size, the\n"
         L"threat, which indicator matched from which feed and where in it; for a running\n"
         L"program's file its process), a connection or hosts entry that matched, an entry not\n"
         L"checked (a file or folder, and why), and the summary last (the counts, the live step,\n"
         L"the tool, the targets, each feed loaded with its SHA-256, the exit code).\n"
         L"Each folder is swept once, also when given twice or inside another one given; a\n"
         L"folder that is not there is reported (target_missing) and the others are swept.\n"
         L"Exit codes: 0 swept, nothing found; 1 something found; 2 no sweep (a wrong argument,\n"
         L"no feed, an engine that could not be loaded or initialised, no folder given could be\n"
         L"swept); 3 an internal error (the sweep did not finish); 4 the results could not all\n"
         L"be written; 5 interrupted before the end with nothing found so far (not a clean host).\n"
         L"Ctrl+C stops the sweep, prints the summary and exits with 1 (something found) or 5.\n";
}

std::string JsonString(const std::wstring& strText) {
  std::string strUtf8 = WideToUtf8(strText);
  std::string strOut = "\"";
  for (unsigned char ch : strUtf8) {
    switch (ch) {
      case '"': strOut += "\\\""; break;
      case '\\': strOut += "\\\\"; break;
      case '\n': strOut += "\\n"; break;
      case '\r': strOut += "\\r"; break;
      case '\t': strOut += "\\t"; break;
      default:
        if (ch < 0x20) {
          char szEscape[8];
          std::snprintf(szEscape, sizeof(szEscape), "\\u%04x", ch);
          strOut += szEscape;
        } else {
          strOut += static_cast<char>(ch);
        }
    }
  }
  strOut += '"';
  return strOut;
}

std::string FormatDetectionLine(const std::wstring& strDetectionText) {
  return WideToUtf8(strDetectionText) + "\n";
}
