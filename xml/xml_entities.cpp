// Entity names and the characters they stand for (code page 437), their decoding and encoding,
// and the replacement of "&quot;" in attribute values.
#include "foundation/memory.h"
#include "xml/xml.h"

#include <climits>
#include <cstring>

// Searched in this order; the first match wins.
const xml_entity xml_entity_table[xml_entity_count] = {
    {"&agrave;", 133}, {"&aacute;", 160}, {"&acirc;", 131},  {"&egrave;", 138}, {"&eacute;", 130},
    {"&ecirc;", 136},  {"&igrave;", 141}, {"&iacute;", 161}, {"&icirc;", 140},  {"&ograve;", 149},
    {"&oacute;", 162}, {"&ocirc;", 147},  {"&ugrave;", 151}, {"&uacute;", 163}, {"&ucirc;", 150},
    {"&ccedil;", 135}, {"&uuml;", 129},   {"&auml;", 132},   {"&ouml;", 148},   {"&Uuml;", 154},
    {"&Auml;", 142},   {"&Ouml;", 153},   {"&lt;", 60},      {"&gt;", 62},      {"&amp;", 38},
    {"&quot;", 34},
};

namespace {

// An entity reference is looked for within this many characters from its "&".
constexpr std::size_t xml_entity_reach = 31;

const xml_entity* xml_entity_of_character(unsigned char c)
{
    for (const xml_entity& entity : xml_entity_table)
        if (entity.code == c) return &entity;
    return nullptr;
}

const xml_entity* xml_entity_of_name(const char* start, std::size_t length)
{
    for (const xml_entity& entity : xml_entity_table)
        if (std::strlen(entity.entity) == length && std::memcmp(entity.entity, start, length) == 0)
            return &entity;
    return nullptr;
}

// Length of "&...;" at text, or 0 when no ";" follows within reach.
std::size_t xml_reference_length(const char* text)
{
    for (std::size_t i = 1; i < xml_entity_reach && text[i] != 0; i++)
        if (text[i] == ';') return i + 1;
    return 0;
}

int xml_decode_entities(char* text)
{
    char* out = text;
    bool decoded = false;
    for (const char* in = text; *in != 0;) {
        std::size_t length = *in == '&' ? xml_reference_length(in) : 0;
        const xml_entity* entity = length > 0 ? xml_entity_of_name(in, length) : nullptr;
        if (entity != nullptr) {
            *out++ = static_cast<char>(entity->code);
            in += length;
            decoded = true;
        } else {
            *out++ = *in++;
        }
    }
    if (decoded) *out = 0;
    return 0;
}

int xml_encode_entities(char** holder)
{
    const char* text = *holder;
    std::size_t length = 0;
    bool encoded = false;
    for (const char* in = text; *in != 0; in++) {
        const xml_entity* entity = xml_entity_of_character(static_cast<unsigned char>(*in));
        length += entity != nullptr ? std::strlen(entity->entity) : 1;
        encoded = encoded || entity != nullptr;
    }
    if (!encoded) return 0;
    if (length >= INT_MAX) return xml_code_no_memory;
    auto* result = static_cast<char*>(allocate(static_cast<int>(length + 1), "unknown"));
    if (result == nullptr) return xml_code_no_memory;
    char* out = result;
    for (const char* in = text; *in != 0; in++) {
        const xml_entity* entity = xml_entity_of_character(static_cast<unsigned char>(*in));
        if (entity == nullptr) {
            *out++ = *in;
            continue;
        }
        std::size_t size = std::strlen(entity->entity);
        std::memcpy(out, entity->entity, size);
        out += size;
    }
    *out = 0;
    liberate(*holder);
    *holder = result;
    return 0;
}

}  // namespace

int xml_convert_entities(char** holder, int direction)
{
    if (holder == nullptr || *holder == nullptr) return xml_code_missing;
    if (direction == xml_entity_decode) return xml_decode_entities(*holder);
    if (direction == xml_entity_encode) return xml_encode_entities(holder);
    return 0;
}

int xml_replace_text(const char* first_match, const char* source, char* buffer, int size, const char* search,
                     const char* replacement)
{
    if (source == nullptr) source = "";
    if (replacement == nullptr) replacement = "";
    std::size_t search_length = search != nullptr ? std::strlen(search) : 0;
    std::size_t replacement_length = std::strlen(replacement);
    std::size_t room = buffer != nullptr && size > 0 ? static_cast<std::size_t>(size) - 1 : 0;
    std::size_t total = 0;
    auto put = [&](const char* piece, std::size_t length) {
        if (total < room) std::memcpy(buffer + total, piece, length < room - total ? length : room - total);
        total += length;
    };
    const char* from = source;
    // The caller's first match is where it found the search text, not necessarily its first
    // occurrence, so the scan always starts at the source. An empty search text would match
    // everywhere; the source is copied unchanged instead.
    (void)first_match;
    const char* match = search_length > 0 ? std::strstr(source, search) : nullptr;
    while (match != nullptr) {
        put(from, static_cast<std::size_t>(match - from));
        put(replacement, replacement_length);
        from = match + search_length;
        match = std::strstr(from, search);
    }
    put(from, std::strlen(from));
    if (buffer != nullptr && size > 0) buffer[total < room ? total : room] = 0;
    return total + 1 > INT_MAX ? INT_MAX : static_cast<int>(total + 1);
}

char* xml_decode_quotes(char* text)
{
    if (text == nullptr) return nullptr;
    const char* match = std::strstr(text, "&quot;");
    if (match == nullptr) return text;
    // The decoded text is never longer than its source, so the first attempt fits; the loop keeps
    // the retry honest should that ever change.
    std::size_t length = std::strlen(text);
    if (length >= INT_MAX) {
        liberate(text);
        return nullptr;
    }
    int size = static_cast<int>(length) + 1;
    for (;;) {
        auto* buffer = static_cast<char*>(allocate(size, "unknown"));
        if (buffer == nullptr) break;
        int needed = xml_replace_text(match, text, buffer, size, "&quot;", "\"");
        if (needed <= size) {
            liberate(text);
            return buffer;
        }
        liberate(buffer);
        size = needed;
    }
    // The assign-back habit (text = xml_decode_quotes(text)) would otherwise lose the old text.
    liberate(text);
    return nullptr;
}
