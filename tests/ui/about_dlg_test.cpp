// The About window in process: the two texts from the skin's strings 351 and 352 in their
// blocks, the mail link opened on every click with the window left open, only 7001 closing, the
// same texts when opened again; the support address from config.ini.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/main_dlg_testing.h"
#include "../scan/sweep_fixture.h"
#include "about_dlg.h"

namespace {

class CQuietAboutDlg : public CAboutDlg {
 public:
  using CAboutDlg::CAboutDlg;
  void OpenMailLink(const std::wstring& strLink) override { m_vecOpened.push_back(strLink); }
  std::vector<std::wstring> m_vecOpened;
};

}  // namespace

TEST(AboutDlg, TextsLinkAndClose) {
  CQuietMainDlg main;  // loads the skin package
  ASSERT_FALSE(BkString::Get(ABOUT_STR_TITLE).empty());
  for (int nOpen = 0; nOpen < 2; ++nOpen) {
    SCOPED_TRACE(nOpen);
    CQuietAboutDlg dlg(L"help@example.org");
    ASSERT_NE(nullptr, dlg.Create(nullptr, FALSE));
    // The blocks' own text runs: a blank, then the string as it stands.
    EXPECT_EQ(L" " + BkString::Get(ABOUT_STR_TITLE), dlg.GetItemText(IDC_ABOUT_TITLE));
    EXPECT_EQ(L"  " + BkString::Get(ABOUT_STR_BODY) + L" ", dlg.GetItemText(IDC_ABOUT_BODY));
    EXPECT_EQ("220,68,410,125", dlg.GetItemAttribute(IDC_ABOUT_TITLE, "pos"));
    EXPECT_EQ("220,184,430,300", dlg.GetItemAttribute(IDC_ABOUT_BODY, "pos"));
    SendClick(dlg, IDC_ABOUT_MAIL);
    SendClick(dlg, IDC_ABOUT_MAIL);
    SendClick(dlg, BKITEM_OK);
    SendClick(dlg, BKITEM_CANCEL);
    EXPECT_EQ((std::vector<std::wstring>{L"mailto:help@example.org", L"mailto:help@example.org"}), dlg.m_vecOpened);
    EXPECT_TRUE(dlg.IsWindow());
    SendClick(dlg, IDC_ABOUT_CLOSE);
    EXPECT_FALSE(dlg.IsWindow());
  }
}

TEST(AboutDlg, SupportAddressSetting) {
  sweeptest::CTempFolder tmp(L"support");
  struct {
    const char* pszConfig;
    const wchar_t* pszAddress;
  } cases[] = {
      {"[ui]\r\nsupport=soc@corp.example\r\n", L"soc@corp.example"},
      {"[ui]\r\nsupport=\r\n", ABOUT_DEFAULT_SUPPORT_ADDRESS},
      {"[ui]\r\nlink=x\r\n", ABOUT_DEFAULT_SUPPORT_ADDRESS},
  };
  for (const auto& c : cases) {
    sweeptest::WriteFile(tmp / L"config.ini", c.pszConfig);
    EXPECT_EQ(c.pszAddress, ReadSupportAddress(tmp / L"config.ini")) << c.pszConfig;
  }
  EXPECT_EQ(ABOUT_DEFAULT_SUPPORT_ADDRESS, ReadSupportAddress(tmp / L"missing.ini"));
}
