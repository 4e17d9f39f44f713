// slim_sync.h - a slim lock and a condition variable over the system's own primitives (SRW lock,
// CONDITION_VARIABLE): no allocation, no handle, nothing to close.
#pragma once

#include <windows.h>

class CSlimLock {
 public:
  CSlimLock() { ::InitializeSRWLock(&m_lock); }
  CSlimLock(const CSlimLock&) = delete;
  CSlimLock& operator=(const CSlimLock&) = delete;
  void Lock() { ::AcquireSRWLockExclusive(&m_lock); }
  void Unlock() { ::ReleaseSRWLockExclusive(&m_lock); }
  SRWLOCK* Native() { return &m_lock; }

 private:
  SRWLOCK m_lock;
};

class CSlimGuard {
 public:
  explicit CSlimGuard(CSlimLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~CSlimGuard() { m_lock.Unlock(); }
  CSlimGuard(const CSlimGuard&) = delete;
  CSlimGuard& operator=(const CSlimGuard&) = delete;

 private:
  CSlimLock& m_lock;
};

// Waiters count themselves, so that a signal with nobody waiting costs no system call.
class CSlimCondition {
 public:
  CSlimCondition() { ::InitializeConditionVariable(&m_cv); }
  CSlimCondition(const CSlimCondition&) = delete;
  CSlimCondition& operator=(const CSlimCondition&) = delete;
  // With the lock held; returns with it held, after a signal or nMilliseconds at most.
  void Wait(CSlimLock& lock, DWORD nMilliseconds) {
    ++m_nWaiters;
    ::SleepConditionVariableSRW(&m_cv, lock.Native(), nMilliseconds, 0);
    --m_nWaiters;
  }
  // With the lock held.
  void WakeOne() {
    if (m_nWaiters) ::WakeConditionVariable(&m_cv);
  }
  void WakeAll() {
    if (m_nWaiters) ::WakeAllConditionVariable(&m_cv);
  }

 private:
  CONDITION_VARIABLE m_cv;
  int m_nWaiters = 0;
};
