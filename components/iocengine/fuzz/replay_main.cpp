// Runs a fuzz target's entry point over stored inputs without libFuzzer, so a crash that was
// fixed stays fixed in every test run. Arguments: files or folders (every file inside).
// Each input runs on a thread with the 1 MiB stack a Windows thread gets by default (the main
// thread here has 8 MiB), so an input that overflows the stack in the DLL overflows it here too.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t WINDOWS_STACK = 1 << 20;

void* RunOne(void* arg) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(arg);
  LLVMFuzzerTestOneInput(bytes->data(), bytes->size());
  return nullptr;
}

bool RunOnSmallStack(std::vector<uint8_t>& bytes) {
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, WINDOWS_STACK) != 0) return false;
  bool ok = pthread_create(&thread, &attr, RunOne, &bytes) == 0 && pthread_join(thread, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> inputs;
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::directory_iterator(argv[i], ec))
        if (e.is_regular_file() && e.path().stem() != "README") inputs.push_back(e.path());
    } else {
      inputs.emplace_back(argv[i]);
    }
    for (const fs::path& p : inputs) {
      std::ifstream in(p, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return 2;
      }
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!RunOnSmallStack(bytes)) {
        std::fprintf(stderr, "cannot start a thread for %s\n", p.c_str());
        return 2;
      }
      ++runs;
    }
  }
  std::printf("replayed %d input(s)\n", runs);
  return 0;
}
