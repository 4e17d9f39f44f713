// text.h - the small text rules every feed format shares: trimming, case, hex, host names, IPv4,
// refanging, wildcard patterns, and telling a bare token's kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feed_sink.h"

namespace ioc {

std::string_view Trim(std::string_view s);
// Trims and removes matching surrounding quotes ("x" or 'x'), repeatedly.
std::string_view Unquote(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool IsAllDigits(std::string_view s);
bool IsHex(std::string_view s);
inline bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Hex text to bytes; false unless `s` is exactly 2 * size hex digits.
bool HexToBytes(std::string_view s, uint8_t* out, size_t size);
std::string BytesToHex(const uint8_t* data, size_t size);

// Undoes the usual defanging: [.] (.) {.} [dot] (dot) -> ".", [:] -> ":", [://] -> "://",
// hxxp/hXXp/fxp at the start -> http/ftp, "http//" -> "http://".
std::string Refang(std::string_view s);

// True when the label is a top-level domain (from the public suffix list, ASCII labels).
bool IsKnownTld(std::string_view label);

// True for the top-level domains that are also common file types (zip, py, sh, cab, mov, ...):
// an untyped "invoice.zip" may be a file or a host.
bool IsFileTypeTld(std::string_view label);

// A host name: labels of letters, digits, '-' and '_' (UTF-8 allowed), at least two labels,
// each 1..63 long, 253 in all. `value` must already be lower-case without a trailing dot.
bool IsHostName(std::string_view value);

struct Ipv4Value {
  uint32_t addr = 0;    // host byte order
  uint8_t prefix = 32;  // 32 for a single address
  uint16_t port = 0;    // 0: any
};
// "a.b.c.d", "a.b.c.d:port" or "a.b.c.d/prefix"; decimal octets 0..255, at most 3 digits.
std::optional<Ipv4Value> ParseIpv4(std::string_view s);

// Case-insensitive (ASCII) match of `text` against a pattern with '*' (any run) and '?' (one
// byte). Linear-time backtracking over the last star, so no pattern can blow up.
bool WildcardMatch(std::string_view pattern, std::string_view text);

// What a bare token from a plain list is, by its shape alone (after refanging). Returns nothing
// for prose; Unsupported for things that are indicators we do not take (SHA-512, e-mail, regex).
enum class TokenShape { None, Md5, Sha1, Sha256, Url, Ipv4, Domain, FileName, Unsupported };
// Tokens longer than this are no indicator (URLs and paths in feeds are far shorter): parsers
// pass them over before copying them, since a one-line feed hands over its whole size as one.
constexpr size_t TOKEN_LIMIT = 64 * 1024;
TokenShape ShapeOfToken(std::string_view refanged);

// True when the text looks like a regular expression rather than a file name pattern.
bool LooksLikeRegex(std::string_view s);

}  // namespace ioc
