#include "kitxml.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bkkit {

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
