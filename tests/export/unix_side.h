// unix_side.h - what only the Unix side can make under Wine: symbolic links (Wine's
// CreateSymbolicLinkW makes nothing and says it did) and two names in one folder that differ only
// in case (to Wine they are one name). A shell is run as a Unix program through Wine; Wine gives
// back no handle that ends with it, so the shell touches a mark file last and the test waits for
// the mark, at most 10 s.
//
// What Wine 8 shows of such links: a link to a folder has FILE_ATTRIBUTE_REPARSE_POINT in
// GetFileAttributesW and in listings (a handle opened with FILE_FLAG_OPEN_REPARSE_POINT reaches the
// target all the same); a link to a file shows as the file it names; a link to nothing is not there.
#pragma once

#include <windows.h>

#include <string>

namespace unixside {

// The Unix path of a Windows path, empty when there is no Unix side (real Windows). The folder
// goes through Wine's own mapping of its drives; the last name is kept as written, since Wine
// would map it to an entry there whose name differs only in case.
inline std::string UnixPath(const std::wstring& strPath) {
  using PFN_UnixName = char*(CDECL*)(LPCWSTR);
  auto pfn = reinterpret_cast<PFN_UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  const size_t nSlash = strPath.rfind(L'\\');
  if (!pfn || nSlash == std::wstring::npos) return std::string();
  char* psz = pfn(strPath.substr(0, nSlash).c_str());
  if (!psz) return std::string();
  std::string strUnix = psz;
  HeapFree(GetProcessHeap(), 0, psz);
  strUnix += '/';
  for (wchar_t c : strPath.substr(nSlash + 1)) {
    if (c > 0x7f) return std::string();  // the tests' names are ASCII
    strUnix += static_cast<char>(c);
  }
  return strUnix;
}

inline std::wstring DosPath(const char* pszUnixPath) {
  using PFN_DosName = WCHAR*(CDECL*)(LPCSTR);
  auto pfn = reinterpret_cast<PFN_DosName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name")));
  if (!pfn) return std::wstring();
  WCHAR* psz = pfn(pszUnixPath);
  if (!psz) return std::wstring();
  std::wstring strDos = psz;
  HeapFree(GetProcessHeap(), 0, psz);
  return strDos;
}

// A path for the shell, in single quotes (the test's paths hold no quote of either kind); a name
// behind it may follow as /name.
inline std::string Quoted(const std::wstring& strPath) { return "'" + UnixPath(strPath) + "'"; }

// Runs strScript with /bin/sh; true when every command of it succeeded within 10 s. strScratch is a
// folder of the test's where the mark goes.
inline bool RunShell(const std::string& strScript, const std::wstring& strScratch) {
  const std::wstring strShell = DosPath("/bin/sh");
  const std::wstring strMark = strScratch + L"\\unix-side.done";
  if (strShell.empty() || UnixPath(strMark).empty()) return false;
  DeleteFileW(strMark.c_str());
  const std::string strLine = "(" + strScript + ") && : >" + Quoted(strMark);
  std::wstring strCommand =
      L"\"" + strShell + L"\" -c \"" + std::wstring(strLine.begin(), strLine.end()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 1000; ++i) {
    if (GetFileAttributesW(strMark.c_str()) != INVALID_FILE_ATTRIBUTES)
      return DeleteFileW(strMark.c_str()) != 0;
    Sleep(10);
  }
  return false;
}

// A symbolic link at strLink to strTarget (which need not exist): by the system where it makes one
// (real Windows, with the right to), else by the Unix side.
inline bool MakeLink(const std::wstring& strLink, const std::wstring& strTarget, bool bFolder,
                     const std::wstring& strScratch) {
  const DWORD dwFlags = (bFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged create
  if (CreateSymbolicLinkW(strLink.c_str(), strTarget.c_str(), dwFlags)) {
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(strLink.c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
      FindClose(hFind);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
    }
  }
  return RunShell("ln -s " + Quoted(strTarget) + " " + Quoted(strLink), strScratch);
}

// Everything under strFolder and the folder, links removed as links (the system's removal would
// follow a link to a folder into its target).
inline bool RemoveTree(const std::wstring& strFolder, const std::wstring& strScratch) {
  return RunShell("rm -rf " + Quoted(strFolder), strScratch);
}

}  // namespace unixside
