// libFuzzer target: ParseOpenIoc into a real indicator set, which is then frozen and matched against.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ioc::fuzz::RunParser(ioc::ParseOpenIoc, data, size);
}
