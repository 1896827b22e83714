// Building operations: members, elements and nested containers added to the container at a
// stream's current level. The document reader and the document builder both work through them.
#include "json/json_internal.h"

#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "foundation/text_readers.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The longest texts formatted here are "4294967295" (10 characters) and "-2147483648" (11), so
// with the terminating zero at most 12 of the 16 bytes are used.
constexpr std::size_t json_number_area = 16;
// "%f" of the largest double needs 317 characters.
constexpr std::size_t json_real_area = 400;

// Null means there is nothing to add to: no stream, a depth outside the table, or a level that was
// opened without its node. The adding and opening operations test for it, so content below a
// container that could not be made is dropped without an error of its own.
json_node* json_current(json_stream* stream)
{
    if (stream == nullptr || stream->depth < 0 || stream->depth >= json_level_count) return nullptr;
    return stream->level_nodes[stream->depth];
}

// The new node (null when it could not be made) becomes the next level. A level is opened even
// without its node, so whatever belongs inside is left out and the caller's close stays balanced.
int json_enter(json_stream* stream, json_node* container)
{
    // The depth is not checked here, so callers must have passed json_has_room first; otherwise
    // the two writes below could land past the level tables.
    stream->depth++;
    stream->level_nodes[stream->depth] = container;
    stream->level_kinds[stream->depth] = container != nullptr ? static_cast<unsigned char>(container->kind) : 0;
    return container != nullptr ? 1 : 0;
}

// At depth 1022 one more level fits, in slot 1023; at depth 1023 the open is refused before
// anything changes, so that open has no level to close.
bool json_has_room(const json_stream* stream)
{
    return stream != nullptr && stream->depth + 1 < json_level_count;
}

int json_open_member(json_stream* stream, const char* name, std::int32_t kind)
{
    if (!json_has_room(stream)) return 0;
    json_node* container = json_current(stream);
    // A missing container or name leaves node null, but the level is still entered below, which
    // keeps later closes matched to their opens.
    json_node* node = container != nullptr && name != nullptr ? json_node_make(kind, name, nullptr) : nullptr;
    if (node != nullptr) json_place_member(container, node);
    return json_enter(stream, node);
}

int json_add_member(json_stream* stream, const char* name, std::int32_t kind, const char* value)
{
    json_node* container = json_current(stream);
    if (container == nullptr || name == nullptr || value == nullptr) return 0;
    json_node* node = json_node_make(kind, name, value);
    if (node == nullptr) return 0;
    json_place_member(container, node);
    return 1;
}

int json_add_element(json_stream* stream, std::int32_t kind, const char* value)
{
    json_node* container = json_current(stream);
    if (container == nullptr || value == nullptr) return 0;
    json_node* node = json_node_make(kind, nullptr, value);
    if (node == nullptr) return 0;
    json_place_element(container, node);
    return 1;
}

void json_format_number(char* area, std::size_t capacity, std::uint32_t number)
{
    text_format(area, capacity, "%u", static_cast<unsigned>(number));
}

// Six digits always follow the point: 2.5 becomes "2.500000".
void json_format_real(char* area, std::size_t capacity, double number)
{
    text_format(area, capacity, "%f", number);
}

// The match is exact and case-sensitive; json_add_scalar treats any other unquoted text as a
// number.
bool json_is_literal(const char* token)
{
    return std::strcmp(token, "true") == 0 || std::strcmp(token, "false") == 0 || std::strcmp(token, "null") == 0;
}

// A quoted token without its first and last characters.
std::string json_unquoted(const char* token)
{
    // The size test keeps the subtraction from wrapping: a lone quote gives an empty text, as does
    // a pair of quotes with nothing between. Escapes are left as they stand.
    std::string_view text(token);
    return std::string(text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view());
}

}  // namespace

// Values outside the 32-bit range are clamped instead of wrapping: 3000000000 gives 2147483647.
std::int32_t json_token_integer(const char* token)
{
    std::int64_t number = text_read_decimal(token);
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(number);
}

int json_open_anonymous(json_stream* stream, std::int32_t kind)
{
    if (!json_has_room(stream)) return 0;
    json_node* container = json_current(stream);
    json_node* node = container != nullptr ? json_node_make(kind, nullptr, nullptr) : nullptr;
    if (node != nullptr) json_append_anonymous(container, node);
    return json_enter(stream, node);
}

int json_open_element_object(json_stream* stream)
{
    return json_open_anonymous(stream, JSON_OBJECT);
}

int json_open_object(json_stream* stream, const char* name)
{
    return json_open_member(stream, name, JSON_OBJECT);
}

int json_open_array(json_stream* stream, const char* name)
{
    return json_open_member(stream, name, JSON_ARRAY);
}

// Level 0 is never closed, so the outermost container stays current however often this is called.
// The result is the depth that remains, and 0 is also the answer for a null stream.
int json_close_level(json_stream* stream)
{
    if (stream == nullptr) return 0;
    if (stream->depth > 0) {
        // Only the slot is cleared; the node itself stays in the tree under its parent.
        stream->level_nodes[stream->depth] = nullptr;
        stream->depth--;
    }
    return stream->depth;
}

int json_add_string(json_stream* stream, const char* name, const char* text)
{
    return json_add_member(stream, name, JSON_STRING, text);
}

// The number is kept unsigned, so 4294967295 is stored whole, whereas a number arriving as text
// through json_add_scalar is clamped to the signed range.
int json_add_number(json_stream* stream, const char* name, std::uint32_t number)
{
    char text[json_number_area];
    json_format_number(text, sizeof text, number);
    return json_add_member(stream, name, JSON_NUMBER, text);
}

int json_add_real(json_stream* stream, const char* name, double number)
{
    char text[json_real_area];
    json_format_real(text, sizeof text, number);
    return json_add_member(stream, name, JSON_REAL, text);
}

int json_add_literal(json_stream* stream, const char* name, const char* text)
{
    return json_add_member(stream, name, JSON_LITERAL, text);
}

int json_add_string_element(json_stream* stream, const char* text)
{
    return json_add_element(stream, JSON_STRING, text);
}

int json_add_number_element(json_stream* stream, std::uint32_t number)
{
    char text[json_number_area];
    json_format_number(text, sizeof text, number);
    return json_add_element(stream, JSON_NUMBER, text);
}

int json_add_real_element(json_stream* stream, double number)
{
    char text[json_real_area];
    json_format_real(text, sizeof text, number);
    return json_add_element(stream, JSON_REAL, text);
}

int json_add_literal_element(json_stream* stream, const char* text)
{
    return json_add_element(stream, JSON_LITERAL, text);
}

// Whether the token was quoted decides first: a quoted true is a string, a bare true a literal and
// a bare 42 a number. This route never yields JSON_REAL.
int json_add_scalar(json_stream* stream, const char* name, const char* text, bool quoted)
{
    if (text == nullptr) return 0;
    std::int32_t kind = quoted ? JSON_STRING : json_is_literal(text) ? JSON_LITERAL : JSON_NUMBER;
    // Declared outside the block below because text may point into it until the final call
    // returns.
    char number[json_number_area];
    if (kind == JSON_NUMBER) {
        // Stored as the signed integer it was read as, so that a negative number is written back
        // as itself (the builder's own numbers are unsigned and are written back as such).
        text_format(number, sizeof number, "%d", static_cast<int>(json_token_integer(text)));
        text = number;
    }
    // A null name selects an array element instead of a member.
    return name != nullptr ? json_add_member(stream, name, kind, text) : json_add_element(stream, kind, text);
}

// The key is checked here because json_add_scalar would take a null one as a request for an
// element.
int json_add_member_text(json_stream* stream, const char* key, const char* value)
{
    if (key == nullptr || value == nullptr) return 0;
    if (value[0] != '"') return json_add_scalar(stream, key, value, false);
    // The temporary string lives until the end of this statement, so its characters stay valid
    // throughout the call.
    return json_add_scalar(stream, key, json_unquoted(value).c_str(), true);
}

// The first character alone tells the two forms apart: "42" in quotes is stored as a string
// without them, a bare 42 as a number.
int json_add_element_text(json_stream* stream, const char* token)
{
    if (token == nullptr) return 0;
    if (token[0] != '"') return json_add_scalar(stream, nullptr, token, false);
    return json_add_scalar(stream, nullptr, json_unquoted(token).c_str(), true);
}
