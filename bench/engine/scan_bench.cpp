// Scanning benchmark (Windows, run under Wine): ZQN_IOC_Scan through the real DLL, bound as the
// program binds it, against libgcrypt hashing the same buffer in the same run. Also the
// thread/no-thread crossover that DIGEST_PARALLEL_MIN is chosen from. Prints figures only.
#include <windows.h>

#include <gcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "digest.h"
#include "zqnioc.h"

namespace fs = std::filesystem;

namespace {

template <typename T>
T Bind(HMODULE h, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(h, name)));
}

PFN_ZQN_IOC_InitInstance g_pInit;
PFN_ZQN_IOC_Release g_pRelease;
PFN_ZQN_IOC_Scan g_pScan;
PFN_ZQN_IOC_QueryReportInt g_pQueryInt;
PFN_ZQN_IOC_QueryReportStr g_pQueryStr;

int32_t ZQNIOC_CALL OnReport(const IocTarget*, int32_t id, IocCallbackContext* ctx) {
  int32_t v;
  const char* s;
  ctx->queryInt(ctx->instance, id, IOC_REPORT_EXTRA, &v);
  ctx->queryInt(ctx->instance, id, IOC_REPORT_SID, &v);
  ctx->queryStr(ctx->instance, id, IOC_REPORT_NAME, &s);
  ++*static_cast<int*>(ctx->owner);
  return 0;
}

// Seconds per call of f, best of a few rounds of enough calls to take ~0.2 s.
template <typename F>
double Time(F&& f) {
  using clock = std::chrono::steady_clock;
  f();
  int n = 1;
  for (;;) {
    auto t0 = clock::now();
    for (int i = 0; i < n; ++i) f();
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s > 0.05 || n > (1 << 20)) break;
    n *= 4;
  }
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = clock::now();
    for (int i = 0; i < n; ++i) f();
    best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count() / n);
  }
  return best;
}

int32_t MakeInstance(const fs::path& dir, const std::vector<int>& algos) {
  // 50,000 random digests per algorithm: a realistic table size, none matching the buffer.
  fs::create_directories(dir / "ioc");
  std::ofstream feed(dir / "ioc" / "bench.txt", std::ios::binary);
  uint32_t x = 12345;
  for (int algo : algos) {
    size_t n = gcry_md_get_algo_dlen(algo);
    for (int i = 0; i < 50000; ++i) {
      for (size_t k = 0; k < n; ++k) {
        x = x * 1103515245 + 12345;
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", (x >> 16) & 0xff);
        feed << hex;
      }
      feed << "\n";
    }
  }
  feed.close();
  std::ofstream(dir / "config.ini") << "[engine]\r\nfeeds=ioc\r\n";
  int32_t id = 0;
  std::string cfg = (dir / "config.ini").string();
  int32_t st = g_pInit(cfg.c_str(), &id);
  if (st != IOC_OK) std::printf("InitInstance failed: %d (%s)\n", st, ZQN_IOC_StatusText(st));
  return id;
}

double ScanSeconds(int32_t id, const std::vector<char>& buf) {
  IocTarget* t = new IocTarget{};
  t->version = 1;
  t->kind = IOC_KIND_HASH;
  t->length = static_cast<uint32_t>(buf.size());
  t->data = buf.data();
  std::strcpy(t->name, "C:\\bench\\file.bin");
  int reports = 0;
  IocCallbackContext ctx{id, &reports, g_pQueryInt, g_pQueryStr};
  IocCallback cb{OnReport, &ctx};
  double s = Time([&] { g_pScan(id, t, &cb); });
  delete t;
  return s;
}

double HashSeconds(const std::vector<char>& buf, const std::vector<int>& algos) {
  uint8_t out[64];
  return Time([&] {
    for (int a : algos) gcry_md_hash_buffer(a, out, buf.data(), buf.size());
  });
}

// Committed private memory of the process, summed over its address space (Wine's process
// counters do not track it).
size_t PrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (char* p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;) {
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
    char* next = static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize;
    if (next <= p) break;
    p = next;
  }
  return total;
}

// InitInstance over 1,000,000 generated SHA-256 indicators: the shipped DLL's own load time and
// the private memory the instance keeps.
void LoadFigures(const fs::path& dir) {
  fs::create_directories(dir / "ioc");
  {
    std::string text;
    text.reserve(66 * 1000000);
    uint64_t x = 88172645463325252ull;
    char hex[17];
    for (int i = 0; i < 1000000; ++i) {
      for (int k = 0; k < 4; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
        text += hex;
      }
      text += '\n';
    }
    std::ofstream(dir / "ioc" / "million.txt", std::ios::binary).write(text.data(), text.size());
  }
  std::ofstream(dir / "config.ini") << "[engine]\r\nfeeds=ioc\r\n";
  std::string cfg = (dir / "config.ini").string();
  size_t before = PrivateBytes();
  auto t0 = std::chrono::steady_clock::now();
  int32_t id = 0;
  int32_t st = g_pInit(cfg.c_str(), &id);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t after = PrivateBytes();
  if (st != IOC_OK) {
    std::printf("load of 1,000,000 failed: %d\n", st);
    return;
  }
  std::printf("InitInstance, 1,000,000 SHA-256 indicators (66 MB list): %.3f s, private memory kept %.1f bytes/indicator\n",
              secs, (double(after) - double(before)) / 1e6);
  g_pRelease(id);
}

}  // namespace

int main() {
  ioc::InitDigests();
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const char* outEnv = std::getenv("APTSWEEP_OUT");
  std::wstring out = outEnv ? std::wstring(outEnv, outEnv + std::strlen(outEnv)) : fs::path(exe).parent_path().wstring();
  if (!out.empty() && out[0] == L'/') out = L"Z:" + out;
  SetDllDirectoryW(out.c_str());
  HMODULE h = LoadLibraryW((out + L"\\ZQNIOC.so").c_str());
  if (!h) {
    std::printf("cannot load ZQNIOC.so from %ls (error %lu)\n", out.c_str(), GetLastError());
    return 1;
  }
  g_pInit = Bind<PFN_ZQN_IOC_InitInstance>(h, "ZQN_IOC_InitInstance");
  g_pRelease = Bind<PFN_ZQN_IOC_Release>(h, "ZQN_IOC_Release");
  g_pScan = Bind<PFN_ZQN_IOC_Scan>(h, "ZQN_IOC_Scan");
  g_pQueryInt = Bind<PFN_ZQN_IOC_QueryReportInt>(h, "ZQN_IOC_QueryReportInt");
  g_pQueryStr = Bind<PFN_ZQN_IOC_QueryReportStr>(h, "ZQN_IOC_QueryReportStr");

  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  fs::path dir = fs::path(tmp) / ("zqnioc-bench-" + std::to_string(GetCurrentProcessId()));
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  std::printf("scan benchmark, cross-built, under Wine; %lu processors\n", si.dwNumberOfProcessors);

  LoadFigures(dir / "million");

  const size_t sizes[] = {4 << 10, 1 << 20, 64 << 20};
  auto fill = [](size_t n) {
    std::vector<char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 2654435761u >> 13);
    return b;
  };

  std::printf("\nfeeds with MD5 + SHA-256 indicators (50,000 each)\n");
  std::printf("%10s %14s %14s %14s %8s %8s\n", "buffer", "engine MB/s", "md5+sha256", "slowest one", "vs both",
              "vs slow");
  int32_t two = MakeInstance(dir / "two", {GCRY_MD_MD5, GCRY_MD_SHA256});
  for (size_t n : sizes) {
    auto buf = fill(n);
    double e = ScanSeconds(two, buf);
    double both = HashSeconds(buf, {GCRY_MD_MD5, GCRY_MD_SHA256});
    double md5 = HashSeconds(buf, {GCRY_MD_MD5}), sha = HashSeconds(buf, {GCRY_MD_SHA256});
    double slow = std::max(md5, sha);
    std::printf("%10zu %14.0f %14.0f %14.0f %7.2fx %7.2fx\n", n, n / e / 1e6, n / both / 1e6, n / slow / 1e6,
                e / both, e / slow);
  }
  g_pRelease(two);

  std::printf("\nfeeds with MD5 + SHA-1 + SHA-256 indicators (50,000 each)\n");
  std::printf("%10s %14s %14s %14s %8s %8s\n", "buffer", "engine MB/s", "all three", "slowest one", "vs all",
              "vs slow");
  int32_t three = MakeInstance(dir / "three", {GCRY_MD_MD5, GCRY_MD_SHA1, GCRY_MD_SHA256});
  for (size_t n : sizes) {
    auto buf = fill(n);
    double e = ScanSeconds(three, buf);
    double all = HashSeconds(buf, {GCRY_MD_MD5, GCRY_MD_SHA1, GCRY_MD_SHA256});
    double slow = std::max({HashSeconds(buf, {GCRY_MD_MD5}), HashSeconds(buf, {GCRY_MD_SHA1}),
                            HashSeconds(buf, {GCRY_MD_SHA256})});
    std::printf("%10zu %14.0f %14.0f %14.0f %7.2fx %7.2fx\n", n, n / e / 1e6, n / all / 1e6, n / slow / 1e6,
                e / all, e / slow);
  }
  g_pRelease(three);

  // Where threads start to pay: the three digests on this thread vs side by side.
  std::printf("\nthree digests: one thread vs side by side (DIGEST_PARALLEL_MIN is %zu)\n", ioc::DIGEST_PARALLEL_MIN);
  std::printf("%10s %12s %12s %8s\n", "buffer", "serial us", "parallel us", "ratio");
  for (size_t n : {size_t(16) << 10, size_t(64) << 10, size_t(128) << 10, size_t(256) << 10, size_t(512) << 10,
                   size_t(1) << 20, size_t(4) << 20}) {
    auto buf = fill(n);
    ioc::Digests d;
    unsigned all = ioc::DIGEST_MD5 | ioc::DIGEST_SHA1 | ioc::DIGEST_SHA256;
    double s = Time([&] { ioc::ComputeDigests(buf.data(), n, all, d, SIZE_MAX); });
    double p = Time([&] { ioc::ComputeDigests(buf.data(), n, all, d, 1); });
    std::printf("%10zu %12.1f %12.1f %7.2fx\n", n, s * 1e6, p * 1e6, p / s);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
