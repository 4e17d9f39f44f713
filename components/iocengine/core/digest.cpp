#include "digest.h"

#include <gcrypt.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ioc {

namespace {

struct Job {
  int algo;
  const void* data;
  size_t size;
  uint8_t* dest;
  struct Batch* batch;
};

// The jobs of one ComputeDigests call that are out on the pool's threads.
struct Batch {
  int pending = 0;
  std::condition_variable cvDone;
};

// Two threads that wait for digest jobs. Starting threads per buffer costs milliseconds under
// Wine, far more than hashing a megabyte, so they are started once and kept. The pool is never
// destroyed: joining threads while the DLL unloads would deadlock, and the library is never
// unloaded before its process ends.
class CDigestPool {
 public:
  static CDigestPool* Get() {
    static CDigestPool* pool = new CDigestPool();
    return pool->m_nThreads ? pool : nullptr;
  }

  // Runs jobs[1..n) on the pool and jobs[0] here; takes back what the pool has not started yet
  // (another scan may keep it busy), so a call never waits longer than doing it all itself.
  void Run(Job* jobs, int n) {
    Batch batch;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      for (int i = 1; i < n; ++i) {
        jobs[i].batch = &batch;
        m_dqJobs.push_back(&jobs[i]);
        ++batch.pending;
      }
    }
    m_cvWork.notify_all();
    gcry_md_hash_buffer(jobs[0].algo, jobs[0].dest, jobs[0].data, jobs[0].size);
    std::unique_lock<std::mutex> lock(m_mtx);
    for (auto it = m_dqJobs.begin(); it != m_dqJobs.end();) {
      if ((*it)->batch != &batch) {
        ++it;
        continue;
      }
      Job* job = *it;
      it = m_dqJobs.erase(it);
      lock.unlock();
      gcry_md_hash_buffer(job->algo, job->dest, job->data, job->size);
      lock.lock();
      --batch.pending;
      it = m_dqJobs.begin();
    }
    // What remains is running on a pool thread right now: it ends when its digest is done.
    batch.cvDone.wait(lock, [&] { return batch.pending == 0; });
  }

 private:
  CDigestPool() {
    for (int i = 0; i < 2; ++i) {
      try {
        std::thread(&CDigestPool::Work, this).detach();
        ++m_nThreads;
      } catch (...) {
        break;  // no thread to be had: the callers hash on their own threads
      }
    }
  }

  void Work() {
    std::unique_lock<std::mutex> lock(m_mtx);
    for (;;) {
      m_cvWork.wait(lock, [&] { return !m_dqJobs.empty(); });
      Job* job = m_dqJobs.front();
      m_dqJobs.pop_front();
      lock.unlock();
      gcry_md_hash_buffer(job->algo, job->dest, job->data, job->size);
      lock.lock();
      if (--job->batch->pending == 0) job->batch->cvDone.notify_all();
    }
  }

  std::mutex m_mtx;
  std::condition_variable m_cvWork;
  std::deque<Job*> m_dqJobs;
  int m_nThreads = 0;
};

}  // namespace

bool InitDigests() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // The engine hashes public data only: no secure memory needed, and no warning about it.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      if (!gcry_check_version("1.8.0")) return;
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    ok = true;
  });
  return ok;
}

void ComputeDigests(const void* data, size_t size, unsigned mask, Digests& out, size_t parallelMin) {
  Job jobs[3];
  int n = 0;
  const void* buf = size ? data : "";
  // The slowest digest first: it stays on the calling thread.
  if (mask & DIGEST_SHA256) jobs[n++] = {GCRY_MD_SHA256, buf, size, out.sha256, nullptr};
  if (mask & DIGEST_SHA1) jobs[n++] = {GCRY_MD_SHA1, buf, size, out.sha1, nullptr};
  if (mask & DIGEST_MD5) jobs[n++] = {GCRY_MD_MD5, buf, size, out.md5, nullptr};
  if (n == 0) return;
  CDigestPool* pool = n > 1 && size >= parallelMin ? CDigestPool::Get() : nullptr;
  if (!pool) {
    for (int i = 0; i < n; ++i) gcry_md_hash_buffer(jobs[i].algo, jobs[i].dest, buf, size);
    return;
  }
  pool->Run(jobs, n);
}

}  // namespace ioc
