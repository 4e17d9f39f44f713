// Internal helpers of the kit: XML parsing (rapidxml, in place, exceptions kept inside) and
// small text utilities.
#pragma once

#include <rapidxml.hpp>

#include <string>

namespace bkkit {

// Holds the buffer the nodes point into; Parse returns the root element or nullptr.
class CXmlDoc {
public:
    rapidxml::xml_node<>* Parse(const std::string& strXml, const char* pszRootName);
    rapidxml::xml_document<>& Doc() { return m_doc; }

private:
    std::string m_strBuf;
    rapidxml::xml_document<> m_doc;
};

const char* Attr(rapidxml::xml_node<>* pNode, const char* pszName, const char* pszDefault = nullptr);
int AttrInt(rapidxml::xml_node<>* pNode, const char* pszName, int nDefault);
bool ParseInt(const char* psz, int& nOut);

}  // namespace bkkit
