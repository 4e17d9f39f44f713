/*
 * Cuts module paths down to folders with string operations alone, so no folder is checked for
 * existence.
 */
#include "exe_folder.h"

std::wstring GetModulePath(HMODULE hModule) {
  wchar_t szPath[MAX_PATH];
  DWORD n = GetModuleFileNameW(hModule, szPath, MAX_PATH);
  // A truncated name is reported as the full buffer size, so n equal to MAX_PATH means a cut path.
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  return std::wstring(szPath, n);
}

std::wstring GetFolderOfPath(const std::wstring& strPath) {
  size_t nPos = strPath.rfind(L'\\');
  if (nPos == std::wstring::npos) nPos = strPath.rfind(L'/');
  if (nPos == std::wstring::npos) return std::wstring();
  return strPath.substr(0, nPos + 1);
}

std::wstring GetModuleFolder(HMODULE hModule) { return GetFolderOfPath(GetModulePath(hModule)); }

std::wstring GetFolderWithBackslash(const std::wstring& strFullPath) {
  std::wstring strPath = strFullPath.substr(0, MAX_PATH - 1);
  size_t nPos = strPath.rfind(L'\\');
  if (nPos == std::wstring::npos) return std::wstring();
  strPath.resize(nPos);
  // "C:\a.exe" is cut to "C:" and becomes "C:\"; "C:\App\\a.exe" leaves "C:\App\", which needs
  // nothing added.
  if (strPath.empty() || strPath.back() != L'\\') strPath += L'\\';
  return strPath;
}

std::wstring GetExeFolder() {
  std::wstring strExe = GetModulePath(nullptr);
  if (strExe.empty()) return std::wstring();
  return GetFolderWithBackslash(strExe);
}
