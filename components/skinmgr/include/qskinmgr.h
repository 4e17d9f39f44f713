// qskinmgr.h - the interfaces of the skin manager component "qskinmgr.dll".
//
// The component serves skin packages (layouts, tables and images) as read-only streams. It is a
// COM-style DLL without registration: the program loads it from its own folder and asks its one
// exported entry point, DllGetClassObject, for an interface directly:
//
//   DllGetClassObject(QSKIN_CLSID_DIRECT, IID_IQSkinResourceSource, (void**)&src);
//
// With QSKIN_CLSID_DIRECT the entry point hands out the interface named by riid itself (not a
// class factory). Every interface starts with IUnknown's three operations; the slot numbers
// below count from 0 and are part of the binary contract, so never reorder or insert operations.
//
// Packages: "ranvik" (the product's skin) and "common" (resources shared by every skin). A
// resource is named by its type ("xml", "PNG", ...; case-insensitive) and its number.
//
// Lifetime: every interface handed out carries a reference, as COM asks; the objects behind them
// are singletons of the DLL that are never freed, so they stay valid while the DLL is loaded.
// Streams are copies and outlive the DLL.
//
// Threads: every operation may be called from any thread; the component holds no mutable state
// apart from reference counts.
#pragma once

#include <windows.h>
#include <objidl.h>

#ifdef __cplusplus

// {00000000-0000-0000-C000-000000000046} (the id of IUnknown): "give me the interface itself".
inline constexpr GUID QSKIN_CLSID_DIRECT = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// {E8A2EC03-39A6-4481-A3F5-2A0F7EFB9037}
inline constexpr GUID IID_IQSkinResourceSource = {
    0xE8A2EC03, 0x39A6, 0x4481, {0xA3, 0xF5, 0x2A, 0x0F, 0x7E, 0xFB, 0x90, 0x37}};
// {38F52A6D-5429-414D-93F6-D7D0C21676AC}
inline constexpr GUID IID_IQSkinExtraSource = {
    0x38F52A6D, 0x5429, 0x414D, {0x93, 0xF6, 0xD7, 0xD0, 0xC2, 0x16, 0x76, 0xAC}};
// {7E408C5B-7AD3-471E-9E96-80CA6F6783B8}
inline constexpr GUID IID_IQSkinInfo = {
    0x7E408C5B, 0x7AD3, 0x471E, {0x9E, 0x96, 0x80, 0xCA, 0x6F, 0x67, 0x83, 0xB8}};

// Version of QSKIN_INFO understood by this component; the caller writes it into nVersion.
enum { QSKIN_INFO_VERSION = 1 };
enum { QSKIN_INFO_TEXT = 64 };

// Filled by IQSkinInfo::GetSkinInfo. The caller sets nVersion to QSKIN_INFO_VERSION and the rest
// to zero; the component fills the colour level (1 or 2) and the four texts (always terminated,
// cut to fit).
struct QSKIN_INFO {
  INT32 nVersion;
  INT32 nColorLevel;
  WCHAR szName[QSKIN_INFO_TEXT];
  WCHAR szVersion[QSKIN_INFO_TEXT];
  WCHAR szAuthor[QSKIN_INFO_TEXT];
  WCHAR szDescription[QSKIN_INFO_TEXT];
};
static_assert(sizeof(QSKIN_INFO) == 8 + 4 * 2 * QSKIN_INFO_TEXT, "QSKIN_INFO is a fixed record");

// The resource source: resources of any package by name.
struct IQSkinResourceSource : IUnknown {
  // 3: number of packages the component serves.
  virtual HRESULT STDMETHODCALLTYPE GetPackageCount(UINT* pnCount) = 0;
  // 4: name of package nIndex (0-based) into pszName (cchName units, terminated, cut to fit).
  //    E_INVALIDARG for an index out of range or a null buffer.
  virtual HRESULT STDMETHODCALLTYPE GetPackageName(UINT nIndex, LPWSTR pszName, UINT cchName) = 0;
  // 5: S_OK when the package holds the resource, S_FALSE when not.
  virtual HRESULT STDMETHODCALLTYPE HasResource(LPCWSTR pszPackage, LPCWSTR pszType, UINT nId) = 0;
  // 6: a new read-only stream over the resource (the caller releases it). *ppStream is null on
  //    failure: E_INVALIDARG for null arguments, HRESULT_FROM_WIN32(ERROR_RESOURCE_NOT_FOUND)
  //    when the package has no such resource.
  virtual HRESULT STDMETHODCALLTYPE GetResource(LPCWSTR pszPackage, LPCWSTR pszType, UINT nId,
                                                IStream** ppStream) = 0;
};

// The second resource source: one merged view, the "ranvik" package first, then "common".
struct IQSkinExtraSource : IUnknown {
  // 3: name of the package asked first.
  virtual HRESULT STDMETHODCALLTYPE GetDefaultPackage(LPWSTR pszName, UINT cchName) = 0;
  // 4: S_OK when the merged view holds the resource, S_FALSE when not.
  virtual HRESULT STDMETHODCALLTYPE HasResource(LPCWSTR pszType, UINT nId) = 0;
  // 5: as IQSkinResourceSource::GetResource over the merged view.
  virtual HRESULT STDMETHODCALLTYPE GetResource(LPCWSTR pszType, UINT nId, IStream** ppStream) = 0;
};

// Facts about the skin, asked of the resource source with QueryInterface.
struct IQSkinInfo : IUnknown {
  // 3-8: single facts; each text is terminated and cut to cch units.
  virtual HRESULT STDMETHODCALLTYPE GetName(LPWSTR psz, UINT cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVersion(LPWSTR psz, UINT cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAuthor(LPWSTR psz, UINT cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR psz, UINT cch) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetColorLevel(INT32* pnLevel) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFormatVersion(INT32* pnVersion) = 0;
  // 9: fills the record; E_INVALIDARG for a null record or an unknown nVersion.
  virtual HRESULT STDMETHODCALLTYPE GetSkinInfo(QSKIN_INFO* pInfo) = 0;
};

#endif  // __cplusplus

// The exported entry point, as the program finds it with GetProcAddress.
typedef HRESULT(STDAPICALLTYPE* PFN_QSKIN_GET_CLASS_OBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
#define QSKIN_ENTRY_POINT "DllGetClassObject"
#define QSKIN_DLL_NAME L"qskinmgr.dll"
