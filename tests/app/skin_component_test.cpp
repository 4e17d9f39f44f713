// The skin manager component (the test build of qskinmgr.dll beside this program) and the
// program's side of it, VeySkinManager: the calls, their results and the colour level.
#include <gtest/gtest.h>

#include <string>

#include "bkskin.h"
#include "win32/exe_folder.h"
#include "qskinmgr.h"
#include "skin_loader.h"

namespace {

// Sets or clears an environment variable for one test; the test build of the component reads
// it at every call.
class CScopedEnv {
 public:
  CScopedEnv(const wchar_t* pszName, const wchar_t* pszValue) : m_strName(pszName) {
    SetEnvironmentVariableW(pszName, pszValue);
  }
  ~CScopedEnv() { SetEnvironmentVariableW(m_strName.c_str(), nullptr); }

 private:
  std::wstring m_strName;
};

std::string ReadStream(IStream* pStream) {
  std::string str;
  char buf[4096];
  ULONG n = 0;
  while (SUCCEEDED(pStream->Read(buf, sizeof(buf), &n)) && n > 0) str.append(buf, n);
  return str;
}

class SkinComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    m_hDll = LoadLibraryW((GetExeFolder() + QSKIN_DLL_NAME).c_str());
    ASSERT_NE(m_hDll, nullptr) << "qskinmgr.dll (test build) must lie beside the test";
    m_pfn = reinterpret_cast<PFN_QSKIN_GET_CLASS_OBJECT>(
        reinterpret_cast<void*>(GetProcAddress(m_hDll, QSKIN_ENTRY_POINT)));
    ASSERT_NE(m_pfn, nullptr);
    void* pv = nullptr;
    ASSERT_EQ(m_pfn(QSKIN_CLSID_DIRECT, IID_IQSkinResourceSource, &pv), S_OK);
    m_source.Reset(static_cast<IQSkinResourceSource*>(pv));
  }
  void TearDown() override {
    m_source.Reset();
    if (m_hDll) FreeLibrary(m_hDll);
  }
  HMODULE m_hDll = nullptr;
  PFN_QSKIN_GET_CLASS_OBJECT m_pfn = nullptr;
  CScopedCom<IQSkinResourceSource> m_source;
};

}  // namespace

TEST_F(SkinComponent, EntryPointHandsOutTheNamedInterfaceOnly) {
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_pfn(IID_IQSkinInfo, IID_IQSkinResourceSource, &pv), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(pv, nullptr);
  pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_pfn(QSKIN_CLSID_DIRECT, IID_IQSkinInfo, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(m_pfn(QSKIN_CLSID_DIRECT, IID_IQSkinExtraSource, nullptr), E_POINTER);
}

TEST_F(SkinComponent, ResourcesByPackageTypeAndNumber) {
  struct Case {
    const wchar_t* pkg;
    const wchar_t* type;
    UINT id;
    bool found;
  } cases[] = {
      {L"ranvik", L"xml", 1021, true},
      {L"RANVIK", L"XML", 1021, true},  // names compare without regard to case
      {L"ranvik", L"xml", 60002, true},
      {L"common", L"xml", 60001, true},  // styles are shared: only in "common"
      {L"ranvik", L"xml", 60001, false},
      {L"common", L"xml", 1021, false},
      {L"ranvik", L"PNG", 1021, false},
      {L"other", L"xml", 1021, false},
      {L"ranvik", L"xml", 0, false},
      {L"ranvik", L"xml", 0x10000 + 1021, false},  // beyond 16 bits: not read as 1021
      {L"ranvik", L"", 1021, false},
      {L"ranvik_xml", L"", 1021, false},
  };
  for (const auto& c : cases) {
    IStream* pStream = reinterpret_cast<IStream*>(1);
    HRESULT hr = m_source->GetResource(c.pkg, c.type, c.id, &pStream);
    EXPECT_EQ(SUCCEEDED(hr), c.found) << "row " << (&c - cases);
    EXPECT_EQ(pStream != nullptr, c.found) << "row " << (&c - cases);
    EXPECT_EQ(m_source->HasResource(c.pkg, c.type, c.id), c.found ? S_OK : S_FALSE) << "row " << (&c - cases);
    if (pStream) pStream->Release();
  }
  IStream* pStream = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(m_source->GetResource(nullptr, L"xml", 1021, &pStream), E_INVALIDARG);
  EXPECT_EQ(pStream, nullptr);
  EXPECT_EQ(m_source->GetResource(L"ranvik", L"xml", 1021, nullptr), E_INVALIDARG);
}

TEST_F(SkinComponent, StreamHoldsTheWholeFileAndOutlivesTheDll) {
  IStream* pStream = nullptr;
  ASSERT_EQ(m_source->GetResource(L"ranvik", L"xml", 1021, &pStream), S_OK);
  m_source.Reset();
  FreeLibrary(m_hDll);
  m_hDll = nullptr;
  std::string strXml = ReadStream(pStream);
  pStream->Release();
  EXPECT_NE(strXml.find("<layout"), std::string::npos);
  EXPECT_NE(strXml.find("</layout>"), std::string::npos);
}

TEST_F(SkinComponent, PackagesAndSkinInformation) {
  UINT n = 0;
  ASSERT_EQ(m_source->GetPackageCount(&n), S_OK);
  ASSERT_EQ(n, 2u);
  wchar_t sz[4];
  wmemset(sz, L'#', 4);
  EXPECT_EQ(m_source->GetPackageName(0, sz, 4), S_OK);
  EXPECT_STREQ(sz, L"ran");  // cut to fit, terminated
  EXPECT_EQ(m_source->GetPackageName(2, sz, 4), E_INVALIDARG);

  void* pv = nullptr;
  ASSERT_EQ(m_source->QueryInterface(IID_IQSkinInfo, &pv), S_OK);
  CScopedCom<IQSkinInfo> info(static_cast<IQSkinInfo*>(pv));
  QSKIN_INFO rec{};
  rec.nVersion = 2;
  EXPECT_EQ(info->GetSkinInfo(&rec), E_INVALIDARG);
  EXPECT_EQ(info->GetSkinInfo(nullptr), E_INVALIDARG);
  rec.nVersion = QSKIN_INFO_VERSION;
  ASSERT_EQ(info->GetSkinInfo(&rec), S_OK);
  EXPECT_EQ(rec.nColorLevel, 1);
  EXPECT_STREQ(rec.szName, L"ranvik");
  {
    CScopedEnv level(L"QSKINMGR_TEST_LEVEL", L"2");
    ASSERT_EQ(info->GetSkinInfo(&rec), S_OK);
    EXPECT_EQ(rec.nColorLevel, 2);
  }
  CScopedEnv none(L"QSKINMGR_TEST_NO_INFO", L"1");
  pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_source->QueryInterface(IID_IQSkinInfo, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
}

// VeySkinManager, each test with its own instance so that the process-wide one stays untouched.
class SkinManager : public ::testing::Test {
 protected:
  void SetUp() override { BkResManager::Reset(); }
  void TearDown() override {
    BkResManager::Reset();
    BkColorTable::Clear();
  }
  // Loads the tables the way LoadSkinPackage does, through this instance.
  void LoadTablesThrough(VeySkinManager& manager) {
    BkResManager::SetExtraResource(&manager);
    manager.LoadSkinTables();
  }
};

TEST_F(SkinManager, ProviderOperationsAskTheRightPackage) {
  VeySkinManager manager;
  IStream* pStream = reinterpret_cast<IStream*>(1);
  // Before loading, every operation answers "nothing" and clears the out-parameter.
  EXPECT_FALSE(manager.GetSkinResource(L"xml", 1021, &pStream));
  EXPECT_EQ(pStream, nullptr);
  EXPECT_FALSE(manager.GetExtraResource(L"xml", 1021, &pStream));

  ASSERT_TRUE(manager.LoadSkinComponent(L"ranvik"));
  EXPECT_EQ(manager.GetSkinName(), L"ranvik");
  struct Case {
    int op;
    UINT id;
    bool found;
  } cases[] = {
      {0, 1021, true},  {0, 60001, false},  // the skin's package
      {1, 60001, true}, {1, 1021, false},   // "common"
      {2, 1021, true},  {2, 60001, true},   // the second source: both, merged
      {0, 4242, false}, {2, 4242, false},
  };
  for (const auto& c : cases) {
    pStream = nullptr;
    BOOL b = c.op == 0   ? manager.GetSkinResource(L"xml", c.id, &pStream)
             : c.op == 1 ? manager.GetCommonResource(L"xml", c.id, &pStream)
                         : manager.GetExtraResource(L"xml", c.id, &pStream);
    EXPECT_EQ(!!b, c.found) << "row " << (&c - cases);
    EXPECT_EQ(pStream != nullptr, c.found) << "row " << (&c - cases);
    if (pStream) pStream->Release();
  }
}

TEST_F(SkinManager, NoSecondSourceLeavesTheThirdOperationEmpty) {
  CScopedEnv noExtra(L"QSKINMGR_TEST_NO_EXTRA", L"1");
  VeySkinManager manager;
  ASSERT_TRUE(manager.LoadSkinComponent(L"ranvik"));
  EXPECT_EQ(manager.GetSecondSource(), nullptr);
  IStream* pStream = nullptr;
  EXPECT_FALSE(manager.GetExtraResource(L"xml", 1021, &pStream));
  EXPECT_EQ(pStream, nullptr);
  EXPECT_TRUE(manager.GetSkinResource(L"xml", 1021, &pStream));
  if (pStream) pStream->Release();
}

TEST_F(SkinManager, SecondLoadReturnsAtOnceAndChangesNothing) {
  VeySkinManager manager;
  ASSERT_TRUE(manager.LoadSkinComponent(L"ranvik"));
  HMODULE hModule = manager.GetComponent();
  IQSkinResourceSource* pSource = manager.GetResourceSource();
  IQSkinExtraSource* pExtra = manager.GetSecondSource();
  ULONG nRefs = pSource->AddRef();
  pSource->Release();

  EXPECT_EQ(manager.LoadSkinComponent(L"other"), 1);
  EXPECT_EQ(manager.LoadSkinComponent(nullptr), 1);
  EXPECT_EQ(manager.GetSkinName(), L"ranvik");
  EXPECT_EQ(manager.GetComponent(), hModule);
  EXPECT_EQ(manager.GetResourceSource(), pSource);
  EXPECT_EQ(manager.GetSecondSource(), pExtra);
  EXPECT_EQ(pSource->AddRef(), nRefs);  // no further reference was taken
  pSource->Release();
}

TEST_F(SkinManager, ColourLevelComesFromTheComponent) {
  struct Case {
    const wchar_t* level;
    const wchar_t* noInfo;
    int expect;
    COLORREF bg;
  } cases[] = {
      {nullptr, nullptr, 1, RGB(0x26, 0x38, 0x4d)},
      {L"2", nullptr, 2, RGB(0x1b, 0x2a, 0x3a)},
      {L"2", L"1", 1, RGB(0x26, 0x38, 0x4d)},  // no information interface: level 1
  };
  for (const auto& c : cases) {
    CScopedEnv level(L"QSKINMGR_TEST_LEVEL", c.level);
    CScopedEnv noInfo(L"QSKINMGR_TEST_NO_INFO", c.noInfo);
    VeySkinManager manager;
    ASSERT_TRUE(manager.LoadSkinComponent(L"ranvik"));
    LoadTablesThrough(manager);
    EXPECT_EQ(manager.GetColorLevel(), c.expect) << "row " << (&c - cases);
    EXPECT_EQ(BkColorTable::GetLevel(), c.expect) << "row " << (&c - cases);
    EXPECT_EQ(BkColorTable::Get("bg", CLR_INVALID), c.bg) << "row " << (&c - cases);
    // The skins and styles came along, from the skin's package and from "common".
    EXPECT_NE(BkSkinPool::GetSkin("Ranvik_shadow"), nullptr);
    EXPECT_NE(BkStylePool::Find("richtext"), nullptr);
    BkResManager::SetExtraResource(nullptr);
  }
}

TEST(SkinPackage, ProcessWideLoadFillsTheKitsTables) {
  BkResManager::Reset();
  ASSERT_TRUE(LoadSkinPackage(SKIN_PACKAGE_NAME));
  EXPECT_EQ(&GetSkinManager(), &GetSkinManager());
  EXPECT_EQ(BkResManager::GetExtraResource(), &GetSkinManager());
  EXPECT_NE(BkResManager::GetResourceModule(), nullptr);
  EXPECT_FALSE(BkString::Get(131).empty());
  EXPECT_TRUE(BkString::Get(99999).empty());
  EXPECT_EQ(BkColorTable::GetLevel(), 1);
  // A second load keeps the one component and the one provider.
  HMODULE hModule = GetSkinManager().GetComponent();
  ASSERT_TRUE(LoadSkinPackage(SKIN_PACKAGE_NAME));
  EXPECT_EQ(GetSkinManager().GetComponent(), hModule);
}

// The shipped DLL of the output folder has no test switches: the variables that steer the test
// build change nothing in it.
TEST(ShippedSkinComponent, IgnoresTheTestSwitches) {
  wchar_t szOut[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"APTSWEEP_OUT", szOut, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH) << "APTSWEEP_OUT is not set";
  std::wstring strDll = szOut;
  if (strDll[0] == L'/') {
    for (auto& ch : strDll)
      if (ch == L'/') ch = L'\\';
    strDll = L"Z:" + strDll;
  }
  strDll += L"\\qskinmgr.dll";
  CScopedEnv level(L"QSKINMGR_TEST_LEVEL", L"2");
  CScopedEnv noInfo(L"QSKINMGR_TEST_NO_INFO", L"1");
  CScopedEnv noExtra(L"QSKINMGR_TEST_NO_EXTRA", L"1");
  HMODULE hDll = LoadLibraryW(strDll.c_str());
  ASSERT_NE(hDll, nullptr);
  ASSERT_NE(hDll, GetModuleHandleW((GetExeFolder() + QSKIN_DLL_NAME).c_str()))
      << "the test build was loaded instead";
  auto pfn = reinterpret_cast<PFN_QSKIN_GET_CLASS_OBJECT>(
      reinterpret_cast<void*>(GetProcAddress(hDll, QSKIN_ENTRY_POINT)));
  ASSERT_NE(pfn, nullptr);
  void* pv = nullptr;
  ASSERT_EQ(pfn(QSKIN_CLSID_DIRECT, IID_IQSkinExtraSource, &pv), S_OK);
  static_cast<IUnknown*>(pv)->Release();
  ASSERT_EQ(pfn(QSKIN_CLSID_DIRECT, IID_IQSkinResourceSource, &pv), S_OK);
  CScopedCom<IQSkinResourceSource> source(static_cast<IQSkinResourceSource*>(pv));
  pv = nullptr;
  ASSERT_EQ(source->QueryInterface(IID_IQSkinInfo, &pv), S_OK);
  CScopedCom<IQSkinInfo> info(static_cast<IQSkinInfo*>(pv));
  QSKIN_INFO rec{};
  rec.nVersion = QSKIN_INFO_VERSION;
  ASSERT_EQ(info->GetSkinInfo(&rec), S_OK);
  EXPECT_EQ(rec.nColorLevel, 1);
  info.Reset();
  source.Reset();
  FreeLibrary(hDll);
}
