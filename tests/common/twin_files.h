// twin_files.h - detected files that the system's plain path rules would take for other files:
// each beside an innocent twin that its plain path names instead ("report.pdf." opens
// "report.pdf", "tool.exe " opens "tool.exe", the folder "cfg." is "cfg"), and names the plain rules
// turn into devices ("aux.exe", "nul.txt"). Every file has bytes of its own. The fixture writes,
// reads and removes them by "\\?\" + path (drive paths only), built here rather than by the code
// under test.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace twins {

struct STwinFile {
  std::wstring strName;  // under the fixture's folder
  std::string strBytes;
  bool bDetected;
};

inline const std::vector<STwinFile>& Files() {
  static const std::vector<STwinFile> s_files = {
      {L"report.pdf", "%PDF innocent report\n", false},
      {L"report.pdf.", "%PDF detected, trailing dot\n", true},
      {L"tool.exe", "MZ innocent tool\n", false},
      {L"tool.exe ", "MZ detected, trailing blank\n", true},
      {L"cfg\\app.ini", "[innocent]\n", false},
      {L"cfg.\\app.ini", "[detected, in a folder with a trailing dot]\n", true},
      {L"aux.exe", "MZ detected, a device name\n", true},
      {L"nul.txt", "detected, a device name\n", true},
  };
  return s_files;
}

inline std::wstring Exact(const std::wstring& strPath) { return L"\\\\?\\" + strPath; }

inline bool ExistsExact(const std::wstring& strPath) {
  return GetFileAttributesW(Exact(strPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline bool WriteExact(const std::wstring& strPath, const std::string& strBytes) {
  HANDLE h = CreateFileW(Exact(strPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD cb = 0;
  const BOOL bOk = strBytes.empty() || ::WriteFile(h, strBytes.data(), static_cast<DWORD>(strBytes.size()), &cb, nullptr);
  CloseHandle(h);
  return bOk && cb == strBytes.size();
}

// The file's bytes, or "<missing>" when there is no such file.
inline std::string ReadExact(const std::wstring& strPath) {
  HANDLE h = CreateFileW(Exact(strPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string strBytes;
  char buf[4096];
  DWORD cb = 0;
  while (ReadFile(h, buf, sizeof(buf), &cb, nullptr) && cb > 0) strBytes.append(buf, cb);
  CloseHandle(h);
  return strBytes;
}

// The names in a folder, as its listing gives them, sorted.
inline std::vector<std::wstring> ListExact(const std::wstring& strFolder) {
  std::vector<std::wstring> vecNames;
  WIN32_FIND_DATAW data;
  HANDLE hFind = FindFirstFileW(Exact(strFolder + L"\\*").c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) return vecNames;
  do {
    const std::wstring strName = data.cFileName;
    if (strName != L"." && strName != L"..") vecNames.push_back(strName);
  } while (FindNextFileW(hFind, &data));
  FindClose(hFind);
  std::sort(vecNames.begin(), vecNames.end());
  return vecNames;
}

// Everything under the folder, and the folder, by exact names.
inline void RemoveExact(const std::wstring& strFolder) {
  for (const std::wstring& strName : ListExact(strFolder)) {
    const std::wstring strChild = strFolder + L"\\" + strName;
    const DWORD dwAttributes = GetFileAttributesW(Exact(strChild).c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      RemoveExact(strChild);
    } else {
      SetFileAttributesW(Exact(strChild).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(Exact(strChild).c_str());
    }
  }
  RemoveDirectoryW(Exact(strFolder).c_str());
}

// The files of Files() in a new folder strFolder (a drive path), removed with it at the end.
class CTwinFolder {
 public:
  explicit CTwinFolder(const std::wstring& strFolder) : m_strFolder(strFolder) {
    RemoveExact(strFolder);
    m_bMade = CreateDirectoryW(Exact(strFolder).c_str(), nullptr) != 0;
    for (const wchar_t* pszSub : {L"cfg", L"cfg."})
      m_bMade = m_bMade && CreateDirectoryW(Exact(strFolder + L"\\" + pszSub).c_str(), nullptr);
    for (const STwinFile& file : Files()) m_bMade = m_bMade && WriteExact(Path(file), file.strBytes);
    // Both twins of each pair are really there (the file system keeps trailing dots and blanks).
    m_bMade = m_bMade && ListExact(strFolder).size() == 8 && ListExact(strFolder + L"\\cfg.").size() == 1;
  }
  ~CTwinFolder() { RemoveExact(m_strFolder); }
  CTwinFolder(const CTwinFolder&) = delete;
  CTwinFolder& operator=(const CTwinFolder&) = delete;

  bool Made() const { return m_bMade; }
  const std::wstring& Folder() const { return m_strFolder; }
  std::wstring Path(const STwinFile& file) const { return m_strFolder + L"\\" + file.strName; }
  std::vector<std::wstring> DetectedPaths() const {
    std::vector<std::wstring> vec;
    for (const STwinFile& file : Files())
      if (file.bDetected) vec.push_back(Path(file));
    return vec;
  }

 private:
  std::wstring m_strFolder;
  bool m_bMade = false;
};

}  // namespace twins
