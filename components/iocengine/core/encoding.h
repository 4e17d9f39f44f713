// encoding.h - what a feed or config.ini was written in, and the same text as UTF-8. Publishers
// write UTF-8 (with or without a byte order mark), UTF-16 (PowerShell's Out-File and Notepad's
// "Unicode" do by default, BOM or none) and legacy code pages (a GBK feed on a Chinese system).
// Portable: the ANSI code page is the shell's to convert (LoadOptions::ansiToUtf8).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ioc {

enum class TextEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Ansi, Unknown8Bit };

const char* TextEncodingName(TextEncoding e);  // "UTF-8", "UTF-16 LE", ..., for the load log

// Converts text in the system's ANSI code page to UTF-8; false when it cannot.
using AnsiDecoder = std::function<bool(std::string_view in, std::string& out)>;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s);

// Turns `bytes` into UTF-8 text in place and says what they were: a UTF-8 BOM is removed,
// UTF-16 LE/BE (a BOM, or the zero bytes of mostly-ASCII text) is converted (an unpaired
// surrogate becomes U+FFFD), and bytes that are not UTF-8 go through `ansi` when it is given
// (else they are left alone: Unknown8Bit). Line ends of CR alone become LF.
TextEncoding DecodeText(std::string& bytes, const AnsiDecoder& ansi = nullptr);

// Why `bytes` are no text at all, or empty when they are text: a known file type by its
// signature ("a zip archive", "a PDF document", "a Windows executable", an image, ...), or a
// share of control characters that no text in any encoding read here holds (UTF-8, UTF-16,
// the ANSI code pages), as compressed or random data does. A NUL byte or a stray escape here
// and there leaves a text a text.
std::string NotTextReason(std::string_view bytes);

}  // namespace ioc
