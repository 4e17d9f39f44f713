#include "bkskin.h"

#include <cwctype>

namespace {

// Resources above this size are refused: no package resource comes near it, and a stray huge
// file must not exhaust memory.
const DWORD BKRES_MAX_SIZE = 64u * 1024u * 1024u;

struct CResState {
  std::wstring strFolder;
  HMODULE hLib = nullptr;
  bool bOwnLib = false;
  IBkExtraResource* pProvider = nullptr;
  HMODULE hProgram = nullptr;
};

CResState& State() {
  static CResState s_state;
  return s_state;
}

BOOL ReadWholeFile(const std::wstring& strPath, std::string& strData) {
  CScopedHandle hFile(::CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!hFile) return FALSE;
  LARGE_INTEGER li{};
  if (!::GetFileSizeEx(hFile.Get(), &li) || li.QuadPart > BKRES_MAX_SIZE) return FALSE;
  std::string buf((size_t)li.QuadPart, '\0');
  DWORD dwDone = 0;
  size_t nAt = 0;
  while (nAt < buf.size()) {
    if (!::ReadFile(hFile.Get(), &buf[nAt], (DWORD)(buf.size() - nAt), &dwDone, nullptr) || dwDone == 0)
      return FALSE;
    nAt += dwDone;
  }
  strData.swap(buf);
  return TRUE;
}

BOOL ReadStream(IStream* pStream, std::string& strData) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    ULONG ulRead = 0;
    HRESULT hr = pStream->Read(chunk, sizeof(chunk), &ulRead);
    if (FAILED(hr)) return FALSE;
    if (ulRead) buf.append(chunk, ulRead);
    if (buf.size() > BKRES_MAX_SIZE) return FALSE;
    if (hr == S_FALSE || ulRead == 0) break;
  }
  strData.swap(buf);
  return TRUE;
}

BOOL ReadModuleResource(HMODULE hModule, LPCWSTR pszType, UINT uId, std::string& strData) {
  if (!hModule) return FALSE;
  HRSRC hRes = ::FindResourceW(hModule, MAKEINTRESOURCEW(uId), pszType);
  if (!hRes) return FALSE;
  DWORD dwSize = ::SizeofResource(hModule, hRes);
  HGLOBAL hData = ::LoadResource(hModule, hRes);
  const void* pData = hData ? ::LockResource(hData) : nullptr;
  if (!pData || dwSize > BKRES_MAX_SIZE) return FALSE;
  strData.assign((const char*)pData, dwSize);
  return TRUE;
}

typedef BOOL (IBkExtraResource::*ProviderFn)(LPCWSTR, UINT, IStream**);

BOOL AskProvider(IBkExtraResource* p, ProviderFn fn, LPCWSTR pszType, UINT uId, std::string& strData) {
  IStream* pRaw = nullptr;
  if (!(p->*fn)(pszType, uId, &pRaw) || !pRaw) {
    if (pRaw) pRaw->Release();
    return FALSE;
  }
  CScopedCom<IStream> stream(pRaw);
  return ReadStream(stream.Get(), strData);
}

}  // namespace

void BkResManager::SetResourcePath(LPCWSTR pszFolder) {
  std::wstring s = pszFolder ? pszFolder : L"";
  while (!s.empty() && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  State().strFolder = s;
}

std::wstring BkResManager::GetResourcePath() { return State().strFolder; }

BOOL BkResManager::SetResourceDLL(LPCWSTR pszLibrary) {
  CResState& st = State();
  if (st.hLib && st.bOwnLib) ::FreeLibrary(st.hLib);
  st.hLib = nullptr;
  st.bOwnLib = false;
  if (!pszLibrary || !*pszLibrary) return TRUE;
  // Read resources only: no code of the library runs.
  HMODULE h = ::LoadLibraryExW(pszLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!h) return FALSE;
  st.hLib = h;
  st.bOwnLib = true;
  return TRUE;
}

void BkResManager::SetResourceModule(HMODULE hModule) {
  CResState& st = State();
  if (st.hLib && st.bOwnLib) ::FreeLibrary(st.hLib);
  st.hLib = hModule;
  st.bOwnLib = false;
}

HMODULE BkResManager::GetResourceModule() { return State().hLib; }

void BkResManager::SetExtraResource(IBkExtraResource* pProvider) { State().pProvider = pProvider; }

IBkExtraResource* BkResManager::GetExtraResource() { return State().pProvider; }

void BkResManager::SetProgramModule(HMODULE hModule) { State().hProgram = hModule; }

BOOL BkResManager::LoadResource(LPCWSTR pszType, UINT uId, std::string& strData) {
  if (!pszType || !*pszType) return FALSE;
  CResState& st = State();
  if (!st.strFolder.empty()) {
    std::wstring strType = pszType;
    for (auto& ch : strType) ch = (wchar_t)std::towlower(ch);
    std::wstring strPath = st.strFolder + L"\\" + std::to_wstring(uId) + L"." + strType;
    if (ReadWholeFile(strPath, strData)) return TRUE;
  }
  if (IBkExtraResource* p = st.pProvider) {
    if (AskProvider(p, &IBkExtraResource::GetSkinResource, pszType, uId, strData)) return TRUE;
    if (AskProvider(p, &IBkExtraResource::GetCommonResource, pszType, uId, strData)) return TRUE;
    if (AskProvider(p, &IBkExtraResource::GetExtraResource, pszType, uId, strData)) return TRUE;
  }
  if (ReadModuleResource(st.hLib, pszType, uId, strData)) return TRUE;
  HMODULE hProgram = st.hProgram ? st.hProgram : ::GetModuleHandleW(nullptr);
  return ReadModuleResource(hProgram, pszType, uId, strData);
}

BOOL BkResManager::LoadFile(LPCWSTR pszName, std::string& strData) {
  CResState& st = State();
  if (st.strFolder.empty() || !pszName || !*pszName) return FALSE;
  std::wstring strName = pszName;
  // Names come from the package: keep them inside its folder.
  if (strName.find(L"..") != std::wstring::npos || strName.find(L':') != std::wstring::npos ||
      strName[0] == L'\\' || strName[0] == L'/')
    return FALSE;
  return ReadWholeFile(st.strFolder + L"\\" + strName, strData);
}

void BkResManager::Reset() {
  SetResourceModule(nullptr);
  CResState& st = State();
  st.strFolder.clear();
  st.pProvider = nullptr;
  st.hProgram = nullptr;
}
