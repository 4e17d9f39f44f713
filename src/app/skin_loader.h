// skin_loader.h - choosing the skin package and connecting it to the skin kit.
//
// The skin manager component "qskinmgr.dll" in the executable's folder serves the package's
// resources; VeySkinManager wraps it as the kit's IBkExtraResource provider. Everything here runs
// on the window thread, before the main window is created.
#pragma once

#include <windows.h>

#include <string>

#include "bkskin.h"
#include "qskinmgr.h"

// Resource numbers of the kit's tables (type "xml").
constexpr UINT SKIN_TABLE_SKINS = 60000;
constexpr UINT SKIN_TABLE_STYLES = 60001;
constexpr UINT SKIN_TABLE_STRINGS = 60002;
constexpr UINT SKIN_TABLE_COLORS = 60003;

// The name of the package, and of its loose-file folder beside the executable.
constexpr const wchar_t* SKIN_PACKAGE_NAME = L"ranvik";
// The package that the provider's second operation reads.
constexpr const wchar_t* SKIN_COMMON_PACKAGE = L"common";

class VeySkinManager : public IBkExtraResource {
 public:
  VeySkinManager() = default;
  // Releases each source once and frees the component.
  virtual ~VeySkinManager();
  VeySkinManager(const VeySkinManager&) = delete;
  VeySkinManager& operator=(const VeySkinManager&) = delete;

  // IBkExtraResource: non-zero when a stream came back; 0 when the source is missing or gave
  // nothing. *ppStream is set to null first.
  BOOL GetSkinResource(LPCWSTR pszType, UINT uId, IStream** ppStream) override;
  BOOL GetCommonResource(LPCWSTR pszType, UINT uId, IStream** ppStream) override;
  BOOL GetExtraResource(LPCWSTR pszType, UINT uId, IStream** ppStream) override;

  // Loads the component from the executable's folder and takes its two sources. Non-zero when
  // loaded with a resource source; once that holds, later calls return 1 and change nothing.
  BOOL LoadSkinComponent(LPCWSTR pszName);
  // Asks the component for the colour level (1 when it cannot say) and has the kit load the
  // colours of that level, the skins and the styles, after emptying its image pools.
  void LoadSkinTables();

  const std::wstring& GetSkinName() const { return m_strSkinName; }
  HMODULE GetComponent() const { return m_hComponent; }
  IQSkinResourceSource* GetResourceSource() const { return m_pResource; }
  IQSkinExtraSource* GetSecondSource() const { return m_pExtra; }
  // The level LoadSkinTables used last (0 before).
  int GetColorLevel() const { return m_nColorLevel; }

 private:
  std::wstring m_strSkinName;
  HMODULE m_hComponent = nullptr;
  IQSkinResourceSource* m_pResource = nullptr;
  IQSkinExtraSource* m_pExtra = nullptr;
  int m_nColorLevel = 0;
};

// The process-wide instance, made on first use and destroyed at exit.
VeySkinManager& GetSkinManager();

// The start-up step: loads the component and the kit's tables. Returns non-zero. When the
// component cannot be loaded or gives no resource source it does not return: the process ends
// at once (nothing is shown) with the system's last error code, or ERROR_DLL_INIT_FAILED when
// that code is 0, so that the exit status never reads as a normal run.
BOOL LoadSkinPackage(LPCWSTR pszName);
