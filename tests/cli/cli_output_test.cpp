// Where the console's results may go: --output resolved without the device and trailing-dot rules,
// and refused where writing would destroy what the sweep needs.
#include <windows.h>

#include <gtest/gtest.h>

#include "../scan/sweep_fixture.h"
#include "cli/cli_output.h"

using namespace sweeptest;

TEST(CliOutput, ResolvedPathsKeepTheGivenName) {
  wchar_t szCurrent[MAX_PATH];
  DWORD cch = GetCurrentDirectoryW(MAX_PATH, szCurrent);
  ASSERT_GT(cch, 0u);
  std::wstring strCurrent(szCurrent, cch);
  if (strCurrent.back() != L'\\') strCurrent += L'\\';
  struct {
    std::wstring strGiven, strExpected;
  } const cases[] = {
      {L"out.jsonl", strCurrent + L"out.jsonl"},
      {L"aux.jsonl", strCurrent + L"aux.jsonl"},  // not the device \\.\aux
      {L"results.", strCurrent + L"results."},    // the trailing dot stays
      {L"C:\\x\\..\\y\\r.jsonl", L"C:\\y\\r.jsonl"},
      {L"C:/x/r.jsonl", L"C:\\x\\r.jsonl"},
      {L"\\\\?\\C:\\x\\con", L"\\\\?\\C:\\x\\con"},
      {L"C:\\x\\", L""},  // no file name
      {L"..", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveOutputPath(c.strGiven), c.strExpected) << Narrow(c.strGiven);
}

// A program folder with its files, settings whose feeds are a folder and a file elsewhere.
TEST(CliOutput, WhatIsRefused) {
  CTempFolder tmp(L"output-guard");
  const std::wstring strProgram = tmp / L"prog";
  CreateDirectoryW(strProgram.c_str(), nullptr);
  WriteFile(strProgram + L"\\AptSweepCli.exe", "exe");
  WriteFile(strProgram + L"\\ZQNIOC.so", "engine");
  WriteFile(strProgram + L"\\libgcrypt-20.dll", "dll");
  CreateDirectoryW((strProgram + L"\\ioc").c_str(), nullptr);
  WriteFile(strProgram + L"\\ioc\\hashes.txt", "feed");
  CreateDirectoryW((tmp / L"extra").c_str(), nullptr);
  WriteFile(tmp / L"extra\\more.txt", "feed");
  const std::wstring strConfig = strProgram + L"\\config.ini";
  WriteFile(strConfig, "[engine]\r\nfeeds=ioc; ..\\extra\\more.txt\r\n");

  const std::vector<std::wstring> vecFeeds = FeedPathsOfSettings(strConfig);
  EXPECT_EQ(vecFeeds, (std::vector<std::wstring>{strProgram + L"\\ioc", tmp / L"extra\\more.txt"}));

  struct {
    std::wstring strOutput;
    const wchar_t* pszWhy;  // a part of the reason; null: allowed
  } const cases[] = {
      {strConfig, L"settings file"},
      {strProgram + L"\\ioc\\hashes.txt", L"feed"},
      {strProgram + L"\\ioc\\new.jsonl", L"inside the feed folder"},
      {strProgram + L"\\ioc\\sub\\new.jsonl", L"inside the feed folder"},
      {tmp / L"extra\\more.txt", L"feed file"},
      {strProgram + L"\\ZQNIOC.so", L"program's own"},
      {strProgram + L"\\AptSweepCli.exe", L"program's own"},
      {strProgram + L"\\libgcrypt-20.dll", L"program's own"},
      {strProgram + L"\\new.exe", L"program's own"},
      {strProgram + L"\\ioc", L"folder"},
      {strProgram + L"\\aux.jsonl", L"device"},
      {strProgram + L"\\NUL", L"device"},
      {strProgram + L"\\com1.txt", L"device"},
      {L"\\\\.\\pipe\\results", L"device"},
      // Allowed: results beside the program (the fleet tools put them there), elsewhere, names
      // that merely start like a device's.
      {strProgram + L"\\aptsweep.jsonl", nullptr},
      {tmp / L"extra\\results.jsonl", nullptr},
      {strProgram + L"\\auxiliary.jsonl", nullptr},
      {strProgram + L"\\com10.txt", nullptr},
  };
  for (const auto& c : cases) {
    const std::wstring strWhy = WhyNotAnOutput(c.strOutput, strConfig, vecFeeds, strProgram);
    if (!c.pszWhy)
      EXPECT_EQ(strWhy, L"") << Narrow(c.strOutput);
    else
      EXPECT_NE(strWhy.find(c.pszWhy), std::wstring::npos) << Narrow(c.strOutput) << ": " << Narrow(strWhy);
  }
}
