// The export, the object behind IQUploadFile3, and its two records of each file: a line in
// upload.log and a line in the debugger output. Nothing here throws past the export or a slot.
#include <windows.h>

#include <cstdio>
#include <new>
#include <string>
#include <type_traits>

#include "quploadfile.h"
#include "upload_send.h"
#include "upload_settings.h"

static_assert(std::is_same_v<decltype(&CreateUploadFileObject), PFN_CreateUploadFileObject>);

namespace {

HMODULE g_hModule = nullptr;

// The DLL's folder with a trailing backslash: config.ini and upload.log lie beside it.
std::wstring ModuleFolder() {
  wchar_t sz[MAX_PATH] = L"";
  DWORD n = ::GetModuleFileNameW(g_hModule, sz, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring s(sz, n);
  size_t nSlash = s.find_last_of(L"\\/");
  return nSlash == std::wstring::npos ? std::wstring() : s.substr(0, nSlash + 1);
}

std::wstring ComputerName() {
  wchar_t sz[MAX_COMPUTERNAME_LENGTH + 1] = L"";
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(sz, &n) || n == 0) return L"unknown";
  return std::wstring(sz, n);
}

std::string UtcNow() {
  SYSTEMTIME st;
  ::GetSystemTime(&st);
  char sz[32];
  std::snprintf(sz, sizeof(sz), "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  return sz;
}

class CUploadFile final : public IQUploadFile3 {
 public:
  explicit CUploadFile(const std::wstring& strFolder)
      : m_strLogPath(strFolder.empty() ? std::wstring() : strFolder + L"upload.log"),
        m_settings(strFolder.empty() ? SUploadSettings{} : ReadUploadSettings(strFolder + L"config.ini")),
        m_sender(m_settings, ComputerName()) {
    std::wstring strLine = L"QUploadFile: ";
    switch (m_settings.eState) {
      case EUploadConfig::NOT_CONFIGURED: strLine += L"no url in [upload], nothing will be sent"; break;
      case EUploadConfig::BAD: strLine += L"[upload] not usable: " + Utf8ToWide(m_settings.pszProblem); break;
      case EUploadConfig::OK:
        strLine += L"sending to " + m_settings.strShownUrl + (m_settings.strToken.empty() ? L", no token" : L", with a token") +
                   (m_settings.bVerifyTls ? L"" : L", certificates not verified") + L", timeout " +
                   std::to_wstring(m_settings.nTimeoutS) + L" s";
        break;
    }
    ::OutputDebugStringW((strLine + L"\n").c_str());
  }

  int __stdcall UploadFile(const wchar_t* pszPath, int nFlags) override {
    if (!pszPath || !*pszPath || nFlags != 0) return QUPLOAD_INVALID_ARG;
    try {
      const std::wstring strPath = pszPath;
      SUploadOutcome out = m_sender.Send(strPath);
      m_nLastStatus = out.nStatus;
      m_dwLastError = out.dwError;
      m_nLastTries = out.nTries;
      Record(strPath, out);
      return out.nResult;
    } catch (...) {
      return QUPLOAD_FILE_ERROR;  // out of memory for a path or a line
    }
  }
  int __stdcall GetLastStatus() override { return m_nLastStatus; }
  DWORD __stdcall GetLastErrorCode() override { return m_dwLastError; }
  int __stdcall GetLastTries() override { return m_nLastTries; }
  int __stdcall IsConfigured() override { return m_settings.eState == EUploadConfig::OK ? 1 : 0; }
  int __stdcall Reset(int nFlags) override {
    // From any thread, while a file may be under way on another: touches nothing but the cancel.
    if (nFlags == QUPLOAD_RESET_CANCEL) {
      m_sender.Cancel();
      return 0;
    }
    if (nFlags != 0) return QUPLOAD_INVALID_ARG;
    m_sender.ClearCancel();
    m_nLastStatus = 0;
    m_dwLastError = 0;
    m_nLastTries = 0;
    return 0;
  }

 private:
  // time, path, size, SHA-256, outcome, tries: tab-separated UTF-8 (no file name holds a tab).
  void Record(const std::wstring& strPath, const SUploadOutcome& out) {
    const std::string strSize = out.bSizeKnown ? std::to_string(out.ullSize) : "-";
    const std::string strSha = out.strSha256.empty() ? "-" : out.strSha256;
    const std::string strTries = std::to_string(out.nTries);
    const std::string strLine = UtcNow() + "\t" + WideToUtf8(strPath) + "\t" + strSize + "\t" + strSha + "\t" +
                                out.strOutcome + "\t" + strTries + "\r\n";
    if (!m_strLogPath.empty()) {
      HANDLE h = ::CreateFileW(m_strLogPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        ::WriteFile(h, strLine.data(), static_cast<DWORD>(strLine.size()), &n, nullptr);
        ::CloseHandle(h);
      }
    }
    ::OutputDebugStringW((L"QUploadFile: " + strPath + L": " + Utf8ToWide(out.strOutcome) + L", " +
                          std::to_wstring(out.nTries) + (out.nTries == 1 ? L" try\n" : L" tries\n")).c_str());
  }

  const std::wstring m_strLogPath;
  const SUploadSettings m_settings;
  CUploadSender m_sender;
  int m_nLastStatus = 0;
  DWORD m_dwLastError = 0;
  int m_nLastTries = 0;
};

}  // namespace

extern "C" HRESULT __stdcall CreateUploadFileObject(const IID* pIid, void** ppObject) {
  if (!ppObject) return E_POINTER;
  *ppObject = nullptr;
  if (!pIid) return E_POINTER;
  if (!::IsEqualGUID(*pIid, IID_IQUploadFile3)) return E_NOINTERFACE;
  try {
    // Never freed: the program keeps the object until it ends.
    IQUploadFile3* pObject = new CUploadFile(ModuleFolder());
    *ppObject = pObject;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    g_hModule = hInstance;
    ::DisableThreadLibraryCalls(hInstance);
  }
  return TRUE;
}
