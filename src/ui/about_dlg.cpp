#include "about_dlg.h"

#include <shellapi.h>

#include "custom_tip.h"  // PaintShadow

std::wstring FormatAboutTitleMarkup(const std::wstring& strText) {
  return L"<richtext pos=\"220,68,410,125\" class=\"richtext\"> <c color=\"6a97af\">" + strText + L"</c></richtext>";
}

std::wstring FormatAboutBodyMarkup(const std::wstring& strText) {
  return L"<richtext pos=\"220,184,430,300\" class=\"richtext\"> <o offset=\"41\"/> <c color=\"c2cad1\">" + strText +
         L"</c> </richtext>";
}

std::wstring ReadSupportAddress(const std::wstring& strConfigPath) {
  wchar_t szAddress[260] = L"";
  ::GetPrivateProfileStringW(L"ui", L"support", L"", szAddress, 260, strConfigPath.c_str());
  return szAddress[0] ? std::wstring(szAddress) : std::wstring(ABOUT_DEFAULT_SUPPORT_ADDRESS);
}

CAboutDlg::CAboutDlg(const std::wstring& strSupportAddress)
    : CBkDialogImpl<CAboutDlg>(ABOUT_LAYOUT_ID), m_strSupportAddress(strSupportAddress) {
  SetShadowPaintHook(this);
}

CAboutDlg::~CAboutDlg() = default;

bool CAboutDlg::ProcessMessage(CWndMsg& msg) {
  BKWIN_MSG(WM_NOTIFY, OnNotifyMsg)
  BKWIN_CHAIN(CBkDialogImpl<CAboutDlg>)
  if (msg.uMsg == WM_INITDIALOG) {
    SetItemRichText(IDC_ABOUT_TITLE, FormatAboutTitleMarkup(BkString::Get(ABOUT_STR_TITLE)).c_str());
    SetItemRichText(IDC_ABOUT_BODY, FormatAboutBodyMarkup(BkString::Get(ABOUT_STR_BODY)).c_str());
    msg.lResult = TRUE;
    return true;
  }
  return false;
}

bool CAboutDlg::OnNotifyMsg(CWndMsg& msg) {
  const auto* pItem = reinterpret_cast<const BKNMITEM*>(msg.lParam);
  if (!pItem || pItem->hdr.idFrom != BKDLG_VIEW_ID || pItem->hdr.code != BKNM_CLICK) return false;
  // Items 1 and 2 (Enter, Escape, the system close) are not handled: only 7001 closes.
  if (pItem->uItemID == IDC_ABOUT_CLOSE) {
    EndDialog(0);
  } else if (pItem->uItemID == IDC_ABOUT_MAIL) {
    OpenMailLink(GetMailLink());
  } else {
    return false;
  }
  msg.lResult = 0;
  return true;
}

void CAboutDlg::OpenMailLink(const std::wstring& strLink) {
  ::ShellExecuteW(nullptr, L"open", strLink.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

BOOL CAboutDlg::PaintShadow(HDC hDC, const RECT& rcShadow) { return ::PaintShadow(hDC, rcShadow); }
