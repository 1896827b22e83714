// Content coding of packages: the byte scrambler shared by packer and unpacker, and the in-place
// hexadecimal decoder. Both run once per content byte, so their hot loops work from precomputed
// tables and branch-free digit tests; only the slow path of a text with a non-digit uses the
// shared digit reader.
#include "service/package.h"

#include "foundation/text_readers.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the processor has AVX2 (checked as the program runs), the two hot loops take 32 bytes a step.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PACKAGE_AVX2 1
#endif

namespace {

// (row step, column step) per phase. Fixed for the product so packages stay interchangeable.
constexpr int package_row_step[8] = {+1, 0, -1, 0, +1, -1, +1, -1};
constexpr int package_column_step[8] = {0, +1, 0, -1, +1, -1, -1, +1};

// The phase advances after each byte whose key bit (bits 0..15 in turn) is set, so the phase
// sequence of a chunk repeats every 8 rounds of 16 bytes.
constexpr std::size_t package_phase_period = 128;
constexpr std::size_t package_hex_block = 64;  // bytes decoded per round of the in-place decoder

// Nibble of a character already known to be a hexadecimal digit.
inline unsigned char package_nibble(unsigned char c) { return static_cast<unsigned char>((c & 15) + 9 * (c >> 6)); }

// Branch-free, so the scan over a whole text runs on vectors.
inline unsigned char package_is_hex(unsigned char c)
{
    unsigned char digit = static_cast<unsigned char>(c - '0') < 10;
    unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 6;
    return digit | letter;
}

// The slow path, for texts with a character that is not a digit: the decoding stops at a blank or
// a zero byte that starts a pair (or a zero byte that ends one) and fails on anything else.
// The bytes already made before the digits are counted in made.
std::size_t package_hex_decode_checked(unsigned char* bytes, const unsigned char* digits, std::size_t length,
                                       std::size_t made)
{
    for (std::size_t i = 2 * made; i + 1 < length; i += 2) {
        unsigned char first = digits[i];
        unsigned char second = digits[i + 1];
        if (first == ' ' || first == 0 || second == 0) return made;
        int high = text_hex_digit(first);
        int low = text_hex_digit(second);
        if (high < 0 || low < 0) return 0;
        bytes[made++] = static_cast<unsigned char>(high << 4 | low);
    }
    return made;
}

#if defined(__SSE2__)
// Sixteen digits to their nibbles; bad gathers the lanes that are no hexadecimal digit.
inline __m128i package_nibbles(__m128i c, __m128i& bad)
{
    const __m128i low_bits = _mm_set1_epi8(0x0F);
    // Unsigned x <= limit as min(x, limit) == x.
    __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(is_digit, is_letter), _mm_set1_epi8(-1)));
    // (c & 15) + 9 for a letter (bit 6 set).
    __m128i nine = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(0x3F)), _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_and_si128(c, low_bits), nine);
}

// Thirty-two digits to sixteen bytes a step, over the whole steps that pairs allows; the pairs done.
// It stops before a step with a character that is no digit (the caller's checked path takes over
// there). Each step loads before it stores and stores below what it loads, so the bytes may be the
// text itself.
std::size_t package_hex_decode_vectors(unsigned char* bytes, const unsigned char* digits, std::size_t pairs)
{
    __m128i bad = _mm_setzero_si128();
    const __m128i low_byte = _mm_set1_epi16(0x00FF);
    std::size_t made = 0;
    for (; made + 16 <= pairs; made += 16) {
        __m128i first = package_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 2 * made)), bad);
        __m128i second =
            package_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 2 * made + 16)), bad);
        // Each 16-bit lane holds a pair, high digit in its low byte.
        __m128i one = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(first, low_byte), 4), _mm_srli_epi16(first, 8));
        __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(second, low_byte), 4), _mm_srli_epi16(second, 8));
        if (_mm_movemask_epi8(bad) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + made), _mm_packus_epi16(one, two));
    }
    return made;
}
#endif

#if defined(PACKAGE_AVX2)
bool package_has_avx2()
{
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

__attribute__((target("avx2"))) inline __m256i package_nibbles_avx2(__m256i c, __m256i& bad)
{
    __m256i digit = _mm256_sub_epi8(c, _mm256_set1_epi8('0'));
    __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit);
    __m256i letter = _mm256_sub_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    __m256i is_letter = _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(5)), letter);
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(_mm256_or_si256(is_digit, is_letter), _mm256_set1_epi8(-1)));
    __m256i nine = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(0x3F)), _mm256_set1_epi8(9));
    return _mm256_add_epi8(_mm256_and_si256(c, _mm256_set1_epi8(0x0F)), nine);
}

// The same as the 16-byte steps, 32 bytes a step; the pairs done.
__attribute__((target("avx2"))) std::size_t package_hex_decode_avx2(unsigned char* bytes, const unsigned char* digits,
                                                                    std::size_t pairs)
{
    __m256i bad = _mm256_setzero_si256();
    const __m256i low_byte = _mm256_set1_epi16(0x00FF);
    std::size_t made = 0;
    for (; made + 32 <= pairs; made += 32) {
        __m256i first =
            package_nibbles_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(digits + 2 * made)), bad);
        __m256i second =
            package_nibbles_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(digits + 2 * made + 32)), bad);
        __m256i one =
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(first, low_byte), 4), _mm256_srli_epi16(first, 8));
        __m256i two =
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(second, low_byte), 4), _mm256_srli_epi16(second, 8));
        if (!_mm256_testz_si256(bad, bad)) break;
        // The pack works within 128-bit halves: the 64-bit quarters are put back in order after it.
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(one, two), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + made), packed);
    }
    return made;
}
#endif

// Each byte of a round moves by its own pair of steps; written as one addition per nibble so that
// the compiler runs it on whole vectors.
inline __attribute__((always_inline)) void package_scramble_round(unsigned char* part, std::size_t round,
                                                                  const unsigned char* high, const unsigned char* low)
{
    for (std::size_t i = 0; i < round; i++) {
        unsigned char byte = part[i];
        part[i] = static_cast<unsigned char>(((byte + high[i]) & 0xF0) | ((byte + low[i]) & 0x0F));
    }
}

void package_scramble_rounds(unsigned char* bytes, std::size_t length, const unsigned char* high,
                             const unsigned char* low)
{
    for (std::size_t done = 0; done < length; done += package_phase_period)
        package_scramble_round(bytes + done, std::min(length - done, package_phase_period), high, low);
}

#if defined(PACKAGE_AVX2)
// The same loop again, compiled for AVX2.
__attribute__((target("avx2"))) void package_scramble_rounds_avx2(unsigned char* bytes, std::size_t length,
                                                                  const unsigned char* high, const unsigned char* low)
{
    for (std::size_t done = 0; done < length; done += package_phase_period)
        package_scramble_round(bytes + done, std::min(length - done, package_phase_period), high, low);
}
#endif

}  // namespace

// Each byte moves by its phase's (row, column) pair, nibble by nibble with wrap-around; written as
// one subtraction (or addition) per nibble so the loop runs on whole vectors.
void package_scramble(std::uint32_t key, unsigned char* bytes, std::size_t length, package_direction direction)
{
    // The phase before byte i is the start phase, plus the set key bits of the complete rounds of
    // 16 bytes before it, plus the set bits among the first i % 16 key bits.
    unsigned start = key & 7;
    unsigned per_round = static_cast<unsigned>(__builtin_popcount(key & 0xffff));
    unsigned char before[16];
    for (unsigned bit = 0, count = 0; bit < 16; bit++) {
        before[bit] = static_cast<unsigned char>(count);
        count += (key >> bit) & 1;
    }
    int sign = direction == package_direction::pack ? 1 : -1;
    unsigned char phase_high[8], phase_low[8];
    for (int phase = 0; phase < 8; phase++) {
        phase_high[phase] = static_cast<unsigned char>((sign * package_row_step[phase] * 16) & 0xF0);
        phase_low[phase] = static_cast<unsigned char>((sign * package_column_step[phase]) & 0x0F);
    }
    std::size_t used = length < package_phase_period ? length : package_phase_period;
    unsigned char high[package_phase_period];
    unsigned char low[package_phase_period];
    for (std::size_t i = 0; i < used; i++) {
        unsigned phase = (start + static_cast<unsigned>(i >> 4) * per_round + before[i & 15]) & 7;
        high[i] = phase_high[phase];
        low[i] = phase_low[phase];
    }
#if defined(PACKAGE_AVX2)
    if (package_has_avx2()) return package_scramble_rounds_avx2(bytes, length, high, low);
#endif
    package_scramble_rounds(bytes, length, high, low);
}

std::size_t package_hex_decode_into(unsigned char* bytes, const char* text, std::size_t length)
{
    const auto* digits = reinterpret_cast<const unsigned char*>(text);
    std::size_t pairs = length / 2;
    std::size_t made = 0;
#if defined(PACKAGE_AVX2)
    if (package_has_avx2()) made = package_hex_decode_avx2(bytes, digits, pairs);
#endif
#if defined(__SSE2__)
    made += package_hex_decode_vectors(bytes + made, digits + 2 * made, pairs - made);
#endif
    // One pass decodes and checks; a round reads its digits before it writes its bytes, and never
    // writes above the digits still to come, so the destination may be the text itself.
    unsigned char all_hex = 1;
    for (; made < pairs; made += package_hex_block) {
        std::size_t round = pairs - made < package_hex_block ? pairs - made : package_hex_block;
        unsigned char block[package_hex_block];
        const unsigned char* from = digits + 2 * made;
        for (std::size_t i = 0; i < round; i++) {
            unsigned char first = from[2 * i];
            unsigned char second = from[2 * i + 1];
            all_hex &= package_is_hex(first) & package_is_hex(second);
            block[i] = static_cast<unsigned char>(package_nibble(first) << 4 | package_nibble(second));
        }
        if (all_hex == 0) return package_hex_decode_checked(bytes, digits, length, made);
        std::memcpy(bytes + made, block, round);
    }
    return pairs;
}

std::size_t package_hex_decode(char* text, std::size_t length)
{
    return package_hex_decode_into(reinterpret_cast<unsigned char*>(text), text, length);
}
