// The window's start-up rules that need no window: the /path: option and the banner markup.
#include <gtest/gtest.h>

#include "main_dlg.h"

TEST(ScanPathOption, Table) {
  struct {
    const wchar_t* pszCommandLine;
    bool bGiven;
    const wchar_t* pszFolder;
  } cases[] = {
      {L"\"C:\\Tools\\AptSweep.exe\" /path:D:\\data", true, L"D:\\data"},
      // Everything after the option is the folder, blanks, quotes and other arguments included.
      {L"AptSweep.exe /path:D:\\data /x", true, L"D:\\data /x"},
      {L"AptSweep.exe /path:\"D:\\my data\"", true, L"\"D:\\my data\""},
      {L"AptSweep.exe /path:", true, L""},
      {L"AptSweep.exe /path:a /path:b", true, L"a /path:b"},
      // Case-sensitive, and searched from the first character, the program's path included.
      {L"AptSweep.exe /PATH:D:\\data", false, L""},
      {L"AptSweep.exe path:D:\\data", false, L""},
      {L"AptSweep.exe", false, L""},
      {L"C:\\odd/path:dir\\AptSweep.exe", true, L"dir\\AptSweep.exe"},
  };
  for (const auto& c : cases) {
    std::wstring strFolder = L"untouched";
    EXPECT_EQ(ParseScanPathOption(c.pszCommandLine, &strFolder), c.bGiven) << c.pszCommandLine;
    EXPECT_EQ(strFolder, c.bGiven ? std::wstring(c.pszFolder) : L"untouched") << c.pszCommandLine;
  }
}

TEST(BannerMarkup, WrapsTheSkinString) {
  EXPECT_EQ(FormatBannerMarkup(L"文本"), L"<o offset=\"18\"/> <c color=\"98AAB7\">文本</c> ");
}
