// One try of a file's PUT, run on a thread of the component's own so that the caller can give it
// up at its deadline or on a cancel, whatever WinHTTP is waiting for. Waiting in WinHTTP itself
// cannot be bounded: its timeouts hold for each receive, which a server that trickles meets, and
// under Wine a synchronous call goes on after its request handle is closed.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

enum class ETry { DELIVERED, RETRY, FINAL };

// What came of a try.
struct STryResult {
  ETry eTry = ETry::FINAL;
  int nResult = 0;       // QUPLOAD_*
  int nStatus = 0;       // HTTP status, 0 when none came
  DWORD dwError = 0;     // WinHTTP or system error, 0 when none
  std::string strOutcome;
};

// A WinHTTP or system error: retried when the network may do better next time.
void SetTryFailed(STryResult* pResult, DWORD dwError);
// The server's answer: 2xx delivered, 5xx retried, anything else final.
void SetTryAnswer(STryResult* pResult, DWORD dwStatus);

// The one lock and condition of a sender, its runners and their tries: a try handed over, a try
// done, a cancel. (A slim lock and condition variable, not kernel events: under Wine each event
// call is a round trip to the server, which small files would feel.)
struct STrySync {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  bool bCancelled = false;  // under lock
};

// One try. Everything the try reads is owned here, so a try given up on needs nothing of its
// caller while WinHTTP still holds it.
struct STryJob {
  STryJob() = default;
  ~STryJob();
  STryJob(const STryJob&) = delete;
  STryJob& operator=(const STryJob&) = delete;

  HINTERNET hConnect = nullptr;   // the sender's, kept until the process ends
  std::wstring strObject;
  std::wstring strHeaders;        // holds the token: wiped when the job goes
  bool bSecure = false;
  bool bVerifyTls = true;
  DWORD dwTimeoutMs = 0;          // WinHTTP's own limit for each step
  ULONGLONG ullSize = 0;
  std::string strSha256;
  // A file of one chunk is here whole (the bytes that were hashed). A larger one is read from
  // hFile, a handle of the job's own read at offsets, and vecBody holds one chunk of it.
  bool bInBuffer = false;
  HANDLE hFile = INVALID_HANDLE_VALUE;
  std::vector<char> vecBody;

  STryResult result;                // once bDone
  bool bDone = false;               // under the sync's lock
  std::atomic<int> nStatusSeen{0};  // the answer's status as soon as its headers are in
  std::atomic<bool> bAbandoned{false};
};

// A thread that runs one try after another. Once a try has been given up on, its runner is
// retired: it ends when WinHTTP lets go of that try, and the caller starts a new one.
class CTryRunner {
 public:
  // Null when no thread could be started (the system error is set).
  static std::shared_ptr<CTryRunner> Start(std::shared_ptr<STrySync> pSync);
  explicit CTryRunner(std::shared_ptr<STrySync> pSync) : m_pSync(std::move(pSync)) {}
  CTryRunner(const CTryRunner&) = delete;
  CTryRunner& operator=(const CTryRunner&) = delete;

  void Run(std::shared_ptr<STryJob> pJob);
  void Retire();
  // Try threads of the process still running (idle, trying, or given up on and still held).
  static LONG ThreadsAlive();

 private:
  static DWORD WINAPI ThreadProc(LPVOID pParam);
  static inline std::atomic<LONG> s_nThreadsAlive{0};

  const std::shared_ptr<STrySync> m_pSync;
  std::shared_ptr<STryJob> m_pJob;  // handed over, not yet taken; under the sync's lock
  bool m_bRetired = false;          // under the sync's lock
};

// The sync's lock, held for a scope.
class CTrySyncLock {
 public:
  explicit CTrySyncLock(STrySync& sync) : m_sync(sync) { ::AcquireSRWLockExclusive(&m_sync.lock); }
  ~CTrySyncLock() { ::ReleaseSRWLockExclusive(&m_sync.lock); }
  CTrySyncLock(const CTrySyncLock&) = delete;
  CTrySyncLock& operator=(const CTrySyncLock&) = delete;
  // Waits for a wake-up or nMs; the lock is held again on return.
  void Wait(DWORD nMs) { ::SleepConditionVariableSRW(&m_sync.cv, &m_sync.lock, nMs, 0); }

 private:
  STrySync& m_sync;
};
