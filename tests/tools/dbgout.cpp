// dbgout.exe OUTFILE PROGRAM [ARGS...]: runs PROGRAM as a debugger would and writes everything it
// sends to the debugger output (OutputDebugString) to OUTFILE, as UTF-8 lines. The rest of the
// command line after OUTFILE is handed to PROGRAM unchanged (the main window reads its /path:
// from the raw command line). A Unix path for OUTFILE or PROGRAM is taken as Wine's drive Z:.
// Exits with PROGRAM's exit code, or 1000 when it cannot be started.
//
// Wine gives a debugger every string in the ANSI code page, so text outside it reads as "?":
// tests that look for Chinese lines run with the code page 936.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The first token of pszLine (quoted or not); *ppszRest points after it and its blanks.
std::wstring NextToken(const wchar_t* pszLine, const wchar_t** ppszRest) {
  const wchar_t* p = pszLine;
  while (*p == L' ' || *p == L'\t') ++p;
  std::wstring tok;
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) tok += *p;
    if (*p == L'"') ++p;
  } else {
    for (; *p && *p != L' ' && *p != L'\t'; ++p) tok += *p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  *ppszRest = p;
  return tok;
}

std::wstring WinPath(std::wstring s) {
  if (s.empty() || s[0] != L'/') return s;
  for (wchar_t& c : s)
    if (c == L'/') c = L'\\';
  return L"Z:" + s;
}

std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring ReadDebugString(HANDLE hProcess, const OUTPUT_DEBUG_STRING_INFO& info) {
  const SIZE_T cch = info.nDebugStringLength;
  SIZE_T nGot = 0;
  if (info.fUnicode) {
    std::wstring w(cch, L'\0');
    ReadProcessMemory(hProcess, info.lpDebugStringData, w.data(), cch * sizeof(wchar_t), &nGot);
    w.resize(wcsnlen(w.c_str(), w.size()));
    return w;
  }
  std::string a(cch, '\0');
  ReadProcessMemory(hProcess, info.lpDebugStringData, a.data(), cch, &nGot);
  a.resize(strnlen(a.c_str(), a.size()));
  int n = MultiByteToWideChar(CP_ACP, 0, a.data(), static_cast<int>(a.size()), nullptr, 0);
  std::wstring w(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, a.data(), static_cast<int>(a.size()), w.data(), n);
  return w;
}

}  // namespace

int main() {
  const wchar_t* pszRest = nullptr;
  NextToken(GetCommandLineW(), &pszRest);  // this program
  const std::wstring strOut = WinPath(NextToken(pszRest, &pszRest));
  const wchar_t* pszChildArgs = nullptr;
  const std::wstring strProgram = WinPath(NextToken(pszRest, &pszChildArgs));
  if (strOut.empty() || strProgram.empty()) {
    std::fprintf(stderr, "usage: dbgout.exe OUTFILE PROGRAM [ARGS...]\n");
    return 1000;
  }
  std::wstring strCommand = L"\"" + strProgram + L"\"";
  if (*pszChildArgs) strCommand += std::wstring(L" ") + pszChildArgs;

  FILE* pOut = _wfopen(strOut.c_str(), L"ab");
  if (!pOut) {
    std::fprintf(stderr, "dbgout: cannot write %s\n", Utf8(strOut).c_str());
    return 1000;
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                      nullptr, &si, &pi)) {
    std::fprintf(stderr, "dbgout: cannot start %s (%lu)\n", Utf8(strProgram).c_str(), GetLastError());
    fclose(pOut);
    return 1000;
  }
  DWORD dwExit = 1000;
  for (bool bRunning = true; bRunning;) {
    DEBUG_EVENT ev{};
    if (!WaitForDebugEvent(&ev, INFINITE)) break;
    DWORD dwContinue = DBG_CONTINUE;
    switch (ev.dwDebugEventCode) {
      case OUTPUT_DEBUG_STRING_EVENT: {
        std::string s = Utf8(ReadDebugString(pi.hProcess, ev.u.DebugString));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        std::fprintf(pOut, "%s\n", s.c_str());
        fflush(pOut);
        break;
      }
      case EXCEPTION_DEBUG_EVENT:
        // The program's own exceptions are its business; only the loader's breakpoint is ours.
        if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) dwContinue = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case CREATE_PROCESS_DEBUG_EVENT:
        if (ev.u.CreateProcessInfo.hFile) CloseHandle(ev.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (ev.u.LoadDll.hFile) CloseHandle(ev.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        dwExit = ev.u.ExitProcess.dwExitCode;
        bRunning = false;
        break;
      default:
        break;
    }
    ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, dwContinue);
  }
  fclose(pOut);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(dwExit);
}
