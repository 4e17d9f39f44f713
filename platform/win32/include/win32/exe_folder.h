// exe_folder.h - the executable's folder, where every file the program reads lies.
//
// Each helper returns a new string; an empty string means "unknown" (a failed or truncated system
// call), never a guess: a cut path would name another folder, and an empty folder joined with a
// file name would turn into a search of the bare name.
#pragma once

#include <windows.h>

#include <string>

// The module's full file name, read into a buffer of MAX_PATH characters; empty on failure and
// when the name does not fit.
inline std::wstring GetModulePath(HMODULE hModule) {
  wchar_t szPath[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(hModule, szPath, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  return std::wstring(szPath, n);
}

// The path up to and including its last backslash, or, with none, its last slash; empty when it
// has neither.
inline std::wstring GetFolderOfPath(const std::wstring& strPath) {
  size_t nPos = strPath.rfind(L'\\');
  if (nPos == std::wstring::npos) nPos = strPath.rfind(L'/');
  if (nPos == std::wstring::npos) return std::wstring();
  return strPath.substr(0, nPos + 1);
}

// GetFolderOfPath of GetModulePath.
inline std::wstring GetModuleFolder(HMODULE hModule) { return GetFolderOfPath(GetModulePath(hModule)); }

// A full path (at most MAX_PATH - 1 characters are taken) cut at its last backslash, with one
// backslash appended unless the rest already ends with one; empty when it has no backslash.
inline std::wstring GetFolderWithBackslash(const std::wstring& strFullPath) {
  std::wstring strPath = strFullPath.substr(0, MAX_PATH - 1);
  size_t nPos = strPath.rfind(L'\\');
  if (nPos == std::wstring::npos) return std::wstring();
  strPath.resize(nPos);
  if (strPath.empty() || strPath.back() != L'\\') strPath += L'\\';
  return strPath;
}

// The executable's folder with one trailing backslash; empty when it cannot be read.
inline std::wstring GetExeFolder() {
  std::wstring strExe = GetModulePath(nullptr);
  if (strExe.empty()) return std::wstring();
  return GetFolderWithBackslash(strExe);
}

// The executable's folder without its trailing backslash ("C:\Tools\AptSweep"), except for a
// drive's root, which keeps it ("C:\": "C:" alone would be the drive's current folder). Files are
// named by joining it and the name with one backslash. Empty when it cannot be read.
inline std::wstring GetExeDir() {
  std::wstring strFolder = GetExeFolder();
  if (strFolder.size() > 3 && strFolder.back() == L'\\') strFolder.pop_back();
  return strFolder;
}
