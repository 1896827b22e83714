// Content coding of packages: the byte scrambler shared by packer and unpacker, and the in-place
// hexadecimal decoder. Both run once per content byte, so they work from precomputed tables.
#include "service/package.h"

#include <array>

namespace {

// (row step, column step) per phase. Fixed for the product so packages stay interchangeable.
constexpr int package_row_step[8] = {+1, 0, -1, 0, +1, -1, +1, -1};
constexpr int package_column_step[8] = {0, +1, 0, -1, +1, -1, -1, +1};

using package_byte_table = std::array<std::array<unsigned char, 256>, 8>;

constexpr package_byte_table package_make_table(int sign)
{
    package_byte_table table{};
    for (int phase = 0; phase < 8; phase++) {
        for (int byte = 0; byte < 256; byte++) {
            int row = ((byte >> 4) + sign * package_row_step[phase]) & 15;
            int column = ((byte & 15) + sign * package_column_step[phase]) & 15;
            table[phase][byte] = static_cast<unsigned char>(row * 16 + column);
        }
    }
    return table;
}

constexpr package_byte_table package_pack_table = package_make_table(+1);
constexpr package_byte_table package_unpack_table = package_make_table(-1);

// The phase advances after each byte whose key bit (bits 0..15 in turn) is set, so the phase
// sequence of a chunk repeats every 8 rounds of 16 bytes.
constexpr std::size_t package_phase_period = 128;

constexpr std::array<signed char, 256> package_make_hex()
{
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; c++) values[c] = -1;
    for (int c = '0'; c <= '9'; c++) values[c] = static_cast<signed char>(c - '0');
    for (int c = 'A'; c <= 'F'; c++) values[c] = static_cast<signed char>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; c++) values[c] = static_cast<signed char>(c - 'a' + 10);
    return values;
}

constexpr std::array<signed char, 256> package_hex_values = package_make_hex();

}  // namespace

void package_scramble(std::uint32_t key, unsigned char* bytes, std::size_t length, package_direction direction)
{
    unsigned char phases[package_phase_period];
    unsigned phase = key & 7;
    unsigned mask = 1;
    for (std::size_t i = 0; i < package_phase_period; i++) {
        phases[i] = static_cast<unsigned char>(phase);
        if (key & mask) phase = (phase + 1) & 7;
        mask = (mask << 1) & 0xffff;
        if (mask == 0) mask = 1;
    }
    const package_byte_table& table = direction == package_direction::pack ? package_pack_table : package_unpack_table;
    for (std::size_t i = 0; i < length; i++) bytes[i] = table[phases[i % package_phase_period]][bytes[i]];
}

std::size_t package_hex_decode(char* text, std::size_t length)
{
    std::size_t made = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        auto first = static_cast<unsigned char>(text[i]);
        auto second = static_cast<unsigned char>(text[i + 1]);
        int high = package_hex_values[first];
        int low = package_hex_values[second];
        if ((high | low) < 0) {
            if (first == ' ' || first == 0 || second == 0) return made;
            return 0;
        }
        text[made++] = static_cast<char>(high * 16 + low);
    }
    return made;
}
