// The cost of the walk's loop check against listing a folder. folder_id.exe FOLDER prints
// "folders listing_us identity_us chain_us link_us", each the median of five passes over every
// folder of the tree: listing a folder; identifying it (open without access to its contents, read
// its volume serial and file index, close); what the walk pays for an ordinary folder (its place on
// the chain); and for a folder link, whose identity is compared with the chain's (the chain's own
// identities looked up once, as the walk does).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "scan/scan_paths.h"

namespace {

void CollectFolders(const std::wstring& strFolder, std::vector<std::wstring>* pvecFolders) {
  pvecFolders->push_back(strFolder);
  WIN32_FIND_DATAW data;
  HANDLE hFind = FindFirstFileW((strFolder + L"\\*.*").c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) return;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.cFileName[0] != L'.')
      CollectFolders(strFolder + L"\\" + data.cFileName, pvecFolders);
  } while (FindNextFileW(hFind, &data));
  FindClose(hFind);
}

template <typename F>
double MedianMicrosecondsPerFolder(const std::vector<std::wstring>& vecFolders, F&& fn) {
  std::vector<double> vecPasses;
  for (int nPass = 0; nPass < 5; ++nPass) {
    auto t0 = std::chrono::steady_clock::now();
    for (const std::wstring& strFolder : vecFolders) fn(strFolder);
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    vecPasses.push_back(dSeconds * 1e6 / static_cast<double>(vecFolders.size()));
  }
  std::sort(vecPasses.begin(), vecPasses.end());
  return vecPasses[vecPasses.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::vector<std::wstring> vecFolders;
  CollectFolders(ToSystemPath(argv[1]), &vecFolders);
  unsigned long nEntries = 0;
  double dList = MedianMicrosecondsPerFolder(vecFolders, [&](const std::wstring& strFolder) {
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((strFolder + L"\\*.*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) return;
    do ++nEntries;
    while (FindNextFileW(hFind, &data));
    FindClose(hFind);
  });
  unsigned long nKnown = 0;
  double dIdentity = MedianMicrosecondsPerFolder(vecFolders, [&](const std::wstring& strFolder) {
    SFileId id;
    if (GetFileIdOfSystemPath(strFolder, &id)) ++nKnown;
  });
  double dChain = MedianMicrosecondsPerFolder(vecFolders, [&](const std::wstring& strFolder) {
    CFolderChain chain;
    chain.Push(strFolder);
    chain.Pop();
  });
  CFolderChain chain;
  for (size_t i = 0; i < 3 && i < vecFolders.size(); ++i) chain.Push(vecFolders[i]);
  double dLink = MedianMicrosecondsPerFolder(vecFolders, [&](const std::wstring& strFolder) {
    if (chain.LeadsBack(strFolder) && strFolder != vecFolders[0]) ++nKnown;
  });
  std::printf("%u %.1f %.1f %.2f %.1f\n", static_cast<unsigned>(vecFolders.size()), dList, dIdentity,
              dChain, dLink);
  return 0;
}
