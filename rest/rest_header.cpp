// Header records and the doubly linked lists that hold them, in the order headers were added or read.
// Names compare exactly: a lookup for "content-length" does not find "Content-Length".
#include "foundation/memory.h"
#include "rest/rest.h"
#include "rest/rest_list.h"

#include <cstring>

namespace {

// A header holding copies of both texts; null value stays null, a failed copy gives null.
rest_header* rest_copied_header(const char* name, const char* value)
{
    rest_header* header = rest_blank_header();
    if (header == nullptr) return nullptr;
    header->name = allocate_string(name);
    header->value = value != nullptr ? allocate_string(value) : nullptr;
    if (header->name == nullptr || (value != nullptr && header->value == nullptr))
        return rest_liberate_header(header);
    return header;
}

}  // namespace

rest_header* rest_blank_header()
{
    return static_cast<rest_header*>(allocate(sizeof(rest_header), "unknown"));
}

rest_header* rest_create_header(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr) return nullptr;
    return rest_copied_header(name, value);
}

rest_header* rest_liberate_header(rest_header* header)
{
    if (header == nullptr) return nullptr;
    header->name = liberate(header->name);
    header->value = liberate(header->value);
    return liberate(header);
}

int rest_liberate_headers(rest_header* first)
{
    while (first != nullptr) {
        rest_header* next = first->next;
        rest_liberate_header(first);
        first = next;
    }
    return 0;
}

rest_header* rest_duplicate_headers(rest_header* first)
{
    rest_header* head = nullptr;
    rest_header* tail = nullptr;
    for (rest_header* header = first; header != nullptr; header = header->next) {
        if (header->name == nullptr) continue;
        rest_header* copy = rest_copied_header(header->name, header->value);
        if (copy == nullptr) break;
        copy->previous = tail;
        if (tail != nullptr)
            tail->next = copy;
        else
            head = copy;
        tail = copy;
    }
    return head;
}

rest_header* rest_resolve_header(rest_header* first, const char* name)
{
    if (name == nullptr) return nullptr;
    for (rest_header* header = first; header != nullptr; header = header->next)
        if (header->name != nullptr && std::strcmp(header->name, name) == 0) return header;
    return nullptr;
}

rest_header* rest_prefix_header(rest_header* head, const char* name, const char* value)
{
    rest_header* header = rest_create_header(name, value);
    if (header == nullptr) return nullptr;
    header->next = head;
    if (head != nullptr) {
        header->previous = head->previous;
        if (head->previous != nullptr) head->previous->next = header;
        head->previous = header;
    }
    return header;
}

rest_header* rest_postfix_header(rest_header* header, const char* name, const char* value)
{
    if (header == nullptr) return nullptr;
    rest_header* added = rest_create_header(name, value);
    if (added == nullptr) return nullptr;
    // Whatever followed stays linked behind the new header, so a call in mid-list loses nothing.
    added->previous = header;
    added->next = header->next;
    if (header->next != nullptr) header->next->previous = added;
    header->next = added;
    return added;
}

rest_header* rest_extend_header(rest_header* header, char* text)
{
    if (header == nullptr || text == nullptr) {
        liberate(text);
        return header;
    }
    std::size_t old_length = header->value != nullptr ? std::strlen(header->value) : 0;
    std::size_t text_length = std::strlen(text);
    std::size_t length = old_length + text_length;
    char* joined = length < 0x7fffffff ? static_cast<char*>(allocate(static_cast<int>(length + 1), "unknown"))
                                       : nullptr;
    if (joined != nullptr) {
        if (old_length != 0) std::memcpy(joined, header->value, old_length);
        std::memcpy(joined + old_length, text, text_length + 1);
        header->value = liberate(header->value);
        header->value = joined;
    }
    liberate(text);
    return header;
}

rest_header* rest_drop_header(rest_header* header)
{
    if (header == nullptr || header->owner == nullptr) return header;
    rest_request* owner = header->owner;
    if (header->previous != nullptr)
        header->previous->next = header->next;
    else if (owner->first_header == header)
        owner->first_header = header->next;
    if (header->next != nullptr)
        header->next->previous = header->previous;
    else if (owner->last_header == header)
        owner->last_header = header->previous;
    return rest_liberate_header(header);
}
