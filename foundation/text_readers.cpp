// Shared readers for numbers and words. They never overflow: a number too large for 64 bits
// saturates, which every caller then refuses or clamps to its own range.
#include "foundation/text_readers.h"

#include <limits>

namespace {

// Tab, line feed, vertical tab, form feed and carriage return are consecutive codes, so one range
// covers them whatever the locale.
bool text_is_space(char character)
{
    return character == ' ' || (character >= '\t' && character <= '\r');
}

char text_lower(char character)
{
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

}  // namespace

std::int64_t text_read_decimal(const char* text, const char** end)
{
    if (end != nullptr) *end = text;
    if (text == nullptr) return 0;
    const char* at = text;
    while (text_is_space(*at)) at++;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') at++;
    // A lone sign or blanks without digits read as 0, and end stays at the start of text, so a
    // caller can tell this from a real 0.
    if (*at < '0' || *at > '9') return 0;
    constexpr std::uint64_t positive_limit = std::numeric_limits<std::int64_t>::max();
    // The negative range reaches one further than the positive, so the magnitude limit is
    // 9223372036854775808 after a minus sign.
    const std::uint64_t limit = negative ? positive_limit + 1 : positive_limit;
    std::uint64_t value = 0;
    for (; *at >= '0' && *at <= '9'; at++) {
        unsigned digit = static_cast<unsigned>(*at - '0');
        // The test comes before the multiplication, which therefore cannot wrap. With the positive
        // limit and digit 8, (limit - 8) / 10 is 922337203685477579, so a value of
        // 922337203685477580 goes to the limit. It stays there while the remaining digits are
        // still consumed, which leaves end after the whole number.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    if (end != nullptr) *end = at;
    if (!negative) return static_cast<std::int64_t>(value);
    // The lowest value has no positive counterpart in 64 bits, so it is returned directly instead
    // of being negated.
    return value == positive_limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

int text_hex_digit(int character)
{
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

bool text_equal_nocase(const char* first, const char* second)
{
    if (first == nullptr) first = "";
    if (second == nullptr) second = "";
    for (; *first != 0 && *second != 0; first++, second++)
        if (text_lower(*first) != text_lower(*second)) return false;
    // At least one text has ended here, so the two are equal only if both have.
    return *first == *second;
}

bool text_starts_nocase(const char* text, const char* prefix)
{
    if (text == nullptr) text = "";
    if (prefix == nullptr) return true;
    for (; *prefix != 0; text++, prefix++)
        if (*text == 0 || text_lower(*text) != text_lower(*prefix)) return false;
    return true;
}
