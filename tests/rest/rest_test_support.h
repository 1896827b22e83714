// Helpers of the rest tests: printable texts that may be null, header lists as texts, and
// reproducible binary bodies.
#pragma once

#include "rest/rest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Texts that may be null compare as strings, with null apart from every text.
std::string rest_shown(const char* text);

// "name: value" for each header of the list, in order; a missing name or value reads as empty.
std::vector<std::string> rest_header_texts(const rest_header* first);

// Bytes of every value, the same for the same seed, so a failing run can be repeated.
std::string rest_random_bytes(std::size_t length, std::uint32_t seed);
