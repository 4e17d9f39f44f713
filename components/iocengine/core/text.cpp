/*
 * Cleans, converts and classifies short pieces of indicator text by plain ASCII rules, so results
 * do not depend on the locale. Small tests for case, blanks and hex digits carry the larger steps.
 * ShapeOfToken sits on top and tries the hash, URL, IPv4, host name, regex and file name tests in
 * a fixed order, so an earlier shape wins over a later one. It does not refang, so defanged text
 * has to pass through Refang first. No function keeps state between calls.
 */
#include "text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ioc {

namespace {

// Generated at configure time from the public suffix list: a sorted array of ASCII TLDs.
#include "tld_table.inc"

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Hex digits are most of what big feeds hold: one table look-up per byte.
constexpr std::array<int8_t, 256> kHex = [] {
  std::array<int8_t, 256> t{};
  // The zeros from the initializer would read as the digit 0, so each slot is set to -1 before the
  // real digits go in.
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// Where char is signed, bytes from 0x80 up are negative; the cast keeps them from indexing before
// the table.
inline int HexValue(char c) { return kHex[static_cast<unsigned char>(c)]; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// The result is a view into the caller's buffer and lives no longer than it. All-blank input gives
// an empty view, since b stops at e.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view Unquote(std::string_view v) {
  v = Trim(v);
  // The size test keeps a lone quote from counting as both its own opening and closing mark.
  // Trimming again after each layer lets "' x '" in double quotes come down to x.
  while (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = Trim(v.substr(1, v.size() - 2));
  return v;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool IsAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  int bad = 0;
  for (char c : s) bad |= HexValue(c);  // -1 sets the sign bit
  return bad >= 0;
}

bool HexToBytes(std::string_view s, uint8_t* out, size_t size) {
  // A wrong length returns before anything is written. A bad digit is only reported after the
  // loop, so on that failure the buffer has been overwritten and must not be used.
  if (s.size() != size * 2) return false;
  int bad = 0;
  for (size_t i = 0; i < size; ++i) {
    int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 15));
  }
  return bad >= 0;
}

std::string BytesToHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::string Refang(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  static const struct { const char* from; const char* to; } kSwaps[] = {
      {"[://]", "://"}, {"[.]", "."}, {"(.)", "."}, {"{.}", "."}, {"[dot]", "."}, {"(dot)", "."},
      {"[:]", ":"}, {"[/]", "/"},
  };
  for (size_t i = 0; i < in.size();) {
    bool swapped = false;
    if (in[i] == '[' || in[i] == '(' || in[i] == '{') {
      for (const auto& w : kSwaps) {
        size_t n = std::strlen(w.from);
        // Since i is below in.size(), the subtraction cannot wrap. A bracket that opens none of
        // the listed forms is copied unchanged.
        if (in.size() - i >= n && EqualsNoCase(in.substr(i, n), w.from)) {
          s += w.to;
          i += n;
          swapped = true;
          break;
        }
      }
    }
    if (!swapped) s += in[i++];
  }
  static const struct { const char* from; const char* to; } kSchemes[] = {
      {"hxxps", "https"}, {"hxxp", "http"}, {"hxtps", "https"}, {"hxtp", "http"}, {"fxp", "ftp"},
  };
  for (const auto& w : kSchemes) {
    size_t n = std::strlen(w.from);
    if (StartsWithNoCase(s, w.from) && s.size() > n && (s[n] == ':' || s[n] == '/')) {
      s = w.to + s.substr(n);
      break;
    }
  }
  // "http//host" is a scheme that lost its colon; nothing else starts that way.
  for (const char* scheme : {"https", "http", "ftp"}) {
    size_t n = std::strlen(scheme);
    if (StartsWithNoCase(s, scheme) && s.size() > n + 2 && s.compare(n, 2, "//") == 0) {
      s.insert(n, ":");
      break;
    }
  }
  return s;
}

bool IsKnownTld(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  std::string low = ToLowerAscii(label);
  if (low.rfind("xn--", 0) == 0) return true;  // IDN TLDs appear in the list in Unicode only
  // The search needs the table sorted bytewise and in lower case, which is why the label is
  // lowered first.
  return std::binary_search(std::begin(kTlds), std::end(kTlds), std::string_view(low));
}

bool IsFileTypeTld(std::string_view label) {
  // Archives, scripts and installers that arrive as malware, whose extension is a top-level
  // domain few hosts use. Not the country and generic domains that C2 hosts use a lot (com, cc,
  // pl, rs, ws, app, ...): a value there is taken as the host it nearly always is.
  static const char* const kTypes[] = {"cab", "mov", "py", "run", "sh", "zip"};
  std::string low = ToLowerAscii(label);
  for (const char* t : kTypes)
    if (low == t) return IsKnownTld(low);
  return false;
}

bool IsHostName(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  size_t labels = 0, len = 0;
  // Runs one step past the end so that the last label is checked by the same branch as those ended
  // by a dot.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.') {
      // A zero length catches a leading dot, a trailing dot and "a..b".
      if (len == 0 || len > 63) return false;
      ++labels;
      len = 0;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(v[i]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c >= 0x80;
    if (!ok) return false;
    ++len;
  }
  return labels >= 2;
}

std::optional<Ipv4Value> ParseIpv4(std::string_view s) {
  Ipv4Value v;
  uint32_t addr = 0;
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    uint32_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) n = n * 10 + (s[i++] - '0');
    if (i == start || n > 255) return std::nullopt;
    // Without this test the fourth digit of "1.2.3.2555" would be taken as the separator.
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') return std::nullopt;  // a fourth digit
    addr = addr << 8 | n;
  }
  v.addr = addr;
  if (i == s.size()) return v;
  char sep = s[i++];
  std::string_view rest = s.substr(i);
  if (!IsAllDigits(rest) || rest.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : rest) n = n * 10 + (c - '0');
  if (sep == ':') {
    if (n == 0 || n > 65535) return std::nullopt;
    v.port = static_cast<uint16_t>(n);
  } else if (sep == '/') {
    if (n > 32) return std::nullopt;
    v.prefix = static_cast<uint8_t>(n);
    v.addr = n == 0 ? 0 : (addr & (0xFFFFFFFFu << (32 - n)));
  } else {
    return std::nullopt;
  }
  return v;
}

bool WildcardMatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || LowerAscii(p[pi]) == LowerAscii(t[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more byte and matching restarts just after it. For
      // "a*bc" against "abxbc", the star first takes nothing and "b" matches, then "c" fails on
      // "x"; the star grows to "b", then "bx", and the final "bc" fits.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool LooksLikeRegex(std::string_view s) {
  // Escaped dots and backslashes give a path expression away; "\\" at the start is a share,
  // and "\w" or "\d" are folder names (C:\windows, D:\data), so those prove nothing.
  std::string_view body = s.substr(0, 2) == "\\\\" ? s.substr(2) : s;
  static const char* kMarks[] = {"\\.", "\\\\", "(?", "[a-", "[0-", "{1,", "[^", ".*\\", ")?"};
  for (const char* m : kMarks)
    if (body.find(m) != std::string_view::npos) return true;
  return !s.empty() && (s.front() == '^' || s.back() == '$');
}

TokenShape ShapeOfToken(std::string_view t) {
  if (t.empty()) return TokenShape::None;
  if (IsHex(t)) {
    switch (t.size()) {
      case 32: return TokenShape::Md5;
      case 40: return TokenShape::Sha1;
      case 64: return TokenShape::Sha256;
      case 128: case 96: case 56: return TokenShape::Unsupported;  // SHA-512/384/224
      default: break;
    }
  }
  bool blank = t.find_first_of(" \t") != std::string_view::npos;
  bool backslash = t.find('\\') != std::string_view::npos;
  for (const char* scheme : {"http://", "https://", "ftp://"})
    if (StartsWithNoCase(t, scheme)) return blank ? TokenShape::None : TokenShape::Url;
  // Blanks only inside a path ("C:\Program Files\x.exe").
  if (blank && !backslash) return TokenShape::None;
  if (ParseIpv4(t)) return TokenShape::Ipv4;
  if (t.find('@') != std::string_view::npos && t.find_first_of("\\/") == std::string_view::npos)
    return TokenShape::Unsupported;  // e-mail address
  std::string low = ToLowerAscii(t);
  // A fully qualified "example.com." would fail IsHostName on its empty last label, so one closing
  // dot is dropped from the copy.
  if (!low.empty() && low.back() == '.') low.pop_back();
  if (IsHostName(low)) {
    size_t dot = low.rfind('.');
    // A host-shaped token whose last label is not a known TLD falls through and may still turn out
    // to be a file name.
    if (IsKnownTld(std::string_view(low).substr(dot + 1))) return TokenShape::Domain;
  }
  if (LooksLikeRegex(t)) return TokenShape::Unsupported;
  // A file name has an extension, or it is a path or a wildcard pattern; a bare word is prose.
  if (t.find_first_of("\\/*?") != std::string_view::npos) {
    // A colon is accepted only as the second character, as in "C:\x.exe".
    if (t.find_first_of(":") != std::string_view::npos && !(t.size() > 2 && t[1] == ':'))
      return TokenShape::None;  // "(READ:" and such
    return TokenShape::FileName;
  }
  if (blank) return TokenShape::None;
  size_t dot = t.rfind('.');
  // The dot must have text on both sides, so ".exe" and "name." are not file names, and the
  // extension may be 8 characters at most.
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < t.size() && t.size() - dot - 1 <= 8) {
    bool letter = false;
    for (size_t i = dot + 1; i < t.size(); ++i) {
      char c = t[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      letter |= alpha;
      if (!(alpha || (c >= '0' && c <= '9'))) return TokenShape::None;
    }
    if (!letter) return TokenShape::None;  // "1.2.3.256" is a broken address, not a file
    for (char c : t.substr(0, dot))
      if (c == '"' || c == '<' || c == '>' || c == '|' || c == ':' || static_cast<unsigned char>(c) < 0x20)
        return TokenShape::None;
    return TokenShape::FileName;
  }
  return TokenShape::None;
}

}  // namespace ioc
