#include "privilege.h"

#include <windows.h>

#include "bkwin.h"

void EnableDebugPrivilege() {
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &hToken)) return;
  CScopedHandle token(hToken);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &tp.Privileges[0].Luid))
    AdjustTokenPrivileges(token.Get(), FALSE, &tp, 0, nullptr, nullptr);
}
