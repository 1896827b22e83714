// Helpers of the rest tests: printable texts that may be null, header lists as texts, and
// reproducible binary bodies.
#include "tests/rest/rest_test_support.h"

#include <random>

std::string rest_shown(const char* text)
{
    return text != nullptr ? std::string("\"").append(text).append("\"") : "(nullptr)";
}

std::vector<std::string> rest_header_texts(const rest_header* first)
{
    std::vector<std::string> texts;
    for (const rest_header* header = first; header != nullptr; header = header->next)
        texts.push_back(std::string(header->name != nullptr ? header->name : "") + ": " +
                        (header->value != nullptr ? header->value : ""));
    return texts;
}

std::string rest_random_bytes(std::size_t length, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(length, 0);
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}
