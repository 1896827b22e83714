// The readers every module shares for numbers and words in peer-supplied text: one decimal reader,
// one hexadecimal digit, one case-insensitive comparison, so a port, a status code and a length
// are all read by the same rules.
#pragma once

#include <cstdint>

// Reads a decimal number the conventional way: leading white space, an optional sign, digits.
// Past the 64-bit range the value stays at the nearest limit. end (when given) receives the
// position after the last digit, or text itself when there were no digits (the value is then 0).
std::int64_t text_read_decimal(const char* text, const char** end = nullptr);

// The value of one hexadecimal digit (either case), or -1.
int text_hex_digit(int character);

// ASCII case-insensitive comparisons; null reads as the empty text.
bool text_equal_nocase(const char* first, const char* second);
bool text_starts_nocase(const char* text, const char* prefix);
