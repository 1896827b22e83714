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

// The bytes at the text's position that form one well-formed UTF-8 sequence (2 to 4), or, when they
// do not, the negative length of the longest start of one (at least 1), which becomes a single U+FFFD
// so that the byte that broke it is read again on its own. Overlong forms, surrogates and code points
// past U+10FFFF are not well-formed. The text's terminating zero is never a continuation byte, so
// nothing past the end is read.
int json_sequence(const unsigned char* at)
{
    unsigned lead = at[0];
    int length = lead >= 0xC2 && lead <= 0xDF   ? 2
                 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                : 0;
    if (length == 0) return -1;
    unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (at[1] < low || at[1] > high) return -1;
    for (int index = 2; index < length; index++)
        if (at[index] < 0x80 || at[index] > 0xBF) return -index;
    return length;
}

// The reader stores each escaped surrogate half on its own (three bytes each); a high half right before
// a low one is the character they encode together, written as its four bytes. Gives 6 bytes used, or 0.
int json_surrogate_pair(const unsigned char* at, unsigned char* character)
{
    auto within = [](unsigned char byte, unsigned low, unsigned high) { return byte >= low && byte <= high; };
    if (!(at[0] == 0xED && within(at[1], 0xA0, 0xAF) && within(at[2], 0x80, 0xBF) && at[3] == 0xED &&
          within(at[4], 0xB0, 0xBF) && within(at[5], 0x80, 0xBF)))
        return 0;
    unsigned high = ((at[1] & 0x0Fu) << 6) | (at[2] & 0x3Fu);
    unsigned low = ((at[4] & 0x0Fu) << 6) | (at[5] & 0x3Fu);
    unsigned code = 0x10000 + (high << 10) + low;
    character[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
    character[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
    character[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    character[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    return 6;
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

void json_write_text(std::FILE* file, const char* text)
{
    std::fputc('"', file);
    const auto* at = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    while (*at != 0) {
        const unsigned char* run = at;
        int length = 0;
        for (;;) {
            if (*at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\')
                at++;
            else if (*at >= 0x80 && (length = json_sequence(at)) > 0)
                at += length;
            else
                break;
        }
        if (at != run) std::fwrite(run, 1, static_cast<std::size_t>(at - run), file);
        if (*at == 0) break;
        if (*at == '"' || *at == '\\') {
            std::fputc('\\', file);
            std::fputc(*at, file);
            at++;
        } else if (*at < 0x20) {
            const char* escape = json_control_escape(*at);
            if (escape != nullptr)
                std::fputs(escape, file);
            else
                json_write_code(file, *at);
            at++;
        } else if (unsigned char character[4]; json_surrogate_pair(at, character) != 0) {
            std::fwrite(character, 1, sizeof character, file);
            at += 6;
        } else {
            // A broken sequence is replaced, and only its own bytes go with it.
            std::fputs("\xEF\xBF\xBD", file);
            at += -length;
        }
    }
    std::fputc('"', file);
}

int json_write_node(std::FILE* file, const json_node* node)
{
    if (node == nullptr || file == nullptr) return 0;
    // Every member is written with its name, the empty name too; elements and the root have none.
    if (node->name != nullptr) {
        json_write_text(file, node->name);
        std::fputc(':', file);
    }
    switch (node->kind) {
    case JSON_NONE:
        return 0;
    case JSON_STRING:
        json_write_text(file, node->value);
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
