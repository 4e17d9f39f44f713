// Internal: one item of a layout, and the rich-text runs it may hold.
#pragma once

#include "bkskin.h"

namespace rapidxml { template <class Ch> class xml_node; }

enum BkItemKind {
    BKKIND_TEXT,
    BKKIND_IMG,
    BKKIND_BUTTON,
    BKKIND_CHECK,
    BKKIND_LINK,
    BKKIND_RICHTEXT,
    BKKIND_DIV,
    BKKIND_REALWND,
};

enum BkRunType { BKRUN_TEXT, BKRUN_OFFSET, BKRUN_BREAK };

struct CBkRichRun {
    BkRunType type = BKRUN_TEXT;
    std::wstring strText;
    COLORREF cr = CLR_INVALID;   // CLR_INVALID: the item's text colour
    bool bBold = false;
    bool bUnderline = false;
    int nOffset = 0;
};

class CBkItem {
public:
    BkItemKind m_kind = BKKIND_TEXT;
    UINT m_uId = 0;
    CBkItem* m_pParent = nullptr;
    std::vector<std::unique_ptr<CBkItem>> m_aChildren;
    std::map<std::string, std::string> m_mapAttr;   // class defaults, then the item's own
    RECT m_rc{0, 0, 0, 0};
    std::wstring m_strText;
    bool m_bVisible = true;
    bool m_bEnabled = true;
    bool m_bChecked = false;
    int m_nSub = 0;
    bool m_bRich = false;
    std::vector<CBkRichRun> m_aRuns;

    const char* Get(const char* pszName) const
    {
        auto it = m_mapAttr.find(pszName);
        return it == m_mapAttr.end() ? nullptr : it->second.c_str();
    }
    int GetInt(const char* pszName, int nDefault) const;
    bool IsTextKind() const
    {
        return m_kind == BKKIND_TEXT || m_kind == BKKIND_BUTTON || m_kind == BKKIND_CHECK || m_kind == BKKIND_LINK ||
               m_kind == BKKIND_RICHTEXT;
    }
    bool IsClickable() const;
    bool IsShown() const;     // own flag and every container's
    bool IsActive() const;    // enabled, and every container too
};

// Parse markup (UTF-8) into runs; the richtext wrapper's pos/class land in *pItem. Returns false
// when the markup is not well-formed (the runs then hold its plain text).
bool BkParseRichText(const std::string& strMarkup, CBkItem* pItem, SIZE sizeLayout);
// Runs from the children of an XML element (layout richtext items).
void BkRunsFromNode(rapidxml::xml_node<char>* pNode, CBkItem* pItem, SIZE sizeLayout);
// Resolve a pos text ("l,t,r,b" or "l,t"; leading '-' counts from the far edge).
bool BkResolvePos(const char* pszPos, SIZE sizeLayout, SIZE sizeSkin, RECT& rc);
