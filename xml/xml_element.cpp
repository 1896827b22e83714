// The element model: creation and release of elements and attributes, linking, and the growth of
// an element's value by appended pieces.
#include "foundation/memory.h"
#include "xml/xml_internal.h"

#include <climits>
#include <cstring>
#include <vector>

xml_element* xml_allocate_element()
{
    return static_cast<xml_element*>(allocate(sizeof(xml_element), "xml_element"));
}

xml_atribute* xml_allocate_atribute()
{
    return static_cast<xml_atribute*>(allocate(sizeof(xml_atribute), "xml_atribute"));
}

namespace {

// Releases the attributes, the texts and the record of one element, not its children.
void xml_liberate_one(xml_element* element)
{
    xml_atribute* atribute = element->first_atribute;
    while (atribute != nullptr) {
        xml_atribute* next = atribute->next;
        xml_liberate_atribute(atribute);
        atribute = next;
    }
    liberate(element->name);
    liberate(element->value);
    liberate(element);
}

}  // namespace

xml_element* xml_liberate_element(xml_element* element)
{
    if (element == nullptr) return nullptr;
    // A work list instead of recursion: a deeply nested document must not exhaust the stack.
    std::vector<xml_element*> pending{element};
    while (!pending.empty()) {
        xml_element* current = pending.back();
        pending.pop_back();
        for (xml_element* child = current->first_child; child != nullptr; child = child->next)
            pending.push_back(child);
        xml_liberate_one(current);
    }
    return nullptr;
}

xml_atribute* xml_liberate_atribute(xml_atribute* atribute)
{
    if (atribute == nullptr) return nullptr;
    liberate(atribute->name);
    liberate(atribute->value);
    liberate(atribute);
    return nullptr;
}

void xml_unlink(xml_element* element)
{
    xml_element* parent = element->parent;
    if (element->previous != nullptr)
        element->previous->next = element->next;
    else if (parent != nullptr && parent->first_child == element)
        parent->first_child = element->next;
    if (element->next != nullptr)
        element->next->previous = element->previous;
    else if (parent != nullptr && parent->last_child == element)
        parent->last_child = element->previous;
    element->previous = nullptr;
    element->next = nullptr;
    element->parent = nullptr;
}

bool xml_is_ancestor_or_self(const xml_element* candidate, const xml_element* element)
{
    // An element without children is nobody's ancestor: the loader links every new element this
    // way, and deep documents must not pay a walk to the root for each one.
    if (candidate->first_child == nullptr) return candidate == element;
    for (; element != nullptr; element = element->parent)
        if (element == candidate) return true;
    return false;
}

int xml_add_child(xml_element* parent, xml_element* child)
{
    if (parent == nullptr || child == nullptr) return 0;
    if (xml_is_ancestor_or_self(child, parent)) return 0;
    // A child that hangs elsewhere is taken out first, so that no list keeps pointing at it.
    xml_unlink(child);
    child->parent = parent;
    child->previous = parent->last_child;
    if (parent->last_child != nullptr)
        parent->last_child->next = child;
    else
        parent->first_child = child;
    parent->last_child = child;
    return 0;
}

namespace {

void xml_unlink_atribute(xml_atribute* atribute)
{
    xml_element* owner = atribute->owner;
    if (atribute->previous != nullptr)
        atribute->previous->next = atribute->next;
    else if (owner != nullptr && owner->first_atribute == atribute)
        owner->first_atribute = atribute->next;
    if (atribute->next != nullptr)
        atribute->next->previous = atribute->previous;
    else if (owner != nullptr && owner->last_atribute == atribute)
        owner->last_atribute = atribute->previous;
    atribute->previous = nullptr;
    atribute->next = nullptr;
    atribute->owner = nullptr;
}

}  // namespace

int xml_add_atribute(xml_element* element, xml_atribute* atribute)
{
    if (element == nullptr || atribute == nullptr) return 0;
    xml_unlink_atribute(atribute);
    atribute->owner = element;
    atribute->previous = element->last_atribute;
    if (element->last_atribute != nullptr)
        element->last_atribute->next = atribute;
    else
        element->first_atribute = atribute;
    element->last_atribute = atribute;
    return 0;
}

int xml_append_text(char** holder, const char* piece, int length)
{
    if (holder == nullptr || piece == nullptr || length < 0) return xml_code_missing;
    if (length == 0) return 0;
    std::size_t old_length = *holder != nullptr ? std::strlen(*holder) : 0;
    std::size_t size = old_length + static_cast<std::size_t>(length) + 1;
    if (size > INT_MAX) return xml_code_no_memory;
    auto* text = static_cast<char*>(allocate(static_cast<int>(size), "unknown"));
    if (text == nullptr) return xml_code_no_memory;
    if (old_length > 0) std::memcpy(text, *holder, old_length);
    std::memcpy(text + old_length, piece, static_cast<std::size_t>(length));
    text[size - 1] = 0;
    liberate(*holder);
    *holder = text;
    return 0;
}
