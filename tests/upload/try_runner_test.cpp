// The component's try threads: tries given up on keep their threads while WinHTTP holds them, so
// the number alive is bounded; a try given up on before its thread took it is never sent.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "upload_try.h"

namespace {

// Waits (bounded) until the process has n try threads alive.
bool WaitThreadsAlive(LONG n) {
  for (int i = 0; i < 500 && CTryRunner::ThreadsAlive() != n; ++i) Sleep(10);
  return CTryRunner::ThreadsAlive() == n;
}

}  // namespace

TEST(TryRunner, ThreadsAliveAreBounded) {
  auto pSync = std::make_shared<STrySync>();
  std::vector<std::shared_ptr<CTryRunner>> vecRunners;
  for (;;) {
    std::shared_ptr<CTryRunner> pRunner = CTryRunner::Start(pSync);
    if (!pRunner) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_TCBS), GetLastError());
      break;
    }
    vecRunners.push_back(pRunner);
    ASSERT_LE(vecRunners.size(), 1000u) << "no bound on the try threads";
  }
  EXPECT_EQ(32u, vecRunners.size());
  EXPECT_EQ(32, CTryRunner::ThreadsAlive());

  // One ends: there is room for one more, and no more than that.
  vecRunners.back()->Retire();
  vecRunners.pop_back();
  ASSERT_TRUE(WaitThreadsAlive(31)) << CTryRunner::ThreadsAlive();
  std::shared_ptr<CTryRunner> pAgain = CTryRunner::Start(pSync);
  ASSERT_NE(nullptr, pAgain);
  EXPECT_EQ(nullptr, CTryRunner::Start(pSync));
  vecRunners.push_back(pAgain);

  for (auto& pRunner : vecRunners) pRunner->Retire();
  vecRunners.clear();
  EXPECT_TRUE(WaitThreadsAlive(0)) << CTryRunner::ThreadsAlive();
}

// A cancel right after the hand-over: the job is marked given up on before the thread takes it.
// The thread finishes it without trying (a try would have failed on the missing connection and
// said so in its outcome).
TEST(TryRunner, AJobGivenUpOnBeforeItBeganIsNotTried) {
  auto pSync = std::make_shared<STrySync>();
  auto pJob = std::make_shared<STryJob>();
  pJob->bAbandoned.store(true);
  pJob->bInBuffer = true;
  pJob->strObject = L"/collect/x";
  std::shared_ptr<CTryRunner> pRunner = CTryRunner::Start(pSync);
  ASSERT_NE(nullptr, pRunner);
  pRunner->Run(pJob);
  bool bDone = false;
  for (int i = 0; i < 500 && !bDone; ++i) {
    {
      CTrySyncLock lock(*pSync);
      bDone = pJob->bDone;
    }
    if (!bDone) Sleep(10);
  }
  ASSERT_TRUE(bDone) << "the thread did not finish the job within 5 s";
  EXPECT_EQ("", pJob->result.strOutcome) << "a job given up on was tried";
  pRunner->Retire();
  EXPECT_TRUE(WaitThreadsAlive(0));
}
