// clean.h - cleaning of detected files: the processes whose image is the file are ended, the file
// is deleted, or renamed out of the way with ".at"; and the cleaning run over the checked rows of
// the results list, on a worker thread of its own.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "win32/handles.h"

class CListRowStore;

// Status line for the clean command when every checked row names no file (a connection, a hosts
// entry): cleaning acts on files only.
constexpr wchar_t CLEAN_TEXT_NO_FILES[] = L"所选项目都不是文件：连接和 hosts 条目不会被清除";

// True when rows are checked and none of them names a file (ExtractFilePath): a run would leave
// every one of them as it is.
bool OnlyFilelessRowsChecked(const CListRowStore& rows);

// How long an ended process is given to go away before the file is deleted again: its image
// stays mapped, and the file undeletable, until the process has really exited.
constexpr DWORD CLEAN_EXIT_WAIT_MS = 3000;

// What became of one file (NeutraliseFile).
enum ECleanOutcome : int {
  CLEAN_DELETED = 0,         // deleted at the first try
  CLEAN_DELETED_READ_ONLY,   // deleted once its read-only attribute was cleared
  CLEAN_DELETED_AFTER_KILL,  // deleted once the processes of its image were ended
  CLEAN_RENAMED_DELETED,     // renamed with ".at", then the renamed file deleted
  CLEAN_RENAMED,             // renamed with ".at"; the renamed file could not be deleted
  CLEAN_GONE,                // every step failed, and there is no file under the path
  CLEAN_STILL_PRESENT,       // every step failed, and the file is still there
};

// Deletes the file; when that is refused for access denied and the file is read-only, clears the
// attribute and deletes it again; when that fails, ends the processes whose image it is and deletes
// it again; when that fails too, renames it to path + ".at" (never replacing a file of that name)
// and deletes the renamed file. A non-empty path; any thread. An absolute path names exactly its
// entry (the file functions get its "\\?\" form): "report.pdf." is never taken for "report.pdf".
ECleanOutcome NeutraliseFile(const std::wstring& strPath);

// Ends every process whose executable name equals the path's file name exactly and whose image
// path equals the path with the letters a-z upper-cased (nothing else normalised); the walk stops
// at the first termination that fails. The program's own process is never ended. Returns the
// number of processes ended.
int KillProcessesByImagePath(const std::wstring& strPath);

// The clean command's worker. One run takes N = the rows checked when it starts and makes N
// passes; each pass handles the first checked row from the top whose text holds a path
// (ExtractFilePath): the file is neutralised and the row removed - or, when the file is still on
// disk after every step (under its name, or renamed with ".at" but not deleted), the row stays and
// is unchecked, so that the run does not take it again and the user sees the threat is still
// there. A checked row without a path stays, checked. At the end the run sends WM_CLEAN_DONE to
// the window.
//
// Threads: Start, Cancel and Join on the window thread (the one that owns the window given to
// Start). The rows are read and changed under the rows' lock, never held while sending.
class CCleanRunner {
 public:
  explicit CCleanRunner(CListRowStore& rows);
  // Joins a run still under way.
  ~CCleanRunner();
  CCleanRunner(const CCleanRunner&) = delete;
  CCleanRunner& operator=(const CCleanRunner&) = delete;

  // The clean command: starts a run; while one is under way, asks for one more right after it
  // (two runs never act on the list at once). hWndNotify receives WM_CLEAN_DONE after each run.
  void Start(HWND hWndNotify);
  // The rows are being replaced (a new sweep starts): a run under way stops before its next row,
  // leaves the new rows alone and sends no WM_CLEAN_DONE; a run asked for is dropped.
  void Cancel();
  // The window is closing: no further run starts, and the one under way is waited for - it
  // handles at most the rows that were checked when it began, each with a bounded number of
  // system calls. Messages sent to this thread (the worker's WM_CLEAN_DONE) are handled
  // meanwhile, so the wait cannot deadlock on them; nothing else is dispatched.
  void Join();
  bool IsRunning() const;

  static DWORD WINAPI CleanThreadProc(LPVOID pParam);

 private:
  void RunLoop();
  // One run; false when it was cancelled.
  bool RunOnce();

  CListRowStore& m_rows;
  HWND m_hWndNotify = nullptr;
  mutable std::mutex m_mutex;  // guards the three flags below and the thread handle
  bool m_bRunning = false;
  bool m_bAgain = false;
  bool m_bClosing = false;
  std::atomic<bool> m_bCancel{false};
  CScopedHandle m_hThread;
};
