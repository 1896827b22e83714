// Readers of stored attribute values: the text without a remaining pair of quotes, and the value
// read as a number (hexadecimal after "0x", decimal otherwise).
#include "foundation/memory.h"
#include "foundation/text_readers.h"
#include "xml/xml.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

bool xml_is_quote(char c)
{
    return c == '"' || c == '\'';
}

bool xml_is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Numbers are bit sets to most callers, so digits beyond 32 bits wrap instead of overflowing.
int xml_read_hexadecimal(const char* text)
{
    std::uint32_t number = 0;
    for (int digit = text_hex_digit(*text); digit >= 0; digit = text_hex_digit(*++text))
        number = (number << 4) | static_cast<std::uint32_t>(digit);
    return static_cast<std::int32_t>(number);
}

int xml_read_decimal(const char* text)
{
    while (xml_is_space(*text))
        text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    std::uint32_t number = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        number = number * 10 + static_cast<std::uint32_t>(*text - '0');
    if (negative) number = 0u - number;
    return static_cast<std::int32_t>(number);
}

}  // namespace

char* xml_atribute_text(const xml_atribute* atribute)
{
    if (atribute == nullptr || atribute->value == nullptr) return nullptr;
    const char* value = atribute->value;
    if (!xml_is_quote(value[0])) return allocate_string(value);
    std::size_t length = std::strlen(value);
    std::size_t inner = length >= 2 ? length - 2 : 0;
    if (inner >= INT_MAX) return nullptr;
    auto* text = static_cast<char*>(allocate(static_cast<int>(inner + 1), "unknown"));
    if (text == nullptr) return nullptr;
    std::memcpy(text, value + 1, inner);
    text[inner] = 0;
    return text;
}

int xml_atribute_number(const xml_atribute* atribute)
{
    if (atribute == nullptr || atribute->value == nullptr) return 0;
    const char* value = atribute->value;
    if (value[0] == '0' && value[1] == 'x') return xml_read_hexadecimal(value + 2);
    if (xml_is_quote(value[0])) return xml_read_decimal(value + 1);
    return xml_read_decimal(value);
}
