// feed_sink.h - what a feed parser hands to the indicator set while it reads one feed file.
//
// Parsers only find values and say what kind they are; the sink checks, normalises (refangs,
// lower-cases, validates), de-duplicates, drops the known false positives and counts. So every
// format shares one set of rules for what a value is. Plain C++, no Win32: builds natively too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ioc {

// What a parser believes a value is. The sink may still reject it (a "MD5" that is not 32 hex
// digits counts as malformed-and-skipped, never as a name).
enum class ValueKind {
  Md5,
  Sha1,
  Sha256,
  AnyHash,    // a digest of unknown type: told by its length (32/40/64 hex digits)
  FileName,   // a file name or path pattern, '*' and '?' allowed
  Domain,
  Url,
  Ipv4,       // an address, an address:port or a CIDR block
  FilePath,   // a file's full path (OpenIOC FullPath): as FileName, but partial matches take the whole path
  Host,       // a domain or an IPv4 address, told by its shape (OpenIOC DNS items, MISP hostname)
  Network,    // a domain, an IPv4 address or a URL, told by its shape (CSV C2, host, IP, URL columns)
  NetworkString,  // text seen in network traffic (OpenIOC Network/String): loaded only as an IPv4 address
  Guess,      // anything from a plain list: the sink tells the kind from the token
};

// How a host, URL or file name value is compared (OpenIOC conditions). Partial matches are
// loaded for those three kinds only.
enum class TextMatch : uint8_t { Is, Contains, StartsWith, EndsWith };

class FeedSink {
 public:
  virtual ~FeedSink() = default;

  // One indicator value. `threat` may be empty (the sink then falls back to the feed's name).
  // `port` is 0 when the feed gives none. `line` is 1-based, 0 when unknown. Returns false when
  // the value was not taken (invalid, unsupported kind, dropped); the sink has counted why.
  virtual bool Add(ValueKind kind, std::string_view value, std::string_view threat,
                   uint32_t line, uint16_t port = 0, TextMatch match = TextMatch::Is) = 0;

  // Something the parser recognised as an indicator it cannot use (a regex list line, a STIX
  // comparison on process:command_line, an OpenIOC "contains" item, a non-stix pattern_type).
  virtual void Unsupported(uint32_t line, std::string_view what) = 0;

  // A line or object that holds no indicator at all (a prose title, a header row). Counted only.
  virtual void Skipped(uint32_t line, std::string_view what) = 0;

  // The object the values that follow come from, by the id the feed gives it: a STIX
  // indicator's id, a MISP attribute's uuid, an OpenIOC item's id; empty for none. Holds until
  // the next call; every feed starts with none.
  virtual void Object(std::string_view id) {}

  // Something the load log should say about how the feed was read (which CSV columns were
  // taken as what). Nothing is counted.
  virtual void Note(std::string_view text) {}
};

// Result of a parser.
enum class ParseResult {
  Ok,         // the file was read in this format (it may still have held nothing usable)
  NotMine,    // the content is not this format: try the next one
  Malformed,  // this format, but broken beyond repair; `error` says where and why
};

struct ParseError {
  uint32_t line = 0;
  std::string reason;
};

// The parsers. Each is given the whole file (any UTF-8 BOM already removed) and the name of the
// feed file (for threat names that fall back to it).
ParseResult ParsePlainList(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error);
ParseResult ParseCsv(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error);
ParseResult ParseStix(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error);
ParseResult ParseOpenIoc(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error);
ParseResult ParseMisp(std::string_view text, std::string_view feedName, FeedSink& sink, ParseError& error);

}  // namespace ioc
