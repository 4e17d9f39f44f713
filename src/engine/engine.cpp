#include "engine/engine.h"

#include <cstring>

#include "engine/detection.h"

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

namespace {

// WC_NO_BEST_FIT_CHARS where the code page allows flags (a UTF-8 ANSI code page does not, and has
// nothing to map by best fit anyway).
int WideToAnsi(const std::wstring& strText, char* pszOut, int cbOut) {
  int cb = ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, strText.data(),
                                 static_cast<int>(strText.size()), pszOut, cbOut, nullptr, nullptr);
  if (cb <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS)
    cb = ::WideCharToMultiByte(CP_THREAD_ACP, 0, strText.data(), static_cast<int>(strText.size()), pszOut,
                               cbOut, nullptr, nullptr);
  return cb;
}

}  // namespace

std::string WideToThreadAnsi(const std::wstring& strText) {
  if (strText.empty()) return std::string();
  int cb = WideToAnsi(strText, nullptr, 0);
  if (cb <= 0) return std::string();
  std::string strOut(static_cast<size_t>(cb), '\0');
  if (WideToAnsi(strText, strOut.data(), cb) != cb) return std::string();
  return strOut;
}

void WideToThreadAnsiField(const std::wstring& strText, char* pszField, int cbField) {
  if (cbField <= 0) return;
  std::string strAnsi = WideToThreadAnsi(strText);
  size_t cb =
      strAnsi.size() < static_cast<size_t>(cbField) ? strAnsi.size() : static_cast<size_t>(cbField - 1);
  std::memcpy(pszField, strAnsi.data(), cb);
  pszField[cb] = 0;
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

int32_t ScanEngineTarget(const SEngineTarget& target, IDetectionSink* pSink) {
  if (!IsEngineLoaded()) return IOC_E_INTERNAL;
  IocTarget record{};
  record.version = 1;
  record.kind = target.nKind;
  record.length = target.nKind == IOC_KIND_HASH || target.nKind == IOC_KIND_IP ? target.cbData : 0;
  record.data = target.pData;
  if (target.pstrName) WideToThreadAnsiField(*target.pstrName, record.name, IOC_NAME_SIZE);
  IocCallbackContext context{};
  context.instance = g_hEngine;
  context.owner = pSink;
  context.queryInt = g_engine.pfnQueryReportInt;
  context.queryStr = g_engine.pfnQueryReportStr;
  IocCallback callback{};
  callback.function = OnEngineReport;
  callback.context = &context;
  return g_engine.pfnScan(g_hEngine, &record, &callback);
}
