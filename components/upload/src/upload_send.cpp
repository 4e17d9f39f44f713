#include "upload_send.h"

#include <gcrypt.h>

#include <mutex>

#include "quploadfile.h"

namespace {

constexpr size_t CHUNK_BYTES = 1 << 20;
// Bytes of an answer's body read (and dropped) so that its connection can serve the next file.
constexpr DWORD MAX_DRAIN_BYTES = 64 * 1024;
// A try also ends when it has lasted the timeout plus one second for each 32 KiB of the file: a
// server that takes the data at a trickle cannot hold a file for ever.
constexpr ULONGLONG MIN_RATE_BYTES_PER_S = 32 * 1024;
constexpr DWORD BACKOFF_MS[QUPLOAD_MAX_TRIES - 1] = {1000, 2000};

void InitGcrypt() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

class CSha256 {
 public:
  CSha256() {
    InitGcrypt();
    if (gcry_md_open(&m_h, GCRY_MD_SHA256, 0) != 0) m_h = nullptr;
  }
  ~CSha256() {
    if (m_h) gcry_md_close(m_h);
  }
  CSha256(const CSha256&) = delete;
  CSha256& operator=(const CSha256&) = delete;
  bool IsValid() const { return m_h != nullptr; }
  void Update(const void* p, size_t n) { gcry_md_write(m_h, p, n); }
  std::string Hex() {
    static const char HEX[] = "0123456789abcdef";
    const unsigned char* d = gcry_md_read(m_h, GCRY_MD_SHA256);
    std::string s;
    for (int i = 0; i < 32; ++i) {
      s += HEX[d[i] >> 4];
      s += HEX[d[i] & 15];
    }
    return s;
  }

 private:
  gcry_md_hd_t m_h = nullptr;
};

class CInternetHandle {
 public:
  explicit CInternetHandle(HINTERNET h) : m_h(h) {}
  ~CInternetHandle() {
    if (m_h) ::WinHttpCloseHandle(m_h);
  }
  CInternetHandle(const CInternetHandle&) = delete;
  CInternetHandle& operator=(const CInternetHandle&) = delete;
  HINTERNET Get() const { return m_h; }

 private:
  HINTERNET m_h;
};

class CFileHandle {
 public:
  explicit CFileHandle(HANDLE h) : m_h(h) {}
  ~CFileHandle() {
    if (m_h != INVALID_HANDLE_VALUE) ::CloseHandle(m_h);
  }
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;
  HANDLE Get() const { return m_h; }
  bool IsValid() const { return m_h != INVALID_HANDLE_VALUE; }

 private:
  HANDLE m_h;
};

// Reads exactly n bytes (fewer only at the end of the file); false on a read error.
bool ReadChunk(HANDLE hFile, char* p, DWORD n, DWORD* pnRead) {
  *pnRead = 0;
  while (*pnRead < n) {
    DWORD nGot = 0;
    if (!::ReadFile(hFile, p + *pnRead, n - *pnRead, &nGot, nullptr)) return false;
    if (nGot == 0) break;
    *pnRead += nGot;
  }
  return true;
}

bool IsRetryable(DWORD dwError) {
  switch (dwError) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_RESEND_REQUEST:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    // Wine's WinHTTP passes some socket errors on as they are.
    case WSAETIMEDOUT:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
      return true;
    default:
      return false;
  }
}

const char* WinHttpErrorName(DWORD dwError) {
  switch (dwError) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return " timeout";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return " name not resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED: return " cannot connect";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED: return " connection reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return " invalid server response";
    case ERROR_WINHTTP_SECURE_FAILURE: return " certificate not accepted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return " tls failure";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return " certificate authority not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return " certificate name mismatch";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return " certificate expired";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return " client certificate asked for";
    default: return "";
  }
}

// \\?\ before a path that the plain Win32 limit would refuse.
std::wstring OpenablePath(const std::wstring& strPath) {
  if (strPath.size() < MAX_PATH || strPath.rfind(L"\\\\?\\", 0) == 0) return strPath;
  if (strPath.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + strPath.substr(2);
  return L"\\\\?\\" + strPath;
}

std::wstring FileNameOf(const std::wstring& strPath) {
  size_t n = strPath.find_last_of(L"\\/");
  return n == std::wstring::npos ? strPath : strPath.substr(n + 1);
}

}  // namespace

bool HashFile(HANDLE hFile, ULONGLONG ullSize, std::vector<char>& buf, std::string* pstrHex, DWORD* pdwError) {
  CSha256 sha;
  if (!sha.IsValid()) {
    *pdwError = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  for (ULONGLONG ullLeft = ullSize; ullLeft > 0;) {
    DWORD nWant = static_cast<DWORD>(ullLeft < buf.size() ? ullLeft : buf.size());
    DWORD nRead = 0;
    if (!ReadChunk(hFile, buf.data(), nWant, &nRead)) {
      *pdwError = ::GetLastError();
      return false;
    }
    if (nRead < nWant) {
      *pdwError = ERROR_HANDLE_EOF;
      return false;
    }
    sha.Update(buf.data(), nRead);
    ullLeft -= nRead;
  }
  *pstrHex = sha.Hex();
  return true;
}

CUploadSender::CUploadSender(const SUploadSettings& settings, const std::wstring& strComputer)
    : m_settings(settings), m_strComputer(PercentEncode(strComputer)) {
  if (m_settings.eState != EUploadConfig::OK) return;
  m_hSession = ::WinHttpOpen(L"QUploadFile/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
  if (!m_hSession) return;
  const int nMs = m_settings.nTimeoutS * 1000;
  ::WinHttpSetTimeouts(m_hSession, nMs, nMs, nMs, nMs);
  // TLS 1.2 is not among WinHTTP's defaults on Windows 7; 1.3 where the system knows it.
  DWORD dwProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(m_hSession, WINHTTP_OPTION_SECURE_PROTOCOLS, &dwProtocols, sizeof(dwProtocols))) {
    dwProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(m_hSession, WINHTTP_OPTION_SECURE_PROTOCOLS, &dwProtocols, sizeof(dwProtocols));
  }
  m_hConnect = ::WinHttpConnect(m_hSession, m_settings.strHost.c_str(), m_settings.nPort, 0);
  m_buf.resize(CHUNK_BYTES);
}

CUploadSender::~CUploadSender() {
  if (m_hConnect) ::WinHttpCloseHandle(m_hConnect);
  if (m_hSession) ::WinHttpCloseHandle(m_hSession);
}

SUploadOutcome CUploadSender::Send(const std::wstring& strPath) {
  SUploadOutcome out;
  if (m_settings.eState == EUploadConfig::NOT_CONFIGURED) {
    out.nResult = QUPLOAD_NOT_CONFIGURED;
    out.strOutcome = "not configured (no url)";
    return out;
  }
  if (m_settings.eState == EUploadConfig::BAD) {
    out.nResult = QUPLOAD_BAD_SETTINGS;
    out.strOutcome = std::string("bad settings: ") + m_settings.pszProblem;
    return out;
  }
  if (!IsReady()) {
    out.nResult = QUPLOAD_NETWORK_ERROR;
    out.dwError = ::GetLastError();
    out.strOutcome = "winhttp unavailable";
    return out;
  }

  CFileHandle file(::CreateFileW(OpenablePath(strPath).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  LARGE_INTEGER liSize{};
  if (!file.IsValid() || !::GetFileSizeEx(file.Get(), &liSize)) {
    out.nResult = QUPLOAD_FILE_ERROR;
    out.dwError = ::GetLastError();
    out.strOutcome = "file error " + std::to_string(out.dwError) + " (cannot open)";
    return out;
  }
  out.bSizeKnown = true;
  out.ullSize = static_cast<ULONGLONG>(liSize.QuadPart);
  // WinHTTP takes the length of a body as 32 bits.
  if (out.ullSize >= 0xFFFFFFFFULL) {
    out.nResult = QUPLOAD_FILE_ERROR;
    out.strOutcome = "file too large";
    return out;
  }
  DWORD dwError = 0;
  if (!HashFile(file.Get(), out.ullSize, m_buf, &out.strSha256, &dwError)) {
    out.nResult = QUPLOAD_FILE_ERROR;
    out.dwError = dwError;
    out.strSha256.clear();
    out.strOutcome = "file error " + std::to_string(dwError) + " (cannot read)";
    return out;
  }

  const std::wstring strObject = m_settings.strBasePath + L"/" + m_strComputer + L"/" +
                                 std::wstring(out.strSha256.begin(), out.strSha256.end()) + L"/" +
                                 PercentEncode(FileNameOf(strPath));
  std::wstring strHeaders = L"Content-Type: application/octet-stream\r\nX-Content-SHA256: " +
                            std::wstring(out.strSha256.begin(), out.strSha256.end()) +
                            L"\r\nX-Original-Path: " + PercentEncode(strPath) + L"\r\n";
  if (!m_settings.strToken.empty()) strHeaders += L"Authorization: Bearer " + m_settings.strToken + L"\r\n";

  for (int nTry = 1; nTry <= QUPLOAD_MAX_TRIES; ++nTry) {
    if (nTry > 1) ::Sleep(BACKOFF_MS[nTry - 2]);
    out.nTries = nTry;
    out.nStatus = 0;
    out.dwError = 0;
    ETry e = TryOnce(file.Get(), out.ullSize, strObject, strHeaders, out.strSha256, &out);
    if (e == ETry::DELIVERED) {
      out.nResult = QUPLOAD_OK;
      break;
    }
    if (e == ETry::FINAL) break;
  }
  // Nothing of the token outlives the requests.
  ::SecureZeroMemory(strHeaders.data(), strHeaders.size() * sizeof(wchar_t));
  return out;
}

CUploadSender::ETry CUploadSender::Failed(DWORD dwError, SUploadOutcome* pOut) {
  pOut->dwError = dwError;
  pOut->nResult = QUPLOAD_NETWORK_ERROR;
  pOut->strOutcome = "winhttp " + std::to_string(dwError) + WinHttpErrorName(dwError);
  return IsRetryable(dwError) ? ETry::RETRY : ETry::FINAL;
}

CUploadSender::ETry CUploadSender::TryOnce(HANDLE hFile, ULONGLONG ullSize, const std::wstring& strObject,
                                           const std::wstring& strHeaders, const std::string& strSha256,
                                           SUploadOutcome* pOut) {
  const ULONGLONG ullStart = ::GetTickCount64();
  const ULONGLONG ullBudgetMs = m_settings.nTimeoutS * 1000ULL + ullSize * 1000ULL / MIN_RATE_BYTES_PER_S;
  LARGE_INTEGER liZero{};
  if (ullSize > m_buf.size() && !::SetFilePointerEx(hFile, liZero, nullptr, FILE_BEGIN)) {
    pOut->dwError = ::GetLastError();
    pOut->nResult = QUPLOAD_FILE_ERROR;
    pOut->strOutcome = "file error " + std::to_string(pOut->dwError) + " (cannot read)";
    return ETry::FINAL;
  }
  CInternetHandle req(::WinHttpOpenRequest(m_hConnect, L"PUT", strObject.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           WINHTTP_FLAG_ESCAPE_DISABLE | (m_settings.bSecure ? WINHTTP_FLAG_SECURE : 0)));
  if (!req.Get()) return Failed(::GetLastError(), pOut);
  // WinHTTP's wait for the answer has a limit of its own (under Wine, none unless set).
  DWORD dwTimeoutMs = m_settings.nTimeoutS * 1000;
  ::WinHttpSetOption(req.Get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dwTimeoutMs, sizeof(dwTimeoutMs));
  // One connection a file. On a kept connection the body, written after the headers, waits for
  // the server's delayed acknowledgement of them (Nagle): 40 ms a file on Linux servers, more on
  // Windows ones, far more than a new connection costs.
  DWORD dwFeature = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(req.Get(), WINHTTP_OPTION_DISABLE_FEATURE, &dwFeature, sizeof(dwFeature));
  if (m_settings.bSecure && !m_settings.bVerifyTls) {
    DWORD dwFlags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    ::WinHttpSetOption(req.Get(), WINHTTP_OPTION_SECURITY_FLAGS, &dwFlags, sizeof(dwFlags));
  }
  // A file of one chunk is still in the buffer from its hashing, exactly the bytes hashed: it goes
  // with the request at once.
  const bool bInBuffer = ullSize <= m_buf.size();
  if (!::WinHttpSendRequest(req.Get(), strHeaders.c_str(), static_cast<DWORD>(strHeaders.size()),
                            bInBuffer ? m_buf.data() : WINHTTP_NO_REQUEST_DATA,
                            bInBuffer ? static_cast<DWORD>(ullSize) : 0, static_cast<DWORD>(ullSize), 0))
    return Failed(::GetLastError(), pOut);

  // A larger file is read and hashed again as it goes: the last chunk is held back unless the
  // whole file still has the hash that names it, so a file changed in between never lands under
  // that name.
  CSha256 sha;
  if (!sha.IsValid()) return Failed(ERROR_NOT_ENOUGH_MEMORY, pOut);
  for (ULONGLONG ullLeft = bInBuffer ? 0 : ullSize; ullLeft > 0;) {
    if (::GetTickCount64() - ullStart > ullBudgetMs) return Failed(ERROR_WINHTTP_TIMEOUT, pOut);
    DWORD nWant = static_cast<DWORD>(ullLeft < m_buf.size() ? ullLeft : m_buf.size());
    DWORD nRead = 0;
    if (!ReadChunk(hFile, m_buf.data(), nWant, &nRead) || nRead < nWant) {
      pOut->dwError = nRead < nWant ? ERROR_HANDLE_EOF : ::GetLastError();
      pOut->nResult = QUPLOAD_FILE_ERROR;
      pOut->strOutcome = "file changed while it was sent";
      return ETry::FINAL;
    }
    sha.Update(m_buf.data(), nRead);
    ullLeft -= nRead;
    if (ullLeft == 0 && sha.Hex() != strSha256) {
      pOut->nResult = QUPLOAD_FILE_ERROR;
      pOut->strOutcome = "file changed while it was sent";
      return ETry::FINAL;
    }
    for (DWORD nDone = 0; nDone < nRead;) {
      DWORD nWritten = 0;
      if (!::WinHttpWriteData(req.Get(), m_buf.data() + nDone, nRead - nDone, &nWritten))
        return Failed(::GetLastError(), pOut);
      nDone += nWritten;
    }
  }
  if (!::WinHttpReceiveResponse(req.Get(), nullptr)) return Failed(::GetLastError(), pOut);

  DWORD dwStatus = 0, cb = sizeof(dwStatus);
  if (!::WinHttpQueryHeaders(req.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &dwStatus, &cb, WINHTTP_NO_HEADER_INDEX))
    return Failed(::GetLastError(), pOut);
  // Read a short answer to its end (a read that gives 0 bytes) rather than drop it mid-way.
  for (DWORD nDrained = 0; nDrained < MAX_DRAIN_BYTES;) {
    DWORD nGot = 0;
    if (!::WinHttpReadData(req.Get(), m_drain, sizeof(m_drain), &nGot) || nGot == 0) break;
    nDrained += nGot;
  }
  pOut->nStatus = static_cast<int>(dwStatus);
  pOut->strOutcome = "http " + std::to_string(dwStatus);
  if (dwStatus >= 200 && dwStatus < 300) return ETry::DELIVERED;
  if (dwStatus >= 500 && dwStatus < 600) {
    pOut->nResult = QUPLOAD_SERVER_ERROR;
    return ETry::RETRY;
  }
  pOut->nResult = QUPLOAD_REFUSED;
  return ETry::FINAL;
}
