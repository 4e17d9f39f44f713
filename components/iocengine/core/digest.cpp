#include "digest.h"

#include <gcrypt.h>

#include <mutex>
#include <thread>

namespace ioc {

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
  struct Job {
    unsigned bit;
    int algo;
    uint8_t* dest;
  };
  Job jobs[3];
  int n = 0;
  if (mask & DIGEST_SHA256) jobs[n++] = {DIGEST_SHA256, GCRY_MD_SHA256, out.sha256};
  if (mask & DIGEST_SHA1) jobs[n++] = {DIGEST_SHA1, GCRY_MD_SHA1, out.sha1};
  if (mask & DIGEST_MD5) jobs[n++] = {DIGEST_MD5, GCRY_MD_MD5, out.md5};
  if (n == 0) return;
  const void* buf = size ? data : "";
  if (n == 1 || size < parallelMin) {
    for (int i = 0; i < n; ++i) gcry_md_hash_buffer(jobs[i].algo, jobs[i].dest, buf, size);
    return;
  }
  // The slowest digest (SHA-256 or SHA-1, listed first) stays on this thread.
  std::thread helpers[2];
  int started = 0;
  for (int i = 1; i < n; ++i) {
    try {
      helpers[i - 1] = std::thread([job = jobs[i], buf, size] { gcry_md_hash_buffer(job.algo, job.dest, buf, size); });
      ++started;
    } catch (...) {
      // No thread to be had: do it here.
      gcry_md_hash_buffer(jobs[i].algo, jobs[i].dest, buf, size);
    }
  }
  gcry_md_hash_buffer(jobs[0].algo, jobs[0].dest, buf, size);
  for (auto& t : helpers)
    if (t.joinable()) t.join();
  (void)started;
}

}  // namespace ioc
