#include "engine/engine.h"

SEngineEntryPoints g_engine;
int32_t g_hEngine = 0;

namespace {

template <typename T>
bool Resolve(HMODULE hModule, const char* pszName, T* ppfn) {
  *ppfn = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(hModule, pszName)));
  return *ppfn != nullptr;
}

}  // namespace

bool LoadEngine(const std::wstring& strExeDir) {
  if (IsEngineLoaded()) return true;
  std::wstring strPath = strExeDir + L"\\ZQNIOC.so";
  HMODULE hModule = ::LoadLibraryW(strPath.c_str());
  if (!hModule) return false;
  SEngineEntryPoints entries;
  bool bAll = Resolve(hModule, "ZQN_IOC_InitInstance", &entries.pfnInitInstance);
  bAll = Resolve(hModule, "ZQN_IOC_Release", &entries.pfnRelease) && bAll;
  bAll = Resolve(hModule, "ZQN_IOC_Scan", &entries.pfnScan) && bAll;
  bAll = Resolve(hModule, "ZQN_IOC_QueryReportInt", &entries.pfnQueryReportInt) && bAll;
  bAll = Resolve(hModule, "ZQN_IOC_QueryReportStr", &entries.pfnQueryReportStr) && bAll;
  // An incomplete library stays loaded but unused: no entry point of it is ever called.
  if (!bAll) return false;
  g_engine = entries;
  return true;
}

bool IsEngineLoaded() { return g_engine.pfnInitInstance != nullptr; }

std::string WideToThreadAnsi(const std::wstring& strText) {
  if (strText.empty()) return std::string();
  int cb = ::WideCharToMultiByte(CP_THREAD_ACP, 0, strText.data(), static_cast<int>(strText.size()),
                                 nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return std::string();
  std::string strOut(static_cast<size_t>(cb), '\0');
  ::WideCharToMultiByte(CP_THREAD_ACP, 0, strText.data(), static_cast<int>(strText.size()),
                        strOut.data(), cb, nullptr, nullptr);
  return strOut;
}

int32_t InitEngineWithConfig(const std::wstring& strWorkDir, const std::wstring& strConfigPath) {
  g_hEngine = 0;
  if (!IsEngineLoaded()) return IOC_E_INTERNAL;
  ::SetCurrentDirectoryW(strWorkDir.c_str());
  std::string strConfig = WideToThreadAnsi(strConfigPath);
  return g_engine.pfnInitInstance(strConfig.c_str(), &g_hEngine);
}

int32_t InitEngine(const std::wstring& strExeDir) {
  return InitEngineWithConfig(strExeDir, strExeDir + L"\\config.ini");
}

void ReleaseEngine() {
  if (IsEngineLoaded()) g_engine.pfnRelease(g_hEngine);
}
