// output_file.h - where a results stream goes: a file the program creates (replacing an earlier one
// only as a whole), or a handle it was given (standard output: a console, a pipe or a redirected
// file). Written whole lines at a time; a disk file keeps only whole lines when a write fails, and
// is pushed to the disk on request.
#pragma once

#include <windows.h>

#include <string>

#include "win32/handles.h"

class COutputFile {
 public:
  COutputFile() = default;
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  // Opens a new file beside strPath ("<name>.partial") that takes strPath's place as a whole at
  // Commit: until then an earlier file of that name stays as it was, and a run that never commits
  // leaves it so (its own results stay in the partial file, where a collector finds them). A
  // second writer of the same results file meanwhile is refused (the partial file is not shared).
  // strPath is used as given: pass the "\\?\" form to name exactly that file ("aux.jsonl",
  // "results."). Others may read the new file meanwhile. False, with the system's error code, when
  // it cannot be created.
  bool CreateReplacing(const std::wstring& strPath, DWORD* pdwError) {
    m_strFinal = strPath;
    m_strSuffix = L".partial";
    m_strPartial = strPath + m_strSuffix;
    m_owned.Reset(::CreateFileW(m_strPartial.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_owned) {
      *pdwError = ::GetLastError();
      m_strPartial.clear();
      return false;
    }
    Attach(m_owned.Get());
    return true;
  }
  // The new file until Commit (empty when there is none), and what its name adds to the final name.
  const std::wstring& PartialPath() const { return m_strPartial; }
  std::wstring PartialSuffix() const { return m_strPartial.empty() ? std::wstring() : m_strSuffix; }
  // Closes the new file and puts it in the final file's place. False, with the system's error
  // code, when it cannot: the new file then stays under its partial name.
  bool Commit(DWORD* pdwError) {
    *pdwError = 0;
    if (m_strPartial.empty()) return true;
    m_owned.Reset();
    m_hOut = nullptr;
    if (!::MoveFileExW(m_strPartial.c_str(), m_strFinal.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      *pdwError = ::GetLastError();
      return false;
    }
    m_strPartial.clear();
    return true;
  }
  // Writes to a handle the caller keeps (it is not closed here).
  void Attach(HANDLE hHandle) {
    m_hOut = hHandle;
    m_bDisk = hHandle && hHandle != INVALID_HANDLE_VALUE && ::GetFileType(hHandle) == FILE_TYPE_DISK;
    m_cbWritten = 0;
  }
  HANDLE Get() const { return m_hOut; }
  bool IsDisk() const { return m_bDisk; }

  // All of the bytes, or false with the system's error code. A pipe may take part of a write: the
  // rest goes in further writes until all is out or one fails. A disk file that took only part of
  // them is cut back to the size it had before, so that it never ends in a partial line; never
  // shorter (a redirection may be appending to what earlier runs wrote).
  bool WriteAll(const void* pData, size_t cbData, DWORD* pdwError) {
    *pdwError = 0;
    if (cbData == 0) return true;
    if (!m_hOut || m_hOut == INVALID_HANDLE_VALUE) {
      *pdwError = ERROR_INVALID_HANDLE;
      return false;
    }
    LARGE_INTEGER liBefore{};
    const bool bSizeKnown = m_bDisk && ::GetFileSizeEx(m_hOut, &liBefore);
    const char* p = static_cast<const char*>(pData);
    size_t nAt = 0;
    DWORD dwDone = 0;
    while (nAt < cbData && ::WriteFile(m_hOut, p + nAt, static_cast<DWORD>(cbData - nAt), &dwDone, nullptr) &&
           dwDone > 0)
      nAt += dwDone;
    if (nAt == cbData) {
      m_cbWritten += cbData;
      return true;
    }
    *pdwError = ::GetLastError() ? ::GetLastError() : ERROR_WRITE_FAULT;
    LARGE_INTEGER liAfter{};
    if (bSizeKnown && ::GetFileSizeEx(m_hOut, &liAfter) && liAfter.QuadPart > liBefore.QuadPart) {
      if (::SetFilePointerEx(m_hOut, liBefore, nullptr, FILE_BEGIN)) ::SetEndOfFile(m_hOut);
    }
    ::SetLastError(*pdwError);
    return false;
  }

  // Pushes a disk file's bytes to the disk (its last bytes may fail only then); nothing to do for a
  // pipe or a console.
  bool Flush(DWORD* pdwError) {
    *pdwError = 0;
    if (!m_bDisk || ::FlushFileBuffers(m_hOut)) return true;
    *pdwError = ::GetLastError() ? ::GetLastError() : ERROR_WRITE_FAULT;
    return false;
  }

  unsigned long long BytesWritten() const { return m_cbWritten; }

 private:
  CScopedHandle m_owned;
  std::wstring m_strFinal;
  std::wstring m_strPartial;
  std::wstring m_strSuffix;
  HANDLE m_hOut = nullptr;
  bool m_bDisk = false;
  unsigned long long m_cbWritten = 0;
};
