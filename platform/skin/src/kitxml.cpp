#include "kitxml.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bkkit {

namespace {

// The parser drops text made only of blanks when a tag follows it, yet such a blank can be meant
// (rich text: "<o offset=\"18\"/> <c ...>", or a string that is one blank). Blanks outside tags
// are swapped for stand-ins before parsing and put back in every value afterwards.
const char BKXML_BLANK = '\x01';
const char BKXML_TAB = '\x02';
const char BKXML_NEWLINE = '\x03';

void ProtectBlanks(std::string& s)
{
    // Only inside the root element: blanks around the declaration and the root stay real.
    int nDepth = 0;
    bool bInTag = false;
    char cQuote = 0;
    char cKind = 0;   // '/' closing tag, '?' or '!' special, 'o' opening tag
    for (size_t i = 0; i < s.size(); ++i) {
        char& c = s[i];
        if (bInTag) {
            if (cQuote) {
                if (c == cQuote) cQuote = 0;
            } else if ((c == '"' || c == '\'') && cKind != '!') {
                cQuote = c;
            } else if (c == '>') {
                bInTag = false;
                if (cKind == '/') --nDepth;
                else if (cKind == 'o' && !(i > 0 && s[i - 1] == '/')) ++nDepth;
            }
            continue;
        }
        if (c == '<') {
            bInTag = true;
            char n = i + 1 < s.size() ? s[i + 1] : 0;
            cKind = (n == '/' || n == '?' || n == '!') ? n : 'o';
            continue;
        }
        if (nDepth <= 0) continue;
        if (c == ' ') c = BKXML_BLANK;
        else if (c == '\t') c = BKXML_TAB;
        else if (c == '\n') c = BKXML_NEWLINE;
    }
}

void RestoreBlanks(char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == BKXML_BLANK) p[i] = ' ';
        else if (p[i] == BKXML_TAB) p[i] = '\t';
        else if (p[i] == BKXML_NEWLINE) p[i] = '\n';
    }
}

void RestoreTree(rapidxml::xml_node<>* pNode)
{
    for (rapidxml::xml_node<>* p = pNode->first_node(); p; p = p->next_sibling()) {
        if (p->type() == rapidxml::node_data || p->type() == rapidxml::node_cdata) RestoreBlanks(p->value(), p->value_size());
        for (rapidxml::xml_attribute<>* a = p->first_attribute(); a; a = a->next_attribute())
            RestoreBlanks(a->value(), a->value_size());
        if (p->type() == rapidxml::node_element) {
            RestoreBlanks(p->value(), p->value_size());
            RestoreTree(p);
        }
    }
}

}  // namespace

rapidxml::xml_node<>* CXmlDoc::Parse(const std::string& strXml, const char* pszRootName)
{
    m_doc.clear();
    m_strBuf = strXml;
    // A UTF-8 byte-order mark is allowed.
    if (m_strBuf.size() >= 3 && (unsigned char)m_strBuf[0] == 0xEF && (unsigned char)m_strBuf[1] == 0xBB &&
        (unsigned char)m_strBuf[2] == 0xBF)
        m_strBuf.erase(0, 3);
    // rapidxml stops at the first NUL; a buffer with one inside is malformed for us.
    if (m_strBuf.find('\0') != std::string::npos) return nullptr;
    // The stand-ins must not occur in the text itself.
    if (m_strBuf.find_first_of("\x01\x02\x03") != std::string::npos) return nullptr;
    ProtectBlanks(m_strBuf);
    m_strBuf.push_back('\0');
    try {
        m_doc.parse<rapidxml::parse_default>(&m_strBuf[0]);
    } catch (const rapidxml::parse_error&) {
        m_doc.clear();
        return nullptr;
    } catch (...) {
        m_doc.clear();
        return nullptr;
    }
    RestoreTree(&m_doc);
    rapidxml::xml_node<>* pRoot = m_doc.first_node();
    while (pRoot && pRoot->type() != rapidxml::node_element) pRoot = pRoot->next_sibling();
    if (!pRoot) return nullptr;
    if (pszRootName && std::strcmp(pRoot->name(), pszRootName) != 0) return nullptr;
    return pRoot;
}

const char* Attr(rapidxml::xml_node<>* pNode, const char* pszName, const char* pszDefault)
{
    if (!pNode) return pszDefault;
    rapidxml::xml_attribute<>* pAttr = pNode->first_attribute(pszName);
    return pAttr ? pAttr->value() : pszDefault;
}

bool ParseInt(const char* psz, int& nOut)
{
    if (!psz) return false;
    while (*psz == ' ' || *psz == '\t') ++psz;
    if (!*psz) return false;
    char* pEnd = nullptr;
    errno = 0;
    long v = std::strtol(psz, &pEnd, 10);
    if (pEnd == psz || errno == ERANGE || v < -2147483647L - 1 || v > 2147483647L) return false;
    while (*pEnd == ' ' || *pEnd == '\t') ++pEnd;
    if (*pEnd) return false;
    nOut = (int)v;
    return true;
}

int AttrInt(rapidxml::xml_node<>* pNode, const char* pszName, int nDefault)
{
    int n = nDefault;
    return ParseInt(Attr(pNode, pszName), n) ? n : nDefault;
}

}  // namespace bkkit
