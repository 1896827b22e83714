// Lookups in an element tree by element or attribute name; names compare exactly, and records
// without a name never match.
#include "xml/xml.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

bool xml_name_is(const char* stored, const char* name)
{
    return stored != nullptr && name != nullptr && std::strcmp(stored, name) == 0;
}

}  // namespace

xml_element* xml_find_sibling(xml_element* first, const char* name)
{
    if (name == nullptr) return nullptr;
    for (xml_element* element = first; element != nullptr; element = element->next)
        if (xml_name_is(element->name, name)) return element;
    return nullptr;
}

xml_element* xml_find_element(xml_element* element, const char* name)
{
    if (element == nullptr || name == nullptr) return nullptr;
    if (xml_name_is(element->name, name)) return element;
    return xml_find_sibling(element->first_child, name);
}

xml_element* xml_search_element(xml_element* element, const char* name)
{
    if (element == nullptr || name == nullptr) return nullptr;
    if (xml_name_is(element->name, name)) return element;
    // Each element looks at all its direct children before it descends into the first of them;
    // a work list keeps that order without recursion on deep trees.
    std::vector<xml_element*> pending{element};
    while (!pending.empty()) {
        xml_element* current = pending.back();
        pending.pop_back();
        xml_element* found = xml_find_sibling(current->first_child, name);
        if (found != nullptr) return found;
        std::size_t mark = pending.size();
        for (xml_element* child = current->first_child; child != nullptr; child = child->next)
            pending.push_back(child);
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    }
    return nullptr;
}

xml_atribute* xml_find_atribute(xml_element* element, const char* name)
{
    if (element == nullptr || name == nullptr) return nullptr;
    for (xml_atribute* atribute = element->first_atribute; atribute != nullptr; atribute = atribute->next)
        if (xml_name_is(atribute->name, name)) return atribute;
    return nullptr;
}
