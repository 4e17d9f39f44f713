#include "upload_send.h"

#include "quploadfile.h"
#include "syspath.h"
#include "upload_sha256.h"
#include "win32/handles.h"

namespace {

constexpr size_t CHUNK_BYTES = 1 << 20;
// A try also ends when it has lasted the timeout plus one second for each 32 KiB of the file: a
// server that takes the data or gives its answer at a trickle cannot hold a file for ever.
constexpr ULONGLONG MIN_RATE_BYTES_PER_S = 32 * 1024;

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

std::wstring FileNameOf(const std::wstring& strPath) {
  size_t n = strPath.find_last_of(L"\\/");
  return n == std::wstring::npos ? strPath : strPath.substr(n + 1);
}

}  // namespace

bool HashFile(HANDLE hFile, ULONGLONG ullSize, std::vector<char>& buf, std::string* pstrHex, DWORD* pdwError,
              const std::function<bool()>& fnCancelled) {
  CSha256 sha;
  if (!sha.IsValid()) {
    *pdwError = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  for (ULONGLONG ullLeft = ullSize; ullLeft > 0;) {
    if (fnCancelled && fnCancelled()) {
      *pdwError = ERROR_CANCELLED;
      return false;
    }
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
    : m_settings(settings), m_strComputer(PercentEncode(strComputer)), m_pSync(std::make_shared<STrySync>()) {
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
  // A try given up on may still use the connection: its handles go with the process.
  if (m_pRunner) m_pRunner->Retire();
}

void CUploadSender::Cancel() {
  CTrySyncLock lock(*m_pSync);
  m_pSync->bCancelled = true;
  ::WakeAllConditionVariable(&m_pSync->cv);
}

void CUploadSender::ClearCancel() {
  CTrySyncLock lock(*m_pSync);
  m_pSync->bCancelled = false;
}

bool CUploadSender::IsCancelled() const {
  CTrySyncLock lock(*m_pSync);
  return m_pSync->bCancelled;
}

bool CUploadSender::WaitCancelled(DWORD nMs) const {
  const ULONGLONG ullEnd = ::GetTickCount64() + nMs;
  CTrySyncLock lock(*m_pSync);
  for (ULONGLONG ullNow = ::GetTickCount64(); !m_pSync->bCancelled && ullNow < ullEnd;
       ullNow = ::GetTickCount64())
    lock.Wait(static_cast<DWORD>(ullEnd - ullNow));
  return m_pSync->bCancelled;
}

SUploadOutcome CUploadSender::Send(const std::wstring& strPath) {
  SUploadOutcome out;
  if (IsCancelled()) {
    out.nResult = QUPLOAD_CANCELLED;
    out.strOutcome = "not sent (cancelled)";
    return out;
  }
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

  // Exactly the file the path names ("report.pdf." is not "report.pdf", "aux.exe" not a device),
  // whatever its length.
  CScopedHandle file(::CreateFileW(ToSystemPath(strPath).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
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
  // A large file takes a while to hash: a cancel (the window closing) ends it between chunks.
  if (!HashFile(file.Get(), out.ullSize, m_buf, &out.strSha256, &dwError, [this] { return IsCancelled(); })) {
    if (dwError == ERROR_CANCELLED) {
      out = SUploadOutcome();
      out.nResult = QUPLOAD_CANCELLED;
      out.strOutcome = "not sent (cancelled)";
      return out;
    }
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
    const DWORD dwBackoffMs = nTry == 1 ? 0 : m_settings.dwBackoffMs << (nTry - 2);
    if (WaitCancelled(dwBackoffMs)) {
      // The earlier tries' outcome gives way: nothing more is tried.
      out.nResult = QUPLOAD_CANCELLED;
      out.strOutcome = nTry == 1 ? "not sent (cancelled)" : "cancelled";
      break;
    }
    out.nTries = nTry;
    out.nStatus = 0;
    out.dwError = 0;
    ETry e = TryOnce(file.Get(), out.ullSize, strObject, strHeaders, out.strSha256, &out);
    if (e == ETry::DELIVERED || e == ETry::FINAL) break;
  }
  // Nothing of the token outlives the requests (a try given up on wipes its own copy).
  ::SecureZeroMemory(strHeaders.data(), strHeaders.size() * sizeof(wchar_t));
  return out;
}

ETry CUploadSender::TryOnce(HANDLE hFile, ULONGLONG ullSize, const std::wstring& strObject,
                            const std::wstring& strHeaders, const std::string& strSha256,
                            SUploadOutcome* pOut) {
  const auto Take = [pOut](const STryResult& r) {
    pOut->nResult = r.nResult;
    pOut->nStatus = r.nStatus;
    pOut->dwError = r.dwError;
    pOut->strOutcome = r.strOutcome;
    return r.eTry;
  };
  STryResult failed;
  auto pJob = std::make_shared<STryJob>();
  pJob->hConnect = m_hConnect;
  pJob->strObject = strObject;
  pJob->strHeaders = strHeaders;
  pJob->bSecure = m_settings.bSecure;
  pJob->bVerifyTls = m_settings.bVerifyTls;
  pJob->dwTimeoutMs = static_cast<DWORD>(m_settings.nTimeoutS) * 1000;
  pJob->ullSize = ullSize;
  pJob->strSha256 = strSha256;
  // A file of one chunk is still in the buffer from its hashing, exactly the bytes hashed.
  pJob->bInBuffer = ullSize <= m_buf.size();
  if (pJob->bInBuffer) {
    pJob->vecBody.assign(m_buf.begin(), m_buf.begin() + static_cast<size_t>(ullSize));
  } else {
    pJob->vecBody.resize(CHUNK_BYTES);
    if (!::DuplicateHandle(::GetCurrentProcess(), hFile, ::GetCurrentProcess(), &pJob->hFile, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      pJob->hFile = INVALID_HANDLE_VALUE;
      pOut->dwError = ::GetLastError();
      pOut->nResult = QUPLOAD_FILE_ERROR;
      pOut->strOutcome = "file error " + std::to_string(pOut->dwError) + " (cannot read)";
      return ETry::FINAL;
    }
  }
  if (!m_pRunner) m_pRunner = CTryRunner::Start(m_pSync);
  if (!m_pRunner) {
    SetTryFailed(&failed, ::GetLastError());
    return Take(failed);
  }

  const ULONGLONG ullBudgetMs = m_settings.nTimeoutS * 1000ULL + ullSize * 1000ULL / MIN_RATE_BYTES_PER_S;
  const ULONGLONG ullEnd = ::GetTickCount64() + ullBudgetMs;
  m_pRunner->Run(pJob);
  bool bCancelled = false;
  {
    CTrySyncLock lock(*m_pSync);
    for (ULONGLONG ullNow = ::GetTickCount64(); !pJob->bDone && !m_pSync->bCancelled && ullNow < ullEnd;
         ullNow = ::GetTickCount64()) {
      const ULONGLONG ullLeft = ullEnd - ullNow;
      lock.Wait(ullLeft < INFINITE ? static_cast<DWORD>(ullLeft) : INFINITE - 1);
    }
    if (pJob->bDone) return Take(pJob->result);
    bCancelled = m_pSync->bCancelled;
  }

  // Given up on: the runner goes on holding the try until WinHTTP lets go of it, then ends.
  pJob->bAbandoned.store(true);
  m_pRunner->Retire();
  m_pRunner.reset();
  // The answer came and only its body was still under way: the status stands.
  if (const int nStatus = pJob->nStatusSeen.load()) {
    SetTryAnswer(&failed, static_cast<DWORD>(nStatus));
    return Take(failed);
  }
  if (bCancelled) {
    pOut->nResult = QUPLOAD_CANCELLED;
    pOut->strOutcome = "cancelled";
    return ETry::FINAL;
  }
  SetTryFailed(&failed, ERROR_WINHTTP_TIMEOUT);
  return Take(failed);
}
