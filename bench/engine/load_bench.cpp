// Loading benchmark (native): 1,000,000 generated hash indicators as a plain list, loaded the
// way InitInstance loads them (config.ini, feed folder, read, detect, parse, freeze), with the
// time and the memory per indicator printed. Figures, not a pass/fail test.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine.h"
#include "text.h"
#include "zqnioc.h"

namespace fs = std::filesystem;

static size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

static void Run(const char* label, int mix, size_t count, const fs::path& dir) {
  // mix 0: all SHA-256 (the largest entries); 1: MD5, SHA-1, SHA-256 in turn.
  std::mt19937_64 rng(42);
  std::string text;
  text.reserve(count * 72);
  uint8_t bytes[32];
  for (size_t i = 0; i < count; ++i) {
    size_t n = mix == 0 ? 32 : (i % 3 == 0 ? 16 : i % 3 == 1 ? 20 : 32);
    for (size_t k = 0; k < n; k += 8) {
      uint64_t r = rng();
      for (size_t b = 0; b < 8 && k + b < n; ++b) bytes[k + b] = uint8_t(r >> (8 * b));
    }
    text += ioc::BytesToHex(bytes, n);
    text += i % 4 == 0 ? ";Generated.Threat\n" : "\n";
  }
  fs::create_directories(dir / "ioc");
  std::ofstream(dir / "ioc" / "generated.txt", std::ios::binary).write(text.data(), text.size());
  std::ofstream(dir / "config.ini") << "[engine]\nfeeds=ioc\n";
  size_t feedBytes = text.size();
  text.clear();
  text.shrink_to_fit();

  malloc_trim(0);
  size_t before = HeapInUse();
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<ioc::CEngine> engine;
  ioc::LoadOptions opts;
  opts.bWriteLogFile = false;
  int32_t st = ioc::CEngine::Load(dir / "config.ini", opts, engine);
  auto t1 = std::chrono::steady_clock::now();
  malloc_trim(0);
  size_t after = HeapInUse();
  if (st != IOC_OK) {
    std::printf("%s: load failed %d\n", label, st);
    return;
  }
  double secs = std::chrono::duration<double>(t1 - t0).count();
  uint32_t total = engine->Indicators().Total();
  std::printf("%-28s %8u indicators, feed %6.1f MB: load %6.3f s (%5.2f M/s); heap %6.1f bytes/indicator, "
              "tables %5.1f bytes/indicator\n",
              label, total, feedBytes / 1e6, secs, total / secs / 1e6, double(after - before) / total,
              double(engine->Indicators().MemoryBytes()) / total);
}

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
  fs::path dir = fs::temp_directory_path() / ("aptsweep-load-bench-" + std::to_string(getpid()));
  std::printf("loading benchmark, native build, %zu generated hash indicators (targets: < 1 s, < 64 bytes each)\n",
              count);
  Run("all SHA-256", 0, count, dir / "a");
  Run("MD5/SHA-1/SHA-256 mixed", 1, count, dir / "b");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
