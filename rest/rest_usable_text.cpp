// The library's test for a text worth using: configuration values and URLs often arrive as the
// printed forms of nothing ("(null)", "null", "(none)"), which count as absent.
#include "rest/rest.h"

#include <cstring>
#include <initializer_list>

int rest_usable_text(const char* text)
{
    if (text == nullptr || *text == 0) return 0;
    for (const char* nothing : {"(null)", "null", "(none)"})
        if (std::strcmp(text, nothing) == 0) return 0;
    return 1;
}
