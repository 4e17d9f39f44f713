// syspath.h - the "\\?\" form of a full Win32 path, for the program and its components alike.
//
// A plain path goes through the system's path rules before it reaches the file system: trailing
// dots and blanks are dropped ("report.pdf." opens "report.pdf"), names such as "aux" or "nul.txt"
// become devices, and paths over 260 units are refused. The "\\?\" form names exactly the entry
// whose full path it holds. Header only: a DLL takes it without linking anything.
#pragma once

#include <string>

// "D:\x" gives "\\?\D:\x", "\\server\share\x" gives "\\?\UNC\server\share\x"; a path already in
// that form, or a device path ("\\.\"), is kept. Only absolute paths with backslashes are
// changed: a relative path, "D:x" or a path written with "/" is kept as it is, for the plain
// rules to resolve.
inline std::wstring ToSystemPath(const std::wstring& strFullPath) {
  const auto StartsWith = [&](const wchar_t* pszPrefix) {
    return strFullPath.compare(0, std::char_traits<wchar_t>::length(pszPrefix), pszPrefix) == 0;
  };
  if (StartsWith(L"\\\\?\\") || StartsWith(L"\\\\.\\")) return strFullPath;
  if (StartsWith(L"\\\\")) return L"\\\\?\\UNC\\" + strFullPath.substr(2);
  const bool bDriveLetter = strFullPath.size() >= 2 && strFullPath[1] == L':' &&
                            ((strFullPath[0] >= L'A' && strFullPath[0] <= L'Z') ||
                             (strFullPath[0] >= L'a' && strFullPath[0] <= L'z'));
  // "D:" alone is taken as the drive's root folder.
  if (bDriveLetter && (strFullPath.size() == 2 || strFullPath[2] == L'\\')) return L"\\\\?\\" + strFullPath;
  return strFullPath;
}
