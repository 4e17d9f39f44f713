// scan_paths.h - how the sweep names, opens and identifies what it walks.
//
// Every file and folder that a listing returns is opened by the "\\?\" form of its full path: the
// plain form goes through the system's path rules, which drop trailing dots and blanks ("a.exe."
// opens "a.exe") and turn names such as "aux" or "nul.txt" into devices. The "\\?\" form names
// exactly the entry the listing gave, and is not held to the 260-unit limit. The plain full path is
// what the user sees (detection texts, skipped records, the file in hand).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// ToSystemPath: the "\\?\" form of a full path.
#include "syspath.h"

// The plain full path of a path typed by a user (a target folder), by the system's own rules
// (relative parts resolved, "/" turned to "\"). Empty when the system cannot make one.
std::wstring FullPathOfTarget(const std::wstring& strPath);

// What a file or folder is, whatever its path: its volume's serial number and its file index.
struct SFileId {
  DWORD dwVolume = 0;
  DWORD dwIndexHigh = 0;
  DWORD dwIndexLow = 0;
  bool operator==(const SFileId& other) const {
    return dwVolume == other.dwVolume && dwIndexHigh == other.dwIndexHigh && dwIndexLow == other.dwIndexLow;
  }
  bool operator!=(const SFileId& other) const { return !(*this == other); }
};

// The form that opens a folder given by its "\\?\" form: a drive's or a share's root needs its
// backslash ("\\?\D:" alone would be the volume, not its root folder).
std::wstring FolderOpenForm(const std::wstring& strSystemPath);

// The identity (and attributes) of a file or folder named by its "\\?\" form, opened without any
// access to its contents and sharing everything (a link is followed). False when it cannot be
// opened. Under Wine this costs about a millisecond, most of it for the volume's serial number.
bool GetFileIdOfSystemPath(const std::wstring& strSystemPath, SFileId* pId, DWORD* pdwAttributes = nullptr);

// The file index alone (no volume serial) of a file or folder named by its "\\?\" form, and its
// size when pcbSize is given: a tenth of the cost of a whole identity under Wine, where reading the
// volume's serial number takes most of a millisecond. Equal identities have equal indexes; equal
// indexes are confirmed by the whole identity.
bool GetFileIndexOfSystemPath(const std::wstring& strSystemPath, ULONGLONG* pnIndex,
                              ULONGLONG* pcbSize = nullptr);

// The same for an open handle.
bool GetFileIdOfHandle(HANDLE hFile, SFileId* pId);

// The folders from a walk's target down to the folder being walked, for the loop check. Their
// identities are looked up only when the walk meets a folder link: a walk can only come back to a
// folder of its chain through one (junctions, symbolic links and mount points are all reparse
// points), and an identity lookup per folder would cost as much as listing it. Each folder's
// identity is looked up at most once while it is on the chain.
class CFolderChain {
 public:
  void Push(const std::wstring& strSystemPath);
  void Pop();
  // True when the folder that strSystemPath names (a link, followed) is already on the chain.
  // False when it cannot be identified: it is entered, and its path length still ends the walk.
  bool LeadsBack(const std::wstring& strSystemPath);

 private:
  struct SEntry {
    std::wstring strOpen;
    SFileId id;
    int nState = 0;  // 0 not looked up, 1 known, -1 cannot be had
  };
  std::vector<SEntry> m_vecEntries;
};

// The folder of a plain full path and its last part ("D:\a\b.txt" gives "D:\a" and "b.txt", "D:\a"
// gives "D:\" and "a"). False for a root.
bool SplitParent(const std::wstring& strFullPath, std::wstring* pstrParent, std::wstring* pstrName);

// A path without its trailing backslashes, but for a drive's root ("C:\\" stays).
std::wstring WithoutTrailingBackslash(std::wstring str);

// The last part of a path: what follows its last backslash or slash (the whole text when none).
std::wstring LastPathPart(const std::wstring& strPath);

// Texts compared as the file system compares names: ordinal, without case (the system's upper-case
// table).
bool SameTextNoCase(const std::wstring& strA, const std::wstring& strB);
bool StartsWithNoCase(const std::wstring& str, const std::wstring& strPrefix);
bool EndsWithNoCase(const std::wstring& str, const std::wstring& strSuffix);

// The roots of the fixed drives ("C:\\", "D:\\"), in the order the system lists them (by letter);
// removable, network, optical and RAM drives are left out. Empty when the system gives no list.
std::vector<std::wstring> FixedDriveRoots();

// Targets that name the same folder as an earlier one, or lie inside another target, are dropped:
// each folder is swept once. The order of the others is kept. Targets whose identity cannot be had
// are kept as they are.
std::vector<std::wstring> RemoveOverlappingTargets(const std::vector<std::wstring>& vecTargets);
