#include "report/report_controller.h"

#include "engine/detection.h"
#include "notify/notify_queue.h"
#include "rows/list_rows.h"
#include "win32/exe_folder.h"

namespace {

// How long the report command waits for the previous worker, already past its last act, to return.
constexpr DWORD REPORT_THREAD_RETURN_MS = 5000;

}  // namespace

CReportController::CReportController(IReportHost* pHost, CListRowStore* pRows, CNotifyQueue* pQueue)
    : m_pHost(pHost), m_pRows(pRows), m_pQueue(pQueue) {}

CReportController::~CReportController() { StopAndWait(); }

bool CReportController::LoadUploadModule() {
  // A folder that is not known (or cut short) must not turn into a search for the bare name.
  std::wstring strDll = m_strModuleFolder.empty() ? GetExeDir() : m_strModuleFolder;
  if (strDll.empty()) {
    ::OutputDebugStringW(REPORT_DEBUG_NO_LIBRARY);
    return false;
  }
  strDll += L"\\QUploadFile.dll";

  // The libraries it needs (libgcrypt's) are looked for beside it first, wherever that is.
  HMODULE hModule = ::LoadLibraryExW(strDll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!hModule) {
    ::OutputDebugStringW(REPORT_DEBUG_NO_LIBRARY);
    return false;
  }
  auto pfnCreate = reinterpret_cast<PFN_CreateUploadFileObject>(
      reinterpret_cast<void*>(::GetProcAddress(hModule, "CreateUploadFileObject")));
  void* pObject = nullptr;
  if (pfnCreate) pfnCreate(&IID_IQUploadFile3, &pObject);
  if (!pObject) {
    ::OutputDebugStringW(REPORT_DEBUG_NO_OBJECT);
    ::FreeLibrary(hModule);
    return false;
  }
  // The library stays loaded for the rest of the run: the object lives in it.
  m_pUpload = static_cast<IQUploadFile3*>(pObject);
  return true;
}

void CReportController::OnReportCommand() {
  // The component first: a missing one is reported before an empty choice.
  if (!m_pUpload && !LoadUploadModule()) {
    m_pHost->ShowReportMessage(REPORT_TEXT_LOAD_FAILED, REPORT_CAPTION);
    return;
  }
  if (m_pRows->GetCheckedCount() == 0) {
    m_pHost->ShowReportMessage(REPORT_TEXT_NOTHING_CHECKED, REPORT_CAPTION);
    return;
  }
  if (!m_pRows->AnyCheckedText(
          [](const std::wstring& strText) { return !ExtractFilePath(strText).empty(); })) {
    m_pHost->ShowReportStatus(REPORT_TEXT_NO_FILES);
    return;
  }
  if (m_bBusy.load()) {
    // A run under way shows itself; one that was cut off shows nothing, so a click that did
    // nothing would look like a fault.
    if (m_bCancel.load() || m_bStop.load()) m_pHost->ShowReportStatus(REPORT_TEXT_STILL_ENDING);
    return;
  }

  m_bBusy.store(1);
  m_bStop.store(0);
  m_bCancel.store(0);  // the previous worker is past its last read of the rows
  m_pHost->BeginReportRun();
  // The previous worker cleared the flag as its last act and touches nothing after it; it may
  // still be returning.
  if (m_hThread) ::WaitForSingleObject(m_hThread.Get(), REPORT_THREAD_RETURN_MS);
  m_hThread.Reset(::CreateThread(nullptr, 0, UploadThreadProc, this, 0, nullptr));
  if (!m_hThread) EndRun(static_cast<ULONG>(m_pRows->GetCheckedCount()));  // none of them was reported
}

bool CReportController::BeginStop() {
  m_bStop.store(1);
  // Of the component's operations, only this one may come while the worker is inside another.
  if (m_pUpload) m_pUpload->Reset(QUPLOAD_RESET_CANCEL);
  return IsRunning();
}

bool CReportController::IsRunning() const {
  return m_hThread && ::WaitForSingleObject(m_hThread.Get(), 0) == WAIT_TIMEOUT;
}

void CReportController::StopAndWait() {
  BeginStop();
  if (m_hThread) ::WaitForSingleObject(m_hThread.Get(), INFINITE);
  m_hThread.Reset();
}

DWORD WINAPI CReportController::UploadThreadProc(LPVOID pParam) {
  static_cast<CReportController*>(pParam)->UploadCheckedRows();
  return 0;
}

void CReportController::UploadCheckedRows() {
  const int nRows = m_pRows->GetItemCount();
  ULONG nFailed = 0;
  for (int i = 0; i < nRows; ++i) {
    try {
      // The check mark as it is when the worker reaches the row. The cancel is read under the
      // rows' lock: once the window thread has set it and emptied the list, no row of the new
      // list can be read here.
      std::wstring strText;
      {
        std::lock_guard<CRowLock> guard(m_pRows->Lock());
        if (m_bCancel.load()) break;
        if (!m_pRows->GetCheckedItemText(i, strText)) continue;
      }
      const std::wstring strPath = ExtractFilePath(strText);
      if (strPath.empty()) continue;
      if (!m_bStop.load()) {
        // The row's place in the whole list, not the share of files reported.
        m_pQueue->Push(SN_PROGRESS, static_cast<WPARAM>((static_cast<ULONGLONG>(i) + 1) * 100 / nRows));
        m_pQueue->PushString(SN_CURRENT_FILE, strPath.c_str(), strPath.size());
        m_pUpload->Reset(0);
      }
      // Closing: the component logs the file as not sent. Read after Reset(0), which would clear a
      // cancel that BeginStop gave before it; BeginStop sets the flag before it cancels.
      if (m_bStop.load()) m_pUpload->Reset(QUPLOAD_RESET_CANCEL);
      if (m_pUpload->UploadFile(strPath.c_str(), 0) != QUPLOAD_OK) ++nFailed;
    } catch (...) {
      ++nFailed;  // no memory for the row's text: that file was not reported
    }
  }
  if (m_bCancel.load()) {
    m_bBusy.store(0);  // the window shows the new sweep now, not the end of this run
    return;
  }
  EndRun(nFailed);
}

void CReportController::EndRun(ULONG nFailed) {
  // The end must arrive: without it the window would say "reporting" for ever.
  for (int nTry = 0; nTry < 100 && !m_pQueue->Push(SN_UPLOAD_DONE, nFailed); ++nTry) ::Sleep(10);
  m_bBusy.store(0);
}
