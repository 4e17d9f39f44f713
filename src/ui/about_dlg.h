// about_dlg.h - CAboutDlg, the About window (skin layout 1022): two rich texts from the skin's
// strings 351 and 352, a close control and a link that opens the mail program addressed to the
// support mailbox. Built for one showing, run modally over the main window, destroyed after.
#pragma once

#include <windows.h>

#include <string>

#include "bkskin.h"

constexpr UINT ABOUT_LAYOUT_ID = 1022;

// The support mailbox when config.ini names none ([ui] support=).
constexpr wchar_t ABOUT_DEFAULT_SUPPORT_ADDRESS[] = L"support@aptsweep.org";

enum : UINT {
  IDC_ABOUT_CLOSE = 7001,
  IDC_ABOUT_MAIL = 7002,
  IDC_ABOUT_TITLE = 8001,
  IDC_ABOUT_BODY = 8002,
  ABOUT_STR_TITLE = 351,
  ABOUT_STR_BODY = 352,
};

// The two text blocks' markup around a skin string (put in as it stands).
std::wstring FormatAboutTitleMarkup(const std::wstring& strText);
std::wstring FormatAboutBodyMarkup(const std::wstring& strText);

// The support address from config.ini ([ui] support=, at most 259 characters); the default when
// the key is missing or empty.
std::wstring ReadSupportAddress(const std::wstring& strConfigPath);

class CAboutDlg : public CBkDialogImpl<CAboutDlg>, public IShadowPaintHook {
 public:
  explicit CAboutDlg(const std::wstring& strSupportAddress);
  ~CAboutDlg() override;

  // "mailto:" and the support address.
  std::wstring GetMailLink() const { return L"mailto:" + m_strSupportAddress; }

  bool ProcessMessage(CWndMsg& msg) override;
  BOOL PaintShadow(HDC hDC, const RECT& rcShadow) override;

  // The link's click: the mail program through the shell (no owner, "open", shown normally); the
  // outcome is not checked and the dialog stays open. Tests stand in for it.
  virtual void OpenMailLink(const std::wstring& strLink);

 private:
  bool OnNotifyMsg(CWndMsg& msg);

  std::wstring m_strSupportAddress;
};
