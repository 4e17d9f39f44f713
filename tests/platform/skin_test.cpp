// The skin kit: resource sources, tables, layouts, item operations, clicks, the dialog's own
// handling, hosted windows, images and skins, rich text, fonts, the shadow window.
#include "bkskin.h"

#include <gdiplus.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// ----- fixtures: a loose-file folder of the test's own -----

std::wstring TempFolder() {
  wchar_t szTmp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, szTmp);
  std::wstring s = std::wstring(szTmp) + L"bkskin_test_" + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(s.c_str(), nullptr);
  return s;
}

void WriteLoose(const std::wstring& strFolder, const std::wstring& strName, const std::string& strData) {
  std::wstring strPath = strFolder + L"\\" + strName;
  HANDLE h = ::CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD dw = 0;
  ::WriteFile(h, strData.data(), (DWORD)strData.size(), &dw, nullptr);
  ::CloseHandle(h);
}

// A PNG of w x h from ARGB pixels, encoded with GDI+.
std::string MakePng(int w, int h, const std::vector<DWORD>& argb) {
  Gdiplus::GdiplusStartupInput in;
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartup(&token, &in, nullptr);
  std::string out;
  {
    Gdiplus::Bitmap bmp(w, h, PixelFormat32bppARGB);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bmp.SetPixel(x, y, Gdiplus::Color(argb[y * w + x]));
    UINT n = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&n, &size);
    std::vector<BYTE> buf(size);
    auto* pCodecs = (Gdiplus::ImageCodecInfo*)buf.data();
    Gdiplus::GetImageEncoders(n, size, pCodecs);
    CLSID clsid{};
    for (UINT i = 0; i < n; ++i)
      if (!wcscmp(pCodecs[i].MimeType, L"image/png")) clsid = pCodecs[i].Clsid;
    IStream* pStream = ::SHCreateMemStream(nullptr, 0);
    bmp.Save(pStream, &clsid, nullptr);
    LARGE_INTEGER zero{};
    pStream->Seek(zero, STREAM_SEEK_SET, nullptr);
    char chunk[4096];
    ULONG got = 0;
    while (SUCCEEDED(pStream->Read(chunk, sizeof(chunk), &got)) && got) out.append(chunk, got);
    pStream->Release();
  }
  // The kit keeps its own GDI+ start; this one is only for encoding.
  Gdiplus::GdiplusShutdown(token);
  return out;
}

// A provider that serves fixed resources and records the calls.
struct CFakeProvider : IBkExtraResource {
  std::map<std::pair<int, UINT>, std::string> m_map;  // (operation 0/1/2, id) -> data
  std::vector<std::string> m_aCalls;

  BOOL Serve(int nOp, LPCWSTR type, UINT id, IStream** out) {
    m_aCalls.push_back(std::to_string(nOp) + ":" + WideToUtf8(type) + ":" + std::to_string(id));
    auto it = m_map.find({nOp, id});
    if (it == m_map.end()) return FALSE;
    *out = ::SHCreateMemStream((const BYTE*)it->second.data(), (UINT)it->second.size());
    return *out != nullptr;
  }
  BOOL GetSkinResource(LPCWSTR type, UINT id, IStream** out) override { return Serve(0, type, id, out); }
  BOOL GetCommonResource(LPCWSTR type, UINT id, IStream** out) override { return Serve(1, type, id, out); }
  BOOL GetExtraResource(LPCWSTR type, UINT id, IStream** out) override { return Serve(2, type, id, out); }
};

struct KitFixture : ::testing::Test {
  std::wstring m_strFolder;
  void SetUp() override {
    BkResManager::Reset();
    m_strFolder = TempFolder();
    BkResManager::SetResourcePath(m_strFolder.c_str());
    BkString::Clear();
    BkColorTable::Clear();
    BkStylePool::Clear();
    BkSkinPool::Clear();
    BkPngPool::Clear();
  }
  void TearDown() override { BkResManager::Reset(); }
  void Loose(const std::wstring& name, const std::string& data) { WriteLoose(m_strFolder, name, data); }
};

// ----- resource sources -----

TEST_F(KitFixture, SourcesAreAskedLooseFilesFirstThenTheProviderInItsOrder) {
  CFakeProvider prov;
  prov.m_map[{0, 501}] = "<strings><string id=\"1\">skin</string></strings>";
  prov.m_map[{1, 501}] = "<strings><string id=\"1\">common</string></strings>";
  prov.m_map[{1, 502}] = "<strings><string id=\"1\">common</string></strings>";
  prov.m_map[{2, 503}] = "<strings><string id=\"1\">extra</string></strings>";
  BkResManager::SetExtraResource(&prov);
  Loose(L"500.xml", "<strings><string id=\"1\">loose</string></strings>");
  prov.m_map[{0, 500}] = "<strings><string id=\"1\">not this</string></strings>";

  struct {
    UINT uId;
    const wchar_t* pszExpected;
  } cases[] = {{500, L"loose"}, {501, L"skin"}, {502, L"common"}, {503, L"extra"}, {504, L""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uId);
    BkString::Load(c.uId);
    EXPECT_EQ(c.pszExpected, BkString::Get(1));
  }
  // The type is passed as the kit names it.
  prov.m_aCalls.clear();
  BkString::Load(504);
  EXPECT_EQ((std::vector<std::string>{"0:xml:504", "1:xml:504", "2:xml:504"}), prov.m_aCalls);

  // The program's own resources come last: used only when no other source has the number.
  BkString::Load(777);
  EXPECT_EQ(L"from the program", BkString::Get(1));
  prov.m_map[{2, 777}] = "<strings><string id=\"1\">extra</string></strings>";
  BkString::Load(777);
  EXPECT_EQ(L"extra", BkString::Get(1));

  // A library that cannot be loaded leaves the kit without one.
  EXPECT_FALSE(BkResManager::SetResourceDLL(L"no_such_library_here.dll"));
  EXPECT_EQ(nullptr, BkResManager::GetResourceModule());
}

TEST_F(KitFixture, LooseFileNamesStayInsideTheFolder) {
  std::string s;
  Loose(L"a.txt", "x");
  EXPECT_TRUE(BkResManager::LoadFile(L"a.txt", s));
  for (const wchar_t* psz : {L"..\\a.txt", L"C:\\windows\\win.ini", L"\\a.txt", L""})
    EXPECT_FALSE(BkResManager::LoadFile(psz, s)) << WideToUtf8(psz);
}

// ----- tables -----

TEST_F(KitFixture, StringTable) {
  Loose(L"60002.xml",
        "\xEF\xBB\xBF<strings><string id=\"131\">正在扫描 &amp; 检查</string><string id=\"5\">a</string>"
        "<string id=\"5\">b</string><string id=\"x\">bad id</string><string id=\"8\"> </string><string "
        "id=\"7\"><![CDATA[<raw>]]></string></strings>");
  ASSERT_TRUE(BkString::Load(60002));
  EXPECT_EQ(L"正在扫描 & 检查", BkString::Get(131));
  EXPECT_EQ(L"b", BkString::Get(5)) << "a later duplicate wins";
  EXPECT_EQ(L"<raw>", BkString::Get(7));
  EXPECT_EQ(L"", BkString::Get(999));
  EXPECT_EQ(L" ", BkString::Get(8));
  EXPECT_EQ(4u, BkString::Count());

  for (const char* pszBad : {"", "<strings>", "<other/>", "<strings><string id=\"1\">x</strings>"}) {
    Loose(L"60009.xml", pszBad);
    EXPECT_FALSE(BkString::Load(60009)) << pszBad;
    EXPECT_EQ(0u, BkString::Count()) << "a table that fails stays empty";
  }
}

TEST_F(KitFixture, ColourTableByLevel) {
  const char* pszColors =
      "<colors><color name=\"text\" value=\"c2cad1\"/><color name=\"bg\" value=\"000000\"/>"
      "<level value=\"1\"><color name=\"bg\" value=\"334962\"/></level>"
      "<level value=\"2\"><color name=\"bg\" value=\"#1B2A38\"/><color name=\"only2\" "
      "value=\"010203\"/></level>"
      "</colors>";
  Loose(L"60003.xml", pszColors);
  struct {
    int nLevel;
    int nTaken;
    COLORREF crBg;
    bool bOnly2;
  } cases[] = {
      {1, 1, RGB(0x33, 0x49, 0x62), false},
      {2, 2, RGB(0x1b, 0x2a, 0x38), true},
      {3, 1, RGB(0x33, 0x49, 0x62), false},  // no such level: level 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nLevel);
    ASSERT_TRUE(BkColorTable::Load(60003, c.nLevel));
    EXPECT_EQ(c.nTaken, BkColorTable::GetLevel());
    EXPECT_EQ(c.crBg, BkColorTable::Get("bg", 0));
    EXPECT_EQ(RGB(0xc2, 0xca, 0xd1), BkColorTable::Get("text", 0)) << "colours outside levels apply to all";
    EXPECT_EQ(c.bOnly2, BkColorTable::Has("only2") != FALSE);
  }
  EXPECT_EQ(RGB(1, 2, 3), BkColorTable::Get("missing", RGB(1, 2, 3)));

  struct {
    const char* psz;
    BOOL bOk;
    COLORREF cr;
  } values[] = {{"1a8cb5", TRUE, RGB(0x1a, 0x8c, 0xb5)},
                {"#FFFFFF", TRUE, RGB(255, 255, 255)},
                {"@bg", TRUE, RGB(0x33, 0x49, 0x62)},
                {"@nope", FALSE, 0},
                {"12345", FALSE, 0},
                {"xyzxyz", FALSE, 0},
                {"1234567", FALSE, 0},
                {"", FALSE, 0}};
  for (const auto& v : values) {
    COLORREF cr = 0;
    EXPECT_EQ(v.bOk, BkParseColor(v.psz, cr)) << v.psz;
    if (v.bOk) EXPECT_EQ(v.cr, cr) << v.psz;
  }
}

// ----- layouts and items -----

const char* const LAYOUT_TEST = R"(<?xml version="1.0" encoding="utf-8"?>
<layout width="400" height="300" title="测试" caption="0,0,-0,30">
  <button id="10" pos="10,40,110,70" text="A"/>
  <button id="11" pos="120,40,220,70">B</button>
  <button id="12" pos="230,40,330,70" enabled="0"/>
  <check id="20" pos="10,80,110,100" text="c"/>
  <link id="30" pos="10,110,110,130" href="https://example.invalid/x">l</link>
  <text id="31" pos="120,110,220,130" class="big" crtext="00ff00">own colour</text>
  <div id="40" pos="0,140,-0,-0">
    <text id="41" pos="10,150,-10,170">inner</text>
    <button id="42" pos="10,180,60,200"/>
    <realwnd id="43" pos="100,200,-10,-10"/>
  </div>
  <text id="50" pos="10,-30,-10,-10" textid="7"/>
  <text id="51" pos="0,0,1,1" textid="7" text="attribute wins"/>
  <richtext id="60" pos="200,80,390,100"><c color="ff0000">red</c> plain</richtext>
  <img id="70" pos="300,0,-0,30"/>
  <richtext id="61" pos="0,0,10,10"><o offset="18"/> <c color="98AAB7">x</c> </richtext>
  <text pos="0,0,400,300">no id: never clickable</text>
</layout>)";

struct LayoutFixture : KitFixture {
  CBkDialogView view;
  void SetUp() override {
    KitFixture::SetUp();
    BkString::Set(7, L"from the table");
    BkStylePool::LoadFromXml("<styles><class name=\"big\" fontsize=\"16\" crtext=\"ff0000\"/></styles>");
    ASSERT_TRUE(view.LoadLayoutXml(LAYOUT_TEST));
  }
};

TEST_F(LayoutFixture, ItemsPositionsClassesAndTexts) {
  EXPECT_EQ(16u, view.GetItemCount());
  EXPECT_EQ(400, view.GetLayoutSize().cx);
  EXPECT_EQ(L"测试", view.GetLayoutTitle());
  RECT rc;
  struct {
    UINT uId;
    RECT rc;
  } rects[] = {
      {10, {10, 40, 110, 70}},
      {40, {0, 140, 400, 300}},    // "-0": the far edge
      {43, {100, 200, 390, 290}},  // leading '-' counts from the right / bottom
      {50, {10, 270, 390, 290}},
  };
  for (const auto& r : rects) {
    ASSERT_TRUE(view.GetItemRect(r.uId, rc)) << r.uId;
    EXPECT_TRUE(::EqualRect(&rc, &r.rc))
        << r.uId << ": " << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom;
  }
  RECT rcCaption{0, 0, 400, 30};
  EXPECT_TRUE(::EqualRect(&view.GetCaptionRect(), &rcCaption));

  EXPECT_EQ(L"B", view.GetItemText(11)) << "element text";
  EXPECT_EQ(L"from the table", view.GetItemText(50));
  EXPECT_EQ(L"attribute wins", view.GetItemText(51));
  EXPECT_EQ("16", view.GetItemAttribute(31, "fontsize")) << "class default";
  EXPECT_EQ("00ff00", view.GetItemAttribute(31, "crtext")) << "own attribute over the class";
  EXPECT_EQ(L"red plain", view.GetItemText(60));
  EXPECT_EQ(L" x ", view.GetItemText(61)) << "blanks between tags are text";
  EXPECT_FALSE(view.IsItemEnabled(12));
}

TEST_F(KitFixture, MissingOrMalformedLayoutGivesNoItems) {
  CBkDialogView view;
  ASSERT_TRUE(view.LoadLayoutXml(LAYOUT_TEST));
  const char* const bad[] = {
      "",
      "not xml at all",
      "<layout width=\"400\" height=\"300\">",  // unclosed
      "<layout width=\"400\" height=\"300\"><button id=\"1\"></layout>",
      "<dialog width=\"400\" height=\"300\"/>",  // another root
      "<layout height=\"300\"/>",                // no width
      "<layout width=\"-5\" height=\"300\"/>",
      "<layout width=\"abc\" height=\"300\"/>",
      std::string("<layout width=\"4\" height=\"3\">\0</layout>", 36).c_str(),
  };
  for (const char* psz : bad) {
    EXPECT_FALSE(view.LoadLayoutXml(psz)) << psz;
    EXPECT_EQ(0u, view.GetItemCount()) << psz;
  }
  EXPECT_FALSE(view.LoadLayout(4242)) << "no source has it";
  EXPECT_EQ(0u, view.GetItemCount());
  // Operations on the empty view do nothing and do not crash.
  view.SetItemText(10, L"x");
  view.SetItemRichText(10, L"<c color=\"ff0000\">x</c>");
  view.SetItemAttribute(10, "skin", "y");
  view.SetItemVisible(10, FALSE);
  EXPECT_FALSE(view.HasItem(10));

  // A dialog whose layout is missing is never shown.
  CBkDialog dlg(4242);
  EXPECT_EQ(-1, dlg.DoModal(nullptr));
  EXPECT_EQ(nullptr, dlg.m_hWnd);
}

TEST_F(LayoutFixture, ItemOperations) {
  view.SetItemText(41, L"新的");
  EXPECT_EQ(L"新的", view.GetItemText(41));
  view.SetItemTextFmt(41, L"%d%%", 57);
  EXPECT_EQ(L"57%", view.GetItemText(41));
  view.SetItemTextFmt(41, L"[%s|%d]", L"宽字符", -1);
  EXPECT_EQ(L"[宽字符|-1]", view.GetItemText(41)) << "%s takes wide text";
  std::wstring strLong(5000, L'x');
  view.SetItemTextFmt(41, L"%s", strLong.c_str());
  EXPECT_EQ(2047u, view.GetItemText(41).size()) << "cut at the buffer, not overrun";

  view.SetItemAttribute(11, "caption", "暂停");
  EXPECT_EQ(L"暂停", view.GetItemText(11));
  view.SetItemAttribute(30, "href", "https://example.invalid/y");
  EXPECT_EQ("https://example.invalid/y", view.GetItemAttribute(30, "href"));
  view.SetItemAttribute(70, "skin", "nLogo");
  EXPECT_EQ("nLogo", view.GetItemAttribute(70, "skin"));
  view.SetItemIntAttribute(70, "sub", 3);
  EXPECT_EQ("3", view.GetItemAttribute(70, "sub"));
  view.SetItemAttribute(41, "crtext", "1a8cb5");
  EXPECT_EQ("1a8cb5", view.GetItemAttribute(41, "crtext"));

  view.SetItemCheck(20, TRUE);
  EXPECT_TRUE(view.IsItemChecked(20));
  EXPECT_EQ("2", view.GetItemAttribute(20, "sub"));
  view.SetItemCheck(20, FALSE);
  EXPECT_FALSE(view.IsItemChecked(20));

  view.EnableItem(10, FALSE);
  EXPECT_FALSE(view.IsItemEnabled(10));
  view.EnableItem(10, TRUE);
  EXPECT_TRUE(view.IsItemEnabled(10));

  // A container hides and shows its whole group.
  view.SetItemVisible(40, FALSE);
  EXPECT_FALSE(view.IsItemVisible(41));
  EXPECT_FALSE(view.IsItemVisible(43));
  view.SetItemVisible(40, TRUE);
  EXPECT_TRUE(view.IsItemVisible(41));

  // Unknown ids change nothing.
  std::wstring strBefore = view.GetItemText(41);
  for (UINT uId : {0u, 9999u}) {
    view.SetItemText(uId, L"x");
    view.SetItemTextFmt(uId, L"%d", 1);
    view.SetItemRichText(uId, L"x");
    view.SetItemAttribute(uId, "sub", "1");
    view.SetItemIntAttribute(uId, "sub", 1);
    view.SetItemCheck(uId, TRUE);
    view.EnableItem(uId, FALSE);
    view.SetItemVisible(uId, FALSE);
    EXPECT_FALSE(view.HasItem(uId));
    EXPECT_FALSE(view.IsItemChecked(uId));
    EXPECT_EQ("", view.GetItemAttribute(uId, "sub"));
  }
  EXPECT_EQ(16u, view.GetItemCount());
  EXPECT_EQ(strBefore, view.GetItemText(41));
}

TEST_F(LayoutFixture, RichTextMarkup) {
  view.SetItemRichText(41, L"<o offset=\"18\"/> <c color=\"98AAB7\">你好</c> ");
  EXPECT_EQ(L" 你好 ", view.GetItemText(41));

  // The wrapper moves the item to its rectangle and applies its class.
  view.SetItemRichText(
      60, L"<richtext pos=\"220,68,410,125\" class=\"big\"> <c color=\"6a97af\">关于</c></richtext>");
  RECT rc;
  ASSERT_TRUE(view.GetItemRect(60, rc));
  EXPECT_EQ(220, rc.left);
  EXPECT_EQ(125, rc.bottom);
  EXPECT_EQ(L" 关于", view.GetItemText(60));
  EXPECT_EQ("16", view.GetItemAttribute(60, "fontsize"));

  // Not well-formed: shown as its plain text, nothing lost.
  view.SetItemRichText(41, L"<c color=\"ff0000\">a & b</c>");
  EXPECT_EQ(L"a & b", view.GetItemText(41));
  view.SetItemRichText(41, L"<c color=\"ff0000\">unclosed");
  EXPECT_EQ(L"unclosed", view.GetItemText(41));
}

// ----- a dialog that records what reaches its map -----

const UINT WM_TEST_SAFETY = WM_APP + 10;

class CTestDlg : public CBkDialogImpl<CTestDlg> {
 public:
  struct Note {
    UINT uCode;
    UINT uId;
    RECT rc;
  };
  std::vector<Note> m_aNotes;
  std::vector<UINT> m_aOrder;  // messages our map saw, of those we watch
  bool m_bItemsAtInit = false;
  bool m_bViewAtInit = false;
  UINT m_uEndOnClick = 0;
  HWND m_hWndOwnerSeen = nullptr;
  BOOL m_bOwnerEnabledAtClick = TRUE;
  bool m_bCreateHosted = false;
  HWND m_hHosted = nullptr;
  bool m_bEscapeAtInit = false;
  std::vector<WPARAM> m_aNcDown;  // WM_NCLBUTTONDOWN hit codes (taken: no move loop)

  explicit CTestDlg(UINT uLayout) : CBkDialogImpl<CTestDlg>(uLayout) {}

  bool ProcessMessage(CWndMsg& msg) override {
    if (msg.uMsg == WM_NOTIFY && ((NMHDR*)msg.lParam)->idFrom == BKDLG_VIEW_ID) {
      auto* p = (BKNMITEM*)msg.lParam;
      EXPECT_EQ(GetViewHwnd(), p->hdr.hwndFrom);
      m_aNotes.push_back({p->hdr.code, p->uItemID, p->rcItem});
      if (p->hdr.code == BKNM_CLICK && p->uItemID == m_uEndOnClick) {
        if (m_hWndOwnerSeen) m_bOwnerEnabledAtClick = ::IsWindowEnabled(m_hWndOwnerSeen);
        EndDialog(70 + p->uItemID);
      }
      return true;
    }
    if (msg.uMsg == WM_NCLBUTTONDOWN) {
      m_aNcDown.push_back(msg.wParam);
      return true;
    }
    BKWIN_CHAIN(CBkDialogImpl<CTestDlg>)
    if (msg.uMsg == WM_INITDIALOG) {
      m_bItemsAtInit = GetView().HasItem(10);
      m_bViewAtInit = GetViewHwnd() != nullptr && ::IsWindow(GetViewHwnd());
      if (m_bCreateHosted)
        m_hHosted = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, GetViewHwnd(),
                                      (HMENU)43, nullptr, nullptr);
      if (m_bEscapeAtInit) ::PostMessageW(GetViewHwnd(), WM_KEYDOWN, VK_ESCAPE, 0);
      ::SetTimer(m_hWnd, WM_TEST_SAFETY, 5000, nullptr);
      msg.lResult = TRUE;
      return true;
    }
    if (msg.uMsg == WM_TIMER && msg.wParam == WM_TEST_SAFETY) {  // never hang
      EndDialog(-99);
      return true;
    }
    return false;
  }

  std::vector<UINT> Clicks() const {
    std::vector<UINT> v;
    for (const Note& n : m_aNotes)
      if (n.uCode == BKNM_CLICK) v.push_back(n.uId);
    return v;
  }
};

struct DialogFixture : KitFixture {
  std::unique_ptr<CTestDlg> dlg;
  void SetUp() override {
    KitFixture::SetUp();
    BkString::Set(7, L"from the table");
    Loose(L"900.xml", LAYOUT_TEST);
    dlg = std::make_unique<CTestDlg>(900);
  }
  HWND View() const { return dlg->GetViewHwnd(); }
  void Press(int x, int y) { ::SendMessageW(View(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y)); }
  void Release(int x, int y) { ::SendMessageW(View(), WM_LBUTTONUP, 0, MAKELPARAM(x, y)); }
};

TEST_F(DialogFixture, InitDialogComesAfterTheItemsExist) {
  ASSERT_TRUE(dlg->Create(nullptr, FALSE));
  EXPECT_TRUE(dlg->m_bItemsAtInit);
  EXPECT_TRUE(dlg->m_bViewAtInit);
  EXPECT_EQ(BKDLG_VIEW_ID, (UINT)::GetDlgCtrlID(View()));
  EXPECT_EQ(dlg->m_hWnd, ::GetParent(View()));
  RECT rc = dlg->GetClientRect();
  EXPECT_EQ(400, rc.right);
  EXPECT_EQ(300, rc.bottom);
  EXPECT_FALSE(::GetWindowLongPtrW(dlg->m_hWnd, GWL_STYLE) & (WS_CAPTION | WS_THICKFRAME)) << "borderless";
}

TEST_F(DialogFixture, ClickNeedsPressAndReleaseOnTheSameItem) {
  ASSERT_TRUE(dlg->Create(nullptr, FALSE));
  struct {
    const char* pszName;
    POINT ptDown, ptUp;
    std::vector<UINT> expected;
  } cases[] = {
      {"press and release on a button", {20, 50}, {100, 60}, {10}},
      {"release on another item", {20, 50}, {130, 50}, {}},
      {"press on one, release outside", {20, 50}, {350, 120}, {}},
      {"press outside, release on an item", {350, 120}, {20, 50}, {}},
      {"disabled button", {240, 50}, {240, 50}, {}},
      {"item without an id", {395, 295}, {395, 295}, {}},
      {"check box", {20, 90}, {20, 90}, {20}},
      {"text with an id", {20, 160}, {20, 160}, {41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    dlg->m_aNotes.clear();
    Press(c.ptDown.x, c.ptDown.y);
    Release(c.ptUp.x, c.ptUp.y);
    EXPECT_EQ(c.expected, dlg->Clicks());
  }
  EXPECT_TRUE(dlg->IsItemChecked(20)) << "a check box toggles before its click is reported";
  EXPECT_EQ("2", dlg->GetItemAttribute(20, "sub"));

  // Hidden containers hide their items from the mouse too.
  dlg->SetItemVisible(40, FALSE);
  dlg->m_aNotes.clear();
  Press(20, 190);
  Release(20, 190);
  EXPECT_TRUE(dlg->Clicks().empty());
  dlg->SetItemVisible(40, TRUE);
  Press(20, 190);
  Release(20, 190);
  EXPECT_EQ(std::vector<UINT>{42}, dlg->Clicks());

  // A release without a press is no click; losing the capture cancels a press.
  dlg->m_aNotes.clear();
  Release(20, 50);
  Press(20, 50);
  ::SendMessageW(View(), WM_CAPTURECHANGED, 0, (LPARAM)::GetDesktopWindow());
  Release(20, 50);
  EXPECT_TRUE(dlg->Clicks().empty());
}

TEST_F(DialogFixture, PressInTheCaptionAreaMovesTheWindow) {
  ASSERT_TRUE(dlg->Create(nullptr, FALSE));
  Press(200, 10);  // caption, no item
  Release(200, 10);
  Press(200, 100);  // outside the caption
  Release(200, 100);
  Press(20, 50);  // an item
  Release(20, 50);
  EXPECT_EQ(std::vector<WPARAM>{HTCAPTION}, dlg->m_aNcDown);
  EXPECT_EQ(std::vector<UINT>{10}, dlg->Clicks());
}

// The hook is a plain function pointer without a context argument, so what it records has to be
// global.
std::vector<std::wstring> g_aOpened;
void RecordOpen(LPCWSTR psz) { g_aOpened.push_back(psz); }

TEST_F(DialogFixture, LinkOpensItsHrefAndReportsTheClick) {
  ASSERT_TRUE(dlg->Create(nullptr, FALSE));
  g_aOpened.clear();
  BkSetShellOpenHook(&RecordOpen);
  Press(20, 120);
  Release(20, 120);
  dlg->SetItemAttribute(30, "href", "");
  Press(20, 120);
  Release(20, 120);
  BkSetShellOpenHook(nullptr);
  EXPECT_EQ(std::vector<std::wstring>{L"https://example.invalid/x"}, g_aOpened)
      << "an empty href opens nothing";
  EXPECT_EQ((std::vector<UINT>{30, 30}), dlg->Clicks());
}

TEST_F(DialogFixture, EnterEscapeAndCloseBecomeClicksOfItemsOneAndTwo) {
  ASSERT_TRUE(dlg->Create(nullptr, FALSE));
  HWND hDlg = dlg->m_hWnd;
  ::SendMessageW(hDlg, WM_KEYDOWN, VK_RETURN, 0);
  ::SendMessageW(View(), WM_KEYDOWN, VK_ESCAPE, 0);
  ::SendMessageW(hDlg, WM_COMMAND, IDOK, 0);
  ::SendMessageW(hDlg, WM_COMMAND, IDCANCEL, 0);
  ::SendMessageW(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0);
  ::SendMessageW(hDlg, WM_CLOSE, 0, 0);
  // A hosted control's own command with id 1 is not the dialog's OK.
  ::SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)View());
  EXPECT_EQ((std::vector<UINT>{1, 2, 1, 2, 2, 2}), dlg->Clicks());
  EXPECT_TRUE(::IsWindow(hDlg)) << "closing is the program's decision";
}

TEST_F(DialogFixture, ModalRunDisablesTheOwnerAndEndsWithTheResult) {
  CWindowImpl owner;
  CWndCreate cs;
  cs.dwStyle = WS_POPUP;
  cs.rc = {0, 0, 50, 50};
  ASSERT_TRUE(owner.Create(cs));
  dlg->m_hWndOwnerSeen = owner;
  dlg->m_uEndOnClick = 2;
  dlg->m_bEscapeAtInit = true;  // Escape through the modal loop's keyboard handling
  EXPECT_EQ(72, dlg->DoModal(owner));
  EXPECT_FALSE(dlg->m_bOwnerEnabledAtClick);
  EXPECT_TRUE(::IsWindowEnabled(owner));
  EXPECT_EQ(nullptr, dlg->m_hWnd) << "the window is gone when DoModal returns";
  EXPECT_EQ(std::vector<UINT>{2}, dlg->Clicks());
}

TEST_F(DialogFixture, HostedWindowFollowsItsHostAndIsReported) {
  dlg->m_bCreateHosted = true;
  ASSERT_TRUE(dlg->Create(nullptr, FALSE));
  ASSERT_TRUE(dlg->m_hHosted);
  RECT rc{};
  ::GetWindowRect(dlg->m_hHosted, &rc);
  ::MapWindowPoints(nullptr, View(), (POINT*)&rc, 2);
  RECT rcHost{100, 200, 390, 290};
  EXPECT_TRUE(::EqualRect(&rc, &rcHost)) << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom;
  ASSERT_FALSE(dlg->m_aNotes.empty());
  const auto& last = dlg->m_aNotes.back();
  EXPECT_EQ(BKNM_REALWND_RESIZED, last.uCode);
  EXPECT_EQ(43u, last.uId);
  EXPECT_TRUE(::EqualRect(&last.rc, &rcHost));

  dlg->SetItemVisible(40, FALSE);
  EXPECT_FALSE(::GetWindowLongPtrW(dlg->m_hHosted, GWL_STYLE) & WS_VISIBLE) << "hidden with its container";
  dlg->SetItemVisible(40, TRUE);
  EXPECT_TRUE(::GetWindowLongPtrW(dlg->m_hHosted, GWL_STYLE) & WS_VISIBLE);

  dlg->m_aNotes.clear();
  dlg->SetItemAttribute(43, "pos", "50,150,250,260");
  ASSERT_EQ(1u, dlg->m_aNotes.size());
  EXPECT_EQ(250, dlg->m_aNotes[0].rc.right);
  EXPECT_EQ(260, dlg->m_aNotes[0].rc.bottom);
}

// ----- images and skins -----

DWORD PixelAt(const void* pBits, int cx, int x, int y) { return ((const DWORD*)pBits)[y * cx + x]; }

struct CDib {
  HBITMAP hBmp = nullptr;
  void* pBits = nullptr;
  HDC hDC = nullptr;
  HGDIOBJ hOld = nullptr;
  int cx;
  CDib(int w, int h) : cx(w) {
    BITMAPINFO bmi{};
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
    hBmp = ::CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &pBits, nullptr, 0);
    hDC = ::CreateCompatibleDC(nullptr);
    hOld = ::SelectObject(hDC, hBmp);
    ZeroMemory(pBits, (size_t)w * h * 4);
  }
  ~CDib() {
    ::SelectObject(hDC, hOld);
    ::DeleteDC(hDC);
    ::DeleteObject(hBmp);
  }
  DWORD At(int x, int y) {
    ::GdiFlush();
    return PixelAt(pBits, cx, x, y);
  }
};

TEST_F(KitFixture, SkinFramesAndPartsDrawWithAlpha) {
  // 4 x 2 image, two frames of 2 x 2: frame 0 red/green, frame 1 blue / half-transparent white.
  const DWORD R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, W = 0x80FFFFFF;
  Loose(L"500.png", MakePng(4, 2, {R, G, B, W, R, G, B, W}));
  ASSERT_TRUE(BkSkinPool::LoadFromXml(
      "<skins><skin name=\"two\" src=\"500\" states=\"2\"/><skin name=\"gone\" src=\"501\"/></skins>"));
  CBkSkinBase* pSkin = BkSkinPool::GetSkin("two");
  ASSERT_TRUE(pSkin);
  EXPECT_EQ(2, pSkin->GetStates());
  EXPECT_EQ(2, pSkin->GetSkinSize().cx);
  EXPECT_EQ(4, pSkin->GetImageSize().cx);
  EXPECT_EQ(2, pSkin->GetImageSize().cy);

  CDib dib(8, 4);
  pSkin->Draw(dib.hDC, {0, 0, 2, 2}, 1);
  EXPECT_EQ(0xFF0000FFu, dib.At(0, 0)) << "frame 1 starts with blue";
  EXPECT_EQ(0x80u, dib.At(1, 1) >> 24) << "alpha kept";
  EXPECT_EQ(0x80u, dib.At(1, 1) & 0xFF) << "premultiplied";
  pSkin->Draw(dib.hDC, {2, 0, 4, 2}, 7);  // beyond the frames: the last one
  EXPECT_EQ(0xFF0000FFu, dib.At(2, 0));

  // Part drawing: a one-pixel strip of the whole image stretched over a rectangle.
  pSkin->DrawPart(dib.hDC, {1, 0, 2, 1}, {4, 0, 8, 4});
  EXPECT_EQ(0xFF00FF00u, dib.At(4, 0));
  EXPECT_EQ(0xFF00FF00u, dib.At(7, 3));

  // A skin whose image is missing stays, draws nothing and has no size.
  CBkSkinBase* pGone = BkSkinPool::GetSkin("gone");
  ASSERT_TRUE(pGone);
  EXPECT_EQ(0, pGone->GetSkinSize().cx);
  CDib dib2(2, 2);
  pGone->Draw(dib2.hDC, {0, 0, 2, 2}, 0);
  EXPECT_EQ(0u, dib2.At(0, 0));
  EXPECT_EQ(nullptr, BkSkinPool::GetSkin("none"));

  // Emptying the image pools does not leave the skin pointing at a freed image.
  BkPngPool::Clear();
  pSkin->Draw(dib.hDC, {0, 0, 2, 2}, 0);
  EXPECT_EQ(0xFFFF0000u, dib.At(0, 0));
}

TEST(FontPool, DefaultFaceShowsChinese) {
  const std::wstring& strFace = BkFontPool::GetFaceName();
  EXPECT_TRUE(strFace == L"Microsoft YaHei" || strFace == L"WenQuanYi Micro Hei" || strFace == L"SimSun" ||
              strFace == L"\x5FAE\x8F6F\x96C5\x9ED1" || strFace == L"\x5B8B\x4F53")
      << WideToUtf8(strFace);
  HFONT h = BkFontPool::GetDefaultFont();
  ASSERT_TRUE(h);
  EXPECT_EQ(h, BkFontPool::GetFont(0, FALSE, FALSE)) << "the pool keeps its fonts";
  EXPECT_NE(h, BkFontPool::GetFont(0, TRUE, FALSE));
  // The chosen font has glyphs for Chinese text.
  HDC hDC = ::CreateCompatibleDC(nullptr);
  HGDIOBJ hOld = ::SelectObject(hDC, h);
  WORD glyphs[2] = {};
  ::GetGlyphIndicesW(hDC, L"扫描", 2, glyphs, GGI_MARK_NONEXISTING_GLYPHS);
  ::SelectObject(hDC, hOld);
  ::DeleteDC(hDC);
  EXPECT_NE(0xFFFF, glyphs[0]);
  EXPECT_NE(0xFFFF, glyphs[1]);
}

// ----- drawing, the paint hook and the control creator -----

struct CHookCounts : IBkWindowPaintHook, IBkControlCreator {
  BOOL m_bPaintAll = FALSE;
  int m_nPaints = 0;
  std::vector<UINT> m_aCreated;
  BOOL PaintWindow(HDC, const RECT&) override {
    ++m_nPaints;
    return m_bPaintAll;
  }
  HWND CreateControl(HWND hWndView, UINT uItemId, const char*, const RECT&) override {
    m_aCreated.push_back(uItemId);
    return ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 1, 1, hWndView, nullptr, nullptr, nullptr);
  }
};

TEST_F(KitFixture, ViewDrawsBackgroundAndVisibleItemsOnly) {
  CBkDialogView view;
  ASSERT_TRUE(
      view.LoadLayoutXml("<layout width=\"40\" height=\"20\">"
                         "<div id=\"1\" pos=\"0,0,20,20\" crbg=\"ff0000\"/>"
                         "<text id=\"2\" pos=\"20,0,40,20\" crbg=\"00ff00\" visible=\"0\"/></layout>"));
  CDib dib(40, 20);
  view.DrawItems(dib.hDC, {0, 0, 40, 20});
  EXPECT_EQ(0x00FF0000u, dib.At(5, 5) & 0xFFFFFF) << "item colour";
  EXPECT_EQ(0x00334962u, dib.At(30, 5) & 0xFFFFFF) << "hidden item: the default dark blue background";

  CHookCounts hooks;
  hooks.m_bPaintAll = TRUE;
  view.SetWindowPaintHook(&hooks);
  view.DrawItems(dib.hDC, {0, 0, 40, 20});
  EXPECT_EQ(1, hooks.m_nPaints);
  EXPECT_EQ(0x00334962u, dib.At(5, 5) & 0xFFFFFF) << "the hook painted: no items drawn";
}

TEST_F(DialogFixture, ControlCreatorIsAskedForEachHost) {
  CHookCounts hooks;
  dlg->SetControlCreator(&hooks);
  ASSERT_TRUE(dlg->Create(nullptr, FALSE));
  EXPECT_EQ(std::vector<UINT>{43}, hooks.m_aCreated);
  HWND hChild = ::GetDlgItem(View(), 43);
  ASSERT_TRUE(hChild) << "the created window takes the host's id";
  RECT rc{};
  ::GetWindowRect(hChild, &rc);
  EXPECT_EQ(290, rc.right - rc.left);
}

// ----- shadow -----

struct CRecordHook : IShadowPaintHook {
  std::vector<RECT> m_aRects;
  BOOL m_bResult = 0;
  BOOL PaintShadow(HDC, const RECT& rc) override {
    m_aRects.push_back(rc);
    return m_bResult;
  }
};

TEST_F(KitFixture, ShadowIsFourPixelsBeyondItsOwnerAndFollowsIt) {
  Loose(L"901.xml", "<layout width=\"200\" height=\"150\"/>");
  CTestDlg dlg(901);
  CRecordHook hook;
  dlg.SetShadowPaintHook(&hook);
  ASSERT_TRUE(dlg.Create(nullptr, FALSE));
  ::SetWindowPos(dlg.m_hWnd, nullptr, 100, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(dlg.m_hWnd, SW_SHOWNOACTIVATE);
  HWND hShadow = dlg.GetShadow().m_hWnd;
  ASSERT_TRUE(hShadow);
  wchar_t szClass[64] = {};
  ::GetClassNameW(hShadow, szClass, 64);
  EXPECT_STREQ(L"BkShadowWndClass", szClass);
  EXPECT_TRUE(::GetWindowLongPtrW(hShadow, GWL_EXSTYLE) & WS_EX_LAYERED);
  EXPECT_TRUE(dlg.GetShadow().IsShown());

  ASSERT_FALSE(hook.m_aRects.empty());
  RECT rcWant{0, 0, 208, 158};
  EXPECT_TRUE(::EqualRect(&hook.m_aRects.back(), &rcWant));
  RECT rc{};
  ::GetWindowRect(hShadow, &rc);
  RECT rcPlace{96, 116, 304, 274};
  EXPECT_TRUE(::EqualRect(&rc, &rcPlace)) << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom;

  // Moved and resized with the owner.
  ::SetWindowPos(dlg.m_hWnd, nullptr, 10, 20, 300, 100, SWP_NOZORDER | SWP_NOACTIVATE);
  ::GetWindowRect(hShadow, &rc);
  RECT rcMoved{6, 16, 314, 124};
  EXPECT_TRUE(::EqualRect(&rc, &rcMoved)) << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom;
  RECT rcBig{0, 0, 308, 108};
  EXPECT_TRUE(::EqualRect(&hook.m_aRects.back(), &rcBig));

  // Hidden with the owner; an update while hidden does not show it.
  ::ShowWindow(dlg.m_hWnd, SW_HIDE);
  EXPECT_FALSE(dlg.GetShadow().IsShown());
  EXPECT_FALSE(::IsWindowVisible(hShadow));
  dlg.GetShadow().Update();
  EXPECT_FALSE(dlg.GetShadow().IsShown());

  // Destroyed with the owner.
  ::DestroyWindow(dlg.m_hWnd);
  EXPECT_FALSE(::IsWindow(hShadow));
}

// Dispatches messages for nMs milliseconds; returns false as soon as bOk() does.
bool PumpThen(const std::function<bool()>& bOk, DWORD nMs) {
  const ULONGLONG ullEnd = ::GetTickCount64() + nMs;
  while (::GetTickCount64() < ullEnd) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return bOk();
}

// A hook that paints the whole shadow bitmap half-dark, under the owner too (as the program's
// eight pieces partly do).
struct CFillHook : IShadowPaintHook {
  BOOL PaintShadow(HDC hDC, const RECT& rc) override {
    DIBSECTION dib{};
    if (::GetObjectW(::GetCurrentObject(hDC, OBJ_BITMAP), sizeof(dib), &dib) != sizeof(dib)) return 1;
    std::fill_n((DWORD*)dib.dsBm.bmBits, (size_t)(rc.right - rc.left) * (rc.bottom - rc.top), 0x80000000u);
    return 0;
  }
};

// The z-order as the system keeps it: the shadow right behind its window once the window is shown
// and activated (Wine moves a window above everything that overlaps the part of it that comes into
// view, a little later), and still there after another window of the program took the foreground
// and went away (as the tip does): the activation goes back to the window, never to the shadow.
TEST_F(KitFixture, ShadowStaysBehindItsOwnerAndIsNeverActivated) {
  Loose(L"901.xml", "<layout width=\"200\" height=\"150\"/>");
  CTestDlg dlg(901);
  CFillHook fill;
  dlg.SetShadowPaintHook(&fill);
  ASSERT_TRUE(dlg.Create(nullptr, FALSE));
  // Every wait below has its end; without a window manager hiding an activated window alone
  // takes Wine 2 s, more than the dialog's own safety limit allows.
  ::KillTimer(dlg.m_hWnd, WM_TEST_SAFETY);
  HWND hShadow = dlg.GetShadow().m_hWnd;
  ASSERT_TRUE(hShadow);
  EXPECT_TRUE(::GetWindowLongPtrW(hShadow, GWL_STYLE) & WS_DISABLED);
  ::ShowWindow(dlg.m_hWnd, SW_SHOW);
  ::SetForegroundWindow(dlg.m_hWnd);
  EXPECT_TRUE(PumpThen([&] { return dlg.GetShadow().IsBehindOwner(); }, 1500)) << "after the show";
  EXPECT_EQ(hShadow, ::GetWindow(dlg.m_hWnd, GW_HWNDNEXT));

  // Another window with a shadow over it, in the foreground, then hidden.
  Loose(L"902.xml", "<layout width=\"80\" height=\"40\"/>");
  CTestDlg over(902);
  ASSERT_TRUE(over.Create(nullptr, FALSE));
  ::KillTimer(over.m_hWnd, WM_TEST_SAFETY);
  ::SetWindowPos(over.m_hWnd, HWND_TOP, 40, 40, 0, 0, SWP_NOSIZE);
  ::ShowWindow(over.m_hWnd, SW_SHOW);
  ::SetForegroundWindow(over.m_hWnd);
  EXPECT_TRUE(PumpThen([&] { return over.GetShadow().IsBehindOwner(); }, 1500)) << "the second window";
  EXPECT_TRUE(dlg.GetShadow().IsBehindOwner());
  ::ShowWindow(over.m_hWnd, SW_HIDE);
  PumpThen([] { return true; }, 300);
  EXPECT_EQ(dlg.m_hWnd, ::GetForegroundWindow());
  EXPECT_EQ(hShadow, ::GetWindow(dlg.m_hWnd, GW_HWNDNEXT));
  EXPECT_FALSE(::IsWindowVisible(over.GetShadow().m_hWnd));
}

TEST(Shadow, OwnerAreaOfTheBitmapIsTransparent) {
  const int cx = 20, cy = 16;
  std::vector<DWORD> px((size_t)cx * cy, 0x80402010u);
  CShadowWnd::ClearOwnerArea(px.data(), cx, cy);
  for (int y = 0; y < cy; ++y) {
    for (int x = 0; x < cx; ++x) {
      const bool bRim = x < BKSHADOW_EXTENT || y < BKSHADOW_EXTENT || x >= cx - BKSHADOW_EXTENT ||
                        y >= cy - BKSHADOW_EXTENT;
      EXPECT_EQ(bRim ? 0x80402010u : 0u, px[(size_t)y * cx + x]) << x << "," << y;
    }
  }
}

}  // namespace
