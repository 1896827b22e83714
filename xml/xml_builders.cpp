// Building and rearranging element trees in memory: named children and attributes, deep copies,
// removal and insertion of elements and chains of siblings.
#include "foundation/memory.h"
#include "xml/xml_internal.h"

#include <utility>
#include <vector>

namespace {

xml_element* xml_new_named_element(const char* name)
{
    xml_element* element = xml_allocate_element();
    if (element == nullptr || name == nullptr) return element;
    element->name = allocate_string(name);
    if (element->name == nullptr) return xml_liberate_element(element);
    return element;
}

// One element's name, value and attributes, without its children; null when memory runs out.
xml_element* xml_copy_one(const xml_element* element)
{
    xml_element* copy = xml_allocate_element();
    if (copy == nullptr || element->name == nullptr) return copy;
    copy->name = allocate_string(element->name);
    if (copy->name == nullptr) return xml_liberate_element(copy);
    if (element->value != nullptr) {
        copy->value = allocate_string(element->value);
        if (copy->value == nullptr) return xml_liberate_element(copy);
    }
    for (const xml_atribute* atribute = element->first_atribute; atribute != nullptr;
         atribute = atribute->next) {
        xml_atribute* twin = xml_allocate_atribute();
        if (twin == nullptr) return xml_liberate_element(copy);
        xml_add_atribute(copy, twin);
        twin->name = allocate_string(atribute->name);
        twin->value = allocate_string(atribute->value);
        if ((atribute->name != nullptr && twin->name == nullptr) ||
            (atribute->value != nullptr && twin->value == nullptr))
            return xml_liberate_element(copy);
    }
    return copy;
}

}  // namespace

xml_element* add_xml_element(xml_element* parent)
{
    // The element is meant to hang below a parent; without one it is refused rather than lost.
    if (parent == nullptr) return nullptr;
    auto* element = static_cast<xml_element*>(allocate(sizeof(xml_element), "add_xml_element"));
    xml_add_child(parent, element);
    return element;
}

xml_element* xml_add_named_child(xml_element* parent, const char* name)
{
    xml_element* element = xml_new_named_element(name);
    xml_add_child(parent, element);
    return element;
}

xml_element* xml_insert_named_child(xml_element* parent, const char* name)
{
    xml_element* element = xml_new_named_element(name);
    if (element == nullptr || parent == nullptr) return element;
    element->parent = parent;
    element->next = parent->first_child;
    if (parent->first_child != nullptr)
        parent->first_child->previous = element;
    else
        parent->last_child = element;
    parent->first_child = element;
    return element;
}

xml_atribute* xml_add_named_atribute(xml_element* element, const char* name, const char* value)
{
    // An attribute needs an element to belong to; without one it would only be lost.
    if (element == nullptr) return nullptr;
    xml_atribute* atribute = xml_allocate_atribute();
    if (atribute == nullptr) return nullptr;
    atribute->name = allocate_string(name);
    atribute->value = allocate_string(value);
    if ((name != nullptr && atribute->name == nullptr) || (value != nullptr && atribute->value == nullptr))
        return xml_liberate_atribute(atribute);
    xml_add_atribute(element, atribute);
    return atribute;
}

xml_element* xml_copy_element(const xml_element* element)
{
    if (element == nullptr) return nullptr;
    xml_element* root = xml_copy_one(element);
    if (root == nullptr || element->name == nullptr) return root;
    // Pairs of (original, its copy) whose children are still to be copied; no recursion, so
    // deep trees copy as well as shallow ones.
    std::vector<std::pair<const xml_element*, xml_element*>> pending{{element, root}};
    while (!pending.empty()) {
        auto [original, copy] = pending.back();
        pending.pop_back();
        for (const xml_element* child = original->first_child; child != nullptr; child = child->next) {
            xml_element* twin = xml_copy_one(child);
            if (twin == nullptr) return xml_liberate_element(root);
            xml_add_child(copy, twin);
            if (child->name != nullptr) pending.emplace_back(child, twin);
        }
    }
    return root;
}

int xml_remove_element(xml_element* element)
{
    if (element == nullptr) return 0;
    xml_unlink(element);
    xml_liberate_element(element);
    return 0;
}

int xml_insert_after(xml_element* element, xml_element* new_element)
{
    if (element == nullptr || new_element == nullptr) return 0;
    if (xml_is_ancestor_or_self(new_element, element)) return 0;
    // An element that still hangs somewhere is taken out first, so no list keeps pointing at it.
    xml_unlink(new_element);
    xml_element* parent = element->parent;
    new_element->parent = parent;
    new_element->previous = element;
    new_element->next = element->next;
    if (element->next != nullptr)
        element->next->previous = new_element;
    else if (parent != nullptr)
        parent->last_child = new_element;
    element->next = new_element;
    return 0;
}

int xml_insert_chain_after(xml_element* element, xml_element* chain)
{
    if (element == nullptr) return 0;
    // The chain as it was when the call began.
    std::vector<xml_element*> links;
    for (xml_element* link = chain; link != nullptr; link = link->next)
        links.push_back(link);
    xml_element* after = element;
    for (xml_element* link : links) {
        if (xml_is_ancestor_or_self(link, after)) continue;
        xml_insert_after(after, link);
        after = link;
    }
    return 0;
}
