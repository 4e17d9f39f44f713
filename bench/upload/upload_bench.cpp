// upload_bench.exe COMPONENT_FOLDER FILES_FOLDER: uploads every file of FILES_FOLDER (name order)
// through the QUploadFile.dll of COMPONENT_FOLDER (with its config.ini) and prints one line:
//   files N bytes B seconds S MB/s R files/s F failed K
// The time covers the uploads only (the DLL loaded and its object made before).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quploadfile.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: upload_bench.exe COMPONENT_FOLDER FILES_FOLDER\n");
    return 2;
  }
  const std::wstring strComponent = argv[1], strFiles = argv[2];
  HMODULE h = LoadLibraryExW((strComponent + L"\\QUploadFile.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  auto pfn = h ? reinterpret_cast<PFN_CreateUploadFileObject>(
                     reinterpret_cast<void*>(GetProcAddress(h, "CreateUploadFileObject")))
               : nullptr;
  void* p = nullptr;
  if (pfn) pfn(&IID_IQUploadFile3, &p);
  auto* pUpload = static_cast<IQUploadFile3*>(p);
  if (!pUpload || !pUpload->IsConfigured()) {
    std::fprintf(stderr, "upload_bench: no configured component in the folder\n");
    return 2;
  }
  std::vector<std::wstring> vecFiles;
  ULONGLONG ullBytes = 0;
  WIN32_FIND_DATAW fd;
  HANDLE hFind = FindFirstFileW((strFiles + L"\\*").c_str(), &fd);
  if (hFind != INVALID_HANDLE_VALUE) {
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      vecFiles.push_back(strFiles + L"\\" + fd.cFileName);
      ullBytes += (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    } while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
  }
  std::sort(vecFiles.begin(), vecFiles.end());
  LARGE_INTEGER liFreq, liStart, liEnd;
  QueryPerformanceFrequency(&liFreq);
  int nFailed = 0;
  QueryPerformanceCounter(&liStart);
  for (const std::wstring& strFile : vecFiles) {
    pUpload->Reset(0);
    if (pUpload->UploadFile(strFile.c_str(), 0) != QUPLOAD_OK) ++nFailed;
  }
  QueryPerformanceCounter(&liEnd);
  const double dSeconds = static_cast<double>(liEnd.QuadPart - liStart.QuadPart) / liFreq.QuadPart;
  std::printf("files %zu bytes %llu seconds %.3f MB/s %.1f files/s %.1f failed %d\n", vecFiles.size(), ullBytes,
              dSeconds, ullBytes / 1e6 / dSeconds, vecFiles.size() / dSeconds, nFailed);
  return nFailed ? 1 : 0;
}
