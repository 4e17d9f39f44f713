// report_controller.h - reporting ("上报"): the upload component QUploadFile.dll, loaded from the
// program's folder at the first report command and kept until the process ends, and the worker
// that hands it the checked rows' files one after another.
//
// The report command and LoadUploadModule run on the window thread, which also creates the
// component's object; the worker calls the object. The worker reads the rows through their lock
// and reaches the window only through the notify queue: SN_PROGRESS (the row's place in the whole
// list) and SN_CURRENT_FILE before each file, SN_UPLOAD_DONE with the number of files that could
// not be reported at the end (none after a run cut off by a new sweep).
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "quploadfile.h"
#include "win32/handles.h"

class CListRowStore;
class CNotifyQueue;

// Texts of the report command's message boxes (caption "提示", information icon).
constexpr wchar_t REPORT_TEXT_LOAD_FAILED[] = L"加载文件上报模块失败";
constexpr wchar_t REPORT_TEXT_NOTHING_CHECKED[] = L"请选中要上报的项目";
constexpr wchar_t REPORT_CAPTION[] = L"提示";
// Status text for a report command when every checked row names no file (a connection, a hosts
// entry): only files are reported.
constexpr wchar_t REPORT_TEXT_NO_FILES[] = L"所选项目都不是文件：连接和 hosts 条目不会被上报";
// Status text for a report command while a run that was cut off is still ending.
constexpr wchar_t REPORT_TEXT_STILL_ENDING[] = L"上一次上报正在结束，请稍候再试";
// Debugger lines of LoadUploadModule.
constexpr wchar_t REPORT_DEBUG_NO_LIBRARY[] = L"Sarnow 加载 ： QUploadFile.dll 失败";
constexpr wchar_t REPORT_DEBUG_NO_OBJECT[] = L"Sarnow 获取 IQUploadFile3 指针失败";

// What the report command changes in the window; called on the window thread.
class IReportHost {
 public:
  virtual void ShowReportMessage(const wchar_t* pszText, const wchar_t* pszCaption) = 0;
  // The run has started: status text, busy image and its timer.
  virtual void BeginReportRun() = 0;
  // A line in the status area (item 8012).
  virtual void ShowReportStatus(const wchar_t* pszText) = 0;

 protected:
  ~IReportHost() = default;
};

class CReportController {
 public:
  CReportController(IReportHost* pHost, CListRowStore* pRows, CNotifyQueue* pQueue);
  // Stops and waits for a run under way: the rows and the queue must outlive the worker.
  ~CReportController();
  CReportController(const CReportController&) = delete;
  CReportController& operator=(const CReportController&) = delete;

  // Control 7008, in this order: load the component if needed (else "加载文件上报模块失败"),
  // something checked (else "请选中要上报的项目"), a checked row that names a file (else
  // REPORT_TEXT_NO_FILES in the status area), not busy (else nothing, or REPORT_TEXT_STILL_ENDING
  // in the status area when the run under way was cut off), then the run.
  void OnReportCommand();
  // Loads <folder>\QUploadFile.dll and asks it for the object; true when the object is set. On a
  // failure one debugger line says which step failed, the library is let go, nothing is kept.
  bool LoadUploadModule();
  // Closing: the file in hand is cancelled in the component (its try ends at once) and every
  // checked file not reached yet is handed over only to be logged "not sent (cancelled)". Returns
  // at once: true while the worker is still ending (ask again with IsRunning), so that the window
  // goes on answering meanwhile.
  bool BeginStop();
  bool IsRunning() const;
  // BeginStop, then waits for the worker.
  void StopAndWait();
  // The rows are being replaced (a new sweep starts): a run under way finishes its file in hand,
  // reads no further row - none of the new list, whenever the list is emptied after this call -
  // and ends without SN_UPLOAD_DONE, since nothing of the new sweep was reported. Window thread,
  // before the rows go; returns at once.
  void Cancel() { m_bCancel.store(1); }

  bool IsBusy() const { return m_bBusy.load() != 0; }
  IQUploadFile3* GetUploadObject() const { return m_pUpload; }

  // The folder of QUploadFile.dll; empty: the executable's folder (tests name another).
  std::wstring m_strModuleFolder;

  static DWORD WINAPI UploadThreadProc(LPVOID pParam);

 private:
  void UploadCheckedRows();
  void EndRun(ULONG nFailed);

  IReportHost* m_pHost;
  CListRowStore* m_pRows;
  CNotifyQueue* m_pQueue;
  IQUploadFile3* m_pUpload = nullptr;  // never released: kept until the process ends
  std::atomic<LONG> m_bBusy{0};        // set by the command, cleared by the worker as its last act
  std::atomic<LONG> m_bStop{0};        // set by BeginStop, read by the worker before each file
  std::atomic<LONG> m_bCancel{0};      // read under the rows' lock (see Cancel)
  CScopedHandle m_hThread;             // kept so that closing can wait for the worker
};
