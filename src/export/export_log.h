// export_log.h - writing an export: the danger log "ExportDanger.log" (one detection text a line,
// in the thread's ANSI code page, CR LF, no header) and, on request, copies of the detected files
// under "APTExportFile" beside it. No windows here.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

constexpr wchar_t EXPORT_LOG_NAME[] = L"ExportDanger.log";
constexpr wchar_t EXPORT_COPY_FOLDER[] = L"APTExportFile";

// strFolder and strName joined by one backslash: a folder that already ends in one (a drive's
// root, "D:\") gets no second.
std::wstring JoinExportPath(const std::wstring& strFolder, const std::wstring& strName);

// Where the copy of a detected file goes: <folder>\APTExportFile\<drive letter>\<rest> for
// "E:\Tools\a.exe" (E\Tools\a.exe), <folder>\APTExportFile\UNC\<server>\<share>\<rest> for
// "\\server\share\rest". Empty for a path of neither form (no copy can be placed for it).
std::wstring ExportCopyPath(const std::wstring& strFolder, const std::wstring& strFile);

// The log's bytes: each text in the thread's ANSI code page (a character it cannot hold becomes
// its default character, never a look-alike), followed by CR LF.
std::string FormatExportLog(const std::vector<std::wstring>& vecTexts);

// Creates every folder of strPath below strBase (an existing folder that strPath begins with,
// taken as it is) up to strPath's last backslash (the part behind it is a file name, not created),
// each exactly as named (by its "\\?\" form). A folder on the way that is there already must be a
// folder and no reparse point (a link or junction is never followed). TRUE when the whole folder
// path exists so.
BOOL MakeSureFolderPathExists(const std::wstring& strBase, const std::wstring& strPath);

enum EExportResult : int {
  EXPORT_DONE = 0,
  EXPORT_LOG_FAILED = 1,  // the log could not be created or written: nothing was copied
};

struct SExportOutcome {
  EExportResult eResult = EXPORT_LOG_FAILED;
  std::wstring strLogPath;
  int nCopiesFailed = 0;  // copies asked for and not made (folder, link, vanished, locked, denied)
};

// Writes the log into strFolder (replacing an earlier one) and, when bCopies, copies every file
// named by a text's path (ExtractFilePath), replacing earlier copies. The folder must exist. Each
// copy is read from exactly the entry its path names and written under exactly its own name (both
// by their "\\?\" form), so "report.pdf." and "report.pdf" stay two files; files whose copies
// would share a place but for the case of letters get one each ("~2" behind the name of the next).
// Nothing is written through a link: the log and each copy are new files renamed into place (a
// link there is replaced), and a link or junction met under "APTExportFile" costs that copy.
// Detected files inside strFolder are copied before the log replaces anything.
SExportOutcome WriteExport(const std::wstring& strFolder, const std::vector<std::wstring>& vecTexts, bool bCopies);
