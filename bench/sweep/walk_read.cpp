// The ceiling of a sweep: the same walk and whole-file reads as the sweeping worker, without the
// engine or the notifications. walk_read.exe FOLDER prints "files bytes seconds".
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

unsigned long long g_nFiles = 0, g_nBytes = 0;

void Walk(const std::wstring& strFolder) {
  WIN32_FIND_DATAW data;
  HANDLE hFind = FindFirstFileW((strFolder + L"\\*.*").c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) return;
  do {
    if (data.cFileName[0] == L'.' && (!data.cFileName[1] || (data.cFileName[1] == L'.' && !data.cFileName[2])))
      continue;
    std::wstring strPath = strFolder + L"\\" + data.cFileName;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Walk(strPath);
      continue;
    }
    ++g_nFiles;
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) continue;
    LARGE_INTEGER li;
    if (GetFileSizeEx(hFile, &li) && li.QuadPart <= 104857600) {
      DWORD cb = static_cast<DWORD>(li.QuadPart), cbRead = 0;
      void* p = calloc(cb ? cb : 1, 1);
      if (p && ReadFile(hFile, p, cb, &cbRead, nullptr)) g_nBytes += cbRead;
      free(p);
    }
    CloseHandle(hFile);
  } while (FindNextFileW(hFind, &data));
  FindClose(hFind);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  auto t0 = std::chrono::steady_clock::now();
  std::wstring strRoot = argv[1];
  if (!strRoot.empty() && strRoot.back() == L'\\') strRoot.pop_back();
  Walk(strRoot);
  double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu %llu %.3f\n", g_nFiles, g_nBytes, dSeconds);
  return 0;
}
