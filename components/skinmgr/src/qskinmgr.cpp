// The skin manager component: serves the packages compiled into this DLL as resources.
//
// Storage: each file of a package is a resource of this module whose type name is
// "<PACKAGE>_<TYPE>" (e.g. RANVIK_XML, COMMON_PNG) and whose id is the file's number; the build
// generates the .rc from the package folders. FindResourceW compares names case-insensitively,
// so "xml" and "XML" find the same resource.
#include "qskinmgr.h"

#include <shlwapi.h>

#include <atomic>
#include <cwchar>

namespace {

HMODULE g_hSelf = nullptr;

constexpr const wchar_t* QSKIN_PACKAGES[] = {L"ranvik", L"common"};
constexpr UINT QSKIN_PACKAGE_COUNT = sizeof(QSKIN_PACKAGES) / sizeof(QSKIN_PACKAGES[0]);
// Longest package or type name taken; longer names cannot name a resource of ours.
constexpr size_t QSKIN_NAME_MAX = 32;

HRESULT CopyText(LPWSTR pszOut, UINT cch, const wchar_t* pszText) {
  if (!pszOut || cch == 0) return E_INVALIDARG;
  size_t n = wcslen(pszText);
  if (n >= cch) n = cch - 1;
  wmemcpy(pszOut, pszText, n);
  pszOut[n] = 0;
  return S_OK;
}

bool IsKnownPackage(LPCWSTR pszPackage) {
  for (const wchar_t* p : QSKIN_PACKAGES)
    if (_wcsicmp(p, pszPackage) == 0) return true;
  return false;
}

// Finds the resource of a package; false for anything malformed or absent.
bool FindPackageResource(LPCWSTR pszPackage, LPCWSTR pszType, UINT nId, const void** ppData,
                         DWORD* pcbData) {
  if (!pszPackage || !pszType || !IsKnownPackage(pszPackage)) return false;
  size_t cchPackage = wcslen(pszPackage), cchType = wcslen(pszType);
  if (cchType == 0 || cchType > QSKIN_NAME_MAX || cchPackage > QSKIN_NAME_MAX) return false;
  // Resource ids are 16-bit; a larger number would be read as a name pointer.
  if (nId == 0 || nId > 0xFFFF) return false;
  wchar_t szTypeName[2 * QSKIN_NAME_MAX + 2];
  wmemcpy(szTypeName, pszPackage, cchPackage);
  szTypeName[cchPackage] = L'_';
  wmemcpy(szTypeName + cchPackage + 1, pszType, cchType);
  szTypeName[cchPackage + 1 + cchType] = 0;
  for (wchar_t* p = szTypeName; *p; ++p)
    if (*p >= L'a' && *p <= L'z') *p = wchar_t(*p - L'a' + L'A');
  HRSRC hRes = FindResourceW(g_hSelf, MAKEINTRESOURCEW(nId), szTypeName);
  if (!hRes) return false;
  HGLOBAL hData = LoadResource(g_hSelf, hRes);
  const void* pData = hData ? LockResource(hData) : nullptr;
  if (!pData) return false;
  *ppData = pData;
  *pcbData = SizeofResource(g_hSelf, hRes);
  return true;
}

HRESULT OpenPackageResource(LPCWSTR pszPackage, LPCWSTR pszType, UINT nId, IStream** ppStream) {
  if (!ppStream) return E_INVALIDARG;
  *ppStream = nullptr;
  if (!pszPackage || !pszType) return E_INVALIDARG;
  const void* pData = nullptr;
  DWORD cbData = 0;
  if (!FindPackageResource(pszPackage, pszType, nId, &pData, &cbData))
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_NOT_FOUND);
  // The stream owns a copy, so it stays valid even if a caller outlives our module.
  IStream* pStream = SHCreateMemStream(static_cast<const BYTE*>(pData), cbData);
  if (!pStream) return E_OUTOFMEMORY;
  *ppStream = pStream;
  return S_OK;
}

#ifdef QSKINMGR_TEST_BUILD
// Test build only: lets a test ask for the variants it needs without a second set of sources.
int TestEnvInt(const wchar_t* pszName, int nDefault) {
  wchar_t sz[16];
  DWORD n = GetEnvironmentVariableW(pszName, sz, 16);
  if (n == 0 || n >= 16) return nDefault;
  return _wtoi(sz);
}
#endif

int ColorLevel() {
#ifdef QSKINMGR_TEST_BUILD
  return TestEnvInt(L"QSKINMGR_TEST_LEVEL", 1);
#else
  return 1;
#endif
}

bool InfoOffered() {
#ifdef QSKINMGR_TEST_BUILD
  return TestEnvInt(L"QSKINMGR_TEST_NO_INFO", 0) == 0;
#else
  return true;
#endif
}

bool ExtraOffered() {
#ifdef QSKINMGR_TEST_BUILD
  return TestEnvInt(L"QSKINMGR_TEST_NO_EXTRA", 0) == 0;
#else
  return true;
#endif
}

// The objects are static singletons: references are counted (callers may check their
// balance) but nothing is ever deleted, so a reference that a caller keeps past the last
// Release, or a count that a caller gets wrong, can never reach freed memory.
template <class TInterface>
class CStaticObject : public TInterface {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_nRefs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = m_nRefs.load();
    while (n > 0 && !m_nRefs.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0 ? n - 1 : 0;
  }

 protected:
  std::atomic<ULONG> m_nRefs{0};
};

class CSkinInfo final : public CStaticObject<IQSkinInfo> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IQSkinInfo)) {
      *ppv = static_cast<IQSkinInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetName(LPWSTR psz, UINT cch) override { return CopyText(psz, cch, L"ranvik"); }
  HRESULT STDMETHODCALLTYPE GetVersion(LPWSTR psz, UINT cch) override { return CopyText(psz, cch, L"1.0"); }
  HRESULT STDMETHODCALLTYPE GetAuthor(LPWSTR psz, UINT cch) override { return CopyText(psz, cch, L"AptSweep"); }
  HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR psz, UINT cch) override {
    return CopyText(psz, cch, L"AptSweep dark blue skin");
  }
  HRESULT STDMETHODCALLTYPE GetColorLevel(INT32* pnLevel) override {
    if (!pnLevel) return E_INVALIDARG;
    *pnLevel = ColorLevel();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFormatVersion(INT32* pnVersion) override {
    if (!pnVersion) return E_INVALIDARG;
    *pnVersion = QSKIN_INFO_VERSION;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSkinInfo(QSKIN_INFO* pInfo) override {
    if (!pInfo || pInfo->nVersion != QSKIN_INFO_VERSION) return E_INVALIDARG;
    pInfo->nColorLevel = ColorLevel();
    GetName(pInfo->szName, QSKIN_INFO_TEXT);
    GetVersion(pInfo->szVersion, QSKIN_INFO_TEXT);
    GetAuthor(pInfo->szAuthor, QSKIN_INFO_TEXT);
    GetDescription(pInfo->szDescription, QSKIN_INFO_TEXT);
    return S_OK;
  }
};

CSkinInfo g_info;

class CResourceSource final : public CStaticObject<IQSkinResourceSource> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IQSkinResourceSource)) {
      *ppv = static_cast<IQSkinResourceSource*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualIID(riid, IID_IQSkinInfo) && InfoOffered()) {
      *ppv = static_cast<IQSkinInfo*>(&g_info);
      g_info.AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetPackageCount(UINT* pnCount) override {
    if (!pnCount) return E_INVALIDARG;
    *pnCount = QSKIN_PACKAGE_COUNT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPackageName(UINT nIndex, LPWSTR pszName, UINT cchName) override {
    if (nIndex >= QSKIN_PACKAGE_COUNT) return E_INVALIDARG;
    return CopyText(pszName, cchName, QSKIN_PACKAGES[nIndex]);
  }
  HRESULT STDMETHODCALLTYPE HasResource(LPCWSTR pszPackage, LPCWSTR pszType, UINT nId) override {
    const void* p;
    DWORD cb;
    return FindPackageResource(pszPackage, pszType, nId, &p, &cb) ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetResource(LPCWSTR pszPackage, LPCWSTR pszType, UINT nId,
                                        IStream** ppStream) override {
    return OpenPackageResource(pszPackage, pszType, nId, ppStream);
  }
};

class CExtraSource final : public CStaticObject<IQSkinExtraSource> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IQSkinExtraSource)) {
      *ppv = static_cast<IQSkinExtraSource*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultPackage(LPWSTR pszName, UINT cchName) override {
    return CopyText(pszName, cchName, QSKIN_PACKAGES[0]);
  }
  HRESULT STDMETHODCALLTYPE HasResource(LPCWSTR pszType, UINT nId) override {
    const void* p;
    DWORD cb;
    for (const wchar_t* pkg : QSKIN_PACKAGES)
      if (FindPackageResource(pkg, pszType, nId, &p, &cb)) return S_OK;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetResource(LPCWSTR pszType, UINT nId, IStream** ppStream) override {
    HRESULT hr = E_INVALIDARG;
    for (const wchar_t* pkg : QSKIN_PACKAGES) {
      hr = OpenPackageResource(pkg, pszType, nId, ppStream);
      if (SUCCEEDED(hr) || hr == E_INVALIDARG) break;
    }
    return hr;
  }
};

CResourceSource g_resource;
CExtraSource g_extra;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    g_hSelf = hInstance;
    DisableThreadLibraryCalls(hInstance);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, QSKIN_CLSID_DIRECT)) return CLASS_E_CLASSNOTAVAILABLE;
  IUnknown* pObject = nullptr;
  if (IsEqualIID(riid, IID_IQSkinResourceSource)) {
    pObject = static_cast<IQSkinResourceSource*>(&g_resource);
  } else if (IsEqualIID(riid, IID_IQSkinExtraSource) && ExtraOffered()) {
    pObject = static_cast<IQSkinExtraSource*>(&g_extra);
  } else {
    return E_NOINTERFACE;
  }
  pObject->AddRef();
  *ppv = pObject;
  return S_OK;
}
