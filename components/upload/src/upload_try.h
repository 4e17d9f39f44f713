// One try of a file's PUT, run on a thread of the component's own so that the caller can give it
// up at its deadline or on a cancel, whatever WinHTTP is waiting for. Waiting in WinHTTP itself
// cannot be bounded: its timeouts hold for each receive, which a server that trickles meets, and
// under Wine a synchronous call goes on after its request handle is closed.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <memory>
#include <mutex>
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

// One try. Everything the try reads is owned here, so a try given up on needs nothing of its
// caller while WinHTTP still holds it.
struct STryJob {
  STryJob();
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

  STryResult result;                // once hDone is set
  HANDLE hDone = nullptr;           // manual-reset
  std::atomic<int> nStatusSeen{0};  // the answer's status as soon as its headers are in
  std::atomic<bool> bAbandoned{false};
};

// A thread that runs one try after another. Once a try has been given up on, its runner is
// retired: it ends when WinHTTP lets go of that try, and the caller starts a new one.
class CTryRunner {
 public:
  // Null when no thread could be started (the system error is set).
  static std::shared_ptr<CTryRunner> Start();
  CTryRunner();
  ~CTryRunner();
  CTryRunner(const CTryRunner&) = delete;
  CTryRunner& operator=(const CTryRunner&) = delete;

  void Run(std::shared_ptr<STryJob> pJob);
  void Retire();

 private:
  static DWORD WINAPI ThreadProc(LPVOID pParam);

  std::mutex m_mutex;
  std::shared_ptr<STryJob> m_pJob;  // handed over, not yet taken
  bool m_bRetired = false;
  HANDLE m_hWake = nullptr;         // auto-reset
};
