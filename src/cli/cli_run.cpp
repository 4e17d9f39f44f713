#include "cli/cli_run.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "scan/scan_paths.h"
#include "win32/handles.h"
#include "win32/utf8.h"

namespace {

std::string Trim(const std::string& str) {
  size_t nStart = str.find_first_not_of(" \t\r\n");
  if (nStart == std::string::npos) return std::string();
  return str.substr(nStart, str.find_last_not_of(" \t\r\n") - nStart + 1);
}

// "md5 1, sha1 0, sha256 2" into kind and count pairs; false when a part does not read.
bool ReadCounts(const std::string& strList, std::vector<std::pair<std::string, long>>* pvecCounts) {
  std::istringstream in(strList);
  std::string strPart;
  while (std::getline(in, strPart, ',')) {
    strPart = Trim(strPart);
    size_t nSpace = strPart.rfind(' ');
    if (nSpace == std::string::npos) return false;
    char* pszEnd = nullptr;
    long nCount = std::strtol(strPart.c_str() + nSpace + 1, &pszEnd, 10);
    if (*pszEnd) return false;
    pvecCounts->emplace_back(strPart.substr(0, nSpace), nCount);
  }
  return true;
}

long CountOf(const std::vector<std::pair<std::string, long>>& vecCounts, const char* pszName) {
  for (const auto& count : vecCounts)
    if (count.first == pszName) return count.second;
  return 0;
}

}  // namespace

std::vector<SCliFeed> FeedsOfLoadLogText(const std::string& strText) {
  std::vector<SCliFeed> vecFeeds;
  std::istringstream in(strText);
  std::string strLine;
  bool bSummary = false;
  while (std::getline(in, strLine)) {
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    if (strLine == "summary:") {
      bSummary = true;
      continue;
    }
    // "  <path> [<format>]: md5 0, ...; unsupported 0, invalid 0, ...", until the total.
    if (!bSummary || strLine.compare(0, 2, "  ") != 0) {
      if (bSummary) break;
      continue;
    }
    size_t nClose = strLine.rfind("]: ");
    size_t nOpen = nClose == std::string::npos ? std::string::npos : strLine.rfind(" [", nClose);
    size_t nSemicolon = nClose == std::string::npos ? std::string::npos : strLine.find("; ", nClose);
    if (nOpen == std::string::npos || nSemicolon == std::string::npos) continue;
    SCliFeed feed;
    feed.strPath = Utf8ToWide(strLine.substr(2, nOpen - 2));
    std::vector<std::pair<std::string, long>> vecOther;
    if (!ReadCounts(strLine.substr(nClose + 3, nSemicolon - nClose - 3), &feed.vecIndicators) ||
        !ReadCounts(strLine.substr(nSemicolon + 2), &vecOther))
      continue;
    feed.nRefused = CountOf(vecOther, "invalid");
    feed.nUnsupported = CountOf(vecOther, "unsupported");
    vecFeeds.push_back(feed);
  }
  return vecFeeds;
}

std::vector<SCliFeed> FeedsOfLoadLog(const std::wstring& strLogPath) {
  std::ifstream in(strLogPath.c_str(), std::ios::binary);
  if (!in) return {};
  std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<SCliFeed> vecFeeds = FeedsOfLoadLogText(strText);
  for (SCliFeed& feed : vecFeeds) feed.strSha256 = Sha256OfFile(feed.strPath, &feed.nSize);
  return vecFeeds;
}

bool FeedsAreDemoOnly(const std::vector<SCliFeed>& vecFeeds) {
  long nIndicators = 0;
  for (const SCliFeed& feed : vecFeeds) {
    if (LastPathPart(feed.strPath).compare(0, 14, L"aptsweep-demo-") != 0) return false;
    for (const auto& kind : feed.vecIndicators) nIndicators += kind.second;
  }
  return nIndicators > 0;
}

std::string FileVersionOf(const std::wstring& strPath) {
  DWORD dwIgnored = 0;
  DWORD cb = ::GetFileVersionInfoSizeW(strPath.c_str(), &dwIgnored);
  if (cb == 0) return std::string();
  std::vector<BYTE> vecInfo(cb);
  VS_FIXEDFILEINFO* pFixed = nullptr;
  UINT cbFixed = 0;
  if (!::GetFileVersionInfoW(strPath.c_str(), 0, cb, vecInfo.data()) ||
      !::VerQueryValueW(vecInfo.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed) || !pFixed ||
      cbFixed < sizeof(VS_FIXEDFILEINFO))
    return std::string();
  return std::to_string(HIWORD(pFixed->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(pFixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(pFixed->dwFileVersionLS));
}

std::string EditionOfSettings(const std::wstring& strConfigPath) {
  return ::GetPrivateProfileIntW(L"handle", L"value", 0, strConfigPath.c_str()) != 0 ? "cleaning" : "export";
}

namespace {

// The section names of a settings file (pszSection null), or a section's "key=value" lines, as
// the system's profile reader gives them; empty when the file or the section is not there.
std::vector<std::wstring> ProfileList(const std::wstring& strConfigPath, const wchar_t* pszSection) {
  std::vector<wchar_t> vecBuffer(4096);
  DWORD cch = 0;
  for (;;) {
    const DWORD cchBuffer = static_cast<DWORD>(vecBuffer.size());
    cch = pszSection
              ? ::GetPrivateProfileSectionW(pszSection, vecBuffer.data(), cchBuffer, strConfigPath.c_str())
              : ::GetPrivateProfileSectionNamesW(vecBuffer.data(), cchBuffer, strConfigPath.c_str());
    // Cut short, the reader says so by filling the buffer but for its two closing zeros.
    if (cch + 2 < cchBuffer || vecBuffer.size() >= (16u << 20)) break;
    vecBuffer.resize(vecBuffer.size() * 4);
  }
  std::vector<std::wstring> vecItems;
  for (size_t nAt = 0; nAt < cch && vecBuffer[nAt];) {
    std::wstring strItem(vecBuffer.data() + nAt);
    nAt += strItem.size() + 1;
    vecItems.push_back(std::move(strItem));
  }
  return vecItems;
}

}  // namespace

bool WriteFeedSettings(const std::wstring& strConfigPath, const std::vector<std::wstring>& vecFeeds,
                       const std::wstring& strPath, std::wstring* pstrWhy) {
  std::wstring strList;
  for (const std::wstring& strFeed : vecFeeds) {
    if (strFeed.find(L';') != std::wstring::npos) {
      *pstrWhy = L"a feed's path holds a ';', which the feed list cannot carry: " + strFeed;
      return false;
    }
    strList += (strList.empty() ? L"" : L";") + strFeed;
  }
  // Every setting of the settings file as it is written there, but the feed list and the upload
  // section (a console run sends nothing, and its token is not to be copied anywhere), in UTF-16
  // so that any path reads back as it was.
  const std::wstring strFeedsLine = L"feeds=" + strList + L"\r\n";
  std::wstring strText = L"\xFEFF";
  bool bEngine = false;
  for (const std::wstring& strSection : ProfileList(strConfigPath, nullptr)) {
    if (SameTextNoCase(strSection, L"upload")) continue;
    const bool bIsEngine = SameTextNoCase(strSection, L"engine");
    strText += L"[" + strSection + L"]\r\n";
    for (const std::wstring& strLine : ProfileList(strConfigPath, strSection.c_str())) {
      const size_t nEq = strLine.find(L'=');
      std::wstring strKey = strLine.substr(0, nEq);
      while (!strKey.empty() && (strKey.back() == L' ' || strKey.back() == L'\t')) strKey.pop_back();
      if (bIsEngine && SameTextNoCase(strKey, L"feeds")) continue;
      strText += strLine + L"\r\n";
    }
    if (bIsEngine && !bEngine) strText += strFeedsLine;
    bEngine = bEngine || bIsEngine;
  }
  if (!bEngine) strText += L"[engine]\r\n" + strFeedsLine;
  CScopedHandle file(::CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD cbDone = 0;
  const DWORD cbText = static_cast<DWORD>(strText.size() * sizeof(wchar_t));
  const bool bWritten =
      file && ::WriteFile(file.Get(), strText.data(), cbText, &cbDone, nullptr) && cbDone == cbText;
  const DWORD dwError = ::GetLastError();
  if (!bWritten) {
    *pstrWhy = L"cannot write " + strPath + L" (error " + std::to_wstring(dwError) + L")";
    return false;
  }
  return true;
}
