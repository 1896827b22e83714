// Nodes of a document: making them, placing them in member or element order, and releasing a
// subtree. Named members stay sorted, so the order of a container is decided here alone.
#include "json/json_internal.h"

#include "foundation/memory.h"

#include <cstring>

namespace {

void json_link_before(json_node* container, json_node* next, json_node* node)
{
    node->next = next;
    node->previous = next->previous;
    if (next->previous != nullptr)
        next->previous->next = node;
    else
        container->first_child = node;
    next->previous = node;
}

void json_link_last(json_node* container, json_node* node)
{
    node->previous = container->last_child;
    node->next = nullptr;
    if (container->last_child != nullptr)
        container->last_child->next = node;
    else
        container->first_child = node;
    container->last_child = node;
}

// One ordering rule for members (by name) and sorted elements (by value): the node goes before the
// first child whose text is greater, replaces a child with the same text, and is appended when no
// child compares greater or equal. Children without the text are skipped.
void json_place_ordered(json_node* container, json_node* node, char* json_node::*text)
{
    json_node* last = container->last_child;
    // Input usually arrives in order; then the last child already decides.
    if (last == nullptr || (last->*text != nullptr && std::strcmp(last->*text, node->*text) < 0)) {
        json_link_last(container, node);
        return;
    }
    for (json_node* child = container->first_child; child != nullptr; child = child->next) {
        if (child->*text == nullptr) continue;
        int order = std::strcmp(child->*text, node->*text);
        if (order < 0) continue;
        json_link_before(container, child, node);
        if (order == 0) {
            // The later duplicate wins.
            json_detach(container, child);
            json_free(child);
        }
        return;
    }
    json_link_last(container, node);
}

}  // namespace

json_node* json_node_make(std::int32_t kind, const char* name, const char* value)
{
    auto* node = static_cast<json_node*>(allocate(sizeof(json_node), "unknown"));
    if (node == nullptr) return nullptr;
    node->kind = kind;
    node->name = name != nullptr ? allocate_string(name) : nullptr;
    node->value = value != nullptr ? allocate_string(value) : nullptr;
    if ((name != nullptr && node->name == nullptr) || (value != nullptr && node->value == nullptr))
        return json_free(node);
    return node;
}

void json_place_member(json_node* container, json_node* member)
{
    if (member->name != nullptr)
        json_place_ordered(container, member, &json_node::name);
    else
        json_link_last(container, member);
}

void json_place_element(json_node* container, json_node* element)
{
    if ((json_flags & JSON_SORTED_ELEMENTS) && element->value != nullptr)
        json_place_ordered(container, element, &json_node::value);
    else
        json_link_last(container, element);
}

void json_append_anonymous(json_node* container, json_node* child)
{
    json_link_last(container, child);
    child->parent = container;
}

void json_detach(json_node* container, json_node* node)
{
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else if (container != nullptr && container->first_child == node)
        container->first_child = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    else if (container != nullptr && container->last_child == node)
        container->last_child = node->previous;
    node->previous = node->next = nullptr;
    node->parent = nullptr;
}

json_node* json_free(json_node* node)
{
    if (node == nullptr) return nullptr;
    if (node->parent != nullptr) json_detach(node->parent, node);
    json_node* child = node->first_child;
    while (child != nullptr) {
        json_node* next = child->next;
        // The whole list goes, so a child need not unlink itself from this node.
        child->parent = nullptr;
        json_free(child);
        child = next;
    }
    node->name = liberate(node->name);
    node->value = liberate(node->value);
    return liberate(node);
}
