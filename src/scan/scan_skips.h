// scan_skips.h - why an entry of a sweep was not checked: the reasons, in one table with their
// names in the console's records, what they name (a file the walk took, an entry it passed over, a
// folder) and the window's label.
#pragma once

#include <windows.h>

// What became of one file (ScanFile's result) or why an entry was passed over.
enum : LONG {
  SCAN_FILE_CHECKED = 0,
  SCAN_SKIP_LOCKED = 1,  // opened for writing or locked by someone else
  SCAN_SKIP_ACCESS_DENIED = 2,
  SCAN_SKIP_VANISHED = 3,     // gone between listing and opening
  SCAN_SKIP_OPEN_FAILED = 4,  // any other reason it could not be opened
  SCAN_SKIP_TOO_LARGE = 5,    // over MAX_SCAN_FILE_SIZE
  SCAN_SKIP_SIZE_UNKNOWN = 6,
  SCAN_SKIP_SHORT_READ = 7,          // the engine saw fewer bytes than the file holds
  SCAN_SKIP_NO_MEMORY = 8,           // no buffer for the contents
  SCAN_SKIP_PATH_TOO_LONG = 9,       // a file whose path does not fit the walk's buffers
  SCAN_SKIP_FOLDER_UNREADABLE = 10,  // a folder that could not be listed
  SCAN_SKIP_LOOP = 11,               // a folder link back to a folder that is being walked
  SCAN_SKIP_STOPPED = 12,            // the sweep was stopped before the file could be read whole
  SCAN_SKIP_FOLDER_TOO_LONG = 13,    // a folder whose path does not fit the walk's buffers
  SCAN_SKIP_FOLDER_VANISHED = 14,    // a folder gone between listing and opening
  SCAN_SKIP_TARGET_MISSING = 15,     // a folder to sweep that is not there (or is not a folder)
  SCAN_SKIP_TARGET_UNREADABLE = 16,  // a folder to sweep that could not be listed
  SCAN_SKIP_REASON_COUNT = 17,
};

// What an entry skipped for a reason is.
enum ESkipScope {
  SKIP_SCOPE_TAKEN_FILE,  // a file the walk took (counted as scanned) whose contents never reached the engine
  SKIP_SCOPE_ENTRY,       // an entry the walk passed over without taking it
  SKIP_SCOPE_FOLDER,      // a folder the walk did not enter
};

struct SSkipReason {
  LONG nReason;
  // The console's name ("locked", "too_large", ...); a file's and a folder's reason may share one
  // ("path_too_long", "vanished"), their records and counts tell files and folders apart.
  const char* pszName;
  ESkipScope eScope;
  const wchar_t* pszLabel;  // the window's coverage line ("被占用", ...)
};

// The row of a reason (SCAN_FILE_CHECKED included, as "checked"); null for any other value.
const SSkipReason* FindSkipReason(LONG nReason);
// A short ASCII name of a SCAN_SKIP_* reason ("locked", "too_large", ...; "unknown" for none).
const char* ScanSkipReasonName(LONG nReason);
// True for the reasons that name a folder rather than a file.
bool IsFolderSkipReason(LONG nReason);
