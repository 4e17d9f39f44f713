// utf8.h - UTF-16 and UTF-8, the two encodings of text that leaves or enters the program (console
// and results files, skin tables, the engine's threat names, upload headers).
//
// Code page 65001 with no flags: an unpaired surrogate becomes U+FFFD, and so does a byte sequence
// that is not UTF-8. An empty or unconvertible text gives an empty result.
#pragma once

#include <windows.h>

#include <string>

inline std::string WideToUtf8(const wchar_t* pszText, size_t cchText) {
  if (!pszText || cchText == 0) return std::string();
  int cb =
      ::WideCharToMultiByte(CP_UTF8, 0, pszText, static_cast<int>(cchText), nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return std::string();
  std::string strOut(static_cast<size_t>(cb), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, pszText, static_cast<int>(cchText), strOut.data(), cb, nullptr, nullptr);
  return strOut;
}

inline std::string WideToUtf8(const std::wstring& strText) {
  return WideToUtf8(strText.data(), strText.size());
}

inline std::wstring Utf8ToWide(const char* pszText, size_t cbText) {
  if (!pszText || cbText == 0) return std::wstring();
  int cch = ::MultiByteToWideChar(CP_UTF8, 0, pszText, static_cast<int>(cbText), nullptr, 0);
  if (cch <= 0) return std::wstring();
  std::wstring strOut(static_cast<size_t>(cch), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, pszText, static_cast<int>(cbText), strOut.data(), cch);
  return strOut;
}

inline std::wstring Utf8ToWide(const std::string& strText) {
  return Utf8ToWide(strText.data(), strText.size());
}

// A NUL-terminated text; null gives an empty result.
inline std::wstring Utf8ToWide(const char* pszText) {
  return pszText ? Utf8ToWide(pszText, std::char_traits<char>::length(pszText)) : std::wstring();
}
