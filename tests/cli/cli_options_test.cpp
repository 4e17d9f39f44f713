// The console front-end's arguments and output lines.
#include <gtest/gtest.h>

#include "cli/cli_options.h"
#include "engine/detection.h"

TEST(CliArgs, Accepted) {
  struct {
    std::vector<std::wstring> vecArgs;
    std::vector<std::wstring> vecFolders;
    std::wstring strConfig, strOutput;
    ECliFormat eFormat;
    bool bQuiet;
    bool bHelp = false;
  } cases[] = {
      {{}, {}, L"", L"", CLI_FORMAT_TEXT, false},
      {{L"C:\\a", L"D:\\b c"}, {L"C:\\a", L"D:\\b c"}, L"", L"", CLI_FORMAT_TEXT, false},
      {{L"--config", L"x.ini", L"--format", L"jsonl", L"--output", L"o.jsonl", L"--quiet", L"C:\\"},
       {L"C:\\"}, L"x.ini", L"o.jsonl", CLI_FORMAT_JSONL, true},
      {{L"--format=ecs", L"D:\\"}, {L"D:\\"}, L"", L"", CLI_FORMAT_ECS, false},
      {{L"--config=y.ini", L"--format=text", L"-q"}, {}, L"y.ini", L"", CLI_FORMAT_TEXT, true},
      // After "--" everything is a folder, even what looks like an option.
      {{L"--", L"--quiet", L"-x", L"/?"}, {L"--quiet", L"-x", L"/?"}, L"", L"", CLI_FORMAT_TEXT, false},
      // Help, in every usual form and wherever it stands; "/?" is no folder.
      {{L"/?"}, {}, L"", L"", CLI_FORMAT_TEXT, false, true},
      {{L"C:\\a", L"-h"}, {L"C:\\a"}, L"", L"", CLI_FORMAT_TEXT, false, true},
      {{L"--help", L"-?"}, {}, L"", L"", CLI_FORMAT_TEXT, false, true},
  };
  for (const auto& c : cases) {
    SCliOptions options;
    std::wstring strError;
    ASSERT_TRUE(ParseCliArgs(c.vecArgs, &options, &strError)) << c.vecArgs.size() << " args";
    EXPECT_EQ(options.vecFolders, c.vecFolders);
    EXPECT_EQ(options.strConfigPath, c.strConfig);
    EXPECT_EQ(options.strOutputPath, c.strOutput);
    EXPECT_EQ(options.eFormat, c.eFormat);
    EXPECT_EQ(options.bQuiet, c.bQuiet);
    EXPECT_EQ(options.bHelp, c.bHelp);
  }
}

TEST(CliArgs, RefusedWithAReason) {
  const std::vector<std::vector<std::wstring>> cases = {
      {L"--format", L"xml"}, {L"--format"}, {L"--config"}, {L"--config="}, {L"--output"},
      {L"--bogus"}, {L"-x"}, {L""},
  };
  for (const auto& vecArgs : cases) {
    SCliOptions options;
    std::wstring strError;
    EXPECT_FALSE(ParseCliArgs(vecArgs, &options, &strError)) << vecArgs[0].size();
    EXPECT_FALSE(strError.empty());
  }
}

TEST(CliOutput, Lines) {
  std::wstring strText = FormatDetectionText(L"C:\\Users\\a \"b\"\\样本\t.exe", L"APT.\\X");
  EXPECT_EQ(FormatDetectionLine(strText),
            "\xE6\xA3\x80\xE6\xB5\x8B\xE5\x88\xB0\xE5\xA8\x81\xE8\x83\x81\xEF\xBC\x8C" +
                WideToUtf8(strText.substr(6)) + "\n");
  EXPECT_EQ(JsonString(L"C:\\Users\\a \"b\"\\样本\t\x01.exe"),
            "\"C:\\\\Users\\\\a \\\"b\\\"\\\\\xE6\xA0\xB7\xE6\x9C\xAC\\t\\u0001.exe\"");
  // A lone surrogate cannot be UTF-8: it becomes U+FFFD instead of breaking the line.
  EXPECT_EQ(JsonString(std::wstring(1, wchar_t(0xD800))), "\"\xEF\xBF\xBD\"");
}
