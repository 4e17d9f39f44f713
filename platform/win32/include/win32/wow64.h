// wow64.h - WOW64 file-system redirection, which belongs to each thread.
//
// A 32-bit process on 64-bit Windows sees SysWOW64 where it asks for System32 unless the thread
// turns redirection off. Every function is looked up at run time: Windows versions without WOW64
// lack them, and the calls then do nothing.
#pragma once

#include <windows.h>

// True when this 32-bit process runs under WOW64.
inline bool IsWow64() {
  using PFN_IsWow64Process = BOOL(WINAPI*)(HANDLE, PBOOL);
  HMODULE hKernel = ::GetModuleHandleW(L"kernel32");
  if (!hKernel) return false;
  auto pfn = reinterpret_cast<PFN_IsWow64Process>(
      reinterpret_cast<void*>(::GetProcAddress(hKernel, "IsWow64Process")));
  BOOL bWow64 = FALSE;
  if (!pfn || !pfn(::GetCurrentProcess(), &bWow64)) return false;
  return bWow64 != FALSE;
}

// Turns redirection off for the calling thread, keeping the old value; false when it cannot.
inline bool DisableFsRedirection(PVOID* ppOldValue) {
  using PFN_Disable = BOOL(WINAPI*)(PVOID*);
  HMODULE hKernel = ::GetModuleHandleW(L"Kernel32.dll");
  if (!hKernel) return false;
  auto pfn = reinterpret_cast<PFN_Disable>(
      reinterpret_cast<void*>(::GetProcAddress(hKernel, "Wow64DisableWow64FsRedirection")));
  return pfn && pfn(ppOldValue);
}

// Turns it back on with the value DisableFsRedirection kept.
inline bool RevertFsRedirection(PVOID pOldValue) {
  using PFN_Revert = BOOL(WINAPI*)(PVOID);
  HMODULE hKernel = ::GetModuleHandleW(L"Kernel32.dll");
  if (!hKernel) return false;
  auto pfn = reinterpret_cast<PFN_Revert>(
      reinterpret_cast<void*>(::GetProcAddress(hKernel, "Wow64RevertWow64FsRedirection")));
  return pfn && pfn(pOldValue);
}

// Redirection off for the calling thread while the guard lives (only under WOW64), back on as it
// was when the guard goes. Construct and destroy it on the same thread.
class CWow64RedirectionOff {
 public:
  CWow64RedirectionOff() : m_bWow64(IsWow64()) {
    if (m_bWow64) m_bOff = DisableFsRedirection(&m_pOldValue);
  }
  ~CWow64RedirectionOff() {
    if (m_bOff) RevertFsRedirection(m_pOldValue);
  }
  CWow64RedirectionOff(const CWow64RedirectionOff&) = delete;
  CWow64RedirectionOff& operator=(const CWow64RedirectionOff&) = delete;

 private:
  bool m_bWow64;
  bool m_bOff = false;
  PVOID m_pOldValue = nullptr;
};
