#include "bkitem.h"
#include "kitxml.h"

#include <cstring>

using rapidxml::xml_node;

namespace {

struct CRunStyle {
  COLORREF cr = CLR_INVALID;
  bool bBold = false;
  bool bUnderline = false;
};

void AddText(std::vector<CBkRichRun>& runs, const CRunStyle& st, const char* psz, size_t n) {
  if (!n) return;
  std::string s(psz, n);
  CBkRichRun run;
  run.type = BKRUN_TEXT;
  run.strText = Utf8ToWide(s);
  run.cr = st.cr;
  run.bBold = st.bBold;
  run.bUnderline = st.bUnderline;
  runs.push_back(std::move(run));
}

void Walk(xml_node<>* pNode, const CRunStyle& st, CBkItem* pItem, SIZE sizeLayout) {
  for (xml_node<>* p = pNode->first_node(); p; p = p->next_sibling()) {
    if (p->type() == rapidxml::node_data || p->type() == rapidxml::node_cdata) {
      AddText(pItem->m_aRuns, st, p->value(), p->value_size());
      continue;
    }
    if (p->type() != rapidxml::node_element) continue;
    const char* pszName = p->name();
    CRunStyle inner = st;
    if (!std::strcmp(pszName, "c")) {
      COLORREF cr;
      if (BkParseColor(bkkit::Attr(p, "color"), cr)) inner.cr = cr;
      Walk(p, inner, pItem, sizeLayout);
    } else if (!std::strcmp(pszName, "o")) {
      CBkRichRun run;
      run.type = BKRUN_OFFSET;
      run.nOffset = bkkit::AttrInt(p, "offset", 0);
      pItem->m_aRuns.push_back(run);
    } else if (!std::strcmp(pszName, "br")) {
      CBkRichRun run;
      run.type = BKRUN_BREAK;
      pItem->m_aRuns.push_back(run);
    } else if (!std::strcmp(pszName, "b")) {
      inner.bBold = true;
      Walk(p, inner, pItem, sizeLayout);
    } else if (!std::strcmp(pszName, "u")) {
      inner.bUnderline = true;
      Walk(p, inner, pItem, sizeLayout);
    } else if (!std::strcmp(pszName, "richtext")) {
      if (const char* pszClass = bkkit::Attr(p, "class")) {
        if (const auto* pStyle = BkStylePool::Find(pszClass))
          for (const auto& kv : *pStyle) pItem->m_mapAttr[kv.first] = kv.second;
        pItem->m_mapAttr["class"] = pszClass;
      }
      if (const char* pszPos = bkkit::Attr(p, "pos")) {
        RECT rc;
        if (BkResolvePos(pszPos, sizeLayout, SIZE{0, 0}, rc)) {
          pItem->m_rc = rc;
          pItem->m_mapAttr["pos"] = pszPos;
        }
      }
      Walk(p, inner, pItem, sizeLayout);
    } else {
      // Unknown element: its text still shows.
      Walk(p, inner, pItem, sizeLayout);
    }
  }
}

// The plain text of markup that does not parse: tags dropped, the common entities decoded.
std::string StripTags(const std::string& s) {
  std::string out;
  bool bInTag = false;
  for (char c : s) {
    if (c == '<')
      bInTag = true;
    else if (c == '>' && bInTag)
      bInTag = false;
    else if (!bInTag)
      out.push_back(c);
  }
  static const struct {
    const char* pszFrom;
    char c;
  } s_entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  for (const auto& e : s_entities) {
    size_t n = std::strlen(e.pszFrom);
    for (size_t at = out.find(e.pszFrom); at != std::string::npos; at = out.find(e.pszFrom, at + 1))
      out.replace(at, n, 1, e.c);
  }
  return out;
}

}  // namespace

void BkRunsFromNode(xml_node<char>* pNode, CBkItem* pItem, SIZE sizeLayout) {
  pItem->m_aRuns.clear();
  pItem->m_bRich = true;
  Walk(pNode, CRunStyle{}, pItem, sizeLayout);
}

bool BkParseRichText(const std::string& strMarkup, CBkItem* pItem, SIZE sizeLayout) {
  pItem->m_aRuns.clear();
  pItem->m_bRich = true;
  bkkit::CXmlDoc doc;
  xml_node<>* pRoot = doc.Parse("<bkrichtext>" + strMarkup + "</bkrichtext>", "bkrichtext");
  if (!pRoot) {
    std::string strPlain = StripTags(strMarkup);
    AddText(pItem->m_aRuns, CRunStyle{}, strPlain.data(), strPlain.size());
    return false;
  }
  Walk(pRoot, CRunStyle{}, pItem, sizeLayout);
  return true;
}
