// libFuzzer target: the format detection that hands a file to one of the parsers.
#include "fuzz_common.h"

#include "engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ioc::CIndicatorSet set;
  set.BeginFeed("fuzz", "fuzz");
  ioc::ParseError error;
  std::string format;
  ioc::ParseResult r =
      ioc::ParseFeed(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", set, error, format);
  set.EndFeed(r == ioc::ParseResult::Ok);
  set.Freeze();
  ioc::fuzz::Probe(set, data, size);
  return 0;
}
