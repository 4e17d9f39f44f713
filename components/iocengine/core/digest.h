// digest.h - MD5, SHA-1 and SHA-256 of a buffer with libgcrypt, only those asked for; a large
// buffer gets its digests computed side by side on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ioc {

enum : unsigned { DIGEST_MD5 = 1, DIGEST_SHA1 = 2, DIGEST_SHA256 = 4 };

struct Digests {
  uint8_t md5[16];
  uint8_t sha1[20];
  uint8_t sha256[32];
};

// Below this many bytes every digest is computed on the calling thread: handing work to the pool
// threads costs more than it saves (under Wine the break-even is near 100 KiB: bench/engine).
constexpr size_t DIGEST_PARALLEL_MIN = 128 * 1024;

// Once per process before any digest; safe to call from several threads. False if libgcrypt is
// unusable (too old).
bool InitDigests();

// `mask` is a set of DIGEST_*; fields not asked for are left alone. `parallelMin` of SIZE_MAX
// keeps everything on the calling thread (benchmarks compare both).
void ComputeDigests(const void* data, size_t size, unsigned mask, Digests& out,
                    size_t parallelMin = DIGEST_PARALLEL_MIN);

}  // namespace ioc
