// Feed size benchmark (Windows, run under Wine): one generated feed of a given shape and size,
// loaded through the real DLL by a 32-bit process that is not large-address-aware (as the
// program is), so the 2 GB of address space it has are the real bound. Prints the result code,
// the load time, the indicators and the process's peak memory. One load per process: bench/engine/
// feed-sizes runs it for each shape and size. Figures, not a pass/fail test.
//
//   bench_engine_feed_size.exe SHAPE MEGABYTES FOLDER
//   SHAPE: md5, sha256, ipv4, domain (one value a line), oneline (one line without any
//   separator), stix (a one-line STIX bundle of SHA-256 indicators); or space (no load: the
//   free address space of such a process once the DLL is loaded)
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "zqnioc.h"

namespace fs = std::filesystem;

namespace {

uint64_t g_nState = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  uint64_t z = (g_nState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Hex(std::string& out, size_t digits) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < digits; i += 16) {
    uint64_t r = Next();
    for (size_t k = 0; k < 16 && i + k < digits; ++k) out += kHex[(r >> (4 * k)) & 15];
  }
}

// One record of the shape (a line, or a bundle member), appended to `out`.
void Record(const std::string& shape, std::string& out) {
  if (shape == "md5") {
    Hex(out, 32);
    out += '\n';
  } else if (shape == "sha256") {
    Hex(out, 64);
    out += '\n';
  } else if (shape == "ipv4") {
    uint64_t r = Next();
    out += std::to_string(1 + r % 223) + "." + std::to_string(r >> 8 & 255) + "." + std::to_string(r >> 16 & 255) +
           "." + std::to_string(r >> 24 & 255) + "\n";
  } else if (shape == "domain") {
    uint64_t r = Next();
    for (int i = 0; i < 10; ++i, r /= 26) out += static_cast<char>('a' + r % 26);
    out += ".com\n";
  } else if (shape == "oneline") {
    out.append(1 << 16, 'x');
  } else {
    out += "{\"type\":\"indicator\",\"spec_version\":\"2.1\",\"id\":\"indicator--";
    Hex(out, 32);
    out += "\",\"created\":\"2024-01-01T00:00:00.000Z\",\"modified\":\"2024-01-01T00:00:00.000Z\","
           "\"name\":\"Generated\",\"pattern_type\":\"stix\",\"pattern\":\"[file:hashes.'SHA-256' = '";
    Hex(out, 64);
    out += "']\",\"valid_from\":\"2024-01-01T00:00:00Z\"},";
  }
}

bool WriteFeed(const fs::path& file, const std::string& shape, uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::string chunk;
  uint64_t written = 0;
  if (shape == "stix") {
    chunk = "{\"type\":\"bundle\",\"id\":\"bundle--00000000-0000-4000-8000-000000000000\",\"objects\":[";
  }
  while (written + chunk.size() < bytes) {
    Record(shape, chunk);
    if (chunk.size() >= (1 << 20)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      written += chunk.size();
      chunk.clear();
    }
  }
  if (shape == "stix") {
    if (!chunk.empty() && chunk.back() == ',') chunk.pop_back();
    chunk += "]}";
  } else if (shape == "oneline") {
    chunk.resize(static_cast<size_t>(bytes - written));
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  return static_cast<bool>(out);
}

// The largest free range of the address space, and all free space: a load needs its biggest
// tables (and, today, the feed's text) in one piece.
void FreeAddressSpace(size_t& largest, size_t& total) {
  largest = total = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (char* p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;
       p = static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize) {
    if (mbi.State == MEM_FREE) {
      total += mbi.RegionSize;
      if (mbi.RegionSize > largest) largest = mbi.RegionSize;
    }
    if (static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize < p) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::printf("usage: %s SHAPE MEGABYTES FOLDER\n", argv[0]);
    return 2;
  }
  std::string shape = argv[1];
  uint64_t bytes = static_cast<uint64_t>(std::strtod(argv[2], nullptr) * 1e6);
  fs::path dir = argv[3];
  const char* outEnv = std::getenv("APTSWEEP_OUT");
  std::string outDir = outEnv ? outEnv : ".";
  if (!outDir.empty() && outDir[0] == '/') outDir = "Z:" + outDir;
  SetDllDirectoryA(outDir.c_str());
  HMODULE h = LoadLibraryA((outDir + "\\ZQNIOC.so").c_str());
  if (!h) {
    std::printf("cannot load ZQNIOC.so from %s (error %lu)\n", outDir.c_str(), GetLastError());
    return 1;
  }
  auto init = reinterpret_cast<PFN_ZQN_IOC_InitInstance>(
      reinterpret_cast<void*>(GetProcAddress(h, "ZQN_IOC_InitInstance")));
  size_t largest = 0, free = 0;
  FreeAddressSpace(largest, free);
  if (shape == "space") {
    std::printf("address space before a load: %.0f MB free, the largest free range %.0f MB\n", free / 1e6,
                largest / 1e6);
    return 0;
  }
  fs::create_directories(dir / "ioc");
  if (!WriteFeed(dir / "ioc" / "feed.txt", shape, bytes)) {
    std::printf("%-8s %7.0f MB: cannot write the feed\n", shape.c_str(), bytes / 1e6);
    return 1;
  }
  std::ofstream(dir / "config.ini") << "[engine]\r\nfeeds=ioc\r\n";

  PROCESS_MEMORY_COUNTERS before{}, after{};
  GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
  std::string config = (dir / "config.ini").string();
  auto t0 = std::chrono::steady_clock::now();
  int32_t id = 0;
  int32_t status = init(config.c_str(), &id);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after);

  // The indicator count, from the load log's total line.
  std::ifstream log(dir / "ioc-load.log", std::ios::binary);
  std::string line, total = "-", error;
  while (std::getline(log, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("total: ", 0) == 0) total = line.substr(7);
    if (line.rfind("error: ", 0) == 0) error = line.substr(7, 120);
  }
  std::printf("%-8s %7.0f MB: result %2d (%s) in %6.2f s, peak working set %5.0f MB (+%4.0f MB), %s%s%s\n",
              shape.c_str(), bytes / 1e6, status, ZQN_IOC_StatusText(status), secs,
              after.PeakWorkingSetSize / 1e6, (after.PeakWorkingSetSize - before.WorkingSetSize) / 1e6,
              total.c_str(), error.empty() ? "" : "; ", error.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
