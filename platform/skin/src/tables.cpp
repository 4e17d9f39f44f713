#include "bkskin.h"
#include "kitxml.h"

#include <cstring>

using bkkit::CXmlDoc;
using rapidxml::xml_node;

namespace {

std::map<UINT, std::wstring>& Strings() {
  static std::map<UINT, std::wstring> s_map;
  return s_map;
}

struct CColorState {
  std::map<std::string, COLORREF> mapColors;
  int nLevel = 0;
};
CColorState& Colors() {
  static CColorState s_state;
  return s_state;
}

std::map<std::string, std::map<std::string, std::string>>& Styles() {
  static std::map<std::string, std::map<std::string, std::string>> s_map;
  return s_map;
}

bool ParseHexColor(const char* psz, COLORREF& cr) {
  if (*psz == '#') ++psz;
  if (std::strlen(psz) != 6) return false;
  unsigned v = 0;
  for (int i = 0; i < 6; ++i) {
    char c = psz[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + d;
  }
  cr = RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  return true;
}

void TakeColors(xml_node<>* pParent, std::map<std::string, COLORREF>& out) {
  for (xml_node<>* p = pParent->first_node("color"); p; p = p->next_sibling("color")) {
    const char* pszName = bkkit::Attr(p, "name");
    const char* pszValue = bkkit::Attr(p, "value");
    COLORREF cr;
    if (pszName && *pszName && pszValue && ParseHexColor(pszValue, cr)) out[pszName] = cr;
  }
}

}  // namespace

// ----- strings -----

BOOL BkString::Load(UINT uResId) {
  Clear();
  std::string strXml;
  if (!BkResManager::LoadResource(L"xml", uResId, strXml)) return FALSE;
  return LoadFromXml(strXml);
}

BOOL BkString::LoadFromXml(const std::string& strXml) {
  Clear();
  CXmlDoc doc;
  xml_node<>* pRoot = doc.Parse(strXml, "strings");
  if (!pRoot) return FALSE;
  for (xml_node<>* p = pRoot->first_node("string"); p; p = p->next_sibling("string")) {
    int nId = 0;
    if (!bkkit::ParseInt(bkkit::Attr(p, "id"), nId) || nId < 0) continue;
    // The text is every data piece of the element (CDATA included), exactly as written.
    std::string strText;
    for (xml_node<>* q = p->first_node(); q; q = q->next_sibling())
      if (q->type() == rapidxml::node_data || q->type() == rapidxml::node_cdata)
        strText.append(q->value(), q->value_size());
    Strings()[(UINT)nId] = Utf8ToWide(strText);
  }
  return TRUE;
}

void BkString::Clear() { Strings().clear(); }

std::wstring BkString::Get(UINT uId) {
  auto it = Strings().find(uId);
  return it == Strings().end() ? std::wstring() : it->second;
}

void BkString::Set(UINT uId, const std::wstring& strText) { Strings()[uId] = strText; }

size_t BkString::Count() { return Strings().size(); }

// ----- colours -----

BOOL BkColorTable::Load(UINT uResId, int nLevel) {
  Clear();
  std::string strXml;
  if (!BkResManager::LoadResource(L"xml", uResId, strXml)) return FALSE;
  return LoadFromXml(strXml, nLevel);
}

BOOL BkColorTable::LoadFromXml(const std::string& strXml, int nLevel) {
  Clear();
  CXmlDoc doc;
  xml_node<>* pRoot = doc.Parse(strXml, "colors");
  if (!pRoot) return FALSE;
  std::map<std::string, COLORREF> mapColors;
  TakeColors(pRoot, mapColors);
  xml_node<>* pLevel = nullptr;
  xml_node<>* pLevel1 = nullptr;
  for (xml_node<>* p = pRoot->first_node("level"); p; p = p->next_sibling("level")) {
    int n = bkkit::AttrInt(p, "value", 0);
    if (n == nLevel && !pLevel) pLevel = p;
    if (n == 1 && !pLevel1) pLevel1 = p;
  }
  int nTaken = nLevel;
  if (!pLevel) {
    pLevel = pLevel1;
    nTaken = 1;
  }
  if (pLevel) TakeColors(pLevel, mapColors);
  Colors().mapColors.swap(mapColors);
  Colors().nLevel = nTaken;
  return TRUE;
}

void BkColorTable::Clear() {
  Colors().mapColors.clear();
  Colors().nLevel = 0;
}

int BkColorTable::GetLevel() { return Colors().nLevel; }

COLORREF BkColorTable::Get(const char* pszName, COLORREF crDefault) {
  if (!pszName) return crDefault;
  auto it = Colors().mapColors.find(pszName);
  return it == Colors().mapColors.end() ? crDefault : it->second;
}

BOOL BkColorTable::Has(const char* pszName) { return pszName && Colors().mapColors.count(pszName) != 0; }

size_t BkColorTable::Count() { return Colors().mapColors.size(); }

BOOL BkParseColor(const char* pszValue, COLORREF& crOut) {
  if (!pszValue) return FALSE;
  while (*pszValue == ' ') ++pszValue;
  if (*pszValue == '@') {
    auto it = Colors().mapColors.find(pszValue + 1);
    if (it == Colors().mapColors.end()) return FALSE;
    crOut = it->second;
    return TRUE;
  }
  return ParseHexColor(pszValue, crOut) ? TRUE : FALSE;
}

// ----- styles -----

BOOL BkStylePool::Load(UINT uResId) {
  Clear();
  std::string strXml;
  if (!BkResManager::LoadResource(L"xml", uResId, strXml)) return FALSE;
  return LoadFromXml(strXml);
}

BOOL BkStylePool::LoadFromXml(const std::string& strXml) {
  Clear();
  CXmlDoc doc;
  xml_node<>* pRoot = doc.Parse(strXml, "styles");
  if (!pRoot) return FALSE;
  for (xml_node<>* p = pRoot->first_node("class"); p; p = p->next_sibling("class")) {
    const char* pszName = bkkit::Attr(p, "name");
    if (!pszName || !*pszName) continue;
    std::map<std::string, std::string>& attrs = Styles()[pszName];
    for (rapidxml::xml_attribute<>* a = p->first_attribute(); a; a = a->next_attribute()) {
      std::string strName(a->name(), a->name_size());
      if (strName == "name" || strName == "id" || strName == "pos" || strName == "class") continue;
      attrs[strName] = std::string(a->value(), a->value_size());
    }
  }
  return TRUE;
}

void BkStylePool::Clear() { Styles().clear(); }

const std::map<std::string, std::string>* BkStylePool::Find(const char* pszClass) {
  if (!pszClass) return nullptr;
  auto it = Styles().find(pszClass);
  return it == Styles().end() ? nullptr : &it->second;
}

size_t BkStylePool::Count() { return Styles().size(); }
