// The default callbacks of a parse, which echo what they see and gather the content in the
// context's growing text buffer, and the readers of that gathered text.
#include "foundation/memory.h"
#include "xml/xml_internal.h"

#include <climits>
#include <cstring>

namespace {

// Appends length bytes to the context text, growing it a step at a time; a piece that cannot be
// added for lack of memory is dropped.
void xml_context_append(xml_parser_context* context, const char* piece, int length)
{
    // The sum is taken in long long, so a long text plus a long piece cannot overflow int before
    // the limit check below.
    long long needed = static_cast<long long>(context->length) + length;
    long long capacity = context->capacity;
    // Equality also forces growth, because the terminator needs a byte of its own: with capacity
    // 100, length 90 and a piece of 10, the final 0 would land at index 100.
    while (needed >= capacity)
        capacity += xml_context_text_step;
    // Capacity is stored as an int; leaving here keeps the context exactly as it was.
    if (capacity > INT_MAX) return;
    if (capacity != context->capacity) {
        // The old buffer stays in place until the new one exists, so a failed allocation loses the
        // new piece but not the text gathered so far.
        auto* text = static_cast<char*>(allocate(static_cast<int>(capacity), "unknown"));
        if (text == nullptr) return;
        std::memcpy(text, context->text, static_cast<std::size_t>(context->length));
        liberate(context->text);
        context->text = text;
        context->capacity = static_cast<int>(capacity);
    }
    // The old buffer may already be released at this point, so piece must not point into the
    // context's own text.
    std::memcpy(context->text + context->length, piece, static_cast<std::size_t>(length));
    context->length += length;
    context->text[context->length] = 0;
}

int xml_default_start_element(xml_parser_context* context, const char* name)
{
    if (context->echo != 0) std::printf("<%s>", name);
    return 0;
}

int xml_default_atribute_name(xml_parser_context* context, const char* name)
{
    if (context->echo != 0) std::printf(" %s", name);
    return 0;
}

int xml_default_atribute_value(xml_parser_context* context, const char* value)
{
    if (context->echo != 0) std::printf("=%s", value);
    return 0;
}

// Serves both the white_space and the character slot, so spacing between words ends up in the
// gathered text too.
int xml_default_character(xml_parser_context* context, int character)
{
    if (context->echo != 0) std::printf("%c", character);
    char piece = static_cast<char>(character);
    xml_context_append(context, &piece, 1);
    return 0;
}

int xml_default_text(xml_parser_context* context, const char* word)
{
    if (context->echo != 0) std::printf("%s", word);
    std::size_t length = std::strlen(word);
    // A word too long for an int length is echoed but not gathered.
    if (length < INT_MAX) xml_context_append(context, word, static_cast<int>(length));
    return 0;
}

// No element name arrives here, hence the fixed closing tag. The gathered text is left alone, so
// it runs on across elements until xml_context_clear is called.
int xml_default_end_element(xml_parser_context* context)
{
    if (context->echo != 0) std::printf("</end>");
    return 0;
}

// Callers edit the result in place, which is why they get a copy rather than the context's buffer.
char* xml_context_copy(const xml_parser_context* context)
{
    if (context == nullptr || context->text == nullptr) return nullptr;
    return allocate_string(context->text);
}

// One unsigned decimal number after leading spaces; it ends at its first non-digit.
const char* xml_context_read_number(const char* text, unsigned* number, int* found)
{
    while (*text == ' ')
        text++;
    unsigned value = 0;
    const char* digits = text;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10 + static_cast<unsigned>(*text - '0');
    // Comparing positions rather than values lets a literal "0" count as found, while a missing
    // number yields 0 uncounted.
    if (text != digits) (*found)++;
    if (number != nullptr) *number = value;
    return text;
}

}  // namespace

void xml_install_default_callbacks(xml_callbacks* callbacks)
{
    callbacks->start_element = xml_default_start_element;
    callbacks->atribute_name = xml_default_atribute_name;
    callbacks->atribute_value = xml_default_atribute_value;
    callbacks->white_space = xml_default_character;
    callbacks->text = xml_default_text;
    callbacks->character = xml_default_character;
    callbacks->end_element = xml_default_end_element;
}

xml_parser_context* xml_create_context()
{
    auto* context = static_cast<xml_parser_context*>(allocate(sizeof(xml_parser_context), "unknown"));
    if (context == nullptr) return nullptr;
    context->text = static_cast<char*>(allocate(xml_context_text_step, "unknown"));
    // The release function returns null, so this frees the half-built context and reports the
    // failure in one step.
    if (context->text == nullptr) return xml_liberate_context(context);
    context->capacity = xml_context_text_step;
    return context;
}

xml_parser_context* xml_liberate_context(xml_parser_context* context)
{
    if (context == nullptr) return nullptr;
    liberate(context->text);
    liberate(context);
    return nullptr;
}

char* xml_context_text(const xml_parser_context* context)
{
    return xml_context_copy(context);
}

// Turns backslashes into slashes in the copy only: "a\b" gives "a/b". A null copy skips the loop
// and is returned as null.
char* xml_context_path(const xml_parser_context* context)
{
    char* path = xml_context_copy(context);
    for (char* c = path; c != nullptr && *c != 0; c++)
        if (*c == '\\') *c = '/';
    return path;
}

// Known references shrink to one character, so "a&lt;b" becomes "a<b"; unknown ones stay as
// written.
char* xml_context_decoded(const xml_parser_context* context)
{
    char* text = xml_context_copy(context);
    if (text != nullptr) xml_convert_entities(&text, xml_entity_decode);
    return text;
}

// Each read resumes where the previous one stopped. "12 7" gives 12, 7, 0 and returns 2; "1,2,3"
// gives 1, 0, 0 and returns 1, because the comma is never skipped.
int xml_context_numbers(const xml_parser_context* context, unsigned* first, unsigned* second, unsigned* third)
{
    int found = 0;
    // An empty string stands in for missing text, so the outputs are still set to 0.
    const char* text = context != nullptr && context->text != nullptr ? context->text : "";
    text = xml_context_read_number(text, first, &found);
    text = xml_context_read_number(text, second, &found);
    xml_context_read_number(text, third, &found);
    return found;
}

// Buffer and capacity are kept, so the next text reuses the room already grown.
void xml_context_clear(xml_parser_context* context)
{
    if (context == nullptr || context->text == nullptr) return;
    context->length = 0;
    context->text[0] = 0;
}
