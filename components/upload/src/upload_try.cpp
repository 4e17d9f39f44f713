#include "upload_try.h"

#include "quploadfile.h"
#include "upload_sha256.h"
#include "win32/handles.h"

namespace {

// Bytes of an answer's body read (and dropped) before the connection is let go.
constexpr DWORD MAX_DRAIN_BYTES = 64 * 1024;
constexpr DWORD DRAIN_CHUNK_BYTES = 16 * 1024;
// Try threads one process may have at once; each holds a stack and up to one chunk of a body.
constexpr LONG TRY_THREADS_MAX = 32;

// A WinHTTP request; WinHttpCloseHandle when it goes.
struct SInternetHandleTraits {
  using Type = HINTERNET;
  static HINTERNET None() { return nullptr; }
  static bool IsValid(HINTERNET h) { return h != nullptr; }
  static void Free(HINTERNET h) { ::WinHttpCloseHandle(h); }
};
using CInternetHandle = CScopedResource<SInternetHandleTraits>;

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
    case WSAECONNREFUSED: return true;
    default: return false;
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
    case ERROR_TOO_MANY_TCBS: return " too many tries given up on still held";
    default: return "";
  }
}

// Exactly n bytes from the offset (fewer only at the end of the file); false on a read error.
// Reads at offsets leave the handle's file pointer to nobody: a try given up on may still read.
bool ReadAt(HANDLE hFile, ULONGLONG ullOffset, char* p, DWORD n, DWORD* pnRead) {
  *pnRead = 0;
  while (*pnRead < n) {
    OVERLAPPED ov{};
    const ULONGLONG ullAt = ullOffset + *pnRead;
    ov.Offset = static_cast<DWORD>(ullAt);
    ov.OffsetHigh = static_cast<DWORD>(ullAt >> 32);
    DWORD nGot = 0;
    if (!::ReadFile(hFile, p + *pnRead, n - *pnRead, &nGot, &ov)) return ::GetLastError() == ERROR_HANDLE_EOF;
    if (nGot == 0) break;
    *pnRead += nGot;
  }
  return true;
}

void SetFileChanged(STryResult* pResult, DWORD dwError) {
  pResult->eTry = ETry::FINAL;
  pResult->nResult = QUPLOAD_FILE_ERROR;
  pResult->dwError = dwError;
  pResult->strOutcome = "file changed while it was sent";
}

// The try itself, on the runner's thread. A try given up on stops before its next step; its
// result is no longer read.
void RunTry(STryJob& job) {
  STryResult* pOut = &job.result;
  const DWORD dwOpenFlags = WINHTTP_FLAG_ESCAPE_DISABLE | (job.bSecure ? WINHTTP_FLAG_SECURE : 0);
  CInternetHandle req(::WinHttpOpenRequest(job.hConnect, L"PUT", job.strObject.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, dwOpenFlags));
  if (!req.Get()) return SetTryFailed(pOut, ::GetLastError());
  // WinHTTP's wait for the answer has a limit of its own (under Wine, none unless set).
  DWORD dwTimeoutMs = job.dwTimeoutMs;
  ::WinHttpSetOption(req.Get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dwTimeoutMs, sizeof(dwTimeoutMs));
  // One connection a file. On a kept connection the body, written after the headers, waits for
  // the server's delayed acknowledgement of them (Nagle): 40 ms a file on Linux servers, more on
  // Windows ones, far more than a new connection costs.
  DWORD dwFeature = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(req.Get(), WINHTTP_OPTION_DISABLE_FEATURE, &dwFeature, sizeof(dwFeature));
  if (job.bSecure && !job.bVerifyTls) {
    DWORD dwFlags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    ::WinHttpSetOption(req.Get(), WINHTTP_OPTION_SECURITY_FLAGS, &dwFlags, sizeof(dwFlags));
  }
  // A file of one chunk goes with the request at once.
  const DWORD nSize = static_cast<DWORD>(job.ullSize);
  if (!::WinHttpSendRequest(req.Get(), job.strHeaders.c_str(), static_cast<DWORD>(job.strHeaders.size()),
                            job.bInBuffer ? job.vecBody.data() : WINHTTP_NO_REQUEST_DATA,
                            job.bInBuffer ? nSize : 0, nSize, 0))
    return SetTryFailed(pOut, ::GetLastError());

  // A larger file is read and hashed again as it goes: the last chunk is held back unless the
  // whole file still has the hash that names it, so a file changed in between never lands under
  // that name.
  if (!job.bInBuffer) {
    CSha256 sha;
    if (!sha.IsValid()) return SetTryFailed(pOut, ERROR_NOT_ENOUGH_MEMORY);
    for (ULONGLONG ullDone = 0; ullDone < job.ullSize;) {
      if (job.bAbandoned.load()) return SetTryFailed(pOut, ERROR_WINHTTP_TIMEOUT);
      const ULONGLONG ullLeft = job.ullSize - ullDone;
      const DWORD nWant = static_cast<DWORD>(ullLeft < job.vecBody.size() ? ullLeft : job.vecBody.size());
      DWORD nRead = 0;
      if (!ReadAt(job.hFile, ullDone, job.vecBody.data(), nWant, &nRead))
        return SetFileChanged(pOut, ::GetLastError());
      if (nRead < nWant) return SetFileChanged(pOut, ERROR_HANDLE_EOF);
      sha.Update(job.vecBody.data(), nRead);
      ullDone += nRead;
      if (ullDone == job.ullSize && sha.Hex() != job.strSha256) return SetFileChanged(pOut, 0);
      for (DWORD nSent = 0; nSent < nRead;) {
        DWORD nWritten = 0;
        if (!::WinHttpWriteData(req.Get(), job.vecBody.data() + nSent, nRead - nSent, &nWritten))
          return SetTryFailed(pOut, ::GetLastError());
        nSent += nWritten;
      }
    }
  }
  if (job.bAbandoned.load()) return SetTryFailed(pOut, ERROR_WINHTTP_TIMEOUT);
  if (!::WinHttpReceiveResponse(req.Get(), nullptr)) return SetTryFailed(pOut, ::GetLastError());
  DWORD dwStatus = 0, cb = sizeof(dwStatus);
  if (!::WinHttpQueryHeaders(req.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &dwStatus, &cb, WINHTTP_NO_HEADER_INDEX))
    return SetTryFailed(pOut, ::GetLastError());
  job.nStatusSeen.store(static_cast<int>(dwStatus));
  // Read a short answer to its end (a read that gives 0 bytes) rather than drop it mid-way; an
  // answer cut short or trickling does not change what its status says.
  char drain[DRAIN_CHUNK_BYTES];
  for (DWORD nDrained = 0; nDrained < MAX_DRAIN_BYTES && !job.bAbandoned.load();) {
    DWORD nGot = 0;
    if (!::WinHttpReadData(req.Get(), drain, sizeof(drain), &nGot) || nGot == 0) break;
    nDrained += nGot;
  }
  SetTryAnswer(pOut, dwStatus);
}

}  // namespace

void SetTryFailed(STryResult* pResult, DWORD dwError) {
  pResult->dwError = dwError;
  pResult->nResult = QUPLOAD_NETWORK_ERROR;
  pResult->strOutcome = "winhttp " + std::to_string(dwError) + WinHttpErrorName(dwError);
  pResult->eTry = IsRetryable(dwError) ? ETry::RETRY : ETry::FINAL;
}

void SetTryAnswer(STryResult* pResult, DWORD dwStatus) {
  pResult->nStatus = static_cast<int>(dwStatus);
  pResult->strOutcome = "http " + std::to_string(dwStatus);
  if (dwStatus >= 200 && dwStatus < 300) {
    pResult->nResult = QUPLOAD_OK;
    pResult->eTry = ETry::DELIVERED;
  } else if (dwStatus >= 500 && dwStatus < 600) {
    pResult->nResult = QUPLOAD_SERVER_ERROR;
    pResult->eTry = ETry::RETRY;
  } else {
    pResult->nResult = QUPLOAD_REFUSED;
    pResult->eTry = ETry::FINAL;
  }
}

STryJob::~STryJob() {
  ::SecureZeroMemory(strHeaders.data(), strHeaders.size() * sizeof(wchar_t));
  if (hFile != INVALID_HANDLE_VALUE) ::CloseHandle(hFile);
}

std::shared_ptr<CTryRunner> CTryRunner::Start(std::shared_ptr<STrySync> pSync) {
  // Tries given up on keep their threads while WinHTTP holds them (for ever against a server that
  // trickles its answer): past a bound, no new thread, so such a server cannot use up the process.
  if (s_nThreadsAlive.fetch_add(1) >= TRY_THREADS_MAX) {
    s_nThreadsAlive.fetch_sub(1);
    ::SetLastError(ERROR_TOO_MANY_TCBS);
    return nullptr;
  }
  auto pRunner = std::make_shared<CTryRunner>(std::move(pSync));
  // The thread's own reference: the runner lives until the thread has ended.
  auto* pForThread = new std::shared_ptr<CTryRunner>(pRunner);
  HANDLE hThread = ::CreateThread(nullptr, 0, ThreadProc, pForThread, 0, nullptr);
  if (!hThread) {
    const DWORD dwError = ::GetLastError();
    delete pForThread;
    s_nThreadsAlive.fetch_sub(1);
    ::SetLastError(dwError);
    return nullptr;
  }
  ::CloseHandle(hThread);
  return pRunner;
}

LONG CTryRunner::ThreadsAlive() { return s_nThreadsAlive.load(); }

void CTryRunner::Run(std::shared_ptr<STryJob> pJob) {
  CTrySyncLock lock(*m_pSync);
  m_pJob = std::move(pJob);
  ::WakeAllConditionVariable(&m_pSync->cv);
}

void CTryRunner::Retire() {
  CTrySyncLock lock(*m_pSync);
  m_bRetired = true;
  ::WakeAllConditionVariable(&m_pSync->cv);
}

DWORD WINAPI CTryRunner::ThreadProc(LPVOID pParam) {
  struct SCounted {
    ~SCounted() { s_nThreadsAlive.fetch_sub(1); }
  } counted;
  std::shared_ptr<CTryRunner> pSelf = std::move(*static_cast<std::shared_ptr<CTryRunner>*>(pParam));
  delete static_cast<std::shared_ptr<CTryRunner>*>(pParam);
  STrySync& sync = *pSelf->m_pSync;
  for (;;) {
    std::shared_ptr<STryJob> pJob;
    {
      // Idle between files for as long as the component lives; a retired runner is woken to end.
      CTrySyncLock lock(sync);
      while (!pSelf->m_pJob && !pSelf->m_bRetired) lock.Wait(INFINITE);
      if (!pSelf->m_pJob) return 0;
      pJob = std::move(pSelf->m_pJob);
    }
    try {
      // Given up on before it began (a cancel right after the hand-over): never sent.
      if (!pJob->bAbandoned.load()) RunTry(*pJob);
    } catch (...) {
      try {
        SetTryFailed(&pJob->result, ERROR_NOT_ENOUGH_MEMORY);
      } catch (...) {
        // Not even the outcome's text fits: never a delivery.
        pJob->result.eTry = ETry::FINAL;
        pJob->result.nResult = QUPLOAD_NETWORK_ERROR;
        pJob->result.dwError = ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    CTrySyncLock lock(sync);
    pJob->bDone = true;
    ::WakeAllConditionVariable(&sync.cv);
    if (pSelf->m_bRetired) return 0;
  }
}
