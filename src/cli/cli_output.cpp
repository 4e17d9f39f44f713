#include "cli/cli_output.h"

#include <windows.h>

#include "scan/scan_paths.h"

namespace {

// The same file or folder: by identity when both exist, else by their full paths.
bool SameEntry(const std::wstring& strA, const std::wstring& strB) {
  SFileId idA, idB;
  const bool bA = GetFileIdOfSystemPath(FolderOpenForm(ToSystemPath(strA)), &idA);
  const bool bB = GetFileIdOfSystemPath(FolderOpenForm(ToSystemPath(strB)), &idB);
  if (bA && bB) return idA == idB;
  return SameTextNoCase(strA, strB);
}

// strPath itself or any folder above it is strFolder.
bool IsInside(const std::wstring& strPath, const std::wstring& strFolder) {
  std::wstring strParent, strName, strAt = strPath;
  while (SplitParent(strAt, &strParent, &strName)) {
    if (SameEntry(strParent, strFolder)) return true;
    strAt = strParent;
  }
  return false;
}

// "aux", "nul.jsonl", "COM1.txt": names the system's path rules turn into devices. Written by their
// "\\?\" form they would be ordinary files, but ones that most programs cannot open.
bool IsDeviceName(const std::wstring& strName) {
  std::wstring strStem = strName.substr(0, strName.find(L'.'));
  while (!strStem.empty() && strStem.back() == L' ') strStem.pop_back();
  for (wchar_t& ch : strStem)
    if (ch >= L'a' && ch <= L'z') ch = static_cast<wchar_t>(ch - L'a' + L'A');
  if (strStem == L"CON" || strStem == L"PRN" || strStem == L"AUX" || strStem == L"NUL") return true;
  return strStem.size() == 4 && (strStem.compare(0, 3, L"COM") == 0 || strStem.compare(0, 3, L"LPT") == 0) &&
         strStem[3] >= L'1' && strStem[3] <= L'9';
}

}  // namespace

std::wstring ResolveOutputPath(const std::wstring& strGiven) {
  std::wstring strPath = strGiven;
  for (wchar_t& ch : strPath)
    if (ch == L'/') ch = L'\\';
  // A path already in the "\\?\" form names exactly what it says.
  if (strPath.compare(0, 4, L"\\\\?\\") == 0) return strPath;
  const size_t nSlash = strPath.find_last_of(L"\\:");
  const std::wstring strName = nSlash == std::wstring::npos ? strPath : strPath.substr(nSlash + 1);
  if (strName.empty() || strName == L"." || strName == L"..") return std::wstring();
  std::wstring strFolder = nSlash == std::wstring::npos ? L"." : strPath.substr(0, nSlash + 1);
  std::wstring strFull = FullPathOfTarget(strFolder);
  if (strFull.empty()) return std::wstring();
  if (strFull.back() != L'\\') strFull += L'\\';
  return strFull + strName;
}

std::vector<std::wstring> FeedPathsOfSettings(const std::wstring& strConfigPath) {
  std::vector<std::wstring> vecPaths;
  wchar_t szFeeds[4096] = L"";
  ::GetPrivateProfileStringW(L"engine", L"feeds", L"ioc", szFeeds, 4096, strConfigPath.c_str());
  std::wstring strBase, strName;
  if (!SplitParent(strConfigPath, &strBase, &strName)) return vecPaths;
  if (strBase.back() != L'\\') strBase += L'\\';
  std::wstring strList = szFeeds;
  size_t nAt = 0;
  while (nAt <= strList.size()) {
    size_t nEnd = strList.find(L';', nAt);
    if (nEnd == std::wstring::npos) nEnd = strList.size();
    std::wstring strEntry = strList.substr(nAt, nEnd - nAt);
    while (!strEntry.empty() && (strEntry.back() == L' ' || strEntry.back() == L'\t')) strEntry.pop_back();
    while (!strEntry.empty() && (strEntry.front() == L' ' || strEntry.front() == L'\t')) strEntry.erase(0, 1);
    if (!strEntry.empty()) {
      const bool bAbsolute =
          (strEntry.size() > 1 && strEntry[1] == L':') || strEntry.compare(0, 2, L"\\\\") == 0;
      std::wstring strFull = FullPathOfTarget(bAbsolute ? strEntry : strBase + strEntry);
      if (!strFull.empty()) vecPaths.push_back(WithoutTrailingBackslash(strFull));
    }
    nAt = nEnd + 1;
  }
  return vecPaths;
}

std::wstring WhyNotAnOutput(const std::wstring& strOutput, const std::wstring& strConfigPath,
                            const std::vector<std::wstring>& vecFeedPaths, const std::wstring& strExeDir) {
  if (strOutput.compare(0, 4, L"\\\\.\\") == 0) return L"it names a device, not a file";
  std::wstring strFolder, strName;
  if (SplitParent(strOutput, &strFolder, &strName) && IsDeviceName(strName))
    return L"its name is a device's (" + strName + L"): choose another";
  const DWORD dwAttributes = ::GetFileAttributesW(ToSystemPath(strOutput).c_str());
  if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return L"it is a folder";
  if (SameEntry(strOutput, strConfigPath)) return L"it is the settings file";
  for (const std::wstring& strFeed : vecFeedPaths) {
    if (SameEntry(strOutput, strFeed)) return L"it is a feed file";
    if (IsInside(strOutput, strFeed)) return L"it is inside the feed folder " + strFeed;
  }
  if (!strExeDir.empty() && SplitParent(strOutput, &strFolder, &strName) && SameEntry(strFolder, strExeDir) &&
      (EndsWithNoCase(strName, L".exe") || EndsWithNoCase(strName, L".dll") ||
       EndsWithNoCase(strName, L".so")))
    return L"it is one of the program's own files";
  return std::wstring();
}
