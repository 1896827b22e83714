// Bounded writes into fixed work areas: a text that does not fit is cut on purpose and reported,
// never written past the end.
#pragma once

#include <cstddef>

// Copies text (null reads as empty) into area; returns false when it had to be cut.
bool text_copy(char* area, std::size_t capacity, const char* text);
// printf into area; returns false when the result had to be cut.
bool text_format(char* area, std::size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
