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

// File types that are no text, by their first bytes. `bytes` may hold NULs: lengths are given.
struct SSignature {
  const char* m_pszMagic;
  size_t m_nLength;
  size_t m_nOffset;
  const char* m_pszWhat;
};
constexpr SSignature kSignatures[] = {
    {"PK\x03\x04", 4, 0, "a zip archive (also .docx, .xlsx, .jar, .apk)"},
    {"PK\x05\x06", 4, 0, "a zip archive"},
    {"PK\x07\x08", 4, 0, "a zip archive"},
    {"%PDF-", 5, 0, "a PDF document"},
    {"\x7F" "ELF", 4, 0, "an ELF executable"},
    {"\x89PNG\r\n\x1A\n", 8, 0, "a PNG image"},
    {"\xFF\xD8\xFF", 3, 0, "a JPEG image"},
    {"GIF87a", 6, 0, "a GIF image"},
    {"GIF89a", 6, 0, "a GIF image"},
    {"II*\0", 4, 0, "a TIFF image"},
    {"MM\0*", 4, 0, "a TIFF image"},
    {"\x1F\x8B", 2, 0, "a gzip archive"},
    {"7z\xBC\xAF\x27\x1C", 6, 0, "a 7-Zip archive"},
    {"Rar!\x1A\x07", 6, 0, "a RAR archive"},
    {"\xFD" "7zXZ\0", 6, 0, "an xz archive"},
    {"BZh", 3, 0, nullptr},  // with "1AY&SY" after the level digit: bzip2 (below)
    {"MSCF\0\0\0\0", 8, 0, "a cabinet archive"},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8, 0, "an Office (OLE) document"},
    {"SQLite format 3\0", 16, 0, "an SQLite database"},
    {"\xCA\xFE\xBA\xBE", 4, 0, "a Java class or Mach-O file"},
    {"\xCF\xFA\xED\xFE", 4, 0, "a Mach-O executable"},
    {"\xCE\xFA\xED\xFE", 4, 0, "a Mach-O executable"},
    {"WEBP", 4, 8, "a WebP image"},  // RIFF containers: the type at offset 8
    {"WAVE", 4, 8, "a WAV sound"},
    {"AVI ", 4, 8, "an AVI video"},
};

std::string SignatureOf(std::string_view b) {
  auto at = [&](size_t offset, const char* magic, size_t n) {
    return b.size() >= offset + n && b.compare(offset, n, std::string_view(magic, n)) == 0;
  };
  for (const SSignature& s : kSignatures) {
    if (!at(s.m_nOffset, s.m_pszMagic, s.m_nLength)) continue;
    if (s.m_nOffset == 8 && !at(0, "RIFF", 4)) continue;
    if (!s.m_pszWhat) {
      if (b.size() >= 10 && b[3] >= '1' && b[3] <= '9' && at(4, "1AY&SY", 6)) return "a bzip2 archive";
      continue;
    }
    return s.m_pszWhat;
  }
  // "MZ" and "BM" also start words: only with the header that follows them in a real file (a PE
  // header's offset inside the file; a bitmap's own size).
  auto le32 = [&](size_t offset) {
    uint32_t v = 0;
    for (size_t k = 4; k-- > 0;) v = v << 8 | static_cast<uint8_t>(b[offset + k]);
    return v;
  };
  if (at(0, "MZ", 2) && b.size() >= 64) {
    uint32_t pe = le32(60);
    if ((pe >= 64 && pe <= b.size() - 4 && at(pe, "PE\0\0", 4)) || b.find('\0') < 64) return "a Windows executable";
  }
  if (at(0, "BM", 2) && b.size() >= 14 && le32(2) == b.size()) return "a BMP image";
  return {};
}

// Control characters that text does not hold: all below 0x20 but tab, line ends, form feed,
// vertical tab and escape (terminal colours), and DEL. Random or compressed bytes are about 10%
// such characters; text has next to none.
inline bool IsControl(uint32_t c) { return (c < 0x20 && (c < 0x09 || c > 0x0D) && c != 0x1B) || c == 0x7F; }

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

std::string NotTextReason(std::string_view bytes) {
  std::string what = SignatureOf(bytes);
  if (!what.empty()) return what;
  // Counted in the units of the encoding the text would be read in: UTF-16 (a byte order mark,
  // or its zero bytes) by 16-bit units, where unpaired surrogates count too; else by bytes.
  size_t controls = 0, units = 0;
  bool bigEndian = false;
  bool bom16 = bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0;
  if (bom16 || LooksLikeUtf16(bytes, bigEndian)) {
    if (bom16) bigEndian = bytes[0] == '\xFE';
    units = bytes.size() / 2;
    bool highPending = false;
    for (size_t i = bom16 ? 2 : 0; i + 1 < bytes.size(); i += 2) {
      uint8_t x = static_cast<uint8_t>(bytes[i]), y = static_cast<uint8_t>(bytes[i + 1]);
      uint32_t u = bigEndian ? (x << 8 | y) : (y << 8 | x);
      bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
      controls += IsControl(u) || (low && !highPending) || (highPending && !low);
      highPending = high;
    }
  } else {
    units = bytes.size();
    for (char c : bytes) controls += IsControl(static_cast<uint8_t>(c));
  }
  // More than 8 and more than one unit in 32: a NUL byte or an escape sequence here and there
  // leaves a feed a feed (its lines are judged one by one).
  if (controls <= 8 || controls * 32 <= units) return {};
  return std::to_string(controls * 100 / units) + "% of it are control characters that no text holds";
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
