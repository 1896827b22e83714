// Lookups by member name in a document: a member at the top of an object is found before a member
// of the same name nested inside it, and every subtree is searched in turn, depth first.
#include "json/json_internal.h"

#include <cstring>

namespace {

bool json_named(const json_node* node, const char* name)
{
    return node->name != nullptr && std::strcmp(node->name, name) == 0;
}

json_node* json_find_below(json_node* node, const char* name);

// The names of a run of siblings are compared once, at the first named one, before any subtree is
// entered; then the subtrees follow in order. This is the order of searching each child in turn
// by the lookup rule, without comparing the same names again for every child.
json_node* json_find_children(json_node* first, const char* name)
{
    bool names_compared = false;
    for (json_node* child = first; child != nullptr; child = child->next) {
        if (child->name != nullptr && !names_compared) {
            for (json_node* sibling = child; sibling != nullptr; sibling = sibling->next)
                if (json_named(sibling, name)) return sibling;
            names_compared = true;
        }
        json_node* found = json_find_below(child, name);
        if (found != nullptr) return found;
    }
    return nullptr;
}

json_node* json_find_below(json_node* node, const char* name)
{
    return json_find_children(node->first_child, name);
}

}  // namespace

json_node* json_find(json_node* node, const char* name)
{
    if (name == nullptr) return nullptr;
    // An unnamed node (root, anonymous container, element) is searched below, then its next sibling.
    for (; node != nullptr && node->name == nullptr; node = node->next) {
        json_node* found = json_find_below(node, name);
        if (found != nullptr) return found;
    }
    if (node == nullptr) return nullptr;
    // A named node: itself and its following siblings by name, then its own subtree.
    for (json_node* sibling = node; sibling != nullptr; sibling = sibling->next)
        if (json_named(sibling, name)) return sibling;
    return json_find_below(node, name);
}

const char* json_find_value(json_node* node, const char* name)
{
    const json_node* found = json_find(node, name);
    if (found == nullptr) return nullptr;
    if (found->value != nullptr) return found->value;
    // A container without a value gives the value of its first element.
    const json_node* first = found->first_child;
    return first != nullptr && first->name == nullptr ? first->value : nullptr;
}
