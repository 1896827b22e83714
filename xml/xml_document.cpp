// The document loader: builder callbacks that turn a parse into an element tree, and the release
// of what a failed or superseded parse left behind.
#include "foundation/memory.h"
#include "xml/xml_internal.h"

#include <climits>
#include <cstring>

namespace {

// The loader's own bookkeeping, in user slot 1: the value of the current element grows with
// room to spare, so long content costs linear time instead of a copy per piece.
struct xml_loader {
    xml_element* grown;
    std::size_t length;
    std::size_t capacity;
};

constexpr std::size_t xml_loader_first_room = 64;

xml_element* xml_loader_current(const xml_parser_context* context)
{
    return static_cast<xml_element*>(context->user[0]);
}

xml_loader* xml_loader_of(const xml_parser_context* context)
{
    return static_cast<xml_loader*>(context->user[1]);
}

void xml_loader_set_current(xml_parser_context* context, xml_element* element)
{
    context->user[0] = element;
    xml_loader_of(context)->grown = nullptr;
}

int xml_loader_append(xml_parser_context* context, const char* piece, std::size_t length)
{
    xml_element* element = xml_loader_current(context);
    xml_loader* loader = xml_loader_of(context);
    if (loader->grown != element) {
        loader->grown = element;
        loader->length = element->value != nullptr ? std::strlen(element->value) : 0;
        loader->capacity = element->value != nullptr ? loader->length + 1 : 0;
    }
    std::size_t needed = loader->length + length + 1;
    if (needed > loader->capacity) {
        std::size_t room = loader->capacity * 2;
        if (room < needed) room = needed;
        if (room < xml_loader_first_room) room = xml_loader_first_room;
        if (room > INT_MAX) room = needed;
        if (room > INT_MAX) return xml_code_no_memory;
        auto* value = static_cast<char*>(allocate(static_cast<int>(room), "unknown"));
        if (value == nullptr) return xml_code_no_memory;
        if (loader->length > 0) std::memcpy(value, element->value, loader->length);
        liberate(element->value);
        element->value = value;
        loader->capacity = room;
    }
    std::memcpy(element->value + loader->length, piece, length);
    loader->length += length;
    element->value[loader->length] = 0;
    return 0;
}

int xml_build_start_element(xml_parser_context* context, const char* name)
{
    xml_element* element = xml_allocate_element();
    if (element == nullptr) return xml_code_no_memory;
    element->name = allocate_string(name);
    if (element->name == nullptr) {
        xml_liberate_element(element);
        return xml_code_no_memory;
    }
    xml_add_child(xml_loader_current(context), element);
    xml_loader_set_current(context, element);
    return 0;
}

int xml_build_atribute_name(xml_parser_context* context, const char* name)
{
    xml_element* element = xml_loader_current(context);
    // An attribute with no element to hold it would only be lost.
    if (element == nullptr) return 0;
    xml_atribute* atribute = xml_allocate_atribute();
    if (atribute == nullptr) return xml_code_no_memory;
    atribute->name = allocate_string(name);
    if (atribute->name == nullptr) {
        xml_liberate_atribute(atribute);
        return xml_code_no_memory;
    }
    xml_add_atribute(element, atribute);
    return 0;
}

// Double quotes around a value go; single quotes stay in the model for the readers to remove.
int xml_build_atribute_value(xml_parser_context* context, const char* value)
{
    xml_element* element = xml_loader_current(context);
    if (element == nullptr) return xml_code_missing;
    xml_atribute* atribute = element->last_atribute;
    if (atribute == nullptr) return xml_code_nothing_open;
    if (*value == '"') value++;
    char* stored = allocate_string(value);
    if (stored == nullptr) return xml_code_no_memory;
    std::size_t length = std::strlen(stored);
    if (length > 0 && stored[length - 1] == '"') stored[length - 1] = 0;
    stored = xml_decode_quotes(stored);
    if (stored == nullptr) return xml_code_no_memory;
    liberate(atribute->value);
    atribute->value = stored;
    return 0;
}

int xml_build_white_space(xml_parser_context* context, int character)
{
    xml_element* element = xml_loader_current(context);
    if (element == nullptr) return xml_code_nothing_open;
    // Leading white space of content is dropped.
    if (element->value == nullptr) return 0;
    char piece = static_cast<char>(character);
    return xml_loader_append(context, &piece, 1);
}

int xml_build_text(xml_parser_context* context, const char* word)
{
    if (xml_loader_current(context) == nullptr) return xml_code_nothing_open;
    return xml_loader_append(context, word, std::strlen(word));
}

int xml_build_character(xml_parser_context* context, int character)
{
    if (xml_loader_current(context) == nullptr) return xml_code_nothing_open;
    char piece = static_cast<char>(character);
    return xml_loader_append(context, &piece, 1);
}

int xml_build_end_element(xml_parser_context* context)
{
    xml_element* element = xml_loader_current(context);
    if (element == nullptr) return xml_code_nothing_open;
    if (element->parent == nullptr) {
        // A later top-level element replaces an earlier one, which nobody else holds.
        if (context->result != element) xml_liberate_element(static_cast<xml_element*>(context->result));
        context->result = element;
    }
    xml_loader_set_current(context, element->parent);
    return 0;
}

}  // namespace

xml_element* xml_load_document(const char* file_name)
{
    xml_callbacks callbacks{};
    callbacks.start_element = xml_build_start_element;
    callbacks.atribute_name = xml_build_atribute_name;
    callbacks.atribute_value = xml_build_atribute_value;
    callbacks.white_space = xml_build_white_space;
    callbacks.text = xml_build_text;
    callbacks.character = xml_build_character;
    callbacks.end_element = xml_build_end_element;
    xml_loader loader{};
    void* open = nullptr;
    xml_parse_with(file_name, &callbacks, nullptr, &loader, &open);
    // Whatever was still open when the parse stopped never became part of the document.
    auto* orphan = static_cast<xml_element*>(open);
    while (orphan != nullptr && orphan->parent != nullptr)
        orphan = orphan->parent;
    xml_liberate_element(orphan);
    return static_cast<xml_element*>(callbacks.result);
}

int xml_drop_document(xml_element* root)
{
    xml_liberate_element(root);
    return 0;
}
