// The query text of a service request: "&"-separated pairs, percent-encoded as browsers and forms
// send them, though the installer itself sends its values as they are.
#include "depot/depot_internal.h"

#include "foundation/text_readers.h"

// Turns query text into decoded key and value pairs and looks values up in them. The text is split
// at "&" and "=" before decoding, so an encoded "%26" stays part of its value. A malformed escape,
// a zero byte or an overlong item rejects the whole query.
bool depot_percent_decode(const std::string& text, std::string* decoded)
{
    decoded->clear();
    for (std::size_t index = 0; index < text.size(); index++) {
        char c = text[index];
        if (c == '+') {
            decoded->push_back(' ');
            continue;
        }
        if (c != '%') {
            decoded->push_back(c);
            continue;
        }
        // A digit past the end counts as -1, so "%4" is refused, while "%41" gives 4 * 16 + 1 =
        // 65, an "A".
        int high = index + 1 < text.size() ? text_hex_digit(text[index + 1]) : -1;
        int low = index + 2 < text.size() ? text_hex_digit(text[index + 2]) : -1;
        if (high < 0 || low < 0) return false;
        decoded->push_back(static_cast<char>(high * 16 + low));
        index += 2;
    }
    return decoded->find('\0') == std::string::npos;
}

std::vector<std::string> depot_query_parts(const char* query)
{
    std::vector<std::string> parts;
    std::string text = query != nullptr ? query : "";
    std::size_t start = 0;
    // Empty parts are dropped: "a=1&&b" yields "a=1" and "b", and start then reaches 7, past the
    // size of 6.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool depot_parse_query(const char* query, std::vector<std::pair<std::string, std::string>>* pairs)
{
    pairs->clear();
    for (const std::string& pair : depot_query_parts(query)) {
        std::size_t equals = pair.find('=');
        std::string key;
        std::string value;
        // Without "=" the whole part becomes the key, with an empty value.
        if (!depot_percent_decode(pair.substr(0, equals), &key)) return false;
        if (equals != std::string::npos && !depot_percent_decode(pair.substr(equals + 1), &value)) return false;
        if (key.size() > depot_value_limit || value.size() > depot_value_limit) return false;
        pairs->emplace_back(std::move(key), std::move(value));
    }
    return true;
}

const std::string* depot_query_value(const std::vector<std::pair<std::string, std::string>>& pairs, const char* key)
{
    // The first of several equal keys wins; the pointer lives only as long as pairs is unchanged.
    for (const auto& pair : pairs)
        if (pair.first == key) return &pair.second;
    return nullptr;
}
