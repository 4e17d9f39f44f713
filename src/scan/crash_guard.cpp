#include "scan/crash_guard.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <exception>

namespace {

constexpr ULONG CRASH_STACK_RESERVE = 16 * 1024;
// How long a faulting thread waits for the reporting thread before it ends the process itself.
constexpr DWORD CRASH_REPORT_WAIT_MS = 5000;

wchar_t g_szProgram[64] = L"AptSweep";
ECrashOutput g_eOutput = CRASH_TO_STDERR;
HANDLE g_hFault = nullptr;  // set by the filter, awaited by the reporting thread
HANDLE g_hMainThread = nullptr;  // the process's main thread, also awaited by the reporting thread
std::atomic<LONG> g_bCrashing{0};
std::atomic<DWORD> g_nCode{0};
std::atomic<const void*> g_pAddress{nullptr};

void WriteLine(const wchar_t* pszLine) {
  if (g_eOutput == CRASH_TO_DEBUGGER) {
    ::OutputDebugStringW(pszLine);
    return;
  }
  HANDLE hErr = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!hErr || hErr == INVALID_HANDLE_VALUE) return;
  DWORD dwDone = 0, dwMode = 0;
  if (::GetConsoleMode(hErr, &dwMode)) {
    ::WriteConsoleW(hErr, pszLine, static_cast<DWORD>(std::wcslen(pszLine)), &dwDone, nullptr);
    return;
  }
  char szLine[256];
  int cb = ::WideCharToMultiByte(CP_UTF8, 0, pszLine, -1, szLine, sizeof(szLine), nullptr, nullptr);
  if (cb > 1) ::WriteFile(hErr, szLine, static_cast<DWORD>(cb - 1), &dwDone, nullptr);
}

[[noreturn]] void WriteAndEnd(const wchar_t* pszWhat) {
  wchar_t szLine[192];
  std::swprintf(szLine, 192, L"%ls: internal error: %ls\n", g_szProgram, pszWhat);
  WriteLine(szLine);
  // Not ExitProcess: other threads may hold locks that the exit would wait for.
  ::TerminateProcess(::GetCurrentProcess(), CRASH_EXIT_CODE);
  for (;;) ::Sleep(INFINITE);
}

DWORD WINAPI ReportThreadProc(LPVOID) {
  HANDLE ahWait[2] = {g_hFault, g_hMainThread};
  DWORD dwWoken = ::WaitForMultipleObjects(g_hMainThread ? 2 : 1, ahWait, FALSE, INFINITE);
  // A normal end of the process ends this thread before the main thread's handle is signalled, so
  // a main thread that is gone while we still run was ended by a fault that never reached the
  // filter: Wine, for one, ends a thread that overflows its stack past the guard page outright.
  // Without this the process would live on with no window thread and never exit.
  if (dwWoken == WAIT_OBJECT_0 + 1 && g_bCrashing.exchange(1) == 0) {
    DWORD dwCode = 0;
    ::GetExitCodeThread(g_hMainThread, &dwCode);
    wchar_t szWhat[96];
    std::swprintf(szWhat, 96, L"the main thread ended abnormally (code 0x%08lX)", static_cast<unsigned long>(dwCode));
    WriteAndEnd(szWhat);
  }
  ::WaitForSingleObject(g_hFault, INFINITE);
  wchar_t szWhat[96];
  std::swprintf(szWhat, 96, L"exception 0x%08lX at 0x%08lX", static_cast<unsigned long>(g_nCode.load()),
                static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(g_pAddress.load())));
  WriteAndEnd(szWhat);
}

// Runs on the faulting thread, possibly with a few hundred bytes of stack left: it only records
// the fault and wakes the reporting thread.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pInfo) {
  if (g_bCrashing.exchange(1) == 0) {
    g_nCode.store(pInfo && pInfo->ExceptionRecord ? pInfo->ExceptionRecord->ExceptionCode : 0);
    g_pAddress.store(pInfo && pInfo->ExceptionRecord ? pInfo->ExceptionRecord->ExceptionAddress : nullptr);
    if (g_hFault) ::SetEvent(g_hFault);
  }
  ::Sleep(CRASH_REPORT_WAIT_MS);
  ::TerminateProcess(::GetCurrentProcess(), CRASH_EXIT_CODE);
  return EXCEPTION_EXECUTE_HANDLER;
}

void OnTerminate() {
  if (g_bCrashing.exchange(1) != 0) {
    ::Sleep(CRASH_REPORT_WAIT_MS);
    ::TerminateProcess(::GetCurrentProcess(), CRASH_EXIT_CODE);
  }
  WriteAndEnd(L"an exception nobody handled");
}

}  // namespace

void InstallCrashGuard(const wchar_t* pszProgram, ECrashOutput eOutput) {
  std::swprintf(g_szProgram, 64, L"%ls", pszProgram);
  g_eOutput = eOutput;
  g_hFault = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &g_hMainThread,
                         SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0))
    g_hMainThread = nullptr;
  if (g_hFault) {
    HANDLE hThread = ::CreateThread(nullptr, 64 * 1024, ReportThreadProc, nullptr, 0, nullptr);
    if (hThread) ::CloseHandle(hThread);
  }
  ::SetUnhandledExceptionFilter(OnUnhandledException);
  std::set_terminate(OnTerminate);
  GuardThreadStack();
}

void GuardThreadStack() {
  ULONG nReserve = CRASH_STACK_RESERVE;
  ::SetThreadStackGuarantee(&nReserve);
}

void ReportInternalError(const wchar_t* pszWhat) {
  if (g_bCrashing.exchange(1) != 0) {
    ::Sleep(CRASH_REPORT_WAIT_MS);
    ::TerminateProcess(::GetCurrentProcess(), CRASH_EXIT_CODE);
  }
  WriteAndEnd(pszWhat);
}
