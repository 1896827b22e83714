// Base64 of RFC 4648 without line breaks, both ways, into areas whose size the caller states.
// Decoding is lenient on purpose: a malformed text is flagged but decoded all the same.
#include "rest/rest.h"

#include <array>
#include <climits>
#include <cstring>

namespace {

// Encoding checks that the whole result fits before it writes any Base64 character, while decoding
// stores bytes until the area is full and reports how far it came. Both work in groups of three
// bytes against four characters. The decoder looks characters up in a reverse table built once
// from the alphabet, and a separate check of each group affects only the result code, not the
// bytes produced.
constexpr char rest_base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char rest_base64_invalid = 100;  // masked to six bits it decodes as 36
constexpr unsigned char rest_base64_fill = '=';

constexpr std::array<unsigned char, 256> rest_base64_values()
{
    std::array<unsigned char, 256> values{};
    values.fill(rest_base64_invalid);
    for (unsigned char position = 0; position < 64; position++)
        values[static_cast<unsigned char>(rest_base64_alphabet[position])] = position;
    // The fill counts as zero bits, so a padded group goes through the same shifts as a full one.
    values[rest_base64_fill] = 0;
    return values;
}

constexpr std::array<unsigned char, 256> rest_base64_table = rest_base64_values();

bool rest_base64_known(unsigned char character)
{
    return character == rest_base64_fill || rest_base64_table[character] != rest_base64_invalid;
}

// The rules a group must keep: known characters, no fill in the first two places, a fill in the third
// only with one in the fourth, and fill only in the last group.
bool rest_base64_group_malformed(const unsigned char* group, bool last)
{
    for (int place = 0; place < 4; place++)
        if (!rest_base64_known(group[place])) return true;
    if (group[0] == rest_base64_fill || group[1] == rest_base64_fill) return true;
    if (group[2] == rest_base64_fill && group[3] != rest_base64_fill) return true;
    bool filled = group[2] == rest_base64_fill || group[3] == rest_base64_fill;
    // "TQ==TWFu" is flagged at its first group, because a padded group may only end the text.
    return filled && !last;
}

}  // namespace

int rest_base64_encode(char* output, std::size_t capacity, const void* input, std::size_t length)
{
    if (output == nullptr || capacity == 0) return -1;
    // From here on a refused call leaves an empty string rather than old contents.
    output[0] = 0;
    if (input == nullptr && length != 0) return -1;
    // Keeps the encoded length within int, the return type, and the sum below from wrapping.
    if (length > (static_cast<std::size_t>(INT_MAX) / 4) * 3 - 3) return -1;
    std::size_t needed = (length + 2) / 3 * 4;
    // Equality is refused too, since the terminator needs a place: 3 bytes give 4 characters and
    // need a capacity of 5.
    if (needed >= capacity) return -1;
    const unsigned char* bytes = static_cast<const unsigned char*>(input);
    char* out = output;
    for (std::size_t at = 0; at < length; at += 3) {
        unsigned first = bytes[at];
        // Bytes past the end count as zero: the single byte 77 ("M") gives indexes 19 and 16, then
        // two fills, "TQ==".
        unsigned second = at + 1 < length ? bytes[at + 1] : 0;
        unsigned third = at + 2 < length ? bytes[at + 2] : 0;
        *out++ = rest_base64_alphabet[first >> 2];
        *out++ = rest_base64_alphabet[((first & 3) << 4) | (second >> 4)];
        *out++ = at + 1 < length ? rest_base64_alphabet[((second & 15) << 2) | (third >> 6)] : '=';
        *out++ = at + 2 < length ? rest_base64_alphabet[third & 63] : '=';
    }
    *out = 0;
    return static_cast<int>(needed);
}

int rest_base64_decode(char* text, unsigned char* output, std::size_t capacity, std::size_t* count)
{
    std::size_t written = 0;
    int result = 0;
    std::size_t length = text != nullptr ? std::strlen(text) / 4 * 4 : 0;
    // The cut to whole groups is made in the caller's own text, which must be writable: 10
    // characters become 8.
    if (text != nullptr) text[length] = 0;
    for (std::size_t at = 0; at < length && result != rest_base64_too_long; at += 4) {
        // Unsigned, because a negative char would index before the table.
        const unsigned char* group = reinterpret_cast<const unsigned char*>(text + at);
        if (rest_base64_group_malformed(group, at + 4 == length)) result = rest_base64_malformed;
        unsigned values[4];
        for (int place = 0; place < 4; place++) values[place] = rest_base64_table[group[place]] & 63;
        unsigned char bytes[3] = {
            static_cast<unsigned char>((values[0] << 2) | (values[1] >> 4)),
            static_cast<unsigned char>(((values[1] & 15) << 4) | (values[2] >> 2)),
            static_cast<unsigned char>(((values[2] & 3) << 6) | values[3]),
        };
        // A fill in the third place drops the second byte, one in the fourth the third byte;
        // "TQ==" yields only 77.
        bool wanted[3] = {true, group[2] != rest_base64_fill, group[3] != rest_base64_fill};
        for (int place = 0; place < 3; place++) {
            if (!wanted[place]) continue;
            if (output == nullptr || written >= capacity) {
                // Replaces an earlier malformed result and also ends the outer loop. A null output
                // gets here only when there is a byte to store.
                result = rest_base64_too_long;
                break;
            }
            output[written++] = bytes[place];
        }
    }
    // Set on failure as well, to the bytes actually stored; no terminator is added to them.
    if (count != nullptr) *count = written;
    return result;
}
