#include "scan/scan_paths.h"

#include <cwchar>
#include <map>
#include <utility>

#include "win32/handles.h"

namespace {

bool StartsWith(const std::wstring& str, const wchar_t* pszPrefix) {
  return str.compare(0, wcslen(pszPrefix), pszPrefix) == 0;
}

bool GetFolderIndexOfFullPath(const std::wstring& strFullPath, ULONGLONG* pnIndex) {
  std::wstring strBase = WithoutTrailingBackslash(strFullPath);
  if (strBase.size() == 3 && strBase[1] == L':') strBase.pop_back();
  return GetFileIndexOfSystemPath(FolderOpenForm(ToSystemPath(strBase)), pnIndex);
}

bool GetFolderIdOfFullPath(const std::wstring& strFullPath, SFileId* pId) {
  std::wstring strBase = WithoutTrailingBackslash(strFullPath);
  // A root goes through as "D:", then "\\?\D:", and FolderOpenForm puts the backslash back.
  if (strBase.size() == 3 && strBase[1] == L':') strBase.pop_back();
  DWORD dwAttributes = 0;
  // A path that opens as a file yields false even though *pId has been filled by then.
  return GetFileIdOfSystemPath(FolderOpenForm(ToSystemPath(strBase)), pId, &dwAttributes) &&
         (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool GetFileIndexOfSystemPath(const std::wstring& strSystemPath, ULONGLONG* pnIndex, ULONGLONG* pcbSize) {
  struct SIoStatus {
    LONG_PTR nStatus;
    ULONG_PTR nInformation;
  };
  using PFN_QueryInformationFile = LONG(WINAPI*)(HANDLE, SIoStatus*, PVOID, ULONG, int);
  constexpr int kFileInternalInformation = 6;
  static const auto pfnQuery = reinterpret_cast<PFN_QueryInformationFile>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (!pfnQuery) return false;
  CScopedHandle file(::CreateFileW(strSystemPath.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  SIoStatus status{};
  LARGE_INTEGER liIndex{};
  if (pfnQuery(file.Get(), &status, &liIndex, sizeof(liIndex), kFileInternalInformation) < 0) return false;
  *pnIndex = static_cast<ULONGLONG>(liIndex.QuadPart);
  if (pcbSize) {
    LARGE_INTEGER liSize{};
    *pcbSize = ::GetFileSizeEx(file.Get(), &liSize) && liSize.QuadPart >= 0
                   ? static_cast<ULONGLONG>(liSize.QuadPart)
                   : 0;
  }
  return true;
}

std::wstring FolderOpenForm(const std::wstring& strSystemPath) {
  if (!strSystemPath.empty() && strSystemPath.back() == L':') return strSystemPath + L'\\';
  if (StartsWith(strSystemPath, L"\\\\?\\UNC\\")) {
    // Index 8 is just past "\\?\UNC\". "\\?\UNC\server\share" has one backslash from there on, so
    // it is a share's root; "\\?\UNC\server\share\x" has two and is returned unchanged.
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
    // A failed lookup is remembered as -1, so it is not retried and that entry matches nothing.
    if (entry.nState == 0) entry.nState = GetFileIdOfSystemPath(entry.strOpen, &entry.id) ? 1 : -1;
    if (entry.nState == 1 && entry.id == id) return true;
  }
  return false;
}

std::wstring FullPathOfTarget(const std::wstring& strPath) {
  if (strPath.empty()) return std::wstring();
  // With no buffer the call returns the size including the terminator, 5 for "D:\a"; the second
  // call returns the length without it, 4. A second result not below the size means the path no
  // longer fitted.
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
  // "D:\a" leaves "D:", which would mean the drive's current folder. As "D:\" it has no name after
  // its slash, so the next split fails and a climb ends there.
  if (pstrParent->size() == 2 && (*pstrParent)[1] == L':') *pstrParent += L'\\';
  return !pstrParent->empty();
}

// Keeps the backslash of a drive root: "D:\a\\" becomes "D:\a", but "D:\" stays, since "D:" alone
// means something else to the system.
std::wstring WithoutTrailingBackslash(std::wstring str) {
  while (str.size() > 1 && str.back() == L'\\' && !(str.size() == 3 && str[1] == L':')) str.pop_back();
  return str;
}

std::wstring LastPathPart(const std::wstring& strPath) {
  const size_t nSlash = strPath.find_last_of(L"\\/");
  return nSlash == std::wstring::npos ? strPath : strPath.substr(nSlash + 1);
}

namespace {

bool SameRangeNoCase(const wchar_t* pszA, const wchar_t* pszB, size_t cch) {
  return ::CompareStringOrdinal(pszA, static_cast<int>(cch), pszB, static_cast<int>(cch), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool SameTextNoCase(const std::wstring& strA, const std::wstring& strB) {
  return strA.size() == strB.size() && SameRangeNoCase(strA.c_str(), strB.c_str(), strA.size());
}

bool StartsWithNoCase(const std::wstring& str, const std::wstring& strPrefix) {
  return str.size() >= strPrefix.size() && SameRangeNoCase(str.c_str(), strPrefix.c_str(), strPrefix.size());
}

bool EndsWithNoCase(const std::wstring& str, const std::wstring& strSuffix) {
  return str.size() >= strSuffix.size() &&
         SameRangeNoCase(str.c_str() + str.size() - strSuffix.size(), strSuffix.c_str(), strSuffix.size());
}

std::vector<std::wstring> RemoveOverlappingTargets(const std::vector<std::wstring>& vecTargets) {
  // A whole identity costs most of a millisecond under Wine, and targets share most of their
  // ancestors: each folder's file index (cheap) is looked up once, and only folders whose indexes
  // are equal are compared by their whole identities. Many targets then cost about what listing
  // them does.
  struct SLookup {
    bool bIndex = false;
    ULONGLONG nIndex = 0;
    int nId = -1;  // -1 not looked up, 0 cannot be had, 1 known
    SFileId id;
  };
  std::map<std::wstring, SLookup> mapLookedUp;
  auto Lookup = [&](const std::wstring& strFull) -> SLookup& {
    auto it = mapLookedUp.find(strFull);
    if (it == mapLookedUp.end()) {
      it = mapLookedUp.emplace(strFull, SLookup()).first;
      it->second.bIndex = GetFolderIndexOfFullPath(strFull, &it->second.nIndex);
    }
    return it->second;
  };
  auto SameFolder = [&](const std::wstring& strA, const std::wstring& strB) {
    SLookup& a = Lookup(strA);
    SLookup& b = Lookup(strB);
    if (!a.bIndex || !b.bIndex || a.nIndex != b.nIndex) return false;
    for (auto* p : {&a, &b})
      if (p->nId < 0) p->nId = GetFolderIdOfFullPath(p == &a ? strA : strB, &p->id) ? 1 : 0;
    return a.nId == 1 && b.nId == 1 && a.id == b.id;
  };
  struct STarget {
    std::wstring strFull;  // without a trailing backslash; empty when it cannot be had
    std::vector<std::wstring> vecAncestors;
  };
  std::vector<STarget> vecInfo(vecTargets.size());
  std::multimap<ULONGLONG, size_t> mapByIndex;  // file index -> targets with it
  for (size_t i = 0; i < vecTargets.size(); ++i) {
    std::wstring strFull = FullPathOfTarget(vecTargets[i]);
    if (strFull.empty()) continue;
    vecInfo[i].strFull = WithoutTrailingBackslash(strFull);
    const SLookup& target = Lookup(vecInfo[i].strFull);
    if (!target.bIndex) continue;
    mapByIndex.emplace(target.nIndex, i);
    std::wstring strParent, strName, strAt = strFull;
    while (SplitParent(strAt, &strParent, &strName)) {
      vecInfo[i].vecAncestors.push_back(WithoutTrailingBackslash(strParent));
      strAt = strParent;
    }
  }
  // Targets that name the same folder as an earlier one, or lie inside another target, go.
  std::vector<std::wstring> vecKept;
  for (size_t i = 0; i < vecTargets.size(); ++i) {
    const STarget& target = vecInfo[i];
    bool bDrop = false;
    if (!target.strFull.empty() && Lookup(target.strFull).bIndex) {
      auto range = mapByIndex.equal_range(Lookup(target.strFull).nIndex);
      for (auto it = range.first; it != range.second && !bDrop; ++it)
        bDrop = it->second < i && SameFolder(target.strFull, vecInfo[it->second].strFull);
      for (const std::wstring& strAncestor : target.vecAncestors) {
        if (bDrop) break;
        const SLookup& ancestor = Lookup(strAncestor);
        if (!ancestor.bIndex) continue;
        auto inside = mapByIndex.equal_range(ancestor.nIndex);
        for (auto it = inside.first; it != inside.second && !bDrop; ++it)
          bDrop = it->second != i && SameFolder(strAncestor, vecInfo[it->second].strFull);
      }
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
