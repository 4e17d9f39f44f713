#include "skin_loader.h"

#include "win32/exe_folder.h"

VeySkinManager::~VeySkinManager() {
  if (m_pResource) m_pResource->Release();
  if (m_pExtra) m_pExtra->Release();
  m_pResource = nullptr;
  m_pExtra = nullptr;
  if (m_hComponent) FreeLibrary(m_hComponent);
  m_hComponent = nullptr;
}

BOOL VeySkinManager::GetSkinResource(LPCWSTR pszType, UINT uId, IStream** ppStream) {
  if (!ppStream) return FALSE;
  *ppStream = nullptr;
  if (!m_pResource) return FALSE;
  m_pResource->GetResource(m_strSkinName.c_str(), pszType, uId, ppStream);
  return *ppStream != nullptr;
}

BOOL VeySkinManager::GetCommonResource(LPCWSTR pszType, UINT uId, IStream** ppStream) {
  if (!ppStream) return FALSE;
  *ppStream = nullptr;
  if (!m_pResource) return FALSE;
  m_pResource->GetResource(SKIN_COMMON_PACKAGE, pszType, uId, ppStream);
  return *ppStream != nullptr;
}

BOOL VeySkinManager::GetExtraResource(LPCWSTR pszType, UINT uId, IStream** ppStream) {
  if (!ppStream) return FALSE;
  *ppStream = nullptr;
  if (!m_pExtra) return FALSE;
  m_pExtra->GetResource(pszType, uId, ppStream);
  return *ppStream != nullptr;
}

BOOL VeySkinManager::LoadSkinComponent(LPCWSTR pszName) {
  if (m_hComponent && m_pResource) return 1;
  if (pszName && *pszName) m_strSkinName = pszName;
  if (!m_hComponent) {
    // Only ever from our own folder: a bare name would let the search path pick the DLL.
    std::wstring strFolder = GetExeFolder();
    if (strFolder.empty()) return 0;
    m_hComponent = LoadLibraryW((strFolder + QSKIN_DLL_NAME).c_str());
    if (!m_hComponent) return 0;
  }
  auto pfnGetClassObject = reinterpret_cast<PFN_QSKIN_GET_CLASS_OBJECT>(
      reinterpret_cast<void*>(GetProcAddress(m_hComponent, QSKIN_ENTRY_POINT)));
  if (!pfnGetClassObject) return 0;
  void* pResource = nullptr;
  void* pExtra = nullptr;
  pfnGetClassObject(QSKIN_CLSID_DIRECT, IID_IQSkinResourceSource, &pResource);
  pfnGetClassObject(QSKIN_CLSID_DIRECT, IID_IQSkinExtraSource, &pExtra);
  m_pResource = static_cast<IQSkinResourceSource*>(pResource);
  m_pExtra = static_cast<IQSkinExtraSource*>(pExtra);
  if (m_pResource) m_pResource->AddRef();
  if (m_pExtra) m_pExtra->AddRef();
  return m_pResource != nullptr;
}

void VeySkinManager::LoadSkinTables() {
  int nLevel = 1;
  if (m_pResource) {
    QSKIN_INFO info{};
    info.nVersion = QSKIN_INFO_VERSION;
    void* pv = nullptr;
    m_pResource->QueryInterface(IID_IQSkinInfo, &pv);
    if (IQSkinInfo* pInfo = static_cast<IQSkinInfo*>(pv)) {
      if (pInfo->GetSkinInfo(&info) >= 0) nLevel = info.nColorLevel;
      pInfo->Release();
    }
  }
  m_nColorLevel = nLevel;
  BkPngPool::Clear();
  BkBmpPool::Clear();
  BkJpgPool::Clear();
  BkSkinPool::Clear();
  BkColorTable::Load(SKIN_TABLE_COLORS, nLevel);
  BkSkinPool::Load(SKIN_TABLE_SKINS);
  BkStylePool::Load(SKIN_TABLE_STYLES);
}

VeySkinManager& GetSkinManager() {
  static VeySkinManager s_manager;
  return s_manager;
}

BOOL LoadSkinPackage(LPCWSTR pszName) {
  VeySkinManager& manager = GetSkinManager();
  BOOL bLoaded = manager.LoadSkinComponent(pszName);
  if (!bLoaded) {
    DWORD dwError = GetLastError();
    ExitProcess(dwError ? dwError : ERROR_DLL_INIT_FAILED);
  }
  BkResManager::SetResourceDLL(QSKIN_DLL_NAME);
  BkResManager::SetExtraResource(&manager);
  BkString::Clear();
  BkString::Load(SKIN_TABLE_STRINGS);
  manager.LoadSkinTables();
  return bLoaded;
}
