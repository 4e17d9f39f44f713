// Shared by the fuzz targets: parse into an indicator set, freeze it, and run every lookup once
// with values taken from the input, so the matching code (and what a report tells of its
// indicator) gets fuzzed along with the parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feed_sink.h"
#include "indicator_set.h"

namespace ioc::fuzz {

inline void Probe(const CIndicatorSet& set, const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Match> out;
  uint8_t digest[32] = {};
  for (size_t i = 0; i < size && i < 32; ++i) digest[i] = data[i];
  set.FindDigest(IndKind::Md5, digest, out);
  set.FindDigest(IndKind::Sha1, digest, out);
  set.FindDigest(IndKind::Sha256, digest, out);
  std::string_view head = text.substr(0, 300);
  set.FindFileName(head, out);
  set.FindDomain(head, out);
  set.FindUrl(head, out);
  uint32_t addr = size >= 4 ? uint32_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3] : 0;
  set.FindIpv4(addr, size >= 6 ? uint16_t(data[4] << 8 | data[5]) : 0, out);
  for (const Match& m : out) {
    if (m.nSid == 0 || m.pszThreat == nullptr) __builtin_trap();
    // Where it came from: every match has a feed and a value; a line and object where known.
    if (!set.FeedOf(m.nSid) || set.ValueText(m).empty()) __builtin_trap();
    set.LineOf(m.nSid);
    if (const char* object = set.ObjectOf(m.nSid)) (void)*object;
  }
}

inline int RunParser(ParseResult (*parse)(std::string_view, std::string_view, FeedSink&, ParseError&),
                     const uint8_t* data, size_t size) {
  CIndicatorSet set;
  set.BeginFeed("fuzz", "fuzz");
  ParseError error;
  ParseResult r = parse(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", set, error);
  set.EndFeed(r == ParseResult::Ok);
  set.Freeze();
  Probe(set, data, size);
  return 0;
}

}  // namespace ioc::fuzz
