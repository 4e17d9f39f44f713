// The executable-folder helpers: tables of paths.
#include <gtest/gtest.h>

#include "win32/exe_folder.h"

TEST(ExeFolder, FolderOfPath) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"D:\\Tools\\tool.exe", L"D:\\Tools\\"},
      {L"D:\\tool.exe", L"D:\\"},
      {L"D:\\a\\b\\", L"D:\\a\\b\\"},
      {L"/usr/lib/x.so", L"/usr/lib/"},
      {L"a/b\\c", L"a/b\\"},  // the last backslash wins over a later slash
      {L"a\\b/c", L"a\\"},
      {L"tool.exe", L""},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFolderOfPath(c.in), c.out) << "row " << (&c - cases);
}

TEST(ExeFolder, FolderWithBackslash) {
  struct Case {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"D:\\Tools\\tool.exe", L"D:\\Tools\\"},
      {L"D:\\tool.exe", L"D:\\"},
      {L"\\\\server\\share\\tool.exe", L"\\\\server\\share\\"},
      {L"D:\\Tools\\\\tool.exe", L"D:\\Tools\\"},  // the rest already ends with one: none added
      {L"tool.exe", L""},
      // Only the first MAX_PATH - 1 characters count: the backslash at 300 is beyond them.
      {L"C:\\" + std::wstring(280, L'a') + L"\\" + std::wstring(20, L'b'), L"C:\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFolderWithBackslash(c.in), c.out) << "row " << (&c - cases);
  }
}

TEST(ExeFolder, ExecutableFolderEndsWithOneBackslash) {
  std::wstring strExe = GetModulePath(nullptr);
  ASSERT_FALSE(strExe.empty());
  std::wstring strFolder = GetExeFolder();
  ASSERT_GE(strFolder.size(), 3u);
  EXPECT_EQ(strFolder.back(), L'\\');
  EXPECT_NE(strFolder[strFolder.size() - 2], L'\\');
  EXPECT_EQ(strExe.compare(0, strFolder.size(), strFolder), 0);
  EXPECT_EQ(GetModuleFolder(nullptr), strFolder);
  EXPECT_EQ(GetModulePath(reinterpret_cast<HMODULE>(0x10)), L"");  // not a module
}
