// Bounded copies and formatting into fixed work areas.
// Every fixed buffer of the system is filled through these two, so no caller can write past one.
#include "foundation/bounded_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

bool text_copy(char* area, std::size_t capacity, const char* text)
{
    if (capacity == 0) return text == nullptr || *text == 0;
    if (text == nullptr) text = "";
    std::size_t length = std::strlen(text);
    bool fits = length < capacity;
    if (!fits) length = capacity - 1;
    std::memmove(area, text, length);
    area[length] = 0;
    return fits;
}

bool text_format(char* area, std::size_t capacity, const char* format, ...)
{
    if (capacity == 0) return false;
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(area, capacity, format, arguments);
    va_end(arguments);
    if (written < 0) {
        area[0] = 0;
        return false;
    }
    return static_cast<std::size_t>(written) < capacity;
}
