#include "scan/scan_paths.h"

#include <cwchar>

#include "win32/handles.h"

namespace {

bool StartsWith(const std::wstring& str, const wchar_t* pszPrefix) {
  return str.compare(0, wcslen(pszPrefix), pszPrefix) == 0;
}

std::wstring WithoutTrailingBackslash(std::wstring str) {
  while (str.size() > 1 && str.back() == L'\\' && !(str.size() == 3 && str[1] == L':')) str.pop_back();
  return str;
}

bool GetFolderIdOfFullPath(const std::wstring& strFullPath, SFileId* pId) {
  std::wstring strBase = WithoutTrailingBackslash(strFullPath);
  if (strBase.size() == 3 && strBase[1] == L':') strBase.pop_back();
  DWORD dwAttributes = 0;
  return GetFileIdOfSystemPath(FolderOpenForm(ToSystemPath(strBase)), pId, &dwAttributes) &&
         (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring FolderOpenForm(const std::wstring& strSystemPath) {
  if (!strSystemPath.empty() && strSystemPath.back() == L':') return strSystemPath + L'\\';
  if (StartsWith(strSystemPath, L"\\\\?\\UNC\\")) {
    size_t nSlash = strSystemPath.find(L'\\', 8);
    if (nSlash != std::wstring::npos && strSystemPath.find(L'\\', nSlash + 1) == std::wstring::npos)
      return strSystemPath + L'\\';
  }
  return strSystemPath;
}

void CFolderChain::Push(const std::wstring& strSystemPath) {
  m_vecEntries.push_back(SEntry{FolderOpenForm(strSystemPath), SFileId(), 0});
}

void CFolderChain::Pop() {
  if (!m_vecEntries.empty()) m_vecEntries.pop_back();
}

bool CFolderChain::LeadsBack(const std::wstring& strSystemPath) {
  SFileId id;
  if (!GetFileIdOfSystemPath(FolderOpenForm(strSystemPath), &id)) return false;
  for (SEntry& entry : m_vecEntries) {
    if (entry.nState == 0) entry.nState = GetFileIdOfSystemPath(entry.strOpen, &entry.id) ? 1 : -1;
    if (entry.nState == 1 && entry.id == id) return true;
  }
  return false;
}

std::wstring FullPathOfTarget(const std::wstring& strPath) {
  if (strPath.empty()) return std::wstring();
  DWORD cch = ::GetFullPathNameW(strPath.c_str(), 0, nullptr, nullptr);
  if (cch == 0) return std::wstring();
  std::wstring strFull(cch, L'\0');
  cch = ::GetFullPathNameW(strPath.c_str(), cch, strFull.data(), nullptr);
  if (cch == 0 || cch >= strFull.size()) return std::wstring();
  strFull.resize(cch);
  return strFull;
}

bool GetFileIdOfHandle(HANDLE hFile, SFileId* pId) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(hFile, &info)) return false;
  pId->dwVolume = info.dwVolumeSerialNumber;
  pId->dwIndexHigh = info.nFileIndexHigh;
  pId->dwIndexLow = info.nFileIndexLow;
  return true;
}

bool GetFileIdOfSystemPath(const std::wstring& strSystemPath, SFileId* pId, DWORD* pdwAttributes) {
  // No access to the contents: a file locked by a writer, or our own output, still answers.
  CScopedHandle file(::CreateFileW(strSystemPath.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.Get(), &info)) return false;
  pId->dwVolume = info.dwVolumeSerialNumber;
  pId->dwIndexHigh = info.nFileIndexHigh;
  pId->dwIndexLow = info.nFileIndexLow;
  if (pdwAttributes) *pdwAttributes = info.dwFileAttributes;
  return true;
}

bool SplitParent(const std::wstring& strFullPath, std::wstring* pstrParent, std::wstring* pstrName) {
  std::wstring strPath = WithoutTrailingBackslash(strFullPath);
  size_t nSlash = strPath.rfind(L'\\');
  if (nSlash == std::wstring::npos || nSlash + 1 >= strPath.size()) return false;
  // "\\server\share" has no parent folder: "\\server" is not one.
  if (StartsWith(strPath, L"\\\\") && strPath.find(L'\\', 2) == nSlash) return false;
  *pstrName = strPath.substr(nSlash + 1);
  *pstrParent = strPath.substr(0, nSlash);
  if (pstrParent->size() == 2 && (*pstrParent)[1] == L':') *pstrParent += L'\\';
  return !pstrParent->empty();
}

std::vector<std::wstring> RemoveOverlappingTargets(const std::vector<std::wstring>& vecTargets) {
  struct STarget {
    SFileId id;
    bool bKnown = false;
    std::vector<SFileId> vecAncestors;
  };
  std::vector<STarget> vecInfo(vecTargets.size());
  for (size_t i = 0; i < vecTargets.size(); ++i) {
    std::wstring strFull = FullPathOfTarget(vecTargets[i]);
    if (strFull.empty()) continue;
    vecInfo[i].bKnown = GetFolderIdOfFullPath(strFull, &vecInfo[i].id);
    std::wstring strParent, strName, strAt = strFull;
    while (SplitParent(strAt, &strParent, &strName)) {
      SFileId id;
      if (GetFolderIdOfFullPath(strParent, &id)) vecInfo[i].vecAncestors.push_back(id);
      strAt = strParent;
    }
  }
  std::vector<std::wstring> vecKept;
  for (size_t i = 0; i < vecTargets.size(); ++i) {
    bool bDrop = false;
    for (size_t j = 0; j < vecTargets.size() && !bDrop && vecInfo[i].bKnown; ++j) {
      if (j == i || !vecInfo[j].bKnown) continue;
      if (j < i && vecInfo[j].id == vecInfo[i].id) bDrop = true;  // the same folder again
      for (const SFileId& idAncestor : vecInfo[i].vecAncestors)
        if (idAncestor == vecInfo[j].id) bDrop = true;  // inside another target
    }
    if (!bDrop) vecKept.push_back(vecTargets[i]);
  }
  return vecKept;
}

std::vector<std::wstring> FixedDriveRoots() {
  std::vector<std::wstring> vecRoots;
  wchar_t szDrives[260] = {};
  DWORD cch = ::GetLogicalDriveStringsW(260, szDrives);
  if (cch == 0 || cch >= 260) return vecRoots;
  for (const wchar_t* pszRoot = szDrives; pszRoot < szDrives + cch && *pszRoot;
       pszRoot += std::wcslen(pszRoot) + 1) {
    if (::GetDriveTypeW(pszRoot) == DRIVE_FIXED) vecRoots.emplace_back(pszRoot);
  }
  return vecRoots;
}
