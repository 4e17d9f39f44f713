#include "encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ioc {

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16ToUtf8(std::string_view b, bool bigEndian) {
  std::string out;
  out.reserve(b.size() / 2 + b.size() / 8);
  auto unit = [&](size_t i) -> uint32_t {
    uint8_t x = static_cast<uint8_t>(b[i]), y = static_cast<uint8_t>(b[i + 1]);
    return bigEndian ? (x << 8 | y) : (y << 8 | x);
  };
  size_t n = b.size() & ~size_t(1);
  for (size_t i = 0; i < n; i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  if (b.size() & 1) AppendUtf8(out, 0xFFFD);  // a lone last byte
  return out;
}

// UTF-16 without a byte order mark, told by the zero high bytes that mostly-ASCII text has in
// every other place. Text in other scripts without a BOM is not told apart (PowerShell and
// Notepad write one).
bool LooksLikeUtf16(std::string_view b, bool& bigEndian) {
  size_t n = std::min<size_t>(b.size(), 4096) & ~size_t(1);
  if (n < 4) return false;
  size_t evenZeros = 0, oddZeros = 0;
  for (size_t i = 0; i < n; i += 2) {
    evenZeros += b[i] == '\0';
    oddZeros += b[i + 1] == '\0';
  }
  size_t pairs = n / 2;
  if (oddZeros * 4 >= pairs * 3 && evenZeros * 16 <= pairs) {
    bigEndian = false;
    return true;
  }
  if (evenZeros * 4 >= pairs * 3 && oddZeros * 16 <= pairs) {
    bigEndian = true;
    return true;
  }
  return false;
}

}  // namespace

const char* TextEncodingName(TextEncoding e) {
  switch (e) {
    case TextEncoding::Utf8: return "UTF-8";
    case TextEncoding::Utf8Bom: return "UTF-8 with BOM";
    case TextEncoding::Utf16Le: return "UTF-16 LE";
    case TextEncoding::Utf16Be: return "UTF-16 BE";
    case TextEncoding::Ansi: return "ANSI code page";
    case TextEncoding::Unknown8Bit: return "not UTF-8, read as bytes";
  }
  return "?";
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Feeds are mostly ASCII: 32 bytes at a time while no high bit is set.
    if (i + 32 <= s.size()) {
      uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) == 0) {
        i += 32;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

TextEncoding DecodeText(std::string& bytes, const AnsiDecoder& ansi) {
  TextEncoding e = TextEncoding::Utf8;
  bool bigEndian = false;
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    bytes.erase(0, 3);
    e = TextEncoding::Utf8Bom;
  } else if (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0) {
    bigEndian = bytes[0] == '\xFE';
    bytes = Utf16ToUtf8(std::string_view(bytes).substr(2), bigEndian);
    e = bigEndian ? TextEncoding::Utf16Be : TextEncoding::Utf16Le;
  } else if (LooksLikeUtf16(bytes, bigEndian)) {
    bytes = Utf16ToUtf8(bytes, bigEndian);
    e = bigEndian ? TextEncoding::Utf16Be : TextEncoding::Utf16Le;
  } else if (!IsUtf8(bytes)) {
    std::string converted;
    if (ansi && ansi(bytes, converted)) {
      bytes = std::move(converted);
      e = TextEncoding::Ansi;
    } else {
      e = TextEncoding::Unknown8Bit;
    }
  }
  // Classic Mac line ends: CR alone. Only where no LF is seen at all, so that a CR inside a
  // quoted CSV cell of an ordinary file stays what it is.
  if (bytes.find('\n') == std::string::npos) std::replace(bytes.begin(), bytes.end(), '\r', '\n');
  return e;
}

}  // namespace ioc
