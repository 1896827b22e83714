// Tree writer: a json_node tree turned into JSON text, with the string escapes, saved to a file or
// printed in a simple form for debugging.
#include "json/json_internal.h"

#include "foundation/text_readers.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int json_unknown_kind = 500;
constexpr int json_missing_argument = 400;
constexpr int json_cannot_open = 404;

void json_write_code(std::FILE* file, unsigned code)
{
    std::fprintf(file, "\\u%04x", code);
}

// The escape of one byte below 0x20, or null when the byte is written as "\u" and four digits.
const char* json_control_escape(unsigned char byte)
{
    switch (byte) {
    case 8:
        return "\\b";
    case 9:
        return "\\t";
    case 10:
        return "\\n";
    case 12:
        return "\\f";
    case 13:
        return "\\r";
    default:
        return nullptr;
    }
}

// A two- or three-byte sequence as one code point; the bytes after the lead are taken as they are,
// but never beyond the end of the text. Gives the bytes used, or 0 when the text ends too early.
std::size_t json_sequence(const unsigned char* at, unsigned* code)
{
    unsigned lead = at[0];
    if (lead >= 0xC0 && lead <= 0xDF && at[1] != 0) {
        *code = ((lead & 0x1Fu) << 6) + (at[1] & 0x3Fu);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF && at[1] != 0 && at[2] != 0) {
        *code = ((lead & 0x0Fu) << 12) + ((at[1] & 0x3Fu) << 6) + (at[2] & 0x3Fu);
        return 3;
    }
    return 0;
}

// The number a stored text holds: the reader stores signed 32-bit integers, the builder unsigned
// ones, so every stored number lies between the two limits.
long long json_number_of(const char* text)
{
    std::int64_t number = text_read_decimal(text);
    if (number < INT32_MIN) number = INT32_MIN;
    if (number > UINT32_MAX) number = UINT32_MAX;
    return static_cast<long long>(number);
}

int json_write_children(std::FILE* file, const json_node* node, char open, char close)
{
    std::fputc(open, file);
    for (const json_node* child = node->first_child; child != nullptr; child = child->next) {
        if (child != node->first_child) std::fputc(',', file);
        int result = json_write_node(file, child);
        if (result != 0) return result;  // the text stays incomplete
    }
    std::fputc(close, file);
    return 0;
}

void json_print_quoted(const char* text)
{
    std::printf("%c%s%c", '"', text, '"');
}

}  // namespace

void json_write_text(std::FILE* file, const char* text, bool code_points)
{
    std::fputc('"', file);
    const auto* at = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    while (*at != 0) {
        const unsigned char* run = at;
        while (*at >= 0x20 && *at != '"' && *at != '\\' && (*at < 0x80 || !code_points))
            at++;
        if (at != run) std::fwrite(run, 1, static_cast<std::size_t>(at - run), file);
        if (*at == 0) break;
        unsigned code = *at;
        std::size_t used = 1;
        if (*at == '"' || *at == '\\') {
            std::fputc('\\', file);
            std::fputc(*at, file);
        } else if (*at < 0x20) {
            const char* escape = json_control_escape(*at);
            if (escape != nullptr)
                std::fputs(escape, file);
            else
                json_write_code(file, code);
        } else {
            std::size_t sequence = json_sequence(at, &code);
            if (sequence != 0) used = sequence;
            // Four-byte sequences are not combined: each of their bytes is written on its own.
            json_write_code(file, code);
        }
        at += used;
    }
    std::fputc('"', file);
}

int json_write_node(std::FILE* file, const json_node* node)
{
    if (node == nullptr || file == nullptr) return 0;
    // Every member is written with its name, the empty name too; elements and the root have none.
    if (node->name != nullptr) {
        json_write_text(file, node->name, false);
        std::fputc(':', file);
    }
    switch (node->kind) {
    case JSON_NONE:
        return 0;
    case JSON_STRING:
        json_write_text(file, node->value, true);
        return 0;
    case JSON_NUMBER:
        std::fprintf(file, "%lld", json_number_of(node->value));
        return 0;
    case JSON_LITERAL:
    case JSON_REAL:
        std::fputs(node->value != nullptr ? node->value : "", file);
        return 0;
    case JSON_ARRAY:
        return json_write_children(file, node, '[', ']');
    case JSON_OBJECT:
        return json_write_children(file, node, '{', '}');
    default:
        return json_unknown_kind;
    }
}

int json_save_document(const json_node* document, const char* file_name)
{
    if (document == nullptr || file_name == nullptr) return json_missing_argument;
    std::FILE* file = platform_open_file(file_name, "wb");
    if (file == nullptr) return json_cannot_open;
    int result = 0;
    if (document->first_child != nullptr)
        result = json_write_node(file, document->first_child);
    else
        std::fputs("{}", file);
    std::fclose(file);
    return result;
}

int json_save_node(const json_node* node, const char* file_name)
{
    if (file_name == nullptr) return -1;
    std::FILE* file = platform_open_file(file_name, "wb");
    if (file == nullptr) return -1;
    if (node != nullptr) json_write_node(file, node->first_child);
    std::fclose(file);
    return 0;
}

void json_print_node(const json_node* node)
{
    if (node == nullptr) return;
    if (node->name != nullptr) {
        std::printf(" ");
        json_print_quoted(node->name);
        std::printf(":");
    }
    if (node->value != nullptr) {
        json_print_quoted(node->value);
        return;
    }
    const json_node* first = node->first_child;
    if (first == nullptr) return;
    bool object = first->name != nullptr;
    std::printf(object ? "\n{" : "\n[");
    for (const json_node* child = first; child != nullptr; child = child->next) {
        if (child != first) std::printf(",");
        json_print_node(child);
    }
    std::printf(object ? "}" : "]");
}
